"""Test-side access to the simulated libcorvane_smi.

The records below mirror the native header byte for byte so tests can craft what a query
returns; `Simulator` wraps the simulator's control calls.
"""

import collections
import ctypes
import os
import struct

PREFIX = "corvane_smi_"
LIBRARY_NAME = "libcorvane_smi.so"
LIBRARY_VARIABLE = "CORVANE_SMI_SIM_LIBRARY"

MAX_DEVICES = 64
MAX_PE = 64
MAX_PE_STATUS = 128
MAX_DEVICE_FILES = 64
TEXT_LEN = 96
PATH_LEN = 256

SCRIBBLE = 0xA5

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

# struct formats of the scalar outputs; they reject out-of-range values where ctypes would wrap.
_SCALAR_FORMATS = {
    ctypes.c_void_p: "=Q" if ctypes.sizeof(ctypes.c_void_p) == 8 else "=I",
    ctypes.c_bool: "=?",
    ctypes.c_uint32: "=I",
    ctypes.c_double: "=d",
}

Observers = collections.namedtuple("Observers", "created destroyed alive")


def full_name(function):
    """The native name of `function`, given with or without the corvane_smi_ prefix."""
    return function if function.startswith(PREFIX) else PREFIX + function


def load_library():
    """The simulator the Python module loaded, else the one named by CORVANE_SMI_SIM_LIBRARY."""
    # glibc finds an already loaded object by its soname; NOLOAD keeps it from loading another.
    try:
        return ctypes.CDLL(LIBRARY_NAME, mode=os.RTLD_NOLOAD | os.RTLD_NOW)
    except OSError:
        pass
    path = os.environ.get(LIBRARY_VARIABLE)
    if path:
        return ctypes.CDLL(path)
    raise OSError(
        f"{LIBRARY_NAME} is not loaded (import corvane_smi_py first) and {LIBRARY_VARIABLE} "
        "is not set"
    )


def _declare(lib):
    c = ctypes
    signatures = {
        "corvane_sim_reset": (None, []),
        "corvane_sim_force_status": (c.c_int, [c.c_char_p, c.c_uint32]),
        "corvane_sim_set_output": (c.c_int, [c.c_char_p, c.c_void_p, c.c_size_t]),
        "corvane_sim_output_size": (c.c_int64, [c.c_char_p]),
        "corvane_sim_calls": (c.c_int64, [c.c_char_p]),
        "corvane_sim_observers_created": (c.c_uint64, []),
        "corvane_sim_observers_destroyed": (c.c_uint64, []),
        "corvane_sim_observers_alive": (c.c_uint64, []),
        "corvane_sim_observer_uses": (c.c_uint64, [c.c_void_p]),
        "corvane_sim_last_handle": (c.c_uint32, []),
        "corvane_sim_last_peer_handle": (c.c_uint32, []),
        "corvane_sim_last_profile": (c.c_uint32, []),
        "corvane_sim_last_observer": (c.c_void_p, []),
        "corvane_sim_track_zero_fill": (None, [c.c_int]),
        "corvane_sim_output_was_zeroed": (c.c_int, [c.c_char_p]),
        "corvane_sim_device_handle": (c.c_uint32, [c.c_uint32]),
        "corvane_sim_device_count": (c.c_uint32, []),
    }
    for name, (restype, argtypes) in signatures.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes


class Simulator:
    """Control of the simulated cards. Function names may omit the corvane_smi_ prefix."""

    def __init__(self, lib=None):
        self.lib = lib if lib is not None else load_library()
        _declare(self.lib)

    def _name(self, function):
        name = full_name(function)
        if self.lib.corvane_sim_output_size(name.encode()) < 0:
            raise ValueError(f"the simulator has no function {function!r}")
        return name.encode()

    def reset(self):
        self.lib.corvane_sim_reset()

    def force(self, function, status):
        self.lib.corvane_sim_force_status(self._name(function), status)

    def output_size(self, function):
        return self.lib.corvane_sim_output_size(self._name(function))

    def craft(self, function, data):
        """Makes `function` write `data` on success: bytes, a ctypes object, or a Python scalar
        of the function's output type."""
        name = self._name(function)
        output = OUTPUT_TYPES[name.decode()]
        if isinstance(data, (bytes, bytearray, memoryview)):
            raw = bytes(data)
        elif isinstance(data, (ctypes.Structure, ctypes.Array, ctypes._SimpleCData)):
            raw = ctypes.string_at(ctypes.addressof(data), ctypes.sizeof(data))
        elif output in _SCALAR_FORMATS:
            try:
                raw = struct.pack(_SCALAR_FORMATS[output], data)
            except struct.error as e:
                raise ValueError(f"{data!r} does not fit the output of {function}: {e}") from None
        else:
            raise TypeError(f"{function} writes a record; give bytes or a ctypes object")
        if not raw:
            raise ValueError("nothing to craft; use clear_craft()")
        if self.lib.corvane_sim_set_output(name, raw, len(raw)) != 0:
            raise ValueError(
                f"{function} cannot take {len(raw)} crafted bytes "
                f"(its output has {self.output_size(function)})"
            )

    def clear_craft(self, function):
        if self.lib.corvane_sim_set_output(self._name(function), None, 0) != 0:
            raise ValueError(f"{function} has no output")

    def calls(self, function):
        return self.lib.corvane_sim_calls(self._name(function))

    def observers(self):
        return Observers(
            self.lib.corvane_sim_observers_created(),
            self.lib.corvane_sim_observers_destroyed(),
            self.lib.corvane_sim_observers_alive(),
        )

    def observer_uses(self, observer):
        if isinstance(observer, ctypes.c_void_p):
            observer = observer.value
        return self.lib.corvane_sim_observer_uses(observer)

    def last_handle(self):
        return self.lib.corvane_sim_last_handle()

    def last_peer_handle(self):
        return self.lib.corvane_sim_last_peer_handle()

    def last_profile(self):
        return self.lib.corvane_sim_last_profile()

    def last_observer(self):
        return self.lib.corvane_sim_last_observer()

    def track_zero_fill(self, on=True):
        self.lib.corvane_sim_track_zero_fill(1 if on else 0)

    def output_was_zeroed(self, function):
        """True or False for the last tracked call of `function`, None if none was tracked."""
        result = self.lib.corvane_sim_output_was_zeroed(self._name(function))
        return None if result < 0 else bool(result)

    def device_handle(self, index):
        return self.lib.corvane_sim_device_handle(index)

    def device_count(self):
        return self.lib.corvane_sim_device_count()

    def device_handles(self):
        return [self.device_handle(i) for i in range(self.device_count())]
