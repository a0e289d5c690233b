"""The exporter against the simulated cards: its series, its behaviour when queries fail, its
HTTP side, and its command line. The end-to-end test with a real Prometheus server is in
test_exporter_prometheus.py."""

import gzip
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from exporter_support import (
    ROOT,
    Child,
    by_card,
    card_info_labels,
    child_env,
    fetch,
    series,
    tls_client_context,
    tool_env,
)

from corvane_smi_exporter.reader import CARD_QUERIES, Reader
from corvane_smi_exporter.server import Server, render
from corvane_smi_exporter.webconfig import WebConfig

# The native function behind each card query, for forcing its status.
NATIVE = {
    "device_info": "get_device_info",
    "liveness": "get_device_liveness",
    "core_status": "get_device_core_status",
    "core_frequency": "get_core_frequency",
    "memory_frequency": "get_memory_frequency",
    "core_utilization": "get_core_utilization",
    "device_performance_counter": "get_device_performance_counter",
    "power_consumption": "get_device_power_consumption",
    "device_temperature": "get_device_temperature",
    "governor_profile": "get_governor_profile",
}
# The series each query feeds.
SERIES = {
    "device_info": ["corvane_smi_card_info"],
    "liveness": ["corvane_smi_card_alive"],
    "core_status": ["corvane_smi_pe_cores"],
    "core_frequency": ["corvane_smi_pe_frequency_hertz"],
    "memory_frequency": ["corvane_smi_memory_frequency_hertz"],
    "core_utilization": [
        "corvane_smi_pe_utilization_ratio",
        "corvane_smi_pe_utilization_window_seconds",
    ],
    "device_performance_counter": [
        "corvane_smi_pe_cycles_total",
        "corvane_smi_pe_task_execution_cycles_total",
    ],
    "power_consumption": ["corvane_smi_power_watts"],
    "device_temperature": ["corvane_smi_temperature_celsius"],
    "governor_profile": ["corvane_smi_governor_profile"],
}
IO_ERROR = 6  # "Io error"
ERRORS = "corvane_smi_query_errors_total"


class Running:
    """An exporter served from this process, so the tests can steer the simulator under it."""

    def __init__(self, cards, selection, config):
        self.logs = []
        self.reader = Reader(selection, log=self.logs.append, render=render)
        self.server = Server("127.0.0.1", 0, self.reader, config, log=self.logs.append)
        self.reader.start()
        self.thread = threading.Thread(
            target=self.server.serve_forever, kwargs={"poll_interval": 0.05}
        )
        self.thread.start()

    def get(self, path="/metrics", headers=None, method="GET"):
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        return fetch(connection, path, headers, method)

    def scrape(self):
        status, _, body = self.get()
        assert status == 200
        return series(body.decode())

    def stop(self):
        self.server.stop()
        self.thread.join()
        assert self.reader.stop(timeout=30)


@pytest.fixture
def exporter(smi, sim, monkeypatch):
    started = []

    def start(cards=2, selection=None, config=None):
        monkeypatch.setenv("CORVANE_SMI_SIM_DEVICES", str(cards))
        running = Running(cards, selection, config or WebConfig())
        started.append(running)
        return running

    yield start
    for running in started:
        running.stop()


def labels_of(samples):
    return [dict(labels) for labels in samples]


# ---- series against the module ----


def _module_view(smi):
    """What the module says about each card, read twice around the scrape."""
    view = []
    for device in smi.list_devices():
        view.append(
            {
                "info": device.device_info(),
                "alive": device.liveness(),
                "governor": device.governor_profile(),
                "cores": [pe.status() for pe in device.core_status().pe_status()],
                "mhz": {p.core(): p.frequency() for p in device.core_frequency().pe_frequency()},
                "memory_mhz": device.memory_frequency().frequency(),
                "usage": {
                    p.core(): (p.time_window_mill(), p.pe_usage_percentage())
                    for p in device.core_utilization().pe_utilization()
                },
                "counters": {
                    p.core(): (p.cycle_count(), p.task_execution_cycle())
                    for p in device.device_performance_counter().pe_performance_counters()
                },
                "watts": device.power_consumption(),
                "celsius": (
                    device.device_temperature().soc_peak(),
                    device.device_temperature().ambient(),
                ),
            }
        )
    return view


def _near(value, a, b, slack):
    return min(a, b) - slack <= value <= max(a, b) + slack


