"""Test-side access to the simulated libcorvane_smi.

The records below mirror the native header byte for byte so tests can craft what a query
returns; the simulator's control calls are the testing kit's (corvane_smi_sim).
"""

import ctypes
import os
import sys

from corvane_smi_sim import _library as kit
from corvane_smi_sim._library import SCRIBBLE, Observers, full_name  # noqa: F401 - re-exported for the tests

PREFIX = "corvane_smi_"
LIBRARY_NAME = "libcorvane_smi.so"
LIBRARY_VARIABLE = "CORVANE_SMI_SIM_LIBRARY"

MAX_DEVICES = 64
MAX_PE = 64
MAX_PE_STATUS = 128
MAX_DEVICE_FILES = 64
TEXT_LEN = 96
PATH_LEN = 256

# The text of the RuntimeError for each error status (1 to 16), written out in error_texts.txt
# apart from the binding's own table, so that tests check that table rather than repeat it.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "error_texts.txt")) as _texts:
    ERROR_TEXTS = dict(enumerate(_texts.read().splitlines(), start=1))


class VersionInfo(ctypes.Structure):
    _fields_ = [
        ("major", ctypes.c_uint32),
        ("minor", ctypes.c_uint32),
        ("patch", ctypes.c_uint32),
        ("metadata", ctypes.c_char * TEXT_LEN),
    ]


class DeviceHandles(ctypes.Structure):
    _fields_ = [("count", ctypes.c_uint32), ("handles", ctypes.c_uint32 * MAX_DEVICES)]


class DeviceInfo(ctypes.Structure):
    _fields_ = [
        ("index", ctypes.c_uint32),
        ("arch", ctypes.c_uint32),
        ("core_num", ctypes.c_uint32),
        ("numa_node", ctypes.c_uint32),
        ("name", ctypes.c_char * TEXT_LEN),
        ("serial", ctypes.c_char * TEXT_LEN),
        ("uuid", ctypes.c_char * TEXT_LEN),
        ("bdf", ctypes.c_char * TEXT_LEN),
        ("major", ctypes.c_uint16),
        ("minor", ctypes.c_uint16),
        ("firmware_version", VersionInfo),
        ("tolm_version", VersionInfo),
    ]


class DeviceFile(ctypes.Structure):
    _fields_ = [
        ("core_start", ctypes.c_uint32),
        ("core_end", ctypes.c_uint32),
        ("path", ctypes.c_char * PATH_LEN),
    ]


class DeviceFiles(ctypes.Structure):
    _fields_ = [("count", ctypes.c_uint32), ("entries", DeviceFile * MAX_DEVICE_FILES)]


class PeStatus(ctypes.Structure):
    _fields_ = [("core", ctypes.c_uint32), ("status", ctypes.c_uint32)]


class CoreStatus(ctypes.Structure):
    _fields_ = [("count", ctypes.c_uint32), ("entries", PeStatus * MAX_PE_STATUS)]


class PeFrequency(ctypes.Structure):
    _fields_ = [("core", ctypes.c_uint32), ("frequency", ctypes.c_uint32)]


class CoreFrequency(ctypes.Structure):
    _fields_ = [("count", ctypes.c_uint32), ("entries", PeFrequency * MAX_PE)]


class PeUtilization(ctypes.Structure):
    _fields_ = [
        ("core", ctypes.c_uint32),
        ("time_window_mill", ctypes.c_uint32),
        ("pe_usage_percentage", ctypes.c_double),
    ]


class CoreUtilization(ctypes.Structure):
    _fields_ = [("count", ctypes.c_uint32), ("entries", PeUtilization * MAX_PE)]


class PePerformanceCounter(ctypes.Structure):
    _fields_ = [
        ("timestamp", ctypes.c_uint64),
        ("core", ctypes.c_uint32),
        ("cycle_count", ctypes.c_uint64),
        ("task_execution_cycle", ctypes.c_uint64),
    ]


class DevicePerformanceCounter(ctypes.Structure):
    _fields_ = [("count", ctypes.c_uint32), ("entries", PePerformanceCounter * MAX_PE)]


class DeviceTemperature(ctypes.Structure):
    _fields_ = [("soc_peak", ctypes.c_double), ("ambient", ctypes.c_double)]


# What each function writes; None for functions without output.
OUTPUT_TYPES = {
    "corvane_smi_init": None,
    "corvane_smi_get_driver_info": VersionInfo,
    "corvane_smi_create_observer": ctypes.c_void_p,
    "corvane_smi_get_device_handles": DeviceHandles,
    "corvane_smi_destroy_observer": None,
    "corvane_smi_get_device_info": DeviceInfo,
    "corvane_smi_get_device_files": DeviceFiles,
    "corvane_smi_get_device_core_status": CoreStatus,
    "corvane_smi_get_device_liveness": ctypes.c_bool,
    "corvane_smi_get_device_to_device_link_type": ctypes.c_uint32,
    "corvane_smi_get_p2p_accessible": ctypes.c_bool,
    "corvane_smi_get_governor_profile": ctypes.c_uint32,
    "corvane_smi_set_governor_profile": None,
    "corvane_smi_get_core_frequency": CoreFrequency,
    "corvane_smi_get_memory_frequency": ctypes.c_uint32,
    "corvane_smi_get_core_utilization": CoreUtilization,
    "corvane_smi_get_device_performance_counter": DevicePerformanceCounter,
    "corvane_smi_get_device_power_consumption": ctypes.c_double,
    "corvane_smi_get_device_temperature": DeviceTemperature,
}


def load_library():
    """The simulator the Python module loads, else the one named by CORVANE_SMI_SIM_LIBRARY."""
    path = os.environ.get(LIBRARY_VARIABLE)
    if path and "corvane_smi_py" not in sys.modules:
        return kit.load_library(path)
    return kit.load_library()


class Simulator(kit.Controls):
    """The kit's control of the simulated cards (corvane_smi_sim.Controls), on the library
    load_library() finds."""

    def __init__(self, lib=None):
        super().__init__(lib if lib is not None else load_library())
