"""The exporter with real Prometheus components: a Prometheus server scraping it on loopback,
promtool on its exposition and on the alert rules, and the deployment files' flags."""

import json
import re
import shlex
import subprocess
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest
import yaml
from exporter_support import (
    Child,
    PrometheusServer,
    card_info_labels,
    child_env,
    find_tool,
    tool_env,
)

from corvane_smi_exporter.__main__ import _usage, build_parser

ROOT = Path(__file__).resolve().parent.parent
DEPLOY = ROOT / "deploy"
RULES = DEPLOY / "prometheus" / "corvane-smi-alerts.yml"
RULE_TESTS = DEPLOY / "prometheus" / "corvane-smi-alerts.test.yml"
DOC = ROOT / "docs" / "exporter.md"
CARDS = 3


@pytest.fixture(scope="session")
def prometheus_binary():
    return find_tool("prometheus")


@pytest.fixture(scope="session")
def promtool():
    return find_tool("promtool")


@pytest.fixture
def stack(smi, prometheus_binary, tmp_path):
    exporter = Child(
        ["--listen", "127.0.0.1:0", "--simulator"],
        child_env(smi.__file__, CORVANE_SMI_SIM_DEVICES=CARDS, CORVANE_SMI_SIMULATOR=None),
    )
    server = None
    try:
        server = PrometheusServer(prometheus_binary, tmp_path, f"127.0.0.1:{exporter.port}")
        yield exporter, server
    finally:
        if server is not None:
            server.stop()
        exporter.stop()


class Span:
    """Lowest and highest value the module gave for each reading while Prometheus scraped."""

    def __init__(self):
        self.low, self.high = {}, {}

    def add(self, key, value):
        self.low[key] = min(value, self.low.get(key, value))
        self.high[key] = max(value, self.high.get(key, value))

    def holds(self, key, value, slack):
        return self.low[key] - slack <= value <= self.high[key] + slack


def _observe(devices, span):
    for card, device in enumerate(devices):
        temperature = device.device_temperature()
        span.add((card, "soc_peak"), temperature.soc_peak())
        span.add((card, "ambient"), temperature.ambient())
        span.add((card, "watts"), device.power_consumption())
        span.add((card, "memory"), device.memory_frequency().frequency() * 1e6)
        for pe in device.core_frequency().pe_frequency():
            span.add((card, "hertz", pe.core()), pe.frequency() * 1e6)
        for pe in device.core_utilization().pe_utilization():
            span.add((card, "ratio", pe.core()), pe.pe_usage_percentage() / 100)
        for pe in device.device_performance_counter().pe_performance_counters():
            span.add((card, "cycles", pe.core()), pe.cycle_count())


def _by(result, *keys):
    return {
        tuple(item["metric"].get(k, "") for k in keys): float(item["value"][1]) for item in result
    }


