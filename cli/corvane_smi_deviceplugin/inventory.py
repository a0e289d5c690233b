"""The poller: one thread that reads the cards every interval, keeps each card's health, and
publishes what the kubelet is to see as immutable snapshots.

A snapshot is published only when something the kubelet sees changed (a card came or went, a
health, a NUMA node, the topology), and waiters are woken at once, so a ListAndWatch stream sends
the change as soon as the poll that found it ends.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Sequence
from dataclasses import dataclass, field, replace
from typing import Callable, Optional

from . import cards as cards_module
from .cards import Cards, LibraryDown, Observation
from .health import HEALTHY, CardHealth, Change, Rules
from .naming import Key, Namer
from .topology import Topology, ranks_from_links


@dataclass(frozen=True)
class Device:
    """A card as the kubelet sees it, and what an allocation of it needs."""

    id: str
    index: int  # in the enumeration, and in the snapshot's topology
    health: str
    reason: str  # why it is Unhealthy
    numa_node: Optional[int]
    device_files: tuple[str, ...]
    visible: str  # its name in the environment variable: the UUID, else the PCI address


@dataclass(frozen=True)
class Snapshot:
    version: int
    devices: tuple[Device, ...]
    topology: Topology
    simulated: bool
    by_id: dict[str, Device] = field(default_factory=dict)

    @property
    def listed(self) -> tuple[tuple[str, str, Optional[int]], ...]:
        return tuple((d.id, d.health, d.numa_node) for d in self.devices)


@dataclass
class _Card:
    key: Key
    id: str
    health: CardHealth
    identity: cards_module.Identity
    files: Optional[tuple[str, ...]] = None


EMPTY_TOPOLOGY = Topology([], [])


class Inventory:
    def __init__(
        self,
        rules: Rules,
        interval: float,
        log: Callable[[str], None],
        simulator_asked: bool,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self.rules = rules
        self.interval = interval
        self._log = log
        self._simulator_asked = simulator_asked
        self._clock = clock
        self._cond = threading.Condition()
        self._snapshot = Snapshot(0, (), EMPTY_TOPOLOGY, False)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="corvane-smi-poller", daemon=True)
        self.fatal: Optional[str] = None  # why the plugin must not go on
        # Touched by the poller thread only.
        self._cards: dict[Key, _Card] = {}
        self._order: list[Key] = []  # keys in enumeration order, as of the last poll
        self._namer = Namer(log)
        self._topology = EMPTY_TOPOLOGY
        self._topology_keys: list[Key] = []
        self._links_incomplete = False  # some pairs did not answer at the last reading
        self._links_stale = False  # and a card has recovered since
        self._down_since: Optional[float] = None
        self._lost = False
        self._simulated = False
        self._serving_checked = False

    # ---- any thread ----

    @property
    def snapshot(self) -> Snapshot:
        return self._snapshot

    def start(self) -> None:
        self._thread.start()

    def first(self, timeout: float) -> bool:
        """Waits for the first poll's snapshot (or a fatal finding); False on timeout."""
        with self._cond:
            return self._cond.wait_for(
                lambda: self._snapshot.version > 0 or self.fatal is not None, timeout
            )

    def wait_newer(self, version: int, timeout: float) -> Snapshot:
        """The current snapshot once it is newer than `version`, or when `timeout` passed or
        wake() was called."""
        with self._cond:
            if self._snapshot.version <= version:
                self._cond.wait(timeout)
            return self._snapshot

    def wake(self) -> None:
        with self._cond:
            self._cond.notify_all()

    def resend(self) -> None:
        """Publishes the same list again: the kubelet's view is to be refreshed."""
        with self._cond:
            self._snapshot = replace(self._snapshot, version=self._snapshot.version + 1)
            self._cond.notify_all()

    def stop(self, timeout: Optional[float] = None) -> bool:
        self._stop.set()
        self.wake()
        if self._thread.ident is not None:
            self._thread.join(timeout)
        return not self._thread.is_alive()

    # ---- the poller thread ----

    def _run(self) -> None:
        cards = Cards()
        try:
            next_poll = self._clock()
            while not self._stop.is_set():
                try:
                    self.poll_once(cards)
                except Exception as error:  # noqa: BLE001 - a fault of the plugin, not a card's
                    # Said, and the next poll tried: the kubelet keeps the last list meanwhile.
                    self._log(f"poll failed: {type(error).__name__}: {error}")
                if self.fatal is not None:
                    with self._cond:
                        self._cond.notify_all()
                    return
                # Polls keep to the interval's grid; a late one moves the grid.
                next_poll = max(next_poll + self.interval, self._clock())
                self._stop.wait(max(0.0, next_poll - self._clock()))
        finally:
            cards.close()

    def poll_once(self, cards: Cards) -> None:
        now = self._clock()
        try:
            observations = cards.poll()
        except LibraryDown as error:
            self._library_down(str(error), now)
        else:
            if not self._check_serving(cards):
                return
            if self._down_since is not None:
                self._log("the library answers again")
                self._down_since = None
                self._lost = False
            self._observe(cards, observations, now)
        self._publish()

    def _check_serving(self, cards: Cards) -> bool:
        if self._serving_checked:
            return True
        self._serving_checked = True
        serving = cards.serving
        self.fatal = cards_module.serving_problem(serving, self._simulator_asked)
        if self.fatal is not None:
            return False
        self._simulated = serving is not None and serving.simulated
        if self._simulated:
            self._log(
                "the cards are SIMULATED (the bundled simulator serves); every allocation says "
                "so in an annotation"
            )
        elif serving is not None:
            self._log(f"serving the cards of {serving.describe()}")
        return True

    def _library_down(self, reason: str, now: float) -> None:
        if self._down_since is None:
            self._down_since = now
            self._log(
                f"library unreachable: {reason}; the cards keep their states for "
                f"{self.rules.library_grace_s:g} s"
            )
            return
        if self._lost or now - self._down_since < self.rules.library_grace_s:
            return
        self._lost = True
        why = f"library unreachable for {now - self._down_since:.3g} s: {reason}"
        for key in self._order:
            card = self._cards[key]
            self._report(card, card.health.library_lost(why))

    def _observe(self, cards: Cards, observations: Sequence[Observation], now: float) -> None:
        previous = self._order
        same_count = len(previous) == len(observations)
        keyed: list[tuple[Observation, Key]] = []
        for observation in observations:
            if observation.identity is not None:
                key = (observation.identity.uuid, observation.identity.bdf)
            elif same_count:
                # It did not say who it is: the card that stood at its place.
                key = previous[observation.index]
            else:
                key = ("", f"#{observation.index}")
            keyed.append((observation, key))
        ids = self._namer.name([(o.index, key) for o, key in keyed])
        order: list[Key] = []
        seen: set[Key] = set()
        for observation, key in keyed:
            if key in seen:  # two cards reporting the same UUID and address: keep the first
                continue
            seen.add(key)
            order.append(key)
            card = self._cards.get(key)
            fault = observation.fault
            identity = observation.identity
            if card is not None and card.files is None and fault is None:
                fault = self._read_files(cards, card, observation.index)
            if card is None:
                if identity is None:
                    identity = cards_module.Identity("", "", None)
                card = _Card(key, ids[key], CardHealth(self.rules, None), identity)
                if fault is None:
                    fault = self._read_files(cards, card, observation.index)
                card.health = CardHealth(self.rules, fault)
                self._cards[key] = card
                self._log(
                    f"{card.id} (card {observation.index}) appeared: {card.health.state}"
                    + (f": {fault}" if fault else "")
                )
                continue
            if identity is not None:
                card.identity = identity
            self._report(card, card.health.update(fault, now), observation.index)
        for key in previous:
            if key not in seen and key in self._cards:
                gone = self._cards.pop(key)
                self._log(f"{gone.id} left: the library no longer lists it")
        self._order = order
        if order != self._topology_keys or self._links_stale:
            self._read_topology(cards)

    def _read_files(self, cards: Cards, card: _Card, index: int) -> Optional[str]:
        files, error = cards.device_files(index)
        if error is not None:
            return f"its device files cannot be read: {error}"
        if not files:
            return "it has no device files"
        card.files = files
        return None

    def _read_topology(self, cards: Cards) -> None:
        links = cards.links()
        self._links_incomplete = any(
            link is None
            for i, row in enumerate(links.types)
            for j, link in enumerate(row)
            if i != j
        )
        self._links_stale = False
        numa = [self._cards[key].identity.numa_node for key in self._order]
        self._topology = Topology(numa, ranks_from_links(links.types, links.p2p))
        self._topology_keys = list(self._order)

    def _report(self, card: _Card, change: Optional[Change], index: Optional[int] = None) -> None:
        if change is None:
            return
        if change.new == HEALTHY and self._links_incomplete:
            # Its links may answer now: read them again after this poll.
            self._links_stale = True
        where = f" (card {index})" if index is not None else ""
        self._log(f"{card.id}{where}: {change.old} -> {change.new}: {change.reason}")

    def _publish(self) -> None:
        devices = []
        for index, key in enumerate(self._order):
            card = self._cards[key]
            identity = card.identity
            devices.append(
                Device(
                    id=card.id,
                    index=index,
                    health=card.health.state,
                    reason=card.health.reason,
                    numa_node=identity.numa_node,
                    device_files=card.files or (),
                    visible=identity.uuid if card.id == identity.uuid else identity.bdf,
                )
            )
        listed = tuple((d.id, d.health, d.numa_node) for d in devices)
        with self._cond:
            old = self._snapshot
            # Reasons and device files go to allocations at once; the kubelet is sent a new
            # list only when something it sees changed.
            changed = old.version == 0 or listed != old.listed or old.topology is not self._topology
            self._snapshot = Snapshot(
                old.version + int(changed),
                tuple(devices),
                self._topology,
                self._simulated,
                {device.id: device for device in devices},
            )
            if changed:
                self._cond.notify_all()
