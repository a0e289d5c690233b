"""The Kubernetes device plugin against a stand-in kubelet that speaks the wire format from its own
hand-made encoder (kubelet_standin.py): registration, the device lists, health that turns and
recovers, allocations, the preferred allocation by topology, kubelet restarts and SIGTERM, the
simulator only when asked, and the CDI file.

Health and allocations run the plugin's parts in this process, steered by the testing kit; the
life of the plugin runs the installed `corvane-smi device-plugin` as its own process.
"""

from __future__ import annotations

import json
import os
import random
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time

import grpc
import pytest
from deviceplugin_support import (
    ENDPOINT,
    RESOURCE,
    Oracle,
    PluginProcess,
    child_environment,
    plugin_command,
    read_host,
    remove_directory,
    socket_directory,
)
from hypothesis import given, settings
from hypothesis import strategies as st
from kubelet_standin import Kubelet, PluginClient, health

from corvane_smi_deviceplugin import cdi, topology
from corvane_smi_deviceplugin.health import HEALTHY, UNHEALTHY, CardHealth, Rules
from corvane_smi_deviceplugin.inventory import Inventory
from corvane_smi_deviceplugin.naming import Namer
from corvane_smi_deviceplugin.server import CannotServe, Endpoint
from corvane_smi_deviceplugin.service import Config, DevicePlugin, handler
from corvane_smi_tools import files

# Fast settings, so that the damping, the recovery and the grace period fit in a test; the
# bounds allow for a loaded machine.
INTERVAL = 0.1
RULES = Rules(fault_polls=3, recovery_s=0.6, library_grace_s=0.8)
SLACK = 1.5
IO_ERROR = 6


@pytest.fixture
def sockets():
    directory = socket_directory()
    yield directory
    remove_directory(directory)


class Log:
    """The plugin's log lines with the time each was written."""

    def __init__(self):
        self.lines = []

    def __call__(self, text):
        self.lines.append((time.monotonic(), text))

    def matching(self, *parts):
        return [text for _, text in self.lines if all(part in text for part in parts)]


class Running:
    def __init__(self, inventory, plugin, endpoint, client, log):
        self.inventory = inventory
        self.plugin = plugin
        self.endpoint = endpoint
        self.client = client
        self.log = log

    def stop(self):
        self.client.close()
        self.plugin.stop()
        self.endpoint.stop(0)
        assert self.inventory.stop(30)


@pytest.fixture
def plugin(simulated_host, sockets):
    """Starts the plugin's parts in this process on the simulated host: the poller (its own
    thread, as in the command) and the gRPC service on a socket."""
    started = []

    def start(config=None, rules=RULES, interval=INTERVAL):
        log = Log()
        inventory = Inventory(rules, interval, log, simulator_asked=True)
        service = DevicePlugin(inventory, config or Config(RESOURCE), log)
        endpoint = Endpoint(os.path.join(sockets, ENDPOINT), handler(service))
        inventory.start()
        assert inventory.first(30) and inventory.fatal is None
        endpoint.start()
        running = Running(inventory, service, endpoint, PluginClient(endpoint.path), log)
        started.append(running)
        return running

    yield start
    for running in started:
        running.stop()


# ---- health: the rules, then the plugin steered by the kit ----

GOOD, FAULT, LOST = None, "a fault", "library lost"


