"""ctypes access to the simulator's control calls (corvane_sim_*, see corvane_sim.h) in the
libcorvane_smi.so that corvane_smi_py loaded.

Nothing here is imported by the pytest plugin until a test asks for a simulated host: loading
it imports corvane_smi_py, which loads the native library.
"""

from __future__ import annotations

import collections
import ctypes
import math
import os
import struct
from typing import NamedTuple, Optional

# One check of which library serves, shared with the command line and the exporter.
from corvane_smi_tools.library import NotSimulated

PREFIX = "corvane_smi_"
LIBRARY_NAME = "libcorvane_smi.so"

SCRIBBLE = 0xA5


class Function(NamedTuple):
    """A native function and what the library's function list says of it."""

    name: str  # the full native name, e.g. "corvane_smi_get_device_temperature"
    method: str  # the Device method or module function that calls it, "" for none
    subject: str  # "host", "card", "pair" (a card and a peer) or "observed" (through an observer)
    output: str  # its output's kind: "none", "bool", "uint32", "double", "observer" or "record"
    output_size: int  # bytes

    @property
    def short_name(self) -> str:
        return self.name[len(PREFIX) :]


class _FunctionFacts(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char_p),
        ("method", ctypes.c_char_p),
        ("subject", ctypes.c_char_p),
        ("output", ctypes.c_char_p),
        ("output_size", ctypes.c_uint64),
    ]


# The struct format of each kind of scalar output; an observer handle is a pointer, by its size.
_SCALAR_FORMATS = {
    "bool": "=?",
    "uint32": "=I",
    "double": "=d",
    ("observer", 8): "=Q",
    ("observer", 4): "=I",
}


def scalar_format(function: Function) -> Optional[str]:
    """The struct format of a function's scalar output, to craft one from a Python value; None
    for a record or no output."""
    if function.output in ("none", "record"):
        return None
    return (
        _SCALAR_FORMATS.get(function.output)
        or _SCALAR_FORMATS[function.output, function.output_size]
    )


Observers = collections.namedtuple("Observers", "created destroyed alive")

_c = ctypes
_SIGNATURES = {
    "corvane_sim_reset": (None, []),
    "corvane_sim_force_status": (_c.c_int, [_c.c_char_p, _c.c_uint32]),
    "corvane_sim_set_output": (_c.c_int, [_c.c_char_p, _c.c_void_p, _c.c_size_t]),
    "corvane_sim_output_size": (_c.c_int64, [_c.c_char_p]),
    "corvane_sim_calls": (_c.c_int64, [_c.c_char_p]),
    "corvane_sim_function": (_c.POINTER(_FunctionFacts), [_c.c_size_t]),
    "corvane_sim_observers_created": (_c.c_uint64, []),
    "corvane_sim_observers_destroyed": (_c.c_uint64, []),
    "corvane_sim_observers_alive": (_c.c_uint64, []),
    "corvane_sim_observer_uses": (_c.c_uint64, [_c.c_void_p]),
    "corvane_sim_last_handle": (_c.c_uint32, []),
    "corvane_sim_last_peer_handle": (_c.c_uint32, []),
    "corvane_sim_last_profile": (_c.c_uint32, []),
    "corvane_sim_last_observer": (_c.c_void_p, []),
    "corvane_sim_track_zero_fill": (None, [_c.c_int]),
    "corvane_sim_output_was_zeroed": (_c.c_int, [_c.c_char_p]),
    "corvane_sim_device_handle": (_c.c_uint32, [_c.c_uint32]),
    "corvane_sim_device_count": (_c.c_uint32, []),
    "corvane_sim_force_card_status": (_c.c_int, [_c.c_char_p, _c.c_uint32, _c.c_uint32]),
    "corvane_sim_set_reading": (_c.c_int, [_c.c_uint32, _c.c_char_p, _c.c_double]),
    "corvane_sim_fall_off": (_c.c_int, [_c.c_uint32, _c.c_int]),
    "corvane_sim_time_ns": (_c.c_int64, []),
    "corvane_sim_freeze_time": (None, [_c.c_int]),
    "corvane_sim_advance_time": (_c.c_int, [_c.c_int64]),
    "corvane_sim_set_time": (_c.c_int, [_c.c_int64]),
    "corvane_sim_profile_name": (_c.c_char_p, [_c.c_size_t]),
    "corvane_sim_profile_description": (_c.c_int64, [_c.c_char_p, _c.c_char_p, _c.c_size_t]),
    "corvane_sim_check_profile": (_c.c_int, [_c.c_char_p, _c.c_int]),
    "corvane_sim_last_message": (_c.c_int64, [_c.c_char_p, _c.c_size_t]),
    "corvane_sim_state_path": (_c.c_int64, [_c.c_char_p, _c.c_size_t]),
    "corvane_sim_reset_state": (_c.c_int, []),
}
del _c


def full_name(function: str) -> str:
    """The native name of `function`, given with or without the corvane_smi_ prefix."""
    return function if function.startswith(PREFIX) else PREFIX + function