def test_series_agree_with_the_module(exporter, smi):
    running = exporter(cards=3)
    before = _module_view(smi)
    got = running.scrape()
    after = _module_view(smi)

    assert got["corvane_smi_library_up"] == {frozenset(): 1.0}
    assert got["corvane_smi_cards"] == {frozenset(): 3.0}
    assert got.get(ERRORS, {}) == {}
    driver = labels_of(got["corvane_smi_driver_info"])
    assert driver == [{"version": str(smi.driver_info()), "simulated": "true"}]
    build = labels_of(got["corvane_smi_exporter_build_info"])
    assert build[0]["module_version"] == smi.__version__

    infos = sorted(labels_of(got["corvane_smi_card_info"]), key=lambda x: int(x["card"]))
    assert len(infos) == 3
    for card, (labels, old, new) in enumerate(zip(infos, before, after)):
        info = old["info"]
        assert labels == card_info_labels(card, info)
        uuid = info.uuid()
        key = frozenset({"card": str(card), "uuid": uuid}.items())
        assert got["corvane_smi_card_up"][key] == 1.0
        assert got["corvane_smi_card_alive"][key] == float(old["alive"])
        governor = by_card(got["corvane_smi_governor_profile"], "corvane_smi_governor_profile")
        expected = str(old["governor"]).lower()
        assert governor[(str(card), expected)] == 1.0
        assert sum(v for (c, _), v in governor.items() if c == str(card)) == 1.0

        cores = by_card(got["corvane_smi_pe_cores"], "state")
        available = {
            sum(s == smi.CoreStatus.Available for s in view["cores"]) for view in (old, new)
        }
        assert cores[(str(card), "available")] in available
        assert cores[(str(card), "available")] + cores[(str(card), "occupied")] == len(old["cores"])

        hertz = by_card(got["corvane_smi_pe_frequency_hertz"], "pe")
        ratio = by_card(got["corvane_smi_pe_utilization_ratio"], "pe")
        window = by_card(got["corvane_smi_pe_utilization_window_seconds"], "pe")
        cycles = by_card(got["corvane_smi_pe_cycles_total"], "pe")
        busy = by_card(got["corvane_smi_pe_task_execution_cycles_total"], "pe")
        for core in old["mhz"]:
            pe = (str(card), str(core))
            assert hertz[pe] in {old["mhz"][core] * 1e6, new["mhz"][core] * 1e6}
            assert window[pe] == old["usage"][core][0] / 1000
            assert 0 <= ratio[pe] <= 1
            # Utilization moves by about one point per 10 ms on the simulator.
            assert _near(ratio[pe] * 100, old["usage"][core][1], new["usage"][core][1], 5)
            assert old["counters"][core][0] <= cycles[pe] <= new["counters"][core][0]
            assert old["counters"][core][1] <= busy[pe] <= new["counters"][core][1]
        memory = by_card(got["corvane_smi_memory_frequency_hertz"])
        assert memory[(str(card),)] in {old["memory_mhz"] * 1e6, new["memory_mhz"] * 1e6}
        watts = by_card(got["corvane_smi_power_watts"])[(str(card),)]
        assert _near(watts, old["watts"], new["watts"], 1.0)
        celsius = by_card(got["corvane_smi_temperature_celsius"], "sensor")
        assert _near(celsius[(str(card), "soc_peak")], old["celsius"][0], new["celsius"][0], 1.0)
        assert _near(celsius[(str(card), "ambient")], old["celsius"][1], new["celsius"][1], 1.0)

    # Every per-card series names its card and UUID, and per-PE series their PE.
    uuids = {str(c): view["info"].uuid() for c, view in enumerate(before)}
    for name, samples in got.items():
        for labels in labels_of(samples):
            if "card" in labels and labels["card"]:
                assert labels["uuid"] == uuids[labels["card"]], name
            if name.startswith("corvane_smi_pe_") and name != "corvane_smi_pe_cores":
                assert "pe" in labels, name


def test_every_value_the_tools_read_is_served(exporter):
    """What the reading table gives a metric, or a label of corvane_smi_card_info, is served: a
    value added to it is not left out."""
    from corvane_smi_tools.reading import VALUES

    got = exporter().scrape()
    for value in VALUES.values():
        if value.metric:
            name = "corvane_smi_" + value.metric
            assert name in got or name + "_total" in got, name
        if value.query == "device_info" and value.label:
            assert all(value.label in dict(labels) for labels in got["corvane_smi_card_info"])


def test_each_scrape_reads_afresh(exporter):
    running = exporter()
    first = running.scrape()["corvane_smi_pe_cycles_total"]
    second = running.scrape()["corvane_smi_pe_cycles_total"]
    assert first.keys() == second.keys()
    assert all(second[key] > first[key] for key in first)


def test_device_option_limits_the_cards(exporter, smi, monkeypatch):
    """-d takes the selectors of every command: index, UUID prefix, PCI address, serial."""
    monkeypatch.setenv("CORVANE_SMI_SIM_DEVICES", "4")
    smi.init()
    infos = [device.device_info() for device in smi.list_devices()]
    selection = ["3", "9", infos[2].serial(), infos[0].uuid()[:8], infos[1].bdf()[5:]]
    running = exporter(cards=4, selection=selection)
    got = running.scrape()
    assert sorted(labels["card"] for labels in labels_of(got["corvane_smi_card_info"])) == [
        "0",
        "1",
        "2",
        "3",
    ]
    running = exporter(cards=4, selection=["2", "9"])
    got = running.scrape()
    assert [labels["card"] for labels in labels_of(got["corvane_smi_card_info"])] == ["2"]
    assert got["corvane_smi_cards"] == {frozenset(): 4.0}
    assert any("no card with index 9" in line for line in running.logs)


# ---- failures ----


def on_card(samples, card):
    return {labels for labels in samples if dict(labels).get("card") == card}


@pytest.mark.parametrize("query", CARD_QUERIES)
def test_failed_query_drops_its_series_and_counts_the_error(exporter, sim, query):
    running = exporter()
    clean = running.scrape()
    uuids = {labels["card"]: labels["uuid"] for labels in labels_of(clean["corvane_smi_card_up"])}
    # Card 1's query fails; card 0 answers everything.
    sim.force_card(NATIVE[query], 1, IO_ERROR)
    running.scrape()
    got = running.scrape()

    for name in (name for names in SERIES.values() for name in names):
        # The failing query's series are gone for card 1 only; every other series stays.
        gone = name in SERIES[query]
        assert on_card(got.get(name, {}), "1") == (set() if gone else on_card(clean[name], "1"))
        assert on_card(got[name], "0") == on_card(clean[name], "0"), name
    labels = {"card": "1", "uuid": uuids["1"], "query": query, "error": "Io error"}
    expected = {frozenset(labels.items()): 2.0}
    assert got[ERRORS] == expected
    # The UUID of a card whose identity query fails is the one it had before.
    assert {labels["uuid"] for labels in labels_of(got["corvane_smi_card_up"])} == set(
        uuids.values()
    )
    assert by_card(got["corvane_smi_card_up"]) == {("0",): 1.0, ("1",): 0.0}

    sim.force_card(NATIVE[query], 1, 0)
    recovered = running.scrape()
    assert set(recovered["corvane_smi_card_up"].values()) == {1.0}
    assert recovered[ERRORS] == expected


