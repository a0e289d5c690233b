"""Which libcorvane_smi answers the module's native calls in this process.

The module links against libcorvane_smi.so. The bundled one forwards to the vendor's library it
finds, or to its simulated cards when CORVANE_SMI_SIMULATOR=1 asks for them, and says which
through corvane_dispatch_serving(). A library preloaded with LD_PRELOAD, or a vendor library the
loader bound directly through LD_LIBRARY_PATH, has no such query: it is reported as a vendor
library, with its path from the process's mappings. What is checked is the library whose
functions the module calls, not merely the files that are mapped.
"""

from __future__ import annotations

import ctypes
import os
from collections.abc import MutableMapping
from dataclasses import dataclass
from types import ModuleType
from typing import Any, Optional

SIMULATOR_VARIABLE = "CORVANE_SMI_SIMULATOR"
LIBRARY_VARIABLE = "CORVANE_SMI_LIBRARY"

SIMULATOR = "simulator"
VENDOR = "vendor"
NONE = "none"

# Kinds answered by corvane_dispatch_serving().
_KINDS = {0: NONE, 1: SIMULATOR, 2: VENDOR}
_PATH_MAX = 4096
_PROBE = "corvane_smi_init"


@dataclass(frozen=True)
class Serving:
    """The library serving the native calls: `kind` is "simulator", "vendor" or "none" (no init()
    has chosen one yet), `path` its file when known."""

    kind: str
    path: Optional[str]

    @property
    def simulated(self) -> bool:
        return self.kind == SIMULATOR

    def describe(self) -> str:
        if self.kind == NONE:
            return "no library (init() has not succeeded)"
        where = f" ({self.path})" if self.path else ""
        return ("the bundled simulator" if self.simulated else "the vendor library") + where


def ask_for_simulator(environ: MutableMapping[str, str] = os.environ) -> None:
    """Asks the bundled library to serve its simulated cards, from the next init() on."""
    environ[SIMULATOR_VARIABLE] = "1"


class _DlInfo(ctypes.Structure):
    _fields_ = [
        ("dli_fname", ctypes.c_char_p),
        ("dli_fbase", ctypes.c_void_p),
        ("dli_sname", ctypes.c_char_p),
        ("dli_saddr", ctypes.c_void_p),
    ]


def _dladdr() -> Any:
    # glibc has it in libc from 2.34 on, in libdl before.
    for name in (None, "libdl.so.2"):
        try:
            function = ctypes.CDLL(name).dladdr
        except (OSError, AttributeError):
            continue
        function.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
        function.restype = ctypes.c_int
        return function
    return None


def _file_of(address: int) -> Optional[str]:
    dladdr = _dladdr()
    info = _DlInfo()
    if dladdr is None or not dladdr(address, ctypes.byref(info)) or not info.dli_fname:
        return None
    return os.path.realpath(os.fsdecode(info.dli_fname))


def _address(handle: ctypes.CDLL, name: str) -> Optional[int]:
    try:
        return ctypes.cast(getattr(handle, name), ctypes.c_void_p).value
    except AttributeError:
        return None


def serving(module: Optional[ModuleType] = None) -> Serving:
    """Which library answers the native calls of `module` (corvane_smi_py, imported if not
    given). Ask after init(): before it, the bundled library has chosen none."""
    if module is None:
        import corvane_smi_py

        module = corvane_smi_py
    noload = getattr(os, "RTLD_NOLOAD", 4) | getattr(os, "RTLD_NOW", 2)
    # The module's references bind to the global scope first (a preloaded library), then to its
    # own dependencies; dlsym on its handle searches only the latter.
    address = _address(ctypes.CDLL(None), _PROBE)
    if address is None:
        address = _address(ctypes.CDLL(module.__file__, mode=noload), _PROBE)
    path = _file_of(address) if address is not None else None
    if path is None:
        return Serving(VENDOR, None)
    library = ctypes.CDLL(path, mode=noload)
    try:
        query = library.corvane_dispatch_serving
    except AttributeError:
        return Serving(VENDOR, path)
    query.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    query.restype = ctypes.c_uint32
    buffer = ctypes.create_string_buffer(_PATH_MAX)
    kind = _KINDS.get(query(buffer, _PATH_MAX), VENDOR)
    return Serving(kind, os.fsdecode(buffer.value) if buffer.value else None)