def load_library(path: Optional[str] = None) -> ctypes.CDLL:
    """The libcorvane_smi.so the process loaded (importing corvane_smi_py loads it), or the one at
    `path`; NotSimulated when it has no control calls."""
    if path is not None:
        lib = ctypes.CDLL(path)
    else:
        import corvane_smi_py  # noqa: F401 - loads the native library

        # glibc finds an already loaded object by its soname; NOLOAD keeps it from loading another.
        lib = ctypes.CDLL(LIBRARY_NAME, mode=os.RTLD_NOLOAD | os.RTLD_NOW)
    try:
        for name, (restype, argtypes) in _SIGNATURES.items():
            function = getattr(lib, name)
            function.restype = restype
            function.argtypes = argtypes
    except AttributeError:
        raise NotSimulated(
            f"the loaded {LIBRARY_NAME} is not the bundled simulator (it has no {name}); "
            "the simulator is the libcorvane_smi.so installed with corvane_smi_py"
        ) from None
    return lib


def read_functions(lib: ctypes.CDLL) -> tuple:
    """The native functions in the order of the library's list, as Function tuples."""
    functions, index = [], 0
    while facts := lib.corvane_sim_function(index):
        f = facts.contents
        function = Function(
            f.name.decode(), f.method.decode(), f.subject.decode(), f.output.decode(), f.output_size
        )
        try:
            scalar_format(function)
        except KeyError:
            raise RuntimeError(
                f"{function.name} writes an output of kind {function.output} "
                f"({function.output_size} bytes), which this kit does not know"
            ) from None
        functions.append(function)
        index += 1
    return tuple(functions)