@pytest.mark.parametrize(
    "function, query, card",
    [
        ("get_device_temperature", "device_temperature", True),
        ("get_device_handles", "list_devices", False),
        ("get_driver_info", "driver_info", False),
    ],
)
def test_internal_failure_is_counted_and_the_exporter_goes_on(exporter, sim, function, query, card):
    running = exporter()
    running.scrape()
    inits = sim.calls("init")
    sim.force(function, 17)
    got = running.scrape()
    errors = [dict(labels) for labels in got[ERRORS]]
    assert {e["query"] for e in errors} == {query}
    assert {e["error"] for e in errors} == {"internal failure: unknown error code"}
    assert {e["card"] for e in errors} == ({"0", "1"} if card else {""})
    assert got["corvane_smi_library_up"] == {frozenset(): 1.0}

    sim.force(function, 0)
    again = running.scrape()
    assert set(again["corvane_smi_card_up"].values()) == {1.0}
    assert len(again["corvane_smi_card_info"]) == 2
    if query != "driver_info":
        # A broken contract from a card or the list starts over from init().
        assert sim.calls("init") == inits + 1


def test_a_card_that_keeps_failing_does_not_restart_the_enumeration_every_scrape(exporter, sim):
    running = exporter()
    running.scrape()
    inits = sim.calls("init")
    sim.force("get_device_temperature", 17)
    for _ in range(4):
        running.scrape()
    # One restart, then the enumeration stays, so the other cards' utilization keeps its
    # observer.
    assert sim.calls("init") == inits + 1


def test_a_card_gone_keeps_its_uuid_across_the_restart_it_causes(exporter, sim):
    running = exporter()
    uuids = {
        labels["card"]: labels["uuid"]
        for labels in labels_of(running.scrape()["corvane_smi_card_info"])
    }
    inits = sim.calls("init")
    sim.fall_off(1)
    for _ in range(3):
        got = running.scrape()
    assert sim.calls("init") == inits + 1
    assert {(e["card"], e["uuid"]) for e in labels_of(got[ERRORS])} == {("1", uuids["1"])}


def test_a_fault_of_the_exporter_is_counted_and_scrapes_go_on(exporter, monkeypatch):
    running = exporter()
    running.scrape()

    def broken(self, devices):
        raise TypeError("a bug")

    working = Reader._read_cards
    monkeypatch.setattr(Reader, "_read_cards", broken)
    got = running.scrape()
    assert got[ERRORS] == {
        frozenset(
            {"card": "", "uuid": "", "query": "reading", "error": "TypeError: a bug"}.items()
        ): 1.0
    }
    monkeypatch.setattr(Reader, "_read_cards", working)
    assert len(running.scrape()["corvane_smi_card_info"]) == 2


@pytest.mark.parametrize("selection", [None, ["0"], ["1"]])
def test_a_card_that_breaks_the_contract_while_cards_are_matched_stops_nothing(
    exporter, sim, selection
):
    # Matching -d reads every card's identity; card 0's breaks the library's contract.
    sim.force_card("get_device_info", 0, 17)
    running = exporter(selection=selection)
    for _ in range(3):
        got = running.scrape()
    assert running.reader.ended is None
    errors = {dict(labels)["card"]: (dict(labels), count) for labels, count in got[ERRORS].items()}
    if selection == ["1"]:
        # Matched by index, so card 0 is not read and only card 1's series are there.
        assert got.get(ERRORS, {}) == {}
        assert {labels["card"] for labels in labels_of(got["corvane_smi_power_watts"])} == {"1"}
        return
    labels, count = errors["0"]
    assert (labels["query"], labels["error"]) == (
        "device_info",
        "internal failure: unknown error code",
    )
    assert count == running.reader.last.number  # once a reading, the first at the start too
    # Its other values are still served.
    assert by_card(got["corvane_smi_power_watts"]).keys() >= {("0",)}


@pytest.mark.parametrize("status, text", [(4, "Device not found error"), (17, "internal failure")])
def test_failing_init_reads_library_down_and_is_retried(exporter, sim, status, text):
    sim.force("init", status)
    running = exporter()
    got = running.scrape()
    assert got["corvane_smi_library_up"] == {frozenset(): 0.0}
    assert got.get("corvane_smi_card_info", {}) == {}
    assert got.get("corvane_smi_cards", {}) == {}
    [(labels, count)] = got[ERRORS].items()
    assert dict(labels)["query"] == "init" and text in dict(labels)["error"]
    # Alive and ready all the same: a restart would not bring the library back.
    assert [running.get(path)[::2] for path in ("/healthz", "/readyz")] == [
        (200, b"ok\n"),
        (200, b"ready\n"),
    ]
    assert b"library: down" in running.get("/")[2]

    sim.force("init", 0)
    got = running.scrape()
    assert got["corvane_smi_library_up"] == {frozenset(): 1.0}
    assert len(got["corvane_smi_card_info"]) == 2
    assert b"library: up" in running.get("/")[2]


def test_one_enumeration_serves_every_scrape(exporter, sim):
    alive = sim.observers().alive  # Devices earlier tests leaked on purpose keep theirs.
    running = exporter(cards=3)
    for _ in range(3):
        running.scrape()
    # Utilization was measured through one observer, kept from scrape to scrape; the count
    # probe's own observer is made and dropped at once.
    readings = running.reader.last.number
    assert sim.observer_uses(sim.last_observer()) == readings * 3
    assert sim.observers().alive == alive + 1


