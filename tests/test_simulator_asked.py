"""Asked for the simulator, the tools get the simulator or nothing: when LD_PRELOAD or
LD_LIBRARY_PATH puts a vendor library in front of the bundled one, every command refuses with one
line naming that library and the variable, before the library is called at all.

The vendor library is the stand-in (native/standin_vendor.c) with one card whose governor profile
can be set, recording every call it gets."""

import json
import os
import subprocess
import sys

import pytest
import standin

pytestmark = pytest.mark.skipif(
    standin.why_not_buildable() is not None, reason=str(standin.why_not_buildable())
)


@pytest.fixture(scope="module")
def vendor(tmp_path_factory):
    return standin.build(tmp_path_factory.mktemp("vendor"), "STANDIN_ONE_CARD")


def _environment(child_env, vendor, how, calls, simulator):
    env = dict(child_env)
    env.pop("CORVANE_SMI_SIMULATOR", None)
    env.pop("LD_LIBRARY_PATH", None)
    env[standin.CALLS] = str(calls)
    if simulator:
        env["CORVANE_SMI_SIMULATOR"] = "1"
    if how == "LD_PRELOAD":
        # Preloads of the environment (sanitizer runtimes) stay first.
        env[how] = f"{env[how]}:{vendor}" if env.get(how) else vendor
    else:
        env[how] = os.path.dirname(vendor)
    return env


COMMANDS = [
    # (case, command line after the interpreter); without --simulator, CORVANE_SMI_SIMULATOR=1
    # asks for the simulator
    ("overview", ["-m", "corvane_smi_cli", "--simulator"]),
    ("overview --json", ["-m", "corvane_smi_cli", "--json", "--simulator"]),
    ("info, by the variable", ["-m", "corvane_smi_cli", "info"]),
    ("set-governor", ["-m", "corvane_smi_cli", "--simulator", "set-governor", "0", "powersave"]),
    (
        "exporter --textfile",
        [
            "-m",
            "corvane_smi_cli",
            "exporter",
            "--simulator",
            "--once",
            "--textfile",
            "{tmp}/m.prom",
        ],
    ),
    ("exporter, serving", ["-m", "corvane_smi_exporter", "--listen", "127.0.0.1:0"]),
    ("snapshot", ["-m", "corvane_smi_cli", "snapshot", "--simulator", "--profile", "{tmp}/p.json"]),
    ("kit's snapshot", ["-m", "corvane_smi_sim", "snapshot", "--profile", "{tmp}/p.json"]),
    ("reset-state", ["-m", "corvane_smi_cli", "reset-state", "--simulator"]),
]


@pytest.mark.parametrize("how", ["LD_PRELOAD", "LD_LIBRARY_PATH"])
@pytest.mark.parametrize("case, args", COMMANDS, ids=[c[0] for c in COMMANDS])
def test_a_vendor_library_in_front_is_refused_before_any_call(
    child_env, vendor, tmp_path, how, case, args
):
    calls = tmp_path / "calls"
    env = _environment(child_env, vendor, how, calls, simulator="--simulator" not in args)
    done = subprocess.run(
        [sys.executable, *(arg.format(tmp=tmp_path) for arg in args)],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )
    assert done.returncode == 2, done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert vendor in lines[0] and how in lines[0] and "simulator was asked for" in lines[0]
    # Not a call reached the library: no init(), no card listed, no governor set.
    assert not calls.exists(), calls.read_text()
    assert os.listdir(tmp_path) == []
    if "--json" in args:
        document = json.loads(done.stdout)
        assert document["error"]["exit_status"] == 2 and vendor in document["error"]["message"]
    else:
        assert done.stdout == ""


@pytest.mark.parametrize("how", ["LD_PRELOAD", "LD_LIBRARY_PATH"])
def test_without_the_simulator_asked_the_vendor_library_serves(child_env, vendor, tmp_path, how):
    """What the refusal prevents: the same command sets the vendor library's card."""
    calls = tmp_path / "calls"
    env = _environment(child_env, vendor, how, calls, simulator=False)
    done = subprocess.run(
        [sys.executable, "-m", "corvane_smi_cli", "set-governor", "0", "powersave"],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert "SIMULATED" not in done.stdout
    assert "corvane_smi_set_governor_profile" in calls.read_text().split()
