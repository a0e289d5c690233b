"""Which libcorvane_smi answers the module's native calls in this process.

The module links against libcorvane_smi.so. The bundled one forwards to the vendor's library it
finds, or to its simulated cards when CORVANE_SMI_SIMULATOR=1 asks for them, and says which
through corvane_dispatch_serving(). A library preloaded with LD_PRELOAD, or a vendor library the
loader bound directly through LD_LIBRARY_PATH, has no such query: it is reported as a vendor
library, with its path from the process's mappings. What is checked is the library whose
functions the module calls, not merely the files that are mapped.
"""

from __future__ import annotations

import os

# ctypes, dataclasses and typing are left out of the imports: the tools import this module on
# every start, and those would cost more than the tools' own work. ctypes is loaded by serving().
TYPE_CHECKING = False
if TYPE_CHECKING:
    import ctypes
    from collections.abc import Mapping, MutableMapping
    from types import ModuleType

SIMULATOR_VARIABLE = "CORVANE_SMI_SIMULATOR"
LIBRARY_VARIABLE = "CORVANE_SMI_LIBRARY"

SIMULATOR = "simulator"
VENDOR = "vendor"
NONE = "none"

# Kinds answered by corvane_dispatch_serving().
_KINDS = {0: NONE, 1: SIMULATOR, 2: VENDOR}
_PATH_MAX = 4096
_PROBE = "corvane_smi_init"


class Serving:
    """The library serving the native calls: `kind` is "simulator", "vendor" or "none" (no init()
    has chosen one yet), `path` its file when known."""

    __slots__ = ("kind", "path")

    def __init__(self, kind: str, path: str | None) -> None:
        self.kind = kind
        self.path = path

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Serving):
            return NotImplemented
        return (self.kind, self.path) == (other.kind, other.path)

    def __hash__(self) -> int:
        return hash((self.kind, self.path))

    def __repr__(self) -> str:
        return f"Serving(kind={self.kind!r}, path={self.path!r})"

    @property
    def simulated(self) -> bool:
        return self.kind == SIMULATOR

    def describe(self) -> str:
        if self.kind == NONE:
            return "no library (init() has not succeeded)"
        where = f" ({self.path})" if self.path else ""
        return ("the bundled simulator" if self.simulated else "the vendor library") + where


class NotSimulated(RuntimeError):
    """The simulator was asked for, but another library answers this process's native calls."""


def ask_for_simulator(environ: MutableMapping[str, str] = os.environ) -> None:
    """Asks the bundled library to serve its simulated cards, from the next init() on."""
    environ[SIMULATOR_VARIABLE] = "1"


def simulator_asked(environ: Mapping[str, str] = os.environ) -> bool:
    return environ.get(SIMULATOR_VARIABLE) == "1"


def check_simulated(module: ModuleType | None = None) -> None:
    """Raises NotSimulated when the library answering the native calls of `module` is not the
    bundled one, which serves the simulator when asked: a vendor library that LD_PRELOAD or
    LD_LIBRARY_PATH put in front of it. Needs no init(), so nothing has been asked of that
    library yet."""
    now = serving(module)
    if now.kind != VENDOR:
        return
    what = f"the vendor library {now.path}" if now.path else "a vendor library"
    raise NotSimulated(
        f"the simulator was asked for, but {what} would answer instead "
        f"({_put_in_front(now.path)}); nothing was read or changed"
    )


def _put_in_front(path: str | None) -> str:
    """Why the loader binds the module to `path` rather than to the bundled library."""
    if path is None:
        return "the loader chose it over the bundled simulator"
    name = os.path.basename(path)

    def names_it(entry: str) -> bool:
        # A name without a slash is looked up as a dependency would be.
        return os.path.realpath(entry) == path if "/" in entry else entry == name

    for entry in os.environ.get("LD_PRELOAD", "").replace(":", " ").split():
        if names_it(entry):
            return "LD_PRELOAD loads it before the bundled simulator"
    for folder in os.environ.get("LD_LIBRARY_PATH", "").replace(";", ":").split(":"):
        if folder and os.path.realpath(os.path.join(folder, name)) == path:
            return "LD_LIBRARY_PATH puts it before the bundled simulator"
    from . import files

    try:
        preload = files.read("/etc/ld.so.preload").decode(errors="replace")
    except files.ReadError:
        preload = ""
    if any(names_it(entry) for entry in preload.split()):
        return "/etc/ld.so.preload loads it before the bundled simulator"
    return "the loader chose it over the bundled simulator"


