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
from typing import Optional

PREFIX = "corvane_smi_"
LIBRARY_NAME = "libcorvane_smi.so"

SCRIBBLE = 0xA5

# Functions whose output is one scalar, with its struct format; the others write records.
_SCALARS = {
    "corvane_smi_create_observer": "=Q" if ctypes.sizeof(ctypes.c_void_p) == 8 else "=I",
    "corvane_smi_get_device_liveness": "=?",
    "corvane_smi_get_p2p_accessible": "=?",
    "corvane_smi_get_device_to_device_link_type": "=I",
    "corvane_smi_get_governor_profile": "=I",
    "corvane_smi_get_memory_frequency": "=I",
    "corvane_smi_get_device_power_consumption": "=d",
}

Observers = collections.namedtuple("Observers", "created destroyed alive")

_c = ctypes
_SIGNATURES = {
    "corvane_sim_reset": (None, []),
    "corvane_sim_force_status": (_c.c_int, [_c.c_char_p, _c.c_uint32]),
    "corvane_sim_set_output": (_c.c_int, [_c.c_char_p, _c.c_void_p, _c.c_size_t]),
    "corvane_sim_output_size": (_c.c_int64, [_c.c_char_p]),
    "corvane_sim_calls": (_c.c_int64, [_c.c_char_p]),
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
    "corvane_sim_profile_text": (_c.c_char_p, [_c.c_char_p]),
    "corvane_sim_profile_description": (_c.c_int64, [_c.c_char_p, _c.c_char_p, _c.c_size_t]),
    "corvane_sim_check_profile": (_c.c_int, [_c.c_char_p, _c.c_int]),
    "corvane_sim_last_message": (_c.c_int64, [_c.c_char_p, _c.c_size_t]),
    "corvane_sim_state_path": (_c.c_int64, [_c.c_char_p, _c.c_size_t]),
    "corvane_sim_reset_state": (_c.c_int, []),
}
del _c


class NotSimulated(RuntimeError):
    """The library serving this process is not the bundled simulator, so it cannot be steered."""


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


class Controls:
    """The simulator's control calls. Function names may omit the corvane_smi_ prefix; cards are
    given by index."""

    def __init__(self, lib: Optional[ctypes.CDLL] = None):
        self.lib = lib if lib is not None else load_library()

    def _name(self, function: str) -> bytes:
        name = full_name(function)
        if self.lib.corvane_sim_output_size(name.encode()) < 0:
            raise ValueError(f"the simulator has no function {function!r}")
        return name.encode()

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
        name = self._name(function)
        if isinstance(data, (bytes, bytearray, memoryview)):
            raw = bytes(data)
        elif isinstance(data, (ctypes.Structure, ctypes.Array, ctypes._SimpleCData)):
            raw = ctypes.string_at(ctypes.addressof(data), ctypes.sizeof(data))
        elif name.decode() in _SCALARS:
            try:
                raw = struct.pack(_SCALARS[name.decode()], data)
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
        if self.lib.corvane_sim_force_card_status(self._name(function), card, status) != 0:
            raise ValueError(f"{function} is not a query about a card, or card {card} is no card")

    def set_reading(self, card: int, reading: str, value: Optional[float]) -> None:
        """Pins a reading of card `card` ("utilization" in percent, "power", "soc_peak",
        "ambient", "liveness"); None unpins it."""
        number = math.nan if value is None else float(value)
        if self.lib.corvane_sim_set_reading(card, reading.encode(), number) != 0:
            raise ValueError(f"cannot set {reading} of card {card} to {value!r}")

    def fall_off(self, card: int, fallen: bool = True) -> None:
        if self.lib.corvane_sim_fall_off(card, 1 if fallen else 0) != 0:
            raise ValueError(f"card {card} is no card")

    # ---- simulated time: this process's view; the host's time is the state file's ----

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

    def profile_text(self, name: str) -> str:
        text = self.lib.corvane_sim_profile_text(name.encode())
        if text is None:
            raise ValueError(f"no shipped profile {name!r}")
        return text.decode()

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