class Controls:
    """The simulator's control calls. A function is named by its native name, with or without
    the corvane_smi_ prefix, or by the Device method or module function that calls it
    (`device_temperature` for get_device_temperature); cards are given by index."""

    def __init__(self, lib: Optional[ctypes.CDLL] = None):
        self.lib = lib if lib is not None else load_library()
        self._functions: Optional[tuple] = None
        self._by_name: dict = {}

    def functions(self) -> tuple:
        """The native functions the simulator has, in the order of its list, as Function
        tuples: full name, method, subject, kind and size of the output."""
        if self._functions is None:
            self._functions = read_functions(self.lib)
        return self._functions

    def function(self, name: str) -> Function:
        """The native function `name` names (see the class); ValueError, listing the names there
        are, for a name that names none."""
        if not self._by_name:
            by_name = {}
            for function in self.functions():
                for alias in {function.name, function.short_name, function.method} - {""}:
                    if by_name.setdefault(alias, function) != function:
                        raise RuntimeError(f"{alias!r} names two native functions")
            self._by_name = by_name
        found = self._by_name.get(name) if isinstance(name, str) else None
        if found is None:
            functions = self.functions()
            methods = ", ".join(f.method for f in functions if f.method)
            natives = ", ".join(f.short_name for f in functions)
            raise ValueError(
                f"the simulator has no function {name!r}; a function is named by the Device "
                f"method or module function that calls it ({methods}) or by its native name, "
                f"with or without the {PREFIX} prefix ({natives})"
            )
        return found

    def _name(self, function: str) -> bytes:
        return self.function(function).name.encode()

    # ---- the whole simulator ----

    def reset(self) -> None:
        self.lib.corvane_sim_reset()

    def force(self, function: str, status: int) -> None:
        """Every later call of `function` returns `status` (0 clears)."""
        self.lib.corvane_sim_force_status(self._name(function), status)

    def output_size(self, function: str) -> int:
        return self.lib.corvane_sim_output_size(self._name(function))

    def craft(self, function: str, data) -> None:
        """Makes `function` write `data` on success: bytes, a ctypes object, or a Python scalar
        for a function whose output is one."""
        found = self.function(function)
        name = found.name.encode()
        if isinstance(data, (bytes, bytearray, memoryview)):
            raw = bytes(data)
        elif isinstance(data, (ctypes.Structure, ctypes.Array, ctypes._SimpleCData)):
            raw = ctypes.string_at(ctypes.addressof(data), ctypes.sizeof(data))
        elif (scalar := scalar_format(found)) is not None:
            try:
                raw = struct.pack(scalar, data)
            except struct.error as e:
                raise ValueError(f"{data!r} does not fit the output of {function}: {e}") from None
        elif found.output == "none":
            raise TypeError(f"{function} has no output")
        else:
            raise TypeError(f"{function} writes a record; give bytes or a ctypes object")
        if not raw:
            raise ValueError("nothing to craft; use clear_craft()")
        if self.lib.corvane_sim_set_output(name, raw, len(raw)) != 0:
            raise ValueError(
                f"{function} cannot take {len(raw)} crafted bytes "
                f"(its output has {self.output_size(function)})"
            )

    def clear_craft(self, function: str) -> None:
        if self.lib.corvane_sim_set_output(self._name(function), None, 0) != 0:
            raise ValueError(f"{function} has no output")

    def calls(self, function: str) -> int:
        return self.lib.corvane_sim_calls(self._name(function))

    def observers(self) -> Observers:
        return Observers(
            self.lib.corvane_sim_observers_created(),
            self.lib.corvane_sim_observers_destroyed(),
            self.lib.corvane_sim_observers_alive(),
        )

    def observer_uses(self, observer) -> int:
        if isinstance(observer, ctypes.c_void_p):
            observer = observer.value
        return self.lib.corvane_sim_observer_uses(observer)

    def last_handle(self) -> int:
        return self.lib.corvane_sim_last_handle()

    def last_peer_handle(self) -> int:
        return self.lib.corvane_sim_last_peer_handle()

    def last_profile(self) -> int:
        return self.lib.corvane_sim_last_profile()

    def last_observer(self):
        return self.lib.corvane_sim_last_observer()

    def track_zero_fill(self, on: bool = True) -> None:
        self.lib.corvane_sim_track_zero_fill(1 if on else 0)

    def output_was_zeroed(self, function: str) -> Optional[bool]:
        """True or False for the last tracked call of `function`, None if none was tracked."""
        result = self.lib.corvane_sim_output_was_zeroed(self._name(function))
        return None if result < 0 else bool(result)

    def device_handle(self, index: int) -> int:
        return self.lib.corvane_sim_device_handle(index)

    def device_count(self) -> int:
        return self.lib.corvane_sim_device_count()

    def device_handles(self) -> list:
        return [self.device_handle(i) for i in range(self.device_count())]

    # ---- one card ----

    def force_card(self, function: str, card: int, status: int) -> None:
        """Every later call of the query `function` about card `card` returns `status` (0
        clears)."""
        found = self.function(function)
        if found.subject == "host":
            raise ValueError(f"{function} is not a query about a card")
        if self.lib.corvane_sim_force_card_status(found.name.encode(), card, status) != 0:
            raise ValueError(f"card {card} is no card")

    def set_reading(self, card: int, reading: str, value: Optional[float]) -> None:
        """Pins a reading of card `card` ("utilization" in percent, "power", "soc_peak",
        "ambient", "liveness"); None unpins it."""
        number = math.nan if value is None else float(value)
        if self.lib.corvane_sim_set_reading(card, reading.encode(), number) != 0:
            raise ValueError(f"cannot set {reading} of card {card} to {value!r}")

    def fall_off(self, card: int, fallen: bool = True) -> None:
        if self.lib.corvane_sim_fall_off(card, 1 if fallen else 0) != 0:
            raise ValueError(f"card {card} is no card")

    # ---- simulated time: the view every process on the state file reads ----

    def time_ns(self) -> int:
        return self.lib.corvane_sim_time_ns()

    def freeze_time(self, frozen: bool = True) -> None:
        self.lib.corvane_sim_freeze_time(1 if frozen else 0)

    def advance_time(self, nanoseconds: int) -> None:
        if self.lib.corvane_sim_advance_time(int(nanoseconds)) != 0:
            raise ValueError("simulated time only moves forward")

    def set_time(self, nanoseconds: int) -> None:
        if self.lib.corvane_sim_set_time(int(nanoseconds)) != 0:
            raise ValueError("simulated time starts at 0")

    # ---- profiles and state ----

    def profile_names(self) -> list:
        names, index = [], 0
        while (name := self.lib.corvane_sim_profile_name(index)) is not None:
            names.append(name.decode())
            index += 1
        return names

    def profile_description(self, name: str) -> str:
        size = self.lib.corvane_sim_profile_description(name.encode(), None, 0)
        if size < 0:
            raise ValueError(f"no shipped profile {name!r}")
        buffer = ctypes.create_string_buffer(size + 1)
        self.lib.corvane_sim_profile_description(name.encode(), buffer, size + 1)
        return buffer.value.decode()

    def check_profile(self, profile: str, cards: Optional[int] = None) -> bool:
        """Whether `profile` loads; when not, the simulator wrote why on standard error."""
        return (
            self.lib.corvane_sim_check_profile(os.fsencode(profile), -1 if cards is None else cards)
            == 0
        )

    def last_message(self) -> Optional[str]:
        """The latest diagnostic line the library wrote (or would have written again), without
        its "corvane_smi: " prefix; None if none since the library was loaded or reset."""
        size = self.lib.corvane_sim_last_message(None, 0)
        if size < 0:
            return None
        buffer = ctypes.create_string_buffer(size + 1)
        self.lib.corvane_sim_last_message(buffer, len(buffer))
        return buffer.value.decode(errors="replace")

    def state_path(self) -> Optional[str]:
        buffer = ctypes.create_string_buffer(4096)
        size = self.lib.corvane_sim_state_path(buffer, len(buffer))
        return None if size < 0 else os.fsdecode(buffer.value)

    def reset_state(self) -> bool:
        return self.lib.corvane_sim_reset_state() == 0
