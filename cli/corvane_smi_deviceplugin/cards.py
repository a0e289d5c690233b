"""Everything the device plugin asks of the cards, and the only module of the plugin that calls
corvane_smi_py. The cards are read as every tool reads them (corvane_smi_tools.reading): errors
of the library, and its internal failures, are answers about a card; anything else is a fault of
ours and propagates.

A Device answers only on the thread that listed it, so one thread (the plugin's poller) owns a
`Cards` and makes every call; what leaves this module is plain values that any thread may hold.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

import corvane_smi_py as smi
from corvane_smi_tools import library, reading

# numa_node() of a card that has none: the field's all-ones value.
NO_NUMA_NODE = 0xFFFFFFFF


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


def _said(failed: reading.QueryError) -> str:
    """A query's error as the plugin reports it."""
    if not failed.internal:
        return failed.kind
    return f"internal failure of the library: {failed.kind}" if failed.kind else "internal failure"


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
            _, failed = reading.attempt("init", smi.init)
            if failed is not None:
                raise LibraryDown(f"init() failed: {_said(failed)}")
            self._initialised = True
            try:
                self.serving = library.serving(smi)
            except Exception:  # noqa: BLE001 - unknown is an answer: it is not the simulator
                self.serving = None
        devices, failed = reading.attempt("list_devices", smi.list_devices)
        if failed is not None:
            self._initialised = False
            self._devices = []
            raise LibraryDown(f"the cards cannot be listed: {_said(failed)}")
        assert isinstance(devices, list)
        self._devices = devices
        return [self._observe(index, device) for index, device in enumerate(devices)]

    @staticmethod
    def _observe(index: int, device: smi.Device) -> Observation:
        # Liveness is asked only of a card that said who it is.
        card = reading.read_card(
            index, device, ("liveness",), reading.read_card(index, device, ("device_info",))
        )
        identity = card.identity
        if identity is None:
            said = _said(card.errors["device_info"])
            return Observation(index, None, f"identity query failed: {said}")
        numa = identity.numa_node
        plain = Identity(identity.uuid, identity.bdf, None if numa == NO_NUMA_NODE else numa)
        failed = card.errors.get("liveness")
        if failed is not None:
            return Observation(index, plain, f"liveness query failed: {_said(failed)}")
        alive = card.get(reading.VALUES["alive"])
        return Observation(index, plain, None if alive else "liveness lost")

    def device_files(self, index: int) -> tuple[tuple[str, ...], Optional[str]]:
        """The paths of the card's device files in the latest enumeration, or an error."""
        card = reading.read_card(index, self._devices[index], ("device_files",))
        failed = card.errors.get("device_files")
        if failed is not None:
            return (), _said(failed)
        return tuple(path for path, _ in card.get(reading.VALUES["device_files"])), None

    def links(self) -> Links:
        """Link types and P2P access between every two cards of the latest enumeration; a pair
        the library does not answer has no link type and no P2P access."""
        count = len(self._devices)
        pairs = reading.read_pairs(list(enumerate(self._devices)))
        link_type, p2p = reading.VALUES["link_type"], reading.VALUES["p2p_accessible"]
        rows = [pairs[row * count : (row + 1) * count] for row in range(count)]
        return Links(
            tuple(tuple(pair.get(link_type) for pair in row) for row in rows),
            tuple(tuple(bool(pair.get(p2p)) for pair in row) for row in rows),
        )

    def close(self) -> None:
        """Releases the cards; call on the thread that polled."""
        self._devices = []
