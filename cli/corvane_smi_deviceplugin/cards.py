"""Everything the device plugin asks of the cards, and the only module of the plugin that calls
corvane_smi_py.

A Device answers only on the thread that listed it, so one thread (the plugin's poller) owns a
`Cards` and makes every call; what leaves this module is plain values that any thread may hold.
"""

from __future__ import annotations

import functools
from dataclasses import dataclass
from typing import Callable, Optional, TypeVar

import corvane_smi_py as smi
from corvane_smi_tools import library

# numa_node() of a card that has none: the field's all-ones value.
NO_NUMA_NODE = 0xFFFFFFFF

T = TypeVar("T")


def serving_problem(serving: Optional[library.Serving], asked: bool) -> Optional[str]:
    """Why the library serving may not be used: the simulator serves if and only if it was
    asked for."""
    simulated = serving is not None and serving.simulated
    if asked and not simulated:
        what = serving.describe() if serving is not None else "a library that cannot be named"
        return f"the simulator was asked for, but {what} serves"
    if simulated and not asked:
        return "the simulator serves although it was not asked for (--simulator)"
    return None


class LibraryDown(Exception):
    """The library cannot be reached: init() or the enumeration failed."""


@dataclass(frozen=True)
class Identity:
    uuid: str
    bdf: str
    numa_node: Optional[int]  # None: the card has no NUMA node


@dataclass(frozen=True)
class Observation:
    """One card in one poll. `identity` is None when the card did not say who it is; `fault` is
    None when it answered and is alive, else why it is not healthy."""

    index: int
    identity: Optional[Identity]
    fault: Optional[str]


@dataclass(frozen=True)
class Links:
    """Between every two cards of one enumeration, by index: the link type's name (None when
    the library did not answer) and whether each can reach the other's memory (P2P)."""

    types: tuple[tuple[Optional[str], ...], ...]
    p2p: tuple[tuple[bool, ...], ...]


def _is_native_failure(error: BaseException) -> bool:
    # The module's internal failure derives from BaseException; Python's own such classes do not
    # come from the module.
    return not isinstance(error, Exception) and type(error).__module__.split(".")[0] == (
        "corvane_smi_py"
    )


def describe(error: BaseException) -> str:
    text = " ".join(str(error).split())
    if type(error) is RuntimeError:
        return text or "library error"
    if _is_native_failure(error):
        return f"internal failure of the library: {text}" if text else "internal failure"
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def _ask(call: Callable[[], T]) -> tuple[Optional[T], Optional[str]]:
    """The call's result, or None and the error's description. Errors of the library (and its
    internal failures) are answers about the card; anything else is a fault of ours and
    propagates."""
    try:
        return call(), None
    except BaseException as error:
        if type(error) is RuntimeError or _is_native_failure(error):
            return None, describe(error)
        raise


class Cards:
    """init(), the current enumeration and the queries on it. Use on one thread only."""

    def __init__(self) -> None:
        self._initialised = False
        self._devices: list[smi.Device] = []
        self.serving: Optional[library.Serving] = None

    def poll(self) -> list[Observation]:
        """Lists the cards afresh and asks each who it is and whether it is alive. Raises
        LibraryDown (and starts over from init() next time) when the library cannot be
        reached."""
        if not self._initialised:
            _, error = _ask(smi.init)
            if error is not None:
                raise LibraryDown(f"init() failed: {error}")
            self._initialised = True
            try:
                self.serving = library.serving(smi)
            except Exception:  # noqa: BLE001 - unknown is an answer: it is not the simulator
                self.serving = None
        devices, error = _ask(smi.list_devices)
        if devices is None:
            self._initialised = False
            self._devices = []
            raise LibraryDown(f"the cards cannot be listed: {error}")
        self._devices = devices
        return [self._observe(index, device) for index, device in enumerate(devices)]

    @staticmethod
    def _observe(index: int, device: smi.Device) -> Observation:
        info, error = _ask(device.device_info)
        if info is None:
            return Observation(index, None, f"identity query failed: {error}")
        numa = info.numa_node()
        identity = Identity(info.uuid(), info.bdf(), None if numa == NO_NUMA_NODE else numa)
        alive, error = _ask(device.liveness)
        if error is not None:
            return Observation(index, identity, f"liveness query failed: {error}")
        return Observation(index, identity, None if alive else "liveness lost")

    def device_files(self, index: int) -> tuple[tuple[str, ...], Optional[str]]:
        """The paths of the card's device files in the latest enumeration, or an error."""
        files, error = _ask(self._devices[index].device_files)
        if files is None:
            return (), error
        return tuple(file.path() for file in files), None

    def links(self) -> Links:
        """Link types and P2P access between every two cards of the latest enumeration."""
        devices = self._devices
        types: list[tuple[Optional[str], ...]] = []
        p2p: list[tuple[bool, ...]] = []
        for device in devices:
            row_types: list[Optional[str]] = []
            row_p2p: list[bool] = []
            for peer in devices:
                link, _ = _ask(functools.partial(device.device_to_device_link_type, peer))
                row_types.append(None if link is None else str(link))
                reach, _ = _ask(functools.partial(device.p2p_accessible, peer))
                row_p2p.append(bool(reach))
            types.append(tuple(row_types))
            p2p.append(tuple(row_p2p))
        return Links(tuple(types), tuple(p2p))

    def close(self) -> None:
        """Releases the cards; call on the thread that polled."""
        self._devices = []