def test_a_change_in_the_card_count_makes_a_new_enumeration(exporter, sim):
    from simulator import DeviceHandles

    alive = sim.observers().alive
    running = exporter(cards=3)
    assert len(running.scrape()["corvane_smi_card_info"]) == 3
    one = DeviceHandles()
    one.count = 1
    one.handles[0] = sim.device_handle(0)
    sim.craft("get_device_handles", one)
    got = running.scrape()
    assert got["corvane_smi_cards"] == {frozenset(): 1.0}
    assert [labels["card"] for labels in labels_of(got["corvane_smi_card_info"])] == ["0"]
    sim.clear_craft("get_device_handles")
    assert len(running.scrape()["corvane_smi_card_info"]) == 3
    # The enumerations given up were released, on the reader's thread.
    assert sim.observers().alive == alive + 1


def test_concurrent_scrapes_are_safe(exporter, sim):
    running = exporter(cards=8)
    results = []

    def scrape():
        for _ in range(5):
            status, _, body = running.get()
            results.append((status, body))

    threads = [threading.Thread(target=scrape) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(results) == 40
    for status, body in results:
        assert status == 200
        got = series(body.decode())
        assert len(got["corvane_smi_card_info"]) == 8
        assert got.get(ERRORS, {}) == {}


def test_scrapes_during_a_reading_share_the_next_one(exporter):
    running = exporter()
    running.scrape()
    reader = running.reader
    read, read_body = reader._read, reader.read_body
    began, release = threading.Event(), threading.Event()
    asked = []

    def held(number):
        # The first reading waits until every scrape has asked for one.
        if not began.is_set():
            began.set()
            release.wait(60)
        return read(number)

    def counted(form):
        asked.append(form)
        return read_body(form)

    encode, rendered = reader._render, {}

    def recorded(reading, form):
        rendered[reading.number] = encode(reading, form)
        return rendered[reading.number]

    reader._read, reader.read_body, reader._render = held, counted, recorded
    before = reader.last.number
    bodies = {}

    def scrape(name):
        bodies[name] = running.get()[2]

    first = threading.Thread(target=scrape, args=("first",))
    first.start()
    assert began.wait(30)
    late = [threading.Thread(target=scrape, args=(n,)) for n in range(7)]
    for thread in late:
        thread.start()
    deadline = time.monotonic() + 30
    while len(asked) < 8 and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)  # from asking to waiting inside the reader
    release.set()
    for thread in [first, *late]:
        thread.join()
    # The first scrape's reading, then one more for the seven that came while it ran: they
    # share it, values and encoding, and none got the reading begun before it came.
    assert reader.last.number == before + 2
    assert {bodies[n] for n in range(7)} == {rendered[before + 2]}
    assert rendered[before + 1] != rendered[before + 2]


# ---- HTTP ----


@pytest.mark.parametrize(
    "accept, content_type, ending",
    [
        ("", "text/plain; version=0.0.4", b"\n"),
        ("text/plain", "text/plain; version=0.0.4", b"\n"),
        ("application/openmetrics-text; version=1.0.0", "application/openmetrics-text", b"# EOF\n"),
    ],
)
@pytest.mark.parametrize("encoding", ["", "gzip"])
def test_metrics_formats_and_compression(exporter, accept, content_type, ending, encoding):
    running = exporter()
    status, headers, body = running.get(headers={"Accept": accept, "Accept-Encoding": encoding})
    assert status == 200
    assert headers["content-type"].startswith(content_type)
    if encoding:
        assert headers["content-encoding"] == "gzip"
        body = gzip.decompress(body)
    else:
        assert "content-encoding" not in headers
    assert body.endswith(ending)
    assert b"corvane_smi_card_info" in body


@pytest.mark.parametrize(
    "method", ["POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "PROPFIND", "MKCOL", "BREW"]
)
def test_nothing_over_http_changes_a_card(exporter, sim, method):
    running = exporter()
    for path in ("/metrics", "/", "/healthz", "/governor"):
        status, headers, _ = running.get(path, method=method)
        assert status == 405
        assert headers["allow"] == "GET, HEAD"
    assert sim.calls("set_governor_profile") == 0


def test_a_refused_request_s_body_is_never_read_as_a_request(exporter):
    """The body of a refused request is left unread: the connection closes after the 405, so
    a request hidden in the body is never served."""
    running = exporter()
    hidden = b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
    with socket.create_connection(("127.0.0.1", running.server.port), timeout=10) as client:
        client.sendall(
            b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(hidden)
            + hidden
        )
        answer = b""
        try:
            while chunk := client.recv(65536):
                answer += chunk
        except socket.timeout:
            pass  # Still open: answered below.
    assert answer.startswith(b"HTTP/1.1 405 ")
    assert answer.count(b"HTTP/1.1 ") == 1, answer


def test_a_burst_of_connections_waits_to_be_accepted(smi, sim):
    """Connections queue while the server is busy rather than being dropped: the listen backlog
    holds well over a handful."""
    reader = Reader(log=lambda line: None)
    server = Server("127.0.0.1", 0, reader, WebConfig(), log=lambda line: None)
    clients = []
    connected = 0
    try:
        # Nothing accepts: every connection must wait in the backlog. One that finds it full
        # has its SYN dropped and times out.
        for _ in range(128):
            client = socket.socket()
            client.settimeout(3)
            clients.append(client)
            try:
                client.connect(("127.0.0.1", server.port))
            except OSError:
                break
            connected += 1
    finally:
        for client in clients:
            client.close()
        server.server_close()
    assert connected == 128


@pytest.fixture
def held_first_reading(monkeypatch):
    """Holds the reader's first reading until the event it returns is set."""
    release = threading.Event()
    original = Reader._read

    def held(self, number):
        if number == 1:
            assert release.wait(30), "the test never released the first reading"
        return original(self, number)

    monkeypatch.setattr(Reader, "_read", held)
    yield release
    release.set()


def test_landing_page_asked_during_the_first_reading_waits_for_it(exporter, held_first_reading):
    """Whether the cards are simulated is known only once the first reading is done."""
    threading.Timer(0.5, held_first_reading.set).start()
    running = exporter()
    _, _, body = running.get("/")
    assert b"Simulated cards" in body


def test_ready_once_the_first_reading_is_done_alive_all_along(exporter, held_first_reading):
    running = exporter()
    for _ in range(2):  # Asked again, still the same: neither probe starts a reading.
        assert running.get("/readyz")[::2] == (
            503,
            b"not ready: the first reading of the cards has not finished\n",
        )
        assert running.get("/healthz")[::2] == (200, b"ok\n")
    assert running.reader.last is None
    held_first_reading.set()
    assert running.reader.first(30) is not None
    assert running.get("/readyz")[::2] == (200, b"ready\n")
    assert running.get("/healthz")[::2] == (200, b"ok\n")


def test_pages(exporter):
    running = exporter()
    status, headers, body = running.get("/")
    assert status == 200 and headers["content-type"].startswith("text/html")
    assert b'href="metrics"' in body
    assert b"Simulated cards" in body
    assert b"cards: 2 (simulated)" in body
    assert running.get("/nothing")[0] == 404
    status, headers, body = running.get("/metrics", method="HEAD")
    assert status == 200 and body == b"" and int(headers["content-length"]) > 0


def test_the_reading_is_dated(exporter):
    running = exporter()
    before = time.time()
    got = running.scrape()
    after = time.time()
    # Each scrape is served a reading that started after it came.
    [finished] = got["corvane_smi_reading_timestamp_seconds"].values()
    assert before <= finished <= after
    [took] = got["corvane_smi_reading_duration_seconds"].values()
    assert 0 < took <= after - before


def test_the_documented_metrics_and_paths_are_those_served(exporter):
    doc = (ROOT / "docs" / "exporter.md").read_text()

    def section(title):
        return doc.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]

    running = exporter()
    _, _, body = running.get()
    served = set(re.findall(r"^# TYPE (\S+) ", body.decode(), re.M))
    assert set(re.findall(r"^\| `(corvane_smi_\w+)` \|", section("Metrics"), re.M)) == served
    paths = re.findall(r"^\| `(/\w*)` \|", section("Endpoints"), re.M)
    assert {"/metrics", "/healthz", "/readyz", "/"} <= set(paths)
    assert all(running.get(path)[0] == 200 for path in paths)


