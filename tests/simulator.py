"""Test-side access to the simulated libcorvane_smi.

The records below mirror the native header byte for byte so tests can craft what a query
returns; the simulator's control calls are the testing kit's (corvane_smi_sim).
"""

import ctypes
import os
import sys

import native_lists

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


# The ctypes type of each scalar output type of the function list.
SCALARS = {
    "void": None,
    "bool": ctypes.c_bool,
    "uint32_t": ctypes.c_uint32,
    "double": ctypes.c_double,
    "corvane_smi_observer_t": ctypes.c_void_p,
}


def output_type(c_type):
    """The ctypes type that mirrors a native output type: a scalar, or the record class above
    named after it (corvane_smi_device_info_t: DeviceInfo)."""
    if c_type in SCALARS:
        return SCALARS[c_type]
    name = "".join(part.capitalize() for part in c_type[len(PREFIX) : -len("_t")].split("_"))
    record = globals().get(name)
    if not (isinstance(record, type) and issubclass(record, ctypes.Structure)):
        raise LookupError(f"tests/simulator.py has no record {name} that mirrors {c_type}")
    return record


# What each function of the native list writes; None for functions without output.
OUTPUT_TYPES = {f.full_name: output_type(f.output) for f in native_lists.functions()}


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