@pytest.mark.parametrize(
    "fault_polls, steps",
    [
        pytest.param(
            2,
            [(0, GOOD, "H"), (5, FAULT, "H"), (10, GOOD, "H"), (15, FAULT, "H")],
            id="faults shorter than the damping change nothing",
        ),
        pytest.param(
            2,
            [(0, GOOD, "H"), (5, FAULT, "H"), (10, FAULT, "U"), (15, FAULT, "U")],
            id="a fault that lasts the damping turns it Unhealthy",
        ),
        pytest.param(1, [(0, GOOD, "H"), (5, FAULT, "U")], id="damping of one poll"),
        pytest.param(
            2,
            [(0, FAULT, "U"), (5, GOOD, "U"), (34, GOOD, "U"), (35, GOOD, "H")],
            id="faulty at its first poll, then recovers after 30 s good",
        ),
        pytest.param(
            2,
            [
                (0, GOOD, "H"),
                (5, FAULT, "H"),
                (10, FAULT, "U"),
                (15, GOOD, "U"),
                (40, FAULT, "U"),
                (45, GOOD, "U"),
                (70, GOOD, "U"),
                (75, GOOD, "H"),
            ],
            id="a fault during the recovery starts it again",
        ),
        pytest.param(
            2,
            [(0, GOOD, "H"), (5, LOST, "U"), (10, GOOD, "U"), (40, GOOD, "H")],
            id="the library lost turns it Unhealthy at once, then it recovers",
        ),
    ],
)
def test_health_rules(fault_polls, steps):
    rules = Rules(fault_polls=fault_polls, recovery_s=30.0)
    card = None
    seen = []
    for when, finding, _ in steps:
        if card is None:
            card = CardHealth(rules, finding)
        elif finding == LOST:
            card.library_lost("library unreachable")
        else:
            card.update(finding, when)
        seen.append("H" if card.state == HEALTHY else "U")
    assert seen == [expected for _, _, expected in steps]


def _kit_fault(kind):
    """(make the fault, end it, the cards it touches, the words of its reason) on the
    workstation's two cards."""
    if kind == "liveness lost":
        return (
            lambda host: host.set_liveness(1, False),
            lambda host: host.set_liveness(1, None),
            [1],
            "liveness lost",
        )
    if kind == "card falls off":
        return (
            lambda host: host.fall_off(1),
            lambda host: host.restore(1),
            [1],
            "Device not found",
        )
    if kind == "liveness query fails":
        return (
            lambda host: host.force_status("get_device_liveness", IO_ERROR, card=1),
            lambda host: host.force_status("get_device_liveness", 0, card=1),
            [1],
            "Io error",
        )

    def gone(host, status=IO_ERROR):
        for function in ("init", "get_device_handles"):
            host.force_status(function, status)

    return gone, lambda host: gone(host, 0), [0, 1], "library unreachable"


@pytest.mark.parametrize(
    "kind", ["liveness lost", "card falls off", "liveness query fails", "library gone"]
)
def test_a_fault_turns_cards_unhealthy_after_the_damping_and_healthy_after_recovery(
    plugin, simulated_host, smi, kind
):
    make, end, touched, words = _kit_fault(kind)
    uuids = [device.device_info().uuid() for device in smi.list_devices()]
    victims = {uuids[card] for card in touched}
    running = plugin()
    watch = running.client.watch()
    try:
        _, first = watch.next()
        assert health(first) == dict.fromkeys(uuids, HEALTHY)

        began = time.monotonic()
        make(simulated_host)
        at, devices = watch.until(lambda d: UNHEALTHY in health(d).values())
        if kind == "library gone":
            low, high = RULES.library_grace_s, RULES.library_grace_s + INTERVAL + SLACK
        else:
            low = (RULES.fault_polls - 1) * INTERVAL - 0.02
            high = RULES.fault_polls * INTERVAL + SLACK
        assert low <= at - began <= high
        assert {i for i, h in health(devices).items() if h == UNHEALTHY} == victims
        assert len(devices) == len(uuids)  # a card that stops answering stays listed

        began = time.monotonic()
        end(simulated_host)
        at, devices = watch.until(lambda d: set(health(d).values()) == {HEALTHY})
        low, high = RULES.recovery_s, RULES.recovery_s + 2 * INTERVAL + SLACK
        assert low <= at - began <= high
    finally:
        watch.close()
    for victim in victims:
        (down,) = running.log.matching(victim, "Healthy -> Unhealthy")
        assert words in down
        assert len(running.log.matching(victim, "Unhealthy -> Healthy")) == 1


def test_an_update_is_sent_as_soon_as_the_poll_found_the_change(plugin, simulated_host):
    running = plugin(rules=Rules(fault_polls=1, recovery_s=0.0))
    watch = running.client.watch()
    try:
        watch.next()
        simulated_host.set_liveness(0, False)
        at, _ = watch.until(lambda d: UNHEALTHY in health(d).values())
    finally:
        watch.close()
    (logged,) = [when for when, text in running.log.lines if "Healthy -> Unhealthy" in text]
    # The line is written by the poll that found the change, right before the new list.
    assert 0 <= at - logged < 0.5


