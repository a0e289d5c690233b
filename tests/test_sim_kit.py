"""The testing kit as a downstream project uses it: the simulated_host fixture and its marker, a
profile the simulator refuses, and the steering calls, each checked on what the module (or
another process) reads."""

from __future__ import annotations

import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import time

import pytest

from corvane_smi_sim import ProfileError, SimulatedHost
from corvane_smi_sim.host import DEVICES_VARIABLE, PROFILE_VARIABLE, STATE_VARIABLE

# The environment the kit's fixture gives SimulatedHost: changes undone at the test's end.
from corvane_smi_sim.pytest_plugin import _Environ

profile_marker = pytest.mark.corvane_sim_profile


def names(smi) -> list:
    return [device.device_info().name() for device in smi.list_devices()]


# Prints, in a fresh process, what the module reads there: each card's name and governor.
READ_IN_CHILD = (
    "import json, corvane_smi_py as smi; smi.init(); print(json.dumps("
    "[(d.device_info().name(), str(d.governor_profile())) for d in smi.list_devices()]))"
)


@pytest.fixture
def read_in_child(child_env):
    """What a process started now, in another directory, with this process's simulator settings
    reads: [(name, governor), ...]."""

    def read(cwd):
        env = dict(child_env)
        for variable in (PROFILE_VARIABLE, DEVICES_VARIABLE, STATE_VARIABLE):
            env.pop(variable, None)
            if variable in os.environ:
                env[variable] = os.environ[variable]
        out = subprocess.run(
            [sys.executable, "-c", READ_IN_CHILD],
            env=env,
            cwd=cwd,
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert out.returncode == 0, out.stderr
        return [tuple(card) for card in json.loads(out.stdout)]

    return read


# ---- the marker ----


@pytest.mark.parametrize(
    "expected",
    [
        pytest.param(["npu0", "npu1"], id="default"),
        pytest.param([f"srv-npu{i}" for i in range(8)], marks=profile_marker("server8"), id="name"),
        pytest.param([f"npu{i}" for i in range(8)], marks=profile_marker(cards=8), id="cards"),
        pytest.param([], marks=profile_marker(cards=0), id="no cards"),
        pytest.param(
            [f"srv-npu{i}" for i in range(3)], marks=profile_marker("server8", cards=3), id="cut"
        ),
        # Cards beyond the profile's list take its defaults (server8's name pattern).
        pytest.param(
            [f"srv-npu{i}" for i in range(10)],
            marks=profile_marker(profile="server8", cards=10),
            id="extended",
        ),
    ],
)
def test_the_marker_gives_the_host_and_its_card_count(
    simulated_host, smi, read_in_child, tmp_path, expected
):
    assert simulated_host.card_count == len(expected)
    assert names(smi) == expected
    # A process the test starts is served the same host.
    assert [name for name, _ in read_in_child(tmp_path)] == expected


@pytest.fixture
def downstream(tmp_path, child_env):
    """A downstream project in a temporary directory: write(path, text) adds a file; run() runs
    its tests with pytest from another directory and gives {test name: (outcome, message)}."""
    project = tmp_path / "project"

    def write(path, text):
        target = project / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(textwrap.dedent(text))

    def run():
        from importlib.metadata import entry_points

        found = entry_points()
        plugins = found.select(group="pytest11") if hasattr(found, "select") else found["pytest11"]
        # Installed, the plugin comes through its entry point as in any project; from the source
        # tree, it is named.
        load = (
            []
            if any(p.value == "corvane_smi_sim.pytest_plugin" for p in plugins)
            else [
                "-p",
                "corvane_smi_sim.pytest_plugin",
            ]
        )
        elsewhere = tmp_path / "elsewhere"
        elsewhere.mkdir(exist_ok=True)
        out = subprocess.run(
            [sys.executable, "-m", "pytest", *load, "-p", "no:cacheprovider", "-rA", "-q"]
            + ["--rootdir", str(project), str(project)],
            # Wide, so that the summary keeps each error's whole first line.
            env=dict(child_env, COLUMNS="2000"),
            cwd=elsewhere,
            capture_output=True,
            text=True,
            timeout=120,
        )
        results = {}
        for line in out.stdout.splitlines():
            outcome, _, rest = line.partition(" ")
            if outcome in ("PASSED", "FAILED", "ERROR") and "::" in rest:
                test, _, message = rest.partition(" - ")
                results[test.rpartition("::")[2]] = (outcome, message)
        return results, out.stdout + out.stderr

    return write, run


def test_marker_paths_are_taken_from_the_test_files_directory(downstream):
    write, run = downstream
    write("tests/profiles/lab.json", '{"format": 1, "defaults": {"name": "lab{index}"}}')
    write("tests/profiles/bad.json", '{"format": 1,\n  "cards": [{"numa_node": -1}]}')
    write(
        "tests/test_lab.py",
        """
        from pathlib import Path

        import pytest

        def names():
            import corvane_smi_py as smi

            return [d.device_info().name() for d in smi.list_devices()]

        @pytest.mark.corvane_sim_profile("profiles/lab.json")
        def test_relative(simulated_host):
            assert names() == ["lab0", "lab1"]

        @pytest.mark.corvane_sim_profile(Path("profiles") / "lab.json", cards=3)
        def test_path_object(simulated_host):
            assert names() == ["lab0", "lab1", "lab2"]

        @pytest.mark.corvane_sim_profile("profiles/bad.json")
        def test_bad_profile(simulated_host):
            pass

        @pytest.mark.corvane_sim_profile("server8", 8)
        def test_count_without_its_name(simulated_host):
            pass

        @pytest.mark.corvane_sim_profile(8)
        def test_count_as_the_profile(simulated_host):
            pass

        @pytest.mark.corvane_sim_profile(cards="8")
        def test_count_as_text(simulated_host):
            pass
        """,
    )
    results, output = run()
    assert results["test_relative"][0] == "PASSED", output
    assert results["test_path_object"][0] == "PASSED", output
    outcome, message = results["test_bad_profile"]
    assert outcome == "ERROR", output
    assert message.startswith("corvane_smi_sim.host.ProfileError: no simulated host: "), message
    assert "project/tests/profiles/bad.json" in message and "line 2, column 27" in message
    assert "/cards/0/numa_node: -1 is out of range" in message
    outcome, message = results["test_count_without_its_name"]
    assert outcome == "ERROR" and "cards=N" in message and "('server8', 8)" in message, output
    outcome, message = results["test_count_as_text"]
    assert outcome == "ERROR" and "cards must be a whole number of cards, not '8'" in message
    outcome, message = results["test_count_as_the_profile"]
    assert outcome == "ERROR" and "not 8 (a card count is given as cards=N)" in message, output
    assert len(results) == 6, output


# ---- SimulatedHost.start ----


@pytest.fixture
def start(smi, monkeypatch, tmp_path):
    """Starts a SimulatedHost as the fixture does, on this test's state file; stopped at the
    end."""
    started = []

    def start(profile="workstation", **settings):
        settings.setdefault("state", str(tmp_path / "state"))
        host = SimulatedHost.start(profile, environ=_Environ(monkeypatch), **settings)
        started.append(host)
        return host

    yield start
    if started:
        started[-1].stop()


# A profile's text (or None for a file that is not there), the cards asked for, and what the
# reason says. The library writes a line once per process and other tests look for theirs on
# standard error, so these counts are ones no other test gives.
REFUSED = {
    "syntax error": ('{"format": 1,\n  "cards": [}', None, ["line 2, column 13", "syntax error"]),
    "unknown key": ('{"format": 1, "colour": 2}', None, ["line 1, column 25", '"colour"']),
    "out of range": (
        '{"format": 1,\n "cards": [{}, {"numa_node": -1}]}',
        None,
        ["line 2, column 30", "/cards/1/numa_node: -1 is out of range"],
    ),
    "no such file": (None, None, ["cannot be read: No such file or directory"]),
    "too many cards": ('{"format": 1}', 100, ['"100" is not a card count from 0 to 64']),
    "negative cards": ('{"format": 1}', -2, ['"-2" is not a card count from 0 to 64']),
}


@pytest.mark.parametrize("kind", REFUSED)
def test_a_refused_profile_raises_profile_error_with_the_reason(smi, start, tmp_path, kind):
    text, cards, words = REFUSED[kind]
    path = tmp_path / "profile.json"
    if text is not None:
        path.write_text(text)
    with pytest.raises(ProfileError) as refused:
        start(str(path), cards=cards)
    error = refused.value
    message = str(error)
    asked = "" if cards is None else f" with cards={cards}"
    assert message.startswith(f"no simulated host{asked}: "), message
    if cards is None:
        assert f'profile "{path}"' in message
    for word in words:
        assert word in message, (word, message)
    assert (error.profile, error.cards) == (str(path), cards)
    assert message.endswith(error.reason)
    # The module's own error, unchanged, is the cause.
    assert type(error.__cause__) is RuntimeError
    assert str(error.__cause__) == "Invalid argument error"
    # The kit starts again on a good profile.
    assert start("server8", cards=2).card_count == 2
    assert names(smi) == ["srv-npu0", "srv-npu1"]


def test_an_unknown_shipped_name_lists_the_shipped_ones(start):
    with pytest.raises(ProfileError, match=r"names no shipped profile \(workstation, server8, "):
        start("server9")


@pytest.mark.parametrize("cards", ["8", 8.0, True])
def test_a_card_count_is_a_whole_number(start, cards):
    with pytest.raises(TypeError, match="cards must be a whole number of cards"):
        start(cards=cards)


def test_a_relative_path_is_made_absolute_for_other_processes(
    smi, start, monkeypatch, tmp_path, read_in_child
):
    (tmp_path / "lab.json").write_text('{"format": 1, "defaults": {"name": "lab{index}"}}')
    monkeypatch.chdir(tmp_path)
    host = start("./lab.json")
    assert host.profile == os.environ[PROFILE_VARIABLE] == str(tmp_path / "lab.json")
    assert names(smi) == ["lab0", "lab1"]
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    assert [name for name, _ in read_in_child(elsewhere)] == ["lab0", "lab1"]


# ---- steering ----


def pe_usage(device) -> list:
    return [pe.pe_usage_percentage() for pe in device.core_utilization().pe_utilization()]


# A reading pinned on one card: the call that pins it, the call that lets the model drive it
# again, what the module reads and what it reads while pinned.
PINS = {
    "power": (
        lambda host, card: host.set_power(card, 123.5),
        lambda host, card: host.set_power(card, None),
        lambda device: device.power_consumption(),
        123.5,
    ),
    "utilization": (
        lambda host, card: host.set_utilization(card, 100),
        lambda host, card: host.set_utilization(card, None),
        pe_usage,
        [100.0] * 8,
    ),
    "liveness": (
        lambda host, card: host.set_liveness(card, False),
        lambda host, card: host.set_liveness(card, None),
        lambda device: device.liveness(),
        False,
    ),
}


@pytest.mark.parametrize("reading", PINS)
def test_a_pinned_reading_holds_on_its_card_until_unpinned(simulated_host, smi, reading):
    pin, unpin, read, pinned = PINS[reading]
    devices = smi.list_devices()
    before = [read(device) for device in devices]
    assert before[1] != pinned
    pin(simulated_host, 1)
    assert [read(device) for device in devices] == [before[0], pinned]
    unpin(simulated_host, 1)
    assert [read(device) for device in devices] == before


def test_restore_brings_a_fallen_card_back(simulated_host, smi):
    first, second = smi.list_devices()
    temperature = second.device_temperature().soc_peak()
    linked = first.p2p_accessible(second)
    simulated_host.fall_off(1)
    for query in (second.device_temperature, lambda: first.p2p_accessible(second)):
        with pytest.raises(RuntimeError, match="Device not found"):
            query()
    first.device_temperature()
    simulated_host.restore(1)
    assert second.device_temperature().soc_peak() == temperature
    assert first.p2p_accessible(second) == linked
    # Restoring a card that never fell changes nothing.
    simulated_host.restore(0)
    first.device_temperature()


STEERING = {
    "set_utilization": lambda host, card: host.set_utilization(card, 50),
    "set_temperature": lambda host, card: host.set_temperature(card, soc_peak=50),
    "set_power": lambda host, card: host.set_power(card, 50),
    "set_liveness": lambda host, card: host.set_liveness(card, True),
    "fall_off": lambda host, card: host.fall_off(card),
    "restore": lambda host, card: host.restore(card),
    "force_status": lambda host, card: host.force_status("power_consumption", 6, card=card),
}


@pytest.mark.parametrize("card", [2, -1])
@pytest.mark.parametrize("call", STEERING)
def test_a_card_the_host_does_not_have_is_refused(simulated_host, smi, call, card):
    with pytest.raises(IndexError, match=f"has no card {card} \\(2 cards\\)"):
        STEERING[call](simulated_host, card)
    # Nothing was steered.
    for device in smi.list_devices():
        assert device.liveness()
        device.power_consumption()


def cycles(device) -> int:
    return sum(
        pe.cycle_count() for pe in device.device_performance_counter().pe_performance_counters()
    )


def test_freeze_stops_the_time_where_it_stands(simulated_host, smi):
    card = smi.list_devices()[0]
    simulated_host.run_clock()
    time.sleep(0.05)
    simulated_host.freeze()
    frozen, counted = simulated_host.controls.time_ns(), cycles(card)
    assert frozen >= 50_000_000
    time.sleep(0.05)
    assert simulated_host.controls.time_ns() == frozen
    assert cycles(card) == counted
    simulated_host.advance(1)
    assert simulated_host.controls.time_ns() == frozen + 1_000_000_000
    assert cycles(card) > counted


def test_the_state_file_is_the_tests_own_and_shared_with_its_processes(
    simulated_host, smi, read_in_child, tmp_path
):
    path = simulated_host.state_file
    assert path == os.environ[STATE_VARIABLE] and os.path.isfile(path)
    assert path == str(tmp_path / "corvane-sim-state")
    first = smi.list_devices()[0]
    first.set_governor_profile(smi.GovernorProfile.PowerSave)
    assert [governor for _, governor in read_in_child(tmp_path)] == [
        str(smi.GovernorProfile.PowerSave),
        str(smi.GovernorProfile.Performance),
    ]
    simulated_host.reset_state()
    assert first.governor_profile() == smi.GovernorProfile.Performance
    assert {governor for _, governor in read_in_child(tmp_path)} == {
        str(smi.GovernorProfile.Performance)
    }


def test_a_host_that_keeps_its_state_to_itself_has_no_state_file(smi, start):
    host = start(state="off")
    assert host.state_file is None
    smi.list_devices()[0].set_governor_profile(smi.GovernorProfile.PowerSave)
    assert smi.list_devices()[0].governor_profile() == smi.GovernorProfile.PowerSave


@pytest.mark.parametrize("turn", ["first", "second"])
def test_each_test_starts_from_a_fresh_host(simulated_host, smi, turn):
    # Whichever runs second finds what the first left, if anything is left.
    assert simulated_host.time == 0.0
    first, second = smi.list_devices()
    assert second.power_consumption() != 999.0
    assert [d.governor_profile() for d in (first, second)] == [smi.GovernorProfile.Performance] * 2
    first.device_temperature()
    second.device_temperature()
    simulated_host.set_power(1, 999.0)
    simulated_host.fall_off(0)
    simulated_host.force_status("device_temperature", 6)
    second.set_governor_profile(smi.GovernorProfile.PowerSave)
    simulated_host.advance(30)
    assert second.power_consumption() == 999.0


def test_stop_leaves_a_simulator_nobody_steers(smi, start):
    host = start()
    host.set_power(1, 999.0)
    host.force_status("device_temperature", 6)
    host.fall_off(0)
    host.stop()
    with pytest.raises(RuntimeError, match="Uninitialized"):
        smi.list_devices()
    smi.init()
    first, second = smi.list_devices()
    assert 41 <= second.power_consumption() <= 76
    first.device_temperature()
    second.device_temperature()


def test_the_kit_sets_the_simulator_s_own_settings():
    """The kit's names of the settings are the ones the simulator reads (and keys its cache on):
    a setting renamed there fails here, not silently in every downstream suite."""
    header = pathlib.Path(__file__).resolve().parent.parent / "simulator/src/settings_list.hpp"
    listed = re.findall(r'X\(\w+, "(\w+)"\)', header.read_text())
    assert {PROFILE_VARIABLE, DEVICES_VARIABLE, STATE_VARIABLE} <= set(listed)
