import gc
import os
import sys

import pytest

# Tests import their helpers (simulator.py) from this directory.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# The tests run on the bundled simulator, asked for explicitly as a user would; subprocesses the
# tests start inherit it. Tests of the library's resolution set their own environment.
os.environ["CORVANE_SMI_SIMULATOR"] = "1"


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
    except BaseException as error:  # noqa: B036 - the class is what we are after
        return type(error)
    finally:
        simulator.reset()
    raise AssertionError("status 17 did not raise")