@pytest.mark.corvane_sim_profile("server8")
def test_a_card_no_longer_listed_leaves_the_list(plugin, simulated_host, smi, monkeypatch):
    uuids = [device.device_info().uuid() for device in smi.list_devices()]
    running = plugin()
    watch = running.client.watch()
    try:
        watch.next()
        simulated_host.force_status("get_device_handles", IO_ERROR)
        monkeypatch.setenv("CORVANE_SMI_SIM_DEVICES", "6")
        time.sleep(3 * INTERVAL)
        simulated_host.force_status("get_device_handles", 0)
        _, devices = watch.until(lambda d: len(d) == 6)
    finally:
        watch.close()
    # Within the grace period, no card turned Unhealthy.
    assert health(devices) == dict.fromkeys(uuids[:6], HEALTHY)
    assert len(running.log.matching("left: the library no longer lists it")) == 2


# ---- allocations ----


@pytest.mark.corvane_sim_profile("server8")
@pytest.mark.parametrize(
    "containers, config",
    [
        pytest.param([[0]], Config(RESOURCE), id="one card"),
        pytest.param([[0, 1, 2], [5]], Config(RESOURCE), id="several cards, two containers"),
        pytest.param(
            [[3]],
            Config(RESOURCE, mounts=(("/opt/corvane/lib", "/usr/lib/corvane"),)),
            id="with the vendor's library mounted",
        ),
        pytest.param([[6, 7]], Config(RESOURCE, cdi=True), id="CDI names"),
    ],
)
def test_allocate(plugin, smi, containers, config):
    uuids, _, files, _ = read_host(smi)
    running = plugin(config)
    answer = running.client.allocate(*[[uuids[card] for card in cards] for cards in containers])
    assert len(answer["container_responses"]) == len(containers)
    for cards, response in zip(containers, answer["container_responses"]):
        assert response["envs"] == {"CORVANE_VISIBLE_DEVICES": ",".join(uuids[c] for c in cards)}
        assert response["annotations"] == {"corvane.com/simulated": "true"}
        assert response["mounts"] == [
            {"container_path": container, "host_path": host, "read_only": True}
            for host, container in config.mounts
        ]
        if config.cdi:
            assert response["devices"] == []
            assert response["cdi_devices"] == [{"name": f"{RESOURCE}={uuids[c]}"} for c in cards]
        else:
            assert response["cdi_devices"] == []
            assert response["devices"] == [
                {"container_path": path, "host_path": path, "permissions": "rw"}
                for card in cards
                for path in files[card]
            ]


@pytest.mark.corvane_sim_profile("server8")
@pytest.mark.parametrize("which", ["unknown", "unhealthy"])
def test_allocate_refuses_the_whole_request_and_sends_the_list_again(
    plugin, simulated_host, smi, which
):
    uuids = [device.device_info().uuid() for device in smi.list_devices()]
    running = plugin(rules=Rules(fault_polls=1, recovery_s=60.0))
    watch = running.client.watch()
    try:
        watch.next()
        if which == "unknown":
            bad, words = "no-such-card", "no-such-card is not a device of this plugin"
        else:
            simulated_host.fall_off(4)
            watch.until(lambda d: health(d)[uuids[4]] == UNHEALTHY)
            bad, words = uuids[4], f"{uuids[4]} is Unhealthy: identity query failed"
        with pytest.raises(grpc.RpcError) as raised:
            running.client.allocate([uuids[0]], [uuids[1], bad])
        assert raised.value.code() == grpc.StatusCode.FAILED_PRECONDITION
        assert words in raised.value.details()
        # The kubelet's view was stale: the plugin sends its list again.
        _, devices = watch.next(timeout=5)
        assert len(devices) == len(uuids)
    finally:
        watch.close()


# ---- the preferred allocation ----

# Twelve of the rack's cards: parts of four link domains over both halves.
RACK_AVAILABLE = [0, 1, 2, 9, 10, 11, 12, 13, 33, 40, 41, 60]