# ---- the command ----


@pytest.fixture(scope="session")
def env(smi):
    return child_env(smi.__file__)


def run(args, env, timeout=60):
    return subprocess.run(
        [sys.executable, "-m", "corvane_smi_exporter", *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture
def child(env):
    started = []

    def start(*args, cards=None, **variables):
        merged = dict(env)
        if cards is not None:
            variables["CORVANE_SMI_SIM_DEVICES"] = cards
        for name, value in variables.items():
            if value is None:
                merged.pop(name, None)
            else:
                merged[name] = str(value)
        process = Child(["--listen", "127.0.0.1:0", *args], merged)
        started.append(process)
        return process

    yield start
    for process in started:
        process.stop()


@pytest.mark.parametrize(
    "args, message",
    [
        (["--listen", "9731"], "expected [ADDR]:PORT"),
        (["--listen", ":70000"], "port out of range"),
        (["--listen", "::1:80"], "brackets"),
        (["-d", "1,"], "empty card selector"),
        (["--interval", "5"], "go with --textfile"),
        (["--textfile", "m.prom", "--once", "--interval", "5"], "not allowed with"),
        (["--textfile", "m.prom", "--interval", "0"], "positive number"),
        (["--textfile", "/no/such/dir/m.prom", "--once"], "no such directory"),
        (["--textfile", "m.prom", "--listen", ":1"], "go with serving"),
        (["--governor", "performance"], "unrecognized arguments"),
    ],
)
def test_bad_flags_exit_2(env, args, message):
    result = run(args, env)
    assert result.returncode == 2
    assert message in result.stderr


def test_port_in_use_exits_1_naming_it(env):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = run(["--listen", f"127.0.0.1:{port}"], env)
    assert result.returncode == 1
    assert f"port {port} is already in use" in result.stderr


def test_without_prometheus_client_it_says_what_to_install(env, tmp_path):
    shadow = tmp_path / "prometheus_client"
    shadow.mkdir()
    (shadow / "__init__.py").write_text("raise ImportError('hidden by the test')\n")
    shadowed = {**env, "PYTHONPATH": f"{tmp_path}{os.pathsep}{env['PYTHONPATH']}"}
    result = run(["--listen", "127.0.0.1:0"], shadowed)
    assert result.returncode == 1
    # The command for where the exporter was installed from: tests/test_tools_package.py.
    assert "needs prometheus_client, which is not installed: " in result.stderr
    assert f"{sys.executable} -m pip install " in result.stderr and "[exporter]" in result.stderr


@pytest.mark.parametrize(
    "command", [["-m", "corvane_smi_exporter"], ["-m", "corvane_smi_cli", "exporter"]]
)
def test_version(env, smi, command):
    result = subprocess.run(
        [sys.executable, *command, "--version"], env=env, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0
    assert result.stdout.strip().endswith(smi.__version__)


@pytest.mark.parametrize(
    "flags, variable, library_up, simulated",
    [
        (["--simulator"], None, 1.0, "true"),
        ([], None, 0.0, None),  # No vendor library here: the library stays down.
        ([], "1", 1.0, "true"),
    ],
)
def test_simulator_only_when_asked(child, flags, variable, library_up, simulated):
    exporter = child(*flags, CORVANE_SMI_SIMULATOR=variable)
    status, _, body = exporter.get()
    got = series(body.decode())
    assert got["corvane_smi_library_up"] == {frozenset(): library_up}
    infos = labels_of(got.get("corvane_smi_card_info", {}))
    assert {labels["simulated"] for labels in infos} == ({simulated} if simulated else set())


SETTING_ERRORS = [
    # (case, environment, what the library's own line names)
    (
        "simulator setting not 0 or 1",
        {"CORVANE_SMI_SIMULATOR": "yes"},
        'CORVANE_SMI_SIMULATOR="yes"',
    ),
    (
        "a simulator profile with an error",
        {"CORVANE_SMI_SIMULATOR": "1", "CORVANE_SMI_SIM_PROFILE": "{tmp}/bad.json"},
        "bad.json",
    ),
    (
        "library setting names no file",
        {"CORVANE_SMI_SIMULATOR": None, "CORVANE_SMI_LIBRARY": "/nonexistent/libcorvane_smi.so"},
        "/nonexistent/libcorvane_smi.so",
    ),
    (
        "the named library lacks a function",
        {"CORVANE_SMI_SIMULATOR": None, "CORVANE_SMI_LIBRARY": "{broken}"},
        "corvane_smi_get_device_temperature",
    ),
]


@pytest.fixture(scope="module")
def broken_library(tmp_path_factory):
    import standin

    if standin.why_not_buildable() is not None:
        pytest.skip(standin.why_not_buildable())
    return standin.build(tmp_path_factory.mktemp("broken"), "STANDIN_LACKS_TEMPERATURE")


@pytest.mark.parametrize("mode", ["serving", "textfile"])
@pytest.mark.parametrize(
    "case, settings, named", SETTING_ERRORS, ids=[case[0] for case in SETTING_ERRORS]
)
def test_a_setting_to_fix_ends_it_at_start(env, tmp_path, request, mode, case, settings, named):
    """init() failing with Invalid argument needs a person: the exporter ends with 2, under the
    library's own line. (A library that is merely absent keeps it serving library_up 0: see
    test_simulator_only_when_asked.)"""
    (tmp_path / "bad.json").write_text('{"format": 1, "cards": "many"}')
    fill = {"tmp": tmp_path}
    if any("{broken}" in (value or "") for value in settings.values()):
        fill["broken"] = request.getfixturevalue("broken_library")
    merged = dict(env)
    for name, value in settings.items():
        if value is None:
            merged.pop(name, None)
        else:
            merged[name] = value.format(**fill)
    target = tmp_path / "m.prom"
    args = ["--listen", "127.0.0.1:0"] if mode == "serving" else ["--textfile", str(target)]
    result = run(args, merged)
    assert result.returncode == 2, result.stderr
    library_line, own_line = result.stderr.splitlines()
    assert library_line.startswith("corvane_smi: ") and named.format(**fill) in library_line
    assert own_line == (
        "corvane-smi exporter: cannot start: init() failed with Invalid argument error; "
        "fix the setting or library"
    )
    assert not target.exists()


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_signal_stops_it_with_scrapes_in_flight(child, signum):
    exporter = child(cards=64)
    stop = threading.Event()
    outcomes = []

    def scrape():
        connection = exporter.connection(timeout=20)
        while not stop.is_set():
            try:
                connection.request("GET", "/metrics")
                response = connection.getresponse()
                body = response.read()
                outcomes.append(response.status == 200 and body.endswith(b"\n"))
            except (OSError, http.client.HTTPException):
                outcomes.append("closed")
                connection.close()
                connection = exporter.connection(timeout=20)
                time.sleep(0.01)
        connection.close()

    threads = [threading.Thread(target=scrape) for _ in range(4)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + 30
    while len(outcomes) < 8 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert outcomes.count(True) >= 8
    exporter.signal(signum)
    status, log = exporter.finish(timeout=30)
    stop.set()
    for thread in threads:
        thread.join()
    assert status == 0
    # The cards were released on the thread that listed them.
    for text in ("Traceback", "Exception ignored", "another thread"):
        assert text not in log
    # Complete answers, or a closed connection; never a torn body.
    assert False not in outcomes


@pytest.fixture(scope="session")
def certificate(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    folder = tmp_path_factory.mktemp("tls")
    subprocess.run(
        [
            "openssl",
            "req",
            "-x509",
            "-newkey",
            "rsa:2048",
            "-nodes",
            "-days",
            "2",
            "-subj",
            "/CN=127.0.0.1",
            "-keyout",
            str(folder / "key.pem"),
            "-out",
            str(folder / "cert.pem"),
        ],
        check=True,
        capture_output=True,
        env=tool_env(),
    )
    return folder


def test_tls_and_basic_auth(child, certificate, tmp_path):
    import base64

    import bcrypt

    hashed = bcrypt.hashpw(b"s3cret", bcrypt.gensalt(4)).decode().replace("$2b$", "$2y$")
    config = tmp_path / "web.yml"
    config.write_text(
        "tls_server_config:\n"
        f"  cert_file: {certificate / 'cert.pem'}\n"
        f"  key_file: {certificate / 'key.pem'}\n"
        "  min_version: TLS12\n"
        "http_server_config:\n"
        "  headers:\n"
        "    X-Frame-Options: deny\n"
        "basic_auth_users:\n"
        f"  prometheus: {hashed}\n"
    )
    exporter = child("--web-config", str(config))
    assert exporter.scheme == "https"
    context = tls_client_context(certificate / "cert.pem")

    def auth(user, password):
        return {
            "Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        }

    assert exporter.get(context=context)[0] == 401
    assert exporter.get(headers=auth("prometheus", "wrong"), context=context)[0] == 401
    assert exporter.get(headers=auth("nobody", "s3cret"), context=context)[0] == 401
    for _ in range(2):  # The second check is answered from the cache of passed pairs.
        status, headers, body = exporter.get(headers=auth("prometheus", "s3cret"), context=context)
        assert status == 200 and b"corvane_smi_card_info" in body
        assert headers["x-frame-options"] == "deny"
    # The probes need no credentials, and tell a stranger nothing about the host.
    for path, answer in (("/healthz", b"ok\n"), ("/readyz", b"ready\n")):
        assert exporter.get(path, context=context)[::2] == (200, answer)
    assert exporter.get("/", context=context)[0] == 401
    plain = http.client.HTTPConnection(exporter.host, exporter.port, timeout=10)
    with pytest.raises((OSError, http.client.HTTPException)):
        fetch(plain)


def _basic(user, password):
    import base64

    return {"Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}


def test_sighup_reloads_the_web_config(child, hashes, tmp_path):
    """SIGHUP reads --web-config again for the connections that follow; a file that cannot be
    used leaves the configuration in force."""
    config = tmp_path / "web.yml"
    config.write_text(f"basic_auth_users:\n  alice: {hashes[4].decode()}\n")
    exporter = child("--web-config", str(config))
    assert exporter.get(headers=_basic("alice", "right"))[0] == 200

    config.write_text(f"basic_auth_users:\n  bob: {hashes[4].decode()}\n")
    exporter.signal(signal.SIGHUP)
    exporter.wait_for_log(f"reloaded --web-config {config}")
    assert exporter.get(headers=_basic("alice", "right"))[0] == 401
    assert exporter.get(headers=_basic("bob", "right"))[0] == 200

    config.write_text("basic_auth_users:\n  bob: $2y$10$tooshort\n")
    exporter.signal(signal.SIGHUP)
    exporter.wait_for_log("the configuration in force stays")
    assert exporter.get(headers=_basic("bob", "right"))[0] == 200

    exporter.signal(signal.SIGTERM)
    status, log = exporter.finish()
    assert status == 0, log


@pytest.mark.parametrize("mode", ["serving", "textfile"])
def test_sighup_without_a_web_config_changes_nothing(env, tmp_path, mode):
    args = ["--simulator"]
    if mode == "serving":
        args += ["--listen", "127.0.0.1:0"]
    else:
        args += ["--textfile", str(tmp_path / "m.prom"), "--interval", "0.2"]
    process = subprocess.Popen(
        [sys.executable, "-m", "corvane_smi_exporter", *args],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )

    def line_with(text):
        # Lines up to one with `text`; an empty one when the exporter ended first.
        while (line := process.stderr.readline()) and text not in line:
            pass
        return line

    try:
        assert line_with("library up")
        process.send_signal(signal.SIGHUP)
        assert line_with("SIGHUP: ")
        assert process.poll() is None
        process.send_signal(signal.SIGTERM)
        _, err = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == 0, err


@pytest.fixture(scope="module")
def hashes():
    """A bcrypt hash of "right" at each of the costs the tests use, made once."""
    import bcrypt

    return {cost: bcrypt.hashpw(b"right", bcrypt.gensalt(cost)) for cost in (4, 5, 6)}


@pytest.mark.parametrize(
    "costs",
    [{"alice": 5}, {"alice": 4, "bob": 6}, {"alice": 6, "bob": 4, "carol": 5}],
    ids=["one user at cost 5", "costs 4 and 6", "costs 6, 4 and 5"],
)
def test_every_password_check_does_the_same_work(monkeypatch, hashes, costs):
    """Whoever logs in, known or not, the bcrypt checks that run add up to the work of one at the
    highest configured cost (bcrypt's work doubles with each step of cost), so the time a check
    takes tells nothing about which users exist."""
    import bcrypt

    config = WebConfig(users={user: hashes[cost] for user, cost in costs.items()})
    checked = []
    real_check = bcrypt.checkpw

    def recording(password, hashed):
        checked.append(int(hashed[4:6]))
        return real_check(password, hashed)

    monkeypatch.setattr(bcrypt, "checkpw", recording)
    work = 2 ** max(costs.values())
    attempts = [("mallory", "right", False)]
    attempts += [(user, "wrong", False) for user in costs]
    attempts += [(user, "right", True) for user in costs]
    for user, password, accepted in attempts:
        checked.clear()
        assert config.check(user, password) is accepted, (user, password)
        assert sum(2**cost for cost in checked) == work, (user, password, checked)
    # A pair that passed is remembered: Prometheus's next scrape runs no check.
    checked.clear()
    assert config.check("alice", "right") and checked == []


WEB_CONFIGS = [
    ("missing.yml", None, "cannot read it"),
    ("bad.yml", "tls_server_config: [unclosed\n", "not valid YAML"),
    ("list.yml", "- a\n- b\n", "must be a mapping"),
    ("unknown.yml", "tls_server_config: {}\nextra: 1\n", "unknown key extra"),
    ("key.yml", "tls_server_config:\n  cert_file: c.pem\n", "needs both cert_file and key_file"),
    (
        "nofile.yml",
        "tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n",
        "cannot load cert_file",
    ),
    ("clear.yml", "basic_auth_users:\n  alice: hunter2\n", "must be a bcrypt hash"),
    (
        "short.yml",
        "basic_auth_users:\n  alice: $2y$10$tooshort\n",
        "basic_auth_users.alice: not a valid bcrypt hash",
    ),
    (
        "cost.yml",
        "basic_auth_users:\n  bob: $2y$03$" + "a" * 53 + "\n",
        "basic_auth_users.bob: not a valid bcrypt hash",
    ),
    (
        "alphabet.yml",
        "basic_auth_users:\n  carol: $2b$10$" + "a" * 52 + "!\n",
        "basic_auth_users.carol: not a valid bcrypt hash",
    ),
    (
        "suites.yml",
        "tls_server_config:\n  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
        "not supported",
    ),
    ("header.yml", "http_server_config:\n  headers:\n    Server: x\n", "cannot be set"),
]


@pytest.mark.parametrize("name, content, message", WEB_CONFIGS)
def test_bad_web_config_exits_2_naming_the_problem(env, tmp_path, name, content, message):
    path = tmp_path / name
    if content is not None:
        path.write_text(content)
    result = run(["--listen", "127.0.0.1:0", "--web-config", str(path)], env)
    assert result.returncode == 2
    assert message in result.stderr and str(path) in result.stderr


@pytest.mark.parametrize("fifo", ["web.yml", "cert.pem"])
def test_a_fifo_in_the_web_config_is_refused_without_waiting(env, tmp_path, certificate, fifo):
    path = tmp_path / "web.yml"
    shutil.copy(certificate / "key.pem", tmp_path / "key.pem")
    path.write_text("tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n")
    if fifo == "cert.pem":
        os.mkfifo(tmp_path / "cert.pem")
    else:
        path.unlink()
        os.mkfifo(path)
    result = run(["--listen", "127.0.0.1:0", "--web-config", str(path)], env, timeout=30)
    assert result.returncode == 2
    assert "it is a FIFO" in result.stderr and str(path) in result.stderr


@pytest.mark.parametrize(
    "content, message",
    [
        ("min_version: TLS14\n", "unknown TLS version"),
        ("client_auth_type: RequireAndVerifyClientCert\n", "needs a client_ca_file"),
        ("client_auth_type: RequestClientCert\n", "not supported"),
        ("min_version: TLS13\n  max_version: TLS12\n", "min_version is above max_version"),
    ],
)
def test_bad_tls_settings_exit_2(env, tmp_path, certificate, content, message):
    path = tmp_path / "web.yml"
    path.write_text(
        "tls_server_config:\n"
        f"  cert_file: {certificate / 'cert.pem'}\n"
        f"  key_file: {certificate / 'key.pem'}\n  " + content
    )
    result = run(["--listen", "127.0.0.1:0", "--web-config", str(path)], env)
    assert result.returncode == 2
    assert message in result.stderr


# The reader thread ends as no reading step can make it end (SystemExit in a thread ends it
# without a word).
END_THE_READER = """
import sys
from corvane_smi_exporter import __main__ as exporter, reader
def end(self, number):
    raise SystemExit("forced")
reader.Reader._read = end
sys.exit(exporter.main(sys.argv[1:]))
"""
ENDED = (
    "corvane-smi exporter: the reader thread ended (SystemExit: forced); exiting, so that the "
    "service manager starts the exporter again"
)


@pytest.mark.parametrize("mode", [["--listen", "127.0.0.1:0"], ["--textfile", "{tmp}/c.prom"]])
def test_a_reader_that_ends_ends_the_exporter_non_zero_with_one_line(env, tmp_path, mode):
    args = [arg.format(tmp=tmp_path) for arg in mode]
    result = subprocess.run(
        [sys.executable, "-c", END_THE_READER, "--simulator", *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 1
    ours = [line for line in result.stderr.splitlines() if "listening on" not in line]
    assert ours == [ENDED]


def test_textfile_once_writes_the_metrics_whole(env, tmp_path):
    target = tmp_path / "corvane.prom"
    result = run(
        ["--simulator", "--textfile", str(target), "--once"],
        {**env, "CORVANE_SMI_SIM_DEVICES": "3"},
    )
    assert result.returncode == 0, result.stderr
    got = series(target.read_text())
    assert len(got["corvane_smi_card_info"]) == 3
    assert got["corvane_smi_library_up"] == {frozenset(): 1.0}
    # Nothing but the file itself: the temporary file was renamed onto it.
    assert os.listdir(tmp_path) == ["corvane.prom"]


def test_textfile_is_rewritten_until_sigterm(env, tmp_path):
    target = tmp_path / "corvane.prom"
    process = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "corvane_smi_exporter",
            "--simulator",
            "--textfile",
            str(target),
            "--interval",
            "0.2",
        ],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        seen = set()
        deadline = time.monotonic() + 20
        while len(seen) < 3 and time.monotonic() < deadline:
            if target.exists():
                text = target.read_text()
                # A reader never sees a partial file.
                assert text.endswith("\n") and "corvane_smi_pe_task_execution_cycles_total" in text
                seen.add(text)
            time.sleep(0.05)
        assert len(seen) >= 3
        process.send_signal(signal.SIGTERM)
        _, err = process.communicate(timeout=20)
        assert process.returncode == 0, err
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert os.listdir(tmp_path) == ["corvane.prom"]


def _other_name(tmp):
    return tmp / "corvane.txt", None


def _other_name_there(tmp):
    (tmp / "corvane.txt").write_text("theirs\n")
    return tmp / "corvane.txt", None


def _link_to_prom(tmp):
    os.symlink("corvane.prom", tmp / "corvane.txt")
    return tmp / "corvane.txt", tmp / "corvane.prom"


def _prom_link(tmp):
    os.symlink("data", tmp / "corvane.prom")
    return tmp / "corvane.prom", tmp / "data"


def _descriptor(tmp):
    return Path("/proc/self/fd/1"), None


@pytest.mark.parametrize(
    "setup, written",
    [
        (_other_name, False),
        (_other_name_there, False),
        (_link_to_prom, True),
        (_prom_link, True),
        (_descriptor, True),
    ],
    ids=["new file", "existing file", "symlink to *.prom", "*.prom symlink", "descriptor"],
)
def test_textfile_names_a_prom_file_or_a_device(env, tmp_path, setup, written):
    """node_exporter reads only *.prom files: another name is refused, with the reason, before
    anything is written; a device or a descriptor, which it never reads, may have any name."""
    path, target = setup(tmp_path)
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    result = run(["--simulator", "--textfile", str(path), "--once"], env)
    if written:
        assert result.returncode == 0, result.stderr
        text = result.stdout if target is None else target.read_text()
        assert "corvane_smi_card_info{" in text
        return
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1] == (
        f"corvane-smi exporter: refusing to write {path}: its name does not end in .prom, and "
        "node_exporter's textfile collector reads only *.prom files"
    )
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before
