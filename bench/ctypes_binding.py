"""The alternative a user would otherwise write: a ctypes binding of libcorvane_smi.

Written from native/include/corvane_smi.h the way a hand-written binding usually is: one Python
function per query that zero-fills a Structure, calls the native function, checks the status and
wraps the result in a small Python object. It offers the module's method names, so the benchmark
runs the same statements on both.
"""

import ctypes
import enum
import os
import sys

# The records are the tests' ctypes mirror of the native header, which checks every size.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from simulator import (
    ERROR_TEXTS,
    MAX_DEVICE_FILES,
    MAX_DEVICES,
    MAX_PE,
)
from simulator import CoreUtilization as CoreUtilizationStruct
from simulator import DeviceFiles as DeviceFilesStruct
from simulator import DeviceHandles as DeviceHandlesStruct
from simulator import DeviceInfo as DeviceInfoStruct
from simulator import DeviceTemperature as DeviceTemperatureStruct


class Arch(enum.IntEnum):
    Tavrin = 0
    Kivo = 1
    KivoMax = 2
    KivoS = 3


def _check(status):
    if status != 0:
        if status in ERROR_TEXTS:
            raise RuntimeError(ERROR_TEXTS[status])
        raise SystemError(f"unknown status {status}")


_lib = None
_byref = ctypes.byref


def load(path):
    """Binds the functions of the library at `path` (the one the module loaded)."""
    global _lib
    lib = ctypes.CDLL(path)
    handle = status = ctypes.c_uint32
    ptr = ctypes.POINTER
    signatures = {
        "corvane_smi_init": [],
        "corvane_smi_create_observer": [ptr(ctypes.c_void_p)],
        "corvane_smi_destroy_observer": [ptr(ctypes.c_void_p)],
        "corvane_smi_get_device_handles": [ptr(DeviceHandlesStruct)],
        "corvane_smi_get_device_info": [handle, ptr(DeviceInfoStruct)],
        "corvane_smi_get_device_files": [handle, ptr(DeviceFilesStruct)],
        "corvane_smi_get_core_utilization": [ctypes.c_void_p, handle, ptr(CoreUtilizationStruct)],
        "corvane_smi_get_device_power_consumption": [handle, ptr(ctypes.c_double)],
        "corvane_smi_get_device_temperature": [handle, ptr(DeviceTemperatureStruct)],
    }
    for name, argtypes in signatures.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = status
    _lib = lib
    return lib


def init():
    _check(_lib.corvane_smi_init())


class DeviceInfo:
    __slots__ = ("_s",)

    def __init__(self, record):
        self._s = record

    def index(self):
        return self._s.index

    def name(self):
        return self._s.name.decode("utf-8", "replace")

    def arch(self):
        return Arch(self._s.arch)


class DeviceFile:
    __slots__ = ("_core_end", "_core_start", "_path")

    def __init__(self, core_start, core_end, path):
        self._core_start = core_start
        self._core_end = core_end
        self._path = path

    def cores(self):
        return list(range(self._core_start, self._core_end + 1))

    def path(self):
        return self._path


class PeUtilization:
    __slots__ = ("_core", "_pe_usage_percentage", "_time_window_mill")

    def __init__(self, core, time_window_mill, pe_usage_percentage):
        self._core = core
        self._time_window_mill = time_window_mill
        self._pe_usage_percentage = pe_usage_percentage

    def core(self):
        return self._core

    def time_window_mill(self):
        return self._time_window_mill

    def pe_usage_percentage(self):
        return self._pe_usage_percentage


class CoreUtilization:
    __slots__ = ("_s",)

    def __init__(self, record):
        self._s = record

    def pe_utilization(self):
        s = self._s
        if s.count > MAX_PE:
            raise SystemError("entry count past capacity")
        return [
            PeUtilization(e.core, e.time_window_mill, e.pe_usage_percentage)
            for e in s.entries[: s.count]
        ]


class DeviceTemperature:
    __slots__ = ("_ambient", "_soc_peak")

    def __init__(self, soc_peak, ambient):
        self._soc_peak = soc_peak
        self._ambient = ambient

    def soc_peak(self):
        return self._soc_peak

    def ambient(self):
        return self._ambient


class _Observer:
    """One native observer, shared by the devices of one enumeration."""

    __slots__ = ("handle",)

    def __init__(self):
        self.handle = ctypes.c_void_p()
        _check(_lib.corvane_smi_create_observer(_byref(self.handle)))

    def __del__(self):
        if self.handle:
            _lib.corvane_smi_destroy_observer(_byref(self.handle))


class Device:
    __slots__ = ("_handle", "_observer")

    def __init__(self, handle, observer):
        self._handle = handle
        self._observer = observer

    def device_info(self):
        out = DeviceInfoStruct()
        _check(_lib.corvane_smi_get_device_info(self._handle, _byref(out)))
        return DeviceInfo(out)

    def power_consumption(self):
        out = ctypes.c_double()
        _check(_lib.corvane_smi_get_device_power_consumption(self._handle, _byref(out)))
        return out.value

    def device_temperature(self):
        out = DeviceTemperatureStruct()
        _check(_lib.corvane_smi_get_device_temperature(self._handle, _byref(out)))
        return DeviceTemperature(out.soc_peak, out.ambient)

    def core_utilization(self):
        out = CoreUtilizationStruct()
        _check(
            _lib.corvane_smi_get_core_utilization(self._observer.handle, self._handle, _byref(out))
        )
        return CoreUtilization(out)

    def device_files(self):
        out = DeviceFilesStruct()
        _check(_lib.corvane_smi_get_device_files(self._handle, _byref(out)))
        if out.count > MAX_DEVICE_FILES:
            raise SystemError("entry count past capacity")
        return [
            DeviceFile(e.core_start, e.core_end, e.path.decode("utf-8", "replace"))
            for e in out.entries[: out.count]
        ]


def list_devices():
    observer = _Observer()
    out = DeviceHandlesStruct()
    _check(_lib.corvane_smi_get_device_handles(_byref(out)))
    if out.count > MAX_DEVICES:
        raise SystemError("device count past capacity")
    return [Device(handle, observer) for handle in out.handles[: out.count]]
