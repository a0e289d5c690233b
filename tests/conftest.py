import atexit
import gc
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

# Tests import their helpers (simulator.py) from this directory.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Run from the source tree without an install, the testing kit comes from cli/.
try:
    import corvane_smi_sim  # noqa: F401 - only whether it is installed
except ImportError:
    sys.path.append(
        os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "cli")
    )

from cli_support import CHILD

TESTS = Path(__file__).resolve().parent
CLI_SOURCE = TESTS.parent / "cli"

# The tests run on the bundled simulator, asked for explicitly as a user would; subprocesses the
# tests start inherit it. Tests of the library's resolution set their own environment.
os.environ["CORVANE_SMI_SIMULATOR"] = "1"
# Governor state that lasts across processes lives in this run's own file, shared with the
# subprocesses the tests start, never with the user's or another run's.
_STATE_DIR = tempfile.mkdtemp(prefix="corvane-sim-state-")
atexit.register(shutil.rmtree, _STATE_DIR, ignore_errors=True)
os.environ["CORVANE_SMI_SIM_STATE"] = os.path.join(_STATE_DIR, "state")


def pytest_configure(config):
    # Installed, the kit's plugin comes through its pytest11 entry point; from the source tree,
    # it is registered here under the same name.
    if not config.pluginmanager.has_plugin("corvane_smi_sim"):
        from corvane_smi_sim import pytest_plugin

        config.pluginmanager.register(pytest_plugin, "corvane_smi_sim")


@pytest.fixture(scope="session")
def smi():
    import corvane_smi_py

    return corvane_smi_py


@pytest.fixture
def sim(smi, monkeypatch):
    """The simulator at its defaults, initialised through the module."""
    from simulator import Simulator

    simulator = Simulator()
    monkeypatch.delenv("CORVANE_SMI_SIM_DEVICES", raising=False)
    # Devices of earlier tests still held by reference cycles go now, not during this test.
    gc.collect()
    simulator.reset()
    smi.init()
    yield simulator
    simulator.reset()


@pytest.fixture
def devices(smi, sim):
    return smi.list_devices()


@pytest.fixture
def dev(devices):
    return devices[0]


@pytest.fixture
def one_of_each(devices):
    """An object of every class the module makes, by class name."""
    dev = devices[0]
    info = dev.device_info()
    counters = dev.device_performance_counter()
    utilization = dev.core_utilization()
    frequency = dev.core_frequency()
    statuses = dev.core_status()
    return {
        "Device": dev,
        "DeviceInfo": info,
        "VersionInfo": info.firmware_version(),
        "DeviceFile": dev.device_files()[0],
        "CoreStatuses": statuses,
        "PeStatus": statuses.pe_status()[0],
        "CoreStatus": statuses.pe_status()[0].status(),
        "CoreFrequency": frequency,
        "PeFrequency": frequency.pe_frequency()[0],
        "MemoryFrequency": dev.memory_frequency(),
        "CoreUtilization": utilization,
        "PeUtilization": utilization.pe_utilization()[0],
        "DevicePerformanceCounter": counters,
        "PePerformanceCounter": counters.pe_performance_counters()[0],
        "DeviceTemperature": dev.device_temperature(),
        "Arch": info.arch(),
        "LinkType": dev.device_to_device_link_type(dev),
        "GovernorProfile": dev.governor_profile(),
    }


@pytest.fixture(scope="session")
def NativeFailure(smi):
    """The internal-failure exception class, taken from a fatal error."""
    from simulator import Simulator

    simulator = Simulator()
    simulator.reset()
    simulator.force("init", 17)
    try:
        smi.init()
    except BaseException as error:  # noqa: BLE001 - the class is what we are after
        return type(error)
    finally:
        simulator.reset()
    raise AssertionError("status 17 did not raise")


# ---- corvane-smi in a child process ----


@pytest.fixture(scope="session")
def child_env(smi):
    """Environment for a child that sees the module this session imports and the CLI as
    installed, or else from the source tree."""
    found = importlib.util.find_spec("corvane_smi_cli")
    cli_root = Path(found.origin).parent.parent if found else CLI_SOURCE
    path = [str(Path(smi.__file__).parent), str(cli_root), str(TESTS)]
    if os.environ.get("PYTHONPATH"):
        path.append(os.environ["PYTHONPATH"])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(path)}
    env.pop("CORVANE_SMI_SIM_DEVICES", None)
    env.pop("NO_COLOR", None)
    # Each child starts from the performance governor, as its setup expects: governor state
    # shared across processes is tested with the simulator's profiles.
    env["CORVANE_SMI_SIM_STATE"] = "off"
    return env


@pytest.fixture
def run_cli(child_env):
    """Runs corvane-smi with `args`; `setup` and `after` run in the child around main() (see
    cli_support.CHILD); `env` adds to or, with None values, removes from its environment."""

    def run(*args, cards=None, setup="", after="", timeout=60, env=None, stdout=None):
        environment = dict(child_env)
        if cards is not None:
            environment["CORVANE_SMI_SIM_DEVICES"] = str(cards)
        for name, value in (env or {}).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        if setup or after:
            code = CHILD.format(setup=textwrap.dedent(setup), after=textwrap.dedent(after))
            command = [sys.executable, "-c", code, *args]
        else:
            command = [sys.executable, "-m", "corvane_smi_cli", *args]
        return subprocess.run(
            command,
            check=False,
            stdout=stdout if stdout is not None else subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=environment,
            timeout=timeout,
            cwd=TESTS,
        )

    return run


@pytest.fixture
def cards(smi, sim, monkeypatch, request):
    """The module's devices with as many simulated cards as the test's parameter asks for."""
    monkeypatch.setenv("CORVANE_SMI_SIM_DEVICES", str(request.param))
    smi.init()
    return smi.list_devices()