@pytest.mark.corvane_sim_profile("rack64")
@pytest.mark.parametrize(
    "size, must",
    [
        pytest.param(size, must, id=f"{size} with {must}")
        for size in (1, 2, 4, 8)
        for must in ([], [9], [2, 40])
        if len(must) <= size
    ],
)
def test_preferred_allocation_on_the_rack_scores_as_the_brute_force(plugin, smi, size, must):
    uuids, _, _, oracle = read_host(smi)
    running = plugin()
    available = [uuids[card] for card in RACK_AVAILABLE]
    answer = running.client.preferred(available, [uuids[card] for card in must], size)
    chosen = [uuids.index(device_id) for device_id in answer]
    assert len(set(chosen)) == size and set(must) <= set(chosen) <= set(RACK_AVAILABLE)
    assert oracle.score(chosen) == oracle.best(RACK_AVAILABLE, must, size)


@pytest.mark.corvane_sim_profile("rack64")
def test_preferred_allocation_among_all_64_cards_keeps_to_one_link_domain(plugin, smi):
    uuids, _, _, oracle = read_host(smi)
    running = plugin()
    interconnect = oracle.rank(0, 1)  # two cards of one domain
    for size in (2, 4, 8):
        for must in ([], [uuids[21]]):
            answer = running.client.preferred(uuids, must, size)
            chosen = [uuids.index(device_id) for device_id in answer]
            worst, total, nodes, _ = oracle.score(chosen)
            assert (worst, total, nodes) == (interconnect, interconnect * size * (size - 1) // 2, 1)
            assert {card // 8 for card in chosen} == ({21 // 8} if must else {0})


@pytest.mark.corvane_sim_profile("server8")
@pytest.mark.parametrize(
    "available, must, size",
    [
        (["a", "b"], [], 3),  # more than available
        (["a", "b"], ["c"], 1),  # a must-include that is not available
    ],
)
def test_preferred_allocation_rejects_an_impossible_request(plugin, available, must, size):
    running = plugin()
    with pytest.raises(grpc.RpcError) as raised:
        running.client.preferred(available, must, size)
    assert raised.value.code() == grpc.StatusCode.INVALID_ARGUMENT


def _snapshot(states):
    """Four cards, two pairs linked by interconnect (P2P) and the pairs over the CPU, with
    these health states."""
    from corvane_smi_deviceplugin.inventory import Device, Snapshot

    ranks = [[0 if i == j else 1 if i // 2 == j // 2 else 8 for j in range(4)] for i in range(4)]
    devices = tuple(
        Device(f"d{i}", i, state, "", 0, (f"/dev/corvane/npu{i}",), f"d{i}")
        for i, state in enumerate(states)
    )
    found = topology.Topology([0] * 4, ranks)
    return Snapshot(1, devices, found, False, {d.id: d for d in devices})


@pytest.mark.parametrize(
    "states, available, must, size, expected",
    [
        # d1 turned Unhealthy after the kubelet listed it: its healthy partner's pair is taken.
        (["H", "U", "H", "H"], ["d0", "d1", "d2", "d3"], [], 2, ["d2", "d3"]),
        # Too few healthy ones: the unhealthy one comes last.
        (["H", "U", "H", "H"], ["d0", "d1", "d2", "d3"], [], 4, ["d0", "d2", "d3", "d1"]),
        # An ID the plugin does not know is taken only when nothing else is left.
        (["H", "H", "H", "H"], ["gone", "d2", "d3"], [], 2, ["d2", "d3"]),
        (["H", "H", "H", "H"], ["gone", "d2", "d3"], [], 3, ["d2", "d3", "gone"]),
        (["H", "H", "H", "H"], ["gone", "d0", "d2", "d3"], ["gone"], 2, ["d0", "gone"]),
        # A must-include card is included, healthy or not, and its partner chosen.
        (["H", "H", "U", "H"], ["d0", "d1", "d2", "d3"], ["d2"], 2, ["d2", "d3"]),
    ],
)
def test_preferred_allocation_takes_healthy_known_cards_first(
    states, available, must, size, expected
):
    from corvane_smi_deviceplugin.service import preferred

    snapshot = _snapshot([HEALTHY if s == "H" else UNHEALTHY for s in states])
    assert preferred(snapshot, available, must, size) == expected


@st.composite
def group_topologies(draw):
    """Cards in nested groups, each group's pairs at one rank, slower going up; random NUMA
    nodes, available cards, must-include cards and size."""
    n = draw(st.integers(2, 10))
    ranks = [[0] * n for _ in range(n)]
    groups = [[card] for card in range(n)]
    levels = sorted(draw(st.sets(st.integers(0, 9), min_size=1, max_size=4)))
    for position, level in enumerate(levels):
        last = position == len(levels) - 1
        buckets = [0 if last else draw(st.integers(0, 2)) for _ in groups]
        merged = []
        for bucket in sorted(set(buckets)):
            members = [g for g, b in zip(groups, buckets) if b == bucket]
            for a, first in enumerate(members):
                for second in members[a + 1 :]:
                    for i in first:
                        for j in second:
                            ranks[i][j] = ranks[j][i] = level
            merged.append([card for member in members for card in member])
        groups = merged
    numa = draw(st.lists(st.sampled_from([0, 1, 2, None]), min_size=n, max_size=n))
    available = sorted(draw(st.sets(st.integers(0, n - 1), min_size=1)))
    size = draw(st.integers(1, len(available)))
    must = draw(st.lists(st.sampled_from(available), max_size=size, unique=True))
    return ranks, numa, available, must, size


def _oracle_of(ranks, numa):
    """An oracle over plain ranks: rank r stands for the link types and P2P that make it."""
    types = [[topology.LINK_ORDER[r % 5] for r in row] for row in ranks]
    p2p = [[r < 5 for r in row] for row in ranks]
    return Oracle(types, p2p, numa)


@settings(max_examples=300, deadline=None)
@given(group_topologies())
def test_preferred_is_exact_on_group_topologies(case):
    ranks, numa, available, must, size = case
    found = topology.Topology(numa, ranks)
    assert found.exact
    chosen = found.preferred(available, must, size)
    oracle = _oracle_of(ranks, numa)
    assert oracle.score(chosen) == oracle.best(available, must, size)


@settings(max_examples=150, deadline=None)
@given(st.data())
def test_preferred_elsewhere_is_valid_and_no_single_swap_improves_it(data):
    n = data.draw(st.integers(3, 10))
    ranks = [[0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i + 1, n):
            ranks[i][j] = ranks[j][i] = data.draw(st.integers(0, 9))
    numa = data.draw(st.lists(st.sampled_from([0, 1]), min_size=n, max_size=n))
    available = sorted(data.draw(st.sets(st.integers(0, n - 1), min_size=2)))
    size = data.draw(st.integers(1, len(available)))
    must = data.draw(st.lists(st.sampled_from(available), max_size=size, unique=True))
    chosen = topology.Topology(numa, ranks).preferred(available, must, size)
    assert len(set(chosen)) == size and set(must) <= set(chosen) <= set(available)
    oracle = _oracle_of(ranks, numa)
    score = oracle.score(chosen)
    for out in set(chosen) - set(must):
        for card in set(available) - set(chosen):
            assert oracle.score((set(chosen) - {out}) | {card}) >= score


# ---- device IDs ----


@pytest.mark.parametrize(
    "cards, expected, notes",
    [
        ([("u-0", "0000:3b:00.0"), ("u-1", "0000:3e:00.0")], ["u-0", "u-1"], 0),
        ([("", "0000:3b:00.0")], ["pci-0000:3b:00.0"], 1),
        ([("x" * 64, "0000:3b:00.0")], ["pci-0000:3b:00.0"], 1),
        ([("x" * 63, "0000:3b:00.0")], ["x" * 63], 0),
        (
            [("dup", "0000:3b:00.0"), ("dup", "0000:3e:00.0")],
            ["pci-0000:3b:00.0", "pci-0000:3e:00.0"],
            2,
        ),
        ([("has space", "0000:3b:00.0")], ["pci-0000:3b:00.0"], 1),
        ([("", "")], ["card-0"], 1),
        ([("", "#0")], ["card-0"], 1),
    ],
)
def test_device_ids(cards, expected, notes):
    log = Log()
    ids = Namer(log).name(list(enumerate(cards)))
    assert [ids[key] for key in cards] == expected
    assert len(log.lines) == notes


def test_a_device_id_once_given_stays_when_a_card_with_the_same_uuid_comes():
    namer = Namer(Log())
    first = ("dup", "0000:3b:00.0")
    assert namer.name([(0, first)]) == {first: "dup"}
    later = ("dup", "0000:3e:00.0")
    assert namer.name([(0, first), (1, later)]) == {first: "dup", later: "pci-0000:3e:00.0"}


# ---- the plugin's socket ----


@pytest.mark.parametrize("there", ["a regular file", "a served socket", "a stale socket"])
def test_the_plugin_replaces_only_a_stale_socket_of_its_own(sockets, there):
    import socket as sockets_module

    path = os.path.join(sockets, ENDPOINT)
    holder = None
    if there == "a regular file":
        with open(path, "w") as f:
            f.write("not a socket\n")
    else:
        holder = sockets_module.socket(sockets_module.AF_UNIX, sockets_module.SOCK_STREAM)
        holder.bind(path)
        holder.listen(1)
        if there == "a stale socket":
            holder.close()
            holder = None
    endpoint = Endpoint(path, grpc.method_handlers_generic_handler("x", {}))
    try:
        if there == "a stale socket":
            endpoint.start()
            assert endpoint.intact
        else:
            with pytest.raises(CannotServe):
                endpoint.start()
            assert os.path.exists(path)
    finally:
        endpoint.stop(0)
        if holder is not None:
            holder.close()


# ---- the plugin as its own process ----


@pytest.fixture
def kubelet(sockets):
    standin = Kubelet(sockets).start()
    yield standin
    standin.stop()


def _start(sockets, *args, env):
    return PluginProcess(["--socket-dir", sockets, "--interval", "0.2", *args], env)


@pytest.mark.parametrize(
    "profile",
    [
        pytest.param(name, marks=pytest.mark.corvane_sim_profile(name))
        for name in ("server8", "rack64")
    ],
)
def test_registers_and_lists_every_card(kubelet, sockets, simulated_host, smi, profile):
    uuids, numa, _, _ = read_host(smi)  # the test's own reading of the profile
    process = _start(sockets, "--simulator", env=child_environment(profile))
    try:
        registration = kubelet.next_registration()
        assert registration.request == {
            "version": "v1beta1",
            "endpoint": ENDPOINT,
            "resource_name": RESOURCE,
            "options": {"pre_start_required": False, "get_preferred_allocation_available": True},
        }
        assert registration.endpoint_served
        client = kubelet.plugin(ENDPOINT)
        assert client.options() == registration.request["options"]
        watch = client.watch()
        _, devices = watch.next()
        watch.close()
        client.close()
        assert devices == [
            {
                "ID": uuid,
                "health": HEALTHY,
                "topology": {"nodes": [{"ID": node}]} if node is not None else None,
            }
            for uuid, node in zip(uuids, numa)
        ]
        process.wait_for_line("SIMULATED")
    finally:
        process.stop()


def test_survives_kubelet_restarts_and_stops_on_sigterm(kubelet, sockets):
    process = _start(sockets, "--simulator", env=child_environment("server8"))
    try:
        first = kubelet.next_registration()
        endpoint = os.path.join(sockets, ENDPOINT)
        old = os.lstat(endpoint).st_ctime_ns
        watch = kubelet.plugin(ENDPOINT).watch()
        watch.next()
        for _ in range(2):
            began = time.monotonic()
            kubelet.restart()
            again = kubelet.next_registration(timeout=15)
            assert again.request == first.request
            # A new socket was being served before the plugin registered again.
            assert again.endpoint_served and again.at - began < 10
            assert os.lstat(endpoint).st_ctime_ns != old
            old = os.lstat(endpoint).st_ctime_ns
            client = kubelet.plugin(ENDPOINT)
            assert len(client.watch().next()[1]) == 8
            client.close()
        watch.close()
        process.process.send_signal(signal.SIGTERM)
        assert process.wait(15) == 0
    finally:
        process.stop()
    assert os.listdir(sockets) == ["kubelet.sock"]
    assert process.lines[-1][1].endswith("stopping")


@pytest.fixture(scope="module")
def standin_vendor(tmp_path_factory):
    """A vendor's libcorvane_smi that serves no card (tests/native/standin_vendor.c)."""
    if shutil.which("cc") is None:
        pytest.skip("needs a C compiler for the stand-in vendor library")
    library = tmp_path_factory.mktemp("vendor") / "libcorvane_smi.so"
    source = os.path.join(os.path.dirname(__file__), "native", "standin_vendor.c")
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), source], check=True)
    return str(library)


@pytest.mark.parametrize(
    "flags, library, status, lines",
    [
        pytest.param([], None, None, ["library unreachable"], id="nothing asked, no vendor"),
        pytest.param(
            [],
            "CORVANE_SMI_LIBRARY",
            None,
            ["serving the cards of the vendor library"],
            id="nothing asked, a vendor library",
        ),
        # A preloaded library takes over even when the simulator is asked for.
        pytest.param(
            ["--simulator"],
            "LD_PRELOAD",
            2,
            ["the simulator was asked for, but the vendor library"],
            id="simulator asked, a vendor library serves",
        ),
    ],
)
def test_the_simulator_serves_only_when_asked(
    kubelet, sockets, standin_vendor, flags, library, status, lines
):
    settings = {}
    if library == "LD_PRELOAD":
        # Preloads of the environment (sanitizer runtimes) stay first.
        settings[library] = ":".join(filter(None, [os.environ.get(library), standin_vendor]))
    elif library is not None:
        settings[library] = standin_vendor
    process = _start(sockets, *flags, env=child_environment(simulator=False, **settings))
    try:
        if status is not None:
            assert process.wait(30) == status
        else:
            kubelet.next_registration()
            client = kubelet.plugin(ENDPOINT)
            watch = client.watch()
            assert watch.next()[1] == []
            watch.close()
            client.close()
        for line in lines:
            process.wait_for_line(line)
    finally:
        process.stop()
    assert "SIMULATED" not in process.log()


@pytest.mark.parametrize(
    "args, shadow, status, words",
    [
        pytest.param([], "grpc", 1, "-m pip install ", id="without the extra"),
        pytest.param(
            ["--socket-dir", "/nonexistent/dir"],
            None,
            1,
            "no such directory",
            id="no socket directory",
        ),
        pytest.param(
            ["--resource-name", "npu"],
            None,
            2,
            "not a resource name",
            id="a resource name without a domain",
        ),
        pytest.param(["--library-mount", "lib"], None, 2, "absolute paths", id="a relative mount"),
    ],
)
def test_it_says_what_is_wrong(tmp_path, args, shadow, status, words):
    env = child_environment()
    if shadow is not None:
        package = tmp_path / shadow
        package.mkdir()
        (package / "__init__.py").write_text("raise ImportError('hidden by the test')\n")
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(tmp_path), env.get("PYTHONPATH")]))
    result = subprocess.run(
        [*plugin_command(), "device-plugin", *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == status
    assert words in result.stderr
    if shadow is not None:
        assert "[kubernetes]" in result.stderr.splitlines()[-1]


# ---- the CDI file ----


@pytest.mark.corvane_sim_profile("server8")
def test_cdi_names_every_card_with_its_device_files(tmp_path, smi, simulated_host):
    uuids, _, files, _ = read_host(smi)
    output = tmp_path / "cdi" / "corvane.json"
    result = subprocess.run(
        [*plugin_command(), "cdi", "--simulator", "--output", str(output)],
        env=child_environment("server8"),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert "8 SIMULATED cards" in result.stderr
    assert json.loads(output.read_text()) == {
        "cdiVersion": cdi.CDI_VERSION,
        "kind": RESOURCE,
        "devices": [
            {
                "name": uuid,
                "containerEdits": {
                    "deviceNodes": [{"path": path, "permissions": "rw"} for path in paths]
                },
            }
            for uuid, paths in zip(uuids, files)
        ],
        "containerEdits": {"env": ["CORVANE_SMI_SIMULATED=1"]},
    }
    assert stat.S_IMODE(output.stat().st_mode) == 0o644


def _as_root():
    if os.geteuid() != 0:
        pytest.skip("needs root to make another user's file or a device node")


def _another_users(path):
    _as_root()
    os.lchown(path, 65534, 65534)


def _setup(kind, path, target):
    """Puts `kind` of thing at `path`; returns what must stay unchanged (path, content)."""
    if kind == "our CDI file":
        path.write_text(json.dumps({"kind": RESOURCE, "devices": []}))
    elif kind in ("our other file", "our other file, forced"):
        path.write_text("keep me\n")
    elif kind == "another user's file":
        path.write_text("keep me\n")
        _another_users(path)
    elif kind == "a directory":
        path.mkdir()
    elif kind == "a FIFO":
        os.mkfifo(path)
    elif kind == "a socket":
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(str(path))
        listener.close()
    elif kind == "a device node":
        _as_root()
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))
    elif kind in ("another user's symbolic link", "our symbolic link"):
        target.write_text(json.dumps({"kind": RESOURCE}))
        os.symlink(target, path)
        if kind == "another user's symbolic link":
            _another_users(path)


@pytest.mark.parametrize(
    "kind, written",
    [
        ("nothing", True),
        ("our CDI file", True),
        ("our other file", False),
        ("our other file, forced", True),
        ("another user's file", False),
        ("a directory", False),
        ("a FIFO", False),
        ("a socket", False),
        ("a device node", False),
        ("another user's symbolic link", False),
        ("our symbolic link", True),
    ],
)
def test_cdi_file_replaces_only_what_is_ours(tmp_path, kind, written):
    path, target = tmp_path / "corvane.json", tmp_path / "target.json"
    _setup(kind, path, target)
    before = os.lstat(path) if os.path.lexists(path) else None
    text = json.dumps({"kind": RESOURCE, "devices": [{"name": "new"}]})
    outcome = {}

    def attempt():
        try:
            outcome["path"] = cdi.write(str(path), text, RESOURCE, force="forced" in kind)
        except files.WriteError as error:
            assert error.refused, error
            outcome["refused"] = str(error)

    # Reading what stands at the path must never wait on it (a FIFO). Under a strict umask, a
    # CDI file is still readable by every runtime.
    mask = os.umask(0o077)
    try:
        worker = threading.Thread(target=attempt, daemon=True)
        worker.start()
        worker.join(10)
    finally:
        os.umask(mask)
    assert not worker.is_alive()
    if not written:
        assert "refused" in outcome
        after = os.lstat(path)
        assert (after.st_ino, after.st_mode, after.st_mtime_ns) == (
            before.st_ino,
            before.st_mode,
            before.st_mtime_ns,
        )
        assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []
        return
    assert "refused" not in outcome, outcome.get("refused")
    landed = target if kind == "our symbolic link" else path
    assert outcome["path"] == str(landed)
    assert landed.read_text() == text
    assert stat.S_IMODE(landed.stat().st_mode) == 0o644
    if kind == "our symbolic link":
        assert path.is_symlink()
    elif before is not None:
        assert os.lstat(path).st_ino != before.st_ino  # a new file renamed over the old one


@pytest.mark.corvane_sim_profile("rack64")
def test_random_rack_subsets_score_as_the_brute_force(simulated_host):
    """The plugin's own reading of the rack's links feeds the search; compared with the brute
    force on random subsets of twelve cards."""
    from corvane_smi_deviceplugin.cards import Cards

    cards = Cards()
    observations = cards.poll()
    links = cards.links()
    numa = [o.identity.numa_node for o in observations]
    found = topology.Topology(numa, topology.ranks_from_links(links.types, links.p2p))
    cards.close()
    oracle = Oracle(links.types, links.p2p, numa)
    assert found.exact
    rng = random.Random(22)
    for _ in range(20):
        available = sorted(rng.sample(range(64), 12))
        size = rng.choice([1, 2, 3, 4, 6, 8])
        must = rng.sample(available, rng.randint(0, min(2, size)))
        chosen = found.preferred(available, must, size)
        assert oracle.score(chosen) == oracle.best(available, must, size)
