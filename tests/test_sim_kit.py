"""The testing kit as a downstream project uses it: the simulated_host fixture and its marker, a
profile the simulator refuses, and the steering calls, each checked on what the module (or
another process) reads."""

from __future__ import annotations

import json
import os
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
    assert len(results) == 5, output


# ---- SimulatedHost.start ----


@pytest.fixture
def start(smi, monkeypatch, tmp_path):
    """Starts a SimulatedHost as the fixture does, on this test's state file; stopped at the
    end."""
    started = []

    def start(profile="workstation", **settings):
        host = SimulatedHost.start(
            profile, state=str(tmp_path / "state"), environ=_Environ(monkeypatch), **settings
        )
        started.append(host)
        return host

    yield start
    if started:
        started[-1].stop()


# A profile's text (or None for a file that is not there), the cards asked for, and what the
# reason says.
REFUSED = {
    "syntax error": ('{"format": 1,\n  "cards": [}', None, ["line 2, column 13", "syntax error"]),
    "unknown key": ('{"format": 1, "colour": 2}', None, ["line 1, column 25", '"colour"']),
    "out of range": (
        '{"format": 1,\n "cards": [{}, {"numa_node": -1}]}',
        None,
        ["line 2, column 30", "/cards/1/numa_node: -1 is out of range"],
    ),
    "no such file": (None, None, ["cannot be read: No such file or directory"]),
    "too many cards": ('{"format": 1}', 65, ['"65" is not a card count from 0 to 64']),
    "negative cards": ('{"format": 1}', -1, ['"-1" is not a card count from 0 to 64']),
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