def test_prometheus_scrapes_what_the_module_reports(stack, smi, sim, monkeypatch):
    exporter, server = stack
    # The simulator's cards are the same in every process, and their readings depend only on
    # the card and the clock both processes share.
    monkeypatch.setenv("CORVANE_SMI_SIM_DEVICES", str(CARDS))
    smi.init()
    devices = smi.list_devices()
    span = Span()
    deadline = time.monotonic() + 60
    while True:
        _observe(devices, span)
        scrapes = server.query('count_over_time(corvane_smi_library_up{job="corvane"}[1m])')
        if scrapes and float(scrapes[0]["value"][1]) >= 3:
            break
        assert time.monotonic() < deadline, "Prometheus scraped the exporter fewer than 3 times"
        time.sleep(0.05)
    # Long enough that the latest scrape falls inside the span observed.
    until = time.monotonic() + 2.0
    while time.monotonic() < until:
        _observe(devices, span)
        time.sleep(0.05)

    target = f"127.0.0.1:{exporter.port}"
    assert _by(server.query('up{job="corvane"}'), "instance") == {(target,): 1.0}
    assert _by(server.query("corvane_smi_library_up"), "instance") == {(target,): 1.0}
    assert _by(server.query("corvane_smi_cards"), "instance") == {(target,): float(CARDS)}
    assert server.query("corvane_smi_query_errors_total") == []
    [driver] = server.query("corvane_smi_driver_info")
    assert driver["metric"]["version"] == str(smi.driver_info())
    assert driver["metric"]["simulated"] == "true"

    infos = server.query("corvane_smi_card_info")
    assert len(infos) == CARDS
    for item in infos:
        labels = item["metric"]
        card = int(labels["card"])
        info = devices[card].device_info()
        assert labels == {
            "__name__": "corvane_smi_card_info",
            "job": "corvane",
            "instance": target,
            **card_info_labels(card, info),
        }
        assert float(item["value"][1]) == 1.0

    uuids = {str(card): d.device_info().uuid() for card, d in enumerate(devices)}
    for name in ("corvane_smi_card_up", "corvane_smi_card_alive"):
        got = _by(server.query(name), "card", "uuid")
        assert got == {(card, uuid): 1.0 for card, uuid in uuids.items()}, name
    governor = _by(
        server.query("corvane_smi_governor_profile == 1"), "card", "corvane_smi_governor_profile"
    )
    assert governor == {
        (str(card), str(d.governor_profile()).lower()): 1.0 for card, d in enumerate(devices)
    }
    cores = _by(server.query("sum by (card) (corvane_smi_pe_cores)"), "card")
    assert cores == {
        (str(card),): float(len(d.core_status().pe_status())) for card, d in enumerate(devices)
    }
    windows = _by(server.query("corvane_smi_pe_utilization_window_seconds"), "card", "pe")
    assert windows == {
        (str(card), str(pe.core())): pe.time_window_mill() / 1000
        for card, d in enumerate(devices)
        for pe in d.core_utilization().pe_utilization()
    }

    # Moving readings: within what the module gave while Prometheus scraped.
    checks = [
        ("corvane_smi_temperature_celsius", ("sensor",), lambda k: k, 1.0),
        ("corvane_smi_power_watts", (), lambda k: ("watts",), 2.0),
        ("corvane_smi_memory_frequency_hertz", (), lambda k: ("memory",), 0.0),
        ("corvane_smi_pe_frequency_hertz", ("pe",), lambda k: ("hertz", int(k[0])), 0.0),
        ("corvane_smi_pe_utilization_ratio", ("pe",), lambda k: ("ratio", int(k[0])), 0.08),
        ("corvane_smi_pe_cycles_total", ("pe",), lambda k: ("cycles", int(k[0])), 0.0),
    ]
    answers = [(check, _by(server.query(check[0]), "card", *check[1])) for check in checks]
    _observe(devices, span)  # After the queries, which may have seen a newer scrape.
    for (metric, _, key_of, slack), got in answers:
        assert len(got) >= CARDS, metric
        for (card, *rest), value in got.items():
            key = (int(card), *key_of(tuple(rest)))
            assert span.holds(key, value, slack), (
                metric,
                key,
                value,
                span.low[key],
                span.high[key],
            )


def test_the_documented_queries_answer(stack):
    exporter, server = stack
    deadline = time.monotonic() + 60
    while len(server.query("corvane_smi_card_info")) < CARDS:
        assert time.monotonic() < deadline, "Prometheus has no card yet"
        time.sleep(0.2)
    queries = [
        " ".join(q.split()) for q in re.findall(r"```promql\n(.*?)```", DOC.read_text(), re.S)
    ]
    assert len(queries) >= 5
    # The same instant for every query, so that they see the same scrape.
    at = time.time()
    answers = {q: server.query(q, at) for q in queries}  # a query Prometheus refuses raises

    [hottest] = next(a for q, a in answers.items() if q.startswith("topk(1,"))
    temperatures = server.query('corvane_smi_temperature_celsius{sensor="soc_peak"}', at)
    assert float(hottest["value"][1]) == max(float(t["value"][1]) for t in temperatures)
    assert {"name", "pci_address", "card", "uuid"} <= hottest["metric"].keys()
    assert answers["corvane_smi_card_alive == 0"] == []
    assert answers["corvane_smi_card_up == 0"] == []
    [power] = answers["sum by (instance) (corvane_smi_power_watts)"]
    cards = server.query("corvane_smi_power_watts", at)
    assert len(cards) == CARDS
    assert float(power["value"][1]) == pytest.approx(sum(float(c["value"][1]) for c in cards))


