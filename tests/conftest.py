import atexit
import gc
import os
import shutil
import sys
import tempfile

import pytest

# Tests import their helpers (simulator.py) from this directory.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Run from the source tree without an install, the testing kit comes from cli/.
try:
    import corvane_smi_sim  # noqa: F401
except ImportError:
    sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "cli"))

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


@pytest.fixture(scope="session")
def NativeFailure(smi):
    """The internal-failure exception class, taken from a fatal error."""
    from simulator import Simulator

    simulator = Simulator()
    simulator.reset()
    simulator.force("init", 17)
    try:
        smi.init()
    except BaseException as error:  # noqa: B036 - the class is what we are after
        return type(error)
    finally:
        simulator.reset()
    raise AssertionError("status 17 did not raise")
