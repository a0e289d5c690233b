"""What a test steers on the simulated host reaches the processes it starts: through the state
file, as a downstream project's tests use it (the installed command in a subprocess under the
kit's fixture), and control by control between two processes."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

# ---- a downstream project ----

DOWNSTREAM_TESTS = textwrap.dedent('''
    import json
    import shutil
    import subprocess


    def overview():
        """What `corvane-smi --json` shows, run as a separate process."""
        out = subprocess.run(
            [shutil.which("corvane-smi"), "--json"], capture_output=True, text=True, timeout=60
        )
        return out.returncode, {d["index"]: d for d in json.loads(out.stdout)["devices"]}


    def test_the_command_sees_a_card_fall_off(simulated_host):
        assert overview()[1][1]["error"] is None
        simulated_host.fall_off(1)
        status, cards = overview()
        assert status == 1
        assert cards[1]["error"]["kind"] == "Device not found error"
        assert cards[0]["error"] is None
        simulated_host.restore(1)
        assert overview()[1][1]["error"] is None


    def test_the_command_sees_a_set_temperature(simulated_host):
        simulated_host.set_temperature(0, soc_peak=66.5, ambient=29.25)
        status, cards = overview()
        assert status == 0
        assert cards[0]["temperature_c"] == {"soc_peak": 66.5, "ambient": 29.25}
        assert cards[1]["temperature_c"]["soc_peak"] != 66.5


    def test_the_command_sees_a_forced_failing_query(simulated_host):
        simulated_host.force_status("device_temperature", 6, card=1)
        status, cards = overview()
        assert status == 1
        soc = cards[1]["temperature_c"]["soc_peak"]
        assert soc["error"]["query"] == "device_temperature"
        assert soc["error"]["kind"] == "Io error"
        assert isinstance(cards[1]["power_w"], float)
        assert isinstance(cards[0]["temperature_c"]["soc_peak"], float)


    def test_the_command_sees_a_set_power(simulated_host):
        simulated_host.set_power(1, 123.5)
        status, cards = overview()
        assert status == 0
        assert cards[1]["power_w"] == 123.5
        assert cards[0]["power_w"] != 123.5
''')


def test_a_downstream_projects_subprocesses_see_what_its_tests_steer(tmp_path):
    project = tmp_path / "downstream"
    (project / "tests").mkdir(parents=True)
    (project / "tests" / "test_cli.py").write_text(DOWNSTREAM_TESTS)
    env = {
        key: value
        for key, value in os.environ.items()
        if not key.startswith("CORVANE_SMI") and not key.startswith("PYTEST")
    }
    # As with the project's environment active: the installed command is on the path.
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    out = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests"],
        cwd=project,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert out.returncode == 0, out.stdout + out.stderr
    assert "4 passed" in out.stdout, out.stdout


# ---- control by control, between two processes on one state file ----

# Reads card 0 through the module in a child and prints what it saw, per query, as JSON.
CHILD = textwrap.dedent("""
    import json
    import corvane_smi_py as smi
    from corvane_smi_sim import Controls
    smi.init()
    device = smi.list_devices()[0]
    seen = {}
    for name, read in [
        ("temperature", lambda: device.device_temperature().soc_peak()),
        ("ambient", lambda: device.device_temperature().ambient()),
        ("power", device.power_consumption),
        ("alive", device.liveness),
        ("info", lambda: device.device_info().name()),
    ]:
        try:
            seen[name] = read()
        except RuntimeError as e:
            seen[name] = str(e)
    seen["time"] = Controls().time_ns()
    print(json.dumps(seen))
""")


def child(env):
    out = subprocess.run(
        [sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0 and out.stderr == "", out.stderr
    return json.loads(out.stdout)


@pytest.fixture
def host(tmp_path, monkeypatch):
    from corvane_smi_sim import SimulatedHost
    from corvane_smi_sim.pytest_plugin import _Environ

    host = SimulatedHost.start(
        "workstation", state=str(tmp_path / "state"), environ=_Environ(monkeypatch)
    )
    yield host
    host.stop()


FALLEN = "Device not found error"


@pytest.mark.parametrize(
    "steer, seen, same",
    [
        (lambda h: h.force_status("power_consumption", 6), {"power": "Io error"}, "temperature"),
        (
            lambda h: h.force_status("device_temperature", 6, card=0),
            {"temperature": "Io error", "ambient": "Io error"},
            "power",
        ),
        (
            lambda h: h.fall_off(0),
            {"info": FALLEN, "temperature": FALLEN, "power": FALLEN, "alive": FALLEN},
            "time",
        ),
        (lambda h: h.set_temperature(0, soc_peak=70), {"temperature": 70}, "ambient"),
        (lambda h: h.set_temperature(0, ambient=12.5), {"ambient": 12.5}, "power"),
        (lambda h: h.set_power(0, 99.0), {"power": 99.0}, "temperature"),
        (lambda h: h.set_liveness(0, False), {"alive": False}, "power"),
        (lambda h: h.advance(5), {"time": 5_000_000_000}, "info"),
        (lambda h: h.controls.set_time(7), {"time": 7}, "info"),
    ],
    ids=[
        "forced status",
        "forced status on a card",
        "fallen card",
        "soc temperature",
        "ambient temperature",
        "power",
        "liveness",
        "time advanced",
        "time set",
    ],
)
def test_a_second_process_sees_what_the_first_set_until_a_reset(host, steer, seen, same):
    before = child(os.environ)
    assert before["time"] == 0
    steer(host)
    after = child(os.environ)
    assert {key: after[key] for key in seen} == seen
    assert after[same] == before[same], f"{same} changed too"
    # A reset clears it for every process; the host then starts again as the fixture starts it.
    host.controls.reset()
    host.controls.freeze_time(True)
    host.controls.set_time(0)
    assert child(os.environ) == before


def test_without_a_state_file_steering_stays_in_the_process(host, monkeypatch):
    monkeypatch.setenv("CORVANE_SMI_SIM_STATE", "off")
    host.controls.reset()
    import corvane_smi_py as smi

    smi.init()
    host.fall_off(0)
    assert child(os.environ)["info"] == "npu0"


def test_setting_one_temperature_leaves_the_other_pinned(host):
    import corvane_smi_py as smi

    device = smi.list_devices()[0]
    host.set_temperature(0, ambient=21.0)
    host.set_temperature(0, soc_peak=70.0)
    reading = device.device_temperature()
    assert (reading.soc_peak(), reading.ambient()) == (70.0, 21.0)
    host.set_temperature(0, ambient=None)
    assert device.device_temperature().ambient() != 21.0
    assert device.device_temperature().soc_peak() == 70.0


@pytest.mark.parametrize("state", ["off", "file"])
def test_a_fresh_process_dates_its_counters_now(tmp_path, state):
    """The host's clock starts with the process whether or not a state file keeps it."""
    import time

    environ = {key: value for key, value in os.environ.items() if "CORVANE_SMI" not in key}
    environ["CORVANE_SMI_SIMULATOR"] = "1"
    environ["CORVANE_SMI_SIM_STATE"] = "off" if state == "off" else str(tmp_path / "state")
    code = (
        "import corvane_smi_py as smi; smi.init(); "
        "counters = smi.list_devices()[0].device_performance_counter(); "
        "print(counters.pe_performance_counters()[0].timestamp().timestamp())"
    )
    out = subprocess.run(
        [sys.executable, "-c", code], env=environ, capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    assert abs(float(out.stdout) - time.time()) < 60