def test_promtool_finds_no_problem_in_the_text_format(promtool, smi, sim):
    from prometheus_client import generate_latest

    from corvane_smi_exporter import metrics
    from corvane_smi_exporter.reader import Reader

    # Errors too, so that their series are checked as well.
    sim.force("get_device_temperature", 6)
    reader = Reader(log=lambda line: None)
    reader.start()
    try:
        reading = reader.read()
    finally:
        assert reader.stop(timeout=30)
    text = generate_latest(metrics.registry(reading))
    assert b"corvane_smi_query_errors_total{" in text
    result = subprocess.run(
        [promtool, "check", "metrics"], input=text, capture_output=True, timeout=60, env=tool_env()
    )
    assert result.returncode == 0 and result.stdout == b"" and result.stderr == b"", result


def _samples(text):
    """{series selector: (labels, value)} of an exposition, with the labels Prometheus would
    add (and without the empty ones, which it drops)."""
    from prometheus_client.parser import text_string_to_metric_families

    found = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            labels = {**sample.labels, "instance": "h1:9731", "job": "corvane"}
            labels = {k: v for k, v in sorted(labels.items()) if v}
            inside = ",".join(f"{k}={json.dumps(v)}" for k, v in labels.items())
            found[f"{sample.name}{{{inside}}}"] = (labels, sample.value)
    return found