def _file_of(address: int) -> str | None:
    """The file of the shared object that holds `address`, through dladdr()."""
    import ctypes

    class DlInfo(ctypes.Structure):
        _fields_ = [
            ("dli_fname", ctypes.c_char_p),
            ("dli_fbase", ctypes.c_void_p),
            ("dli_sname", ctypes.c_char_p),
            ("dli_saddr", ctypes.c_void_p),
        ]

    # glibc has it in libc from 2.34 on, in libdl before.
    for name in (None, "libdl.so.2"):
        try:
            dladdr = ctypes.CDLL(name).dladdr
        except (OSError, AttributeError):
            continue
        dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(DlInfo)]
        dladdr.restype = ctypes.c_int
        info = DlInfo()
        if not dladdr(address, ctypes.byref(info)) or not info.dli_fname:
            return None
        return os.path.realpath(os.fsdecode(info.dli_fname))
    return None


def _address(handle: ctypes.CDLL, name: str) -> int | None:
    import ctypes

    try:
        return ctypes.cast(getattr(handle, name), ctypes.c_void_p).value
    except AttributeError:
        return None


def _bundled(module: ModuleType | None) -> tuple[str | None, ctypes.CDLL | None]:
    """The file of the library that answers the native calls of `module`, and a handle on it."""
    import ctypes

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
        return None, None
    return path, ctypes.CDLL(path, mode=noload)


def serving(module: ModuleType | None = None) -> Serving:
    """Which library answers the native calls of `module` (corvane_smi_py, imported if not
    given). Ask after init(): before it, the bundled library has chosen none."""
    import ctypes

    path, library = _bundled(module)
    if library is None:
        return Serving(VENDOR, None)
    try:
        query = library.corvane_dispatch_serving
    except AttributeError:
        return Serving(VENDOR, path)
    query.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    query.restype = ctypes.c_uint32
    buffer = ctypes.create_string_buffer(_PATH_MAX)
    kind = _KINDS.get(query(buffer, _PATH_MAX), VENDOR)
    return Serving(kind, os.fsdecode(buffer.value) if buffer.value else None)


def last_message(module: ModuleType | None = None) -> str | None:
    """The latest line the bundled library wrote on standard error, without its prefix: why
    init() found no library, say. The library writes each line once per process, so a tool
    that reports this reason need not write it again. None when it wrote none, or when a
    library other than the bundled one answers."""
    import ctypes

    _, library = _bundled(module)
    try:
        query = library.corvane_sim_last_message  # type: ignore[union-attr]
    except AttributeError:
        return None
    query.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    query.restype = ctypes.c_int64
    size = query(None, 0)
    if size < 0:
        return None
    buffer = ctypes.create_string_buffer(size + 1)
    query(buffer, size + 1)
    return buffer.value.decode(errors="replace")


# What decides which library answers, in the order the bundled library reads it; the loader's
# own variables act before it is loaded at all.
SETTINGS = (SIMULATOR_VARIABLE, LIBRARY_VARIABLE, "LD_PRELOAD", "LD_LIBRARY_PATH")


def settings(environ: Mapping[str, str] = os.environ) -> dict[str, str | None]:
    """Each setting that decides which library answers, with its value (None: not set)."""
    return {name: environ.get(name) for name in SETTINGS}


def bundled_path(module: ModuleType | None = None) -> str | None:
    """The file of the library the module's native calls go to: the bundled one, unless the
    loader put another in front of it."""
    return _bundled(module)[0]