def test_the_library_alerts_fire_on_what_the_exporter_serves_when_the_library_goes(
    promtool, smi, sim, tmp_path
):
    """The exporter's own exposition, before and after its library goes down, replayed to
    promtool with the shipped rules: after 5 minutes the library is reported down, and every card
    it listed gone, with the labels the runbooks name; before, nothing fires."""
    from prometheus_client import generate_latest

    from corvane_smi_exporter import metrics
    from corvane_smi_exporter.reader import Reader

    reader = Reader(log=lambda line: None)
    reader.start()
    try:
        sound = reader.read()
        sim.force("list_devices", 4)  # the driver went away: the reader starts over from init()
        sim.force("init", 4)
        reader.read()
        down = reader.read()
    finally:
        assert reader.stop(timeout=30)
    assert sound.library_up and not down.library_up
    before = _samples(generate_latest(metrics.registry(sound)).decode())
    after = _samples(generate_latest(metrics.registry(down)).decode())

    def value(samples, selector):
        return str(samples[selector][1]) if selector in samples else "_"

    # Three minutes of the sound host, then ten of the library down, a sample a minute.
    series = [
        {
            "series": selector,
            "values": " ".join([value(before, selector)] * 3 + [value(after, selector)] * 10),
        }
        for selector in sorted(before.keys() | after.keys())
    ]
    host = 'instance="h1:9731",job="corvane",severity="critical"'
    cards = [
        labels for name, (labels, _) in before.items() if name.startswith("corvane_smi_card_info{")
    ]
    assert len(cards) == 2
    gone = [
        f'ALERTS{{alertname="CorvaneCardDisappeared",alertstate="firing",{host},'
        f"name={json.dumps(card['name'])},pci_address={json.dumps(card['pci_address'])},"
        f"uuid={json.dumps(card['uuid'])}}}"
        for card in cards
    ]
    document = {
        "rule_files": [str(RULES)],
        "evaluation_interval": "1m",
        "tests": [
            {
                "interval": "1m",
                "input_series": series,
                "promql_expr_test": [
                    {"expr": 'ALERTS{alertstate="firing"}', "eval_time": "2m", "exp_samples": []},
                    {
                        "expr": 'ALERTS{alertstate="firing"}',
                        "eval_time": "12m",
                        "exp_samples": [
                            {"labels": labels, "value": 1}
                            for labels in [
                                f'ALERTS{{alertname="CorvaneLibraryDown",alertstate="firing",'
                                f"{host}}}",
                                *gone,
                            ]
                        ],
                    },
                ],
            }
        ],
    }
    replay = tmp_path / "replay.test.yml"
    replay.write_text(yaml.safe_dump(document, sort_keys=False))
    result = subprocess.run(
        [promtool, "test", "rules", str(replay)],
        capture_output=True,
        text=True,
        timeout=120,
        env=tool_env(),
    )
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("command", [["check", "rules", RULES], ["test", "rules", RULE_TESTS]])
def test_alert_rules_pass_promtool(promtool, command):
    result = subprocess.run(
        [promtool, *map(str, command)], capture_output=True, text=True, timeout=120, env=tool_env()
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "SUCCESS" in result.stdout


def test_every_alert_has_a_summary_and_a_unit_test():
    rules = [r for g in yaml.safe_load(RULES.read_text())["groups"] for r in g["rules"]]
    tested = {
        case["alertname"]
        for test in yaml.safe_load(RULE_TESTS.read_text())["tests"]
        for case in test.get("alert_rule_test", [])
        if case.get("exp_alerts")
    }
    names = {rule["alert"] for rule in rules}
    assert names == {
        "CorvaneExporterDown",
        "CorvaneExporterSeriesAbsent",
        "CorvaneCardNotAlive",
        "CorvaneCardHot",
        "CorvaneCardDisappeared",
        "CorvaneQueryErrors",
        "CorvaneLibraryDown",
    }
    assert tested == names
    assert all(rule["annotations"]["summary"].strip() for rule in rules)


def test_every_alert_links_to_its_own_runbook_section():
    rules = [r for g in yaml.safe_load(RULES.read_text())["groups"] for r in g["rules"]]
    # The anchors a Markdown renderer gives the sections: the heading, lower-cased.
    anchors = {
        line.lstrip("#").strip().lower()
        for line in DOC.read_text().splitlines()
        if line.startswith("### ")
    }
    for rule in rules:
        url = urllib.parse.urlsplit(rule["annotations"]["runbook_url"])
        assert url.path.endswith("/docs/exporter.md"), rule["alert"]
        assert url.fragment == rule["alert"].lower() and url.fragment in anchors, rule["alert"]


def _exporter_args(command):
    """The exporter's own arguments in a command line that runs it."""
    words = list(command)
    for i, word in enumerate(words):
        if Path(word).name == "corvane-smi" and words[i + 1 : i + 2] == ["exporter"]:
            return words[i + 2 :]
        if word == "corvane_smi_exporter":
            return words[i + 1 :]
    raise AssertionError(f"does not run the exporter: {command}")


def _deployed_commands():
    unit = (DEPLOY / "systemd" / "corvane-smi-exporter.service").read_text()
    starts = [line.split("=", 1)[1] for line in unit.splitlines() if line.startswith("ExecStart=")]
    assert len(starts) == 1
    yield "systemd", shlex.split(starts[0]), None
    for manifest in sorted((DEPLOY / "kubernetes").glob("daemonset*.yaml")):
        for document in yaml.safe_load_all(manifest.read_text()):
            for container in document["spec"]["template"]["spec"]["containers"]:
                yield manifest.name, container["command"] + container["args"], container


@pytest.mark.parametrize("where, command, container", list(_deployed_commands()))
def test_deployment_files_use_only_flags_that_exist(where, command, container):
    args = build_parser().parse_args(_exporter_args(command))  # exits 2 on a flag that is gone
    assert _usage(args) is None
    host, port = args.listen
    if container is not None:
        ports = {p["name"]: p["containerPort"] for p in container["ports"]}
        for probe, path in (("livenessProbe", "/healthz"), ("readinessProbe", "/readyz")):
            get = container[probe]["httpGet"]
            assert get["path"] == path
            assert ports[get["port"]] == port
