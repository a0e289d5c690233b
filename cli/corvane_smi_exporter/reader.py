"""The reader: the one thread that calls corvane_smi_py.

A Device answers only on the thread that listed it, and core utilization is measured through
the observer its enumeration created, so one thread keeps one enumeration for as long as it
serves and every scrape asks that thread for a fresh reading. Scrapes that arrive while a
reading runs share the next one, which starts after all of them arrived: concurrent scrapes
are coalesced, and none is served values read before it came. The reader also encodes each
reading once per format its scrapes asked for, since encoding, not reading, is what costs.

Cards are read as every tool reads them (corvane_smi_tools.reading). No exception outlives the
step that raised it, only its text: its traceback would keep this thread's frames, and the
devices in them, alive in a reference cycle until the garbage collector ran on some other thread
and released them there.
"""

from __future__ import annotations

import os
import sys
import threading
import time
from collections.abc import Callable, Hashable, Iterable
from dataclasses import dataclass
from typing import Any, Optional

import corvane_smi_py as smi
from corvane_smi_tools import library, reading, selectors

# Card queries, in the order a reading makes them; the names are the Device methods.
CARD_QUERIES = reading.CARD_QUERIES

# Governor profiles as the states of corvane_smi_governor_profile.
GOVERNORS = tuple(name.lower() for name in reading.GOVERNORS)
# Each query's error texts are bounded by the library's error kinds, but a wild library could
# invent texts; past this many label sets new ones are folded into one.
MAX_ERROR_SERIES = 1000
OTHER_ERROR = "other error (too many distinct errors)"


def error_text(error: BaseException) -> str:
    """The text of an exception that is not a query's error: a fault of the exporter itself,
    named by its class so that it is not mistaken for the card's."""
    failed = reading.query_error("", error)
    if failed is not None:
        return failed.text
    text = " ".join(str(error).split())
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


@dataclass
class CardReading:
    """What one card answered: the tools' reading of it and the UUID its series carry (the one
    it had before, when its identity query fails)."""

    index: int
    uuid: str
    card: reading.CardReading

    @property
    def answered(self) -> bool:
        return not self.card.errors

    @property
    def failed(self) -> list[str]:
        return list(self.card.errors)


@dataclass(frozen=True)
class Reading:
    number: int
    library_up: bool
    simulated: bool
    library: str  # who serves, or why nothing does
    driver: Optional[str]
    cards_listed: Optional[int]  # None when the cards could not be listed
    cards: list[CardReading]
    errors: dict[tuple[str, str, str, str], int]  # (card, uuid, query, error) -> count
    duration: float  # seconds the reading took
    finished: float  # time.time() at its end


class Stopped(Exception):
    """The reader is stopping and takes no new requests."""


class Reader:
    """Owns the module's state on its own thread; `read()` may be called from any thread."""

    # Least time between two restarts (init() and a new enumeration) caused by failing cards.
    RESTART_AFTER_FAILURE_S = 60.0

    def __init__(
        self,
        selection: Optional[Iterable[str]] = None,
        log: Callable[[str], None] = lambda line: print(line, file=sys.stderr, flush=True),
        render: Optional[Callable[[Reading, Any], bytes]] = None,
        on_end: Optional[Callable[[], None]] = None,
    ) -> None:
        """`selection`: card selectors as -d takes them (index, UUID or prefix, PCI address,
        serial number); `render(reading, form)` encodes a reading in a form that `read_body`
        names; `on_end()` is called on the reader thread if that thread ends without being
        asked to stop (`ended` then says why), so that the process can end too."""
        self._selectors = None if selection is None else selectors.split(selection)
        self._log = log
        self._render = render
        self._forms: set[Hashable] = set()  # asked for from the next reading
        self._bodies: dict[Hashable, bytes] = {}  # of the latest reading
        self._cond = threading.Condition()
        self._requested = 0  # number of the newest reading someone waits for
        self._started = 0
        self._completed = 0
        self._last: Optional[Reading] = None
        self._stopping = False
        self._on_end = on_end
        self.ended: Optional[str] = None
        self._errors: dict[tuple[str, str, str, str], int] = {}
        self._thread = threading.Thread(target=self._run, name="corvane-smi-reader", daemon=True)
        # Touched by the reader thread only.
        self._initialised = False
        self._simulated = False
        self._library = "not initialised yet"
        self._devices: Optional[list[smi.Device]] = None
        self._uuids: dict[int, str] = {}
        self._uuids_listed = -1  # how many cards the enumeration had that _uuids came from
        self._reported: Optional[str] = None
        # The cards the selectors chose in the current enumeration, and what was said of those
        # that chose none.
        self._selection: Optional[list[int]] = None
        self._unmatched_reported: Optional[str] = None
        self._restarted = -float("inf")

    # ---- any thread ----

    def start(self) -> None:
        """Starts the thread with a first reading, so that the log tells the library's state
        before the first scrape and /readyz answers 200 once it is done."""
        with self._cond:
            self._requested = max(self._requested, 1)
        self._thread.start()

    def read(self) -> Reading:
        """A reading that starts after this call; waits for it."""
        return self.read_body(None)[0]

    def read_body(self, form: Hashable) -> tuple[Reading, Optional[bytes]]:
        """A reading that starts after this call, and its encoding in `form` (None if no
        encoding was made: no `render`, or its reading was newer than the one asked for)."""
        with self._cond:
            if self._stopping:
                raise Stopped()
            target = self._started + 1
            if form is not None:
                self._forms.add(form)
            if self._requested < target:
                self._requested = target
                self._cond.notify_all()
            while self._completed < target:
                if not self._thread.is_alive():
                    raise Stopped()
                self._cond.wait(1.0)
            assert self._last is not None
            return self._last, self._bodies.get(form) if form is not None else None

    @property
    def last(self) -> Optional[Reading]:
        """The latest reading, without asking for one."""
        with self._cond:
            return self._last

    def first(self, timeout: float) -> Optional[Reading]:
        """The latest reading; right after the start, waits up to `timeout` for the first one."""
        with self._cond:
            self._cond.wait_for(
                lambda: self._completed > 0 or self._stopping or not self._thread.is_alive(),
                timeout,
            )
            return self._last

    def stop(self, timeout: Optional[float] = None) -> bool:
        """Serves the readings already asked for, then releases the cards on the reader thread.
        False if the thread did not end within `timeout`."""
        with self._cond:
            self._stopping = True
            self._cond.notify_all()
        if self._thread.ident is not None:
            self._thread.join(timeout)
        return not self._thread.is_alive()

    # ---- the reader thread ----

    def _run(self) -> None:
        why = "it returned"
        try:
            self._serve()
        except BaseException as error:  # noqa: BLE001 - said below, and the process ends
            why = error_text(error)
        finally:
            # A Device released on another thread leaks; these go here.
            self._devices = None
            with self._cond:
                stopping = self._stopping
                self._cond.notify_all()
            if not stopping:
                self.ended = why
                self._log(
                    f"the reader thread ended ({why}); exiting, so that the service manager "
                    "starts the exporter again"
                )
                if self._on_end is not None:
                    self._on_end()

    def _serve(self) -> None:
        while True:
            with self._cond:
                while self._requested <= self._started and not self._stopping:
                    self._cond.wait()
                if self._requested <= self._started:
                    return
                self._started += 1
                number = self._started
                forms, self._forms = self._forms, set()
            began = time.perf_counter()
            try:
                result = self._read(number)
            except BaseException as error:
                if not isinstance(error, Exception) and not reading.is_internal_failure(error):
                    raise
                # A fault of the exporter, or an internal failure no query took: reported,
                # counted, and the scrapes still answered. Only the text is kept: the exception
                # would keep this thread's frames, and the devices in them, alive.
                text = error_text(error)
                self._log(f"reading failed: {text}")
                self._count("", "", "reading", text)
                result = self._empty(number, time.perf_counter() - began)
            bodies = {}
            if self._render is not None:
                for form in forms:
                    try:
                        bodies[form] = self._render(result, form)
                    except Exception as error:  # noqa: BLE001 - answered by the scrape
                        # Left to the scrape, which reports it in its response.
                        self._log(f"encoding failed: {error_text(error)}")
            with self._cond:
                self._last = result
                self._bodies = bodies
                self._completed = number
                self._cond.notify_all()

    def _count(self, card: str, uuid: str, query: str, text: str) -> None:
        key = (card, uuid, query, text)
        with self._cond:
            if key not in self._errors and len(self._errors) >= MAX_ERROR_SERIES:
                key = (card, uuid, query, OTHER_ERROR)
            self._errors[key] = self._errors.get(key, 0) + 1

    def _report(self, line: str) -> None:
        # Logged when the state changes, not on every scrape.
        if line != self._reported:
            self._reported = line
            self._log(line)

    def _host(self, query: str, call: Callable[[], Any]) -> tuple[Any, Optional[str]]:
        """call()'s result, or None and the error's text, counted."""
        result, failed = reading.attempt(query, call)
        if failed is None:
            return result, None
        self._count("", "", query, failed.text)
        return None, failed.text

    def _read(self, number: int) -> Reading:
        began = time.perf_counter()
        cards: list[CardReading] = []
        driver: Optional[str] = None
        listed: Optional[int] = None
        if not self._initialised:
            self._devices = None
            _, failed = self._host("init", smi.init)
            if failed is None:
                self._initialised = True
                try:
                    serving = library.serving(smi)
                    self._simulated = serving.simulated
                    self._library = serving.describe()
                except Exception as error:  # noqa: BLE001 - the exporter goes on
                    # Unknown: whether the simulator was asked for is the best guess left.
                    self._simulated = os.environ.get(library.SIMULATOR_VARIABLE) == "1"
                    self._library = f"a library that cannot be identified ({error_text(error)})"
            else:
                self._library = f"init() failed: {failed}"
                self._report(f"library down: {self._library}; init() is retried on each scrape")
        # The library's state at this scrape; a failure below starts over from init() next time.
        library_up = self._initialised
        if self._initialised:
            version, failed = self._host("driver_info", smi.driver_info)
            if failed is None:
                driver = str(version)
            devices = self._enumerate()
            if devices is not None:
                listed = len(devices)
                cards = self._read_cards(devices)
            state = (
                f"{listed} card{'s' if listed != 1 else ''}" if listed is not None else "no list"
            )
            self._report(
                f"library up: {self._library}; {state}"
                + (" (simulated)" if self._simulated else "")
            )
        with self._cond:
            errors = dict(self._errors)
        return Reading(
            number=number,
            library_up=library_up,
            simulated=self._simulated,
            library=self._library,
            driver=driver,
            cards_listed=listed,
            cards=cards,
            errors=errors,
            duration=time.perf_counter() - began,
            finished=time.time(),
        )

    def _empty(self, number: int, duration: float) -> Reading:
        with self._cond:
            errors = dict(self._errors)
        return Reading(
            number=number,
            library_up=self._initialised,
            simulated=self._simulated,
            library=self._library,
            driver=None,
            cards_listed=None,
            cards=[],
            errors=errors,
            duration=duration,
            finished=time.time(),
        )

    def _enumerate(self) -> Optional[list[smi.Device]]:
        """The long-lived enumeration, replaced when the number of cards changes."""
        devices, failed = self._host("list_devices", smi.list_devices)
        if failed is not None:
            # The driver may have gone away: start over from init() next time.
            self._devices = None
            self._initialised = False
            return None
        if self._devices is None or len(devices) != len(self._devices):
            # Chosen before the enumeration is kept, so that a failure here leaves none kept.
            self._devices = None
            self._selection = self._select(devices)
            if len(devices) != self._uuids_listed:
                # Across a restart on the same cards, a card that still answers nothing keeps the
                # UUID it had.
                self._uuids = {}
                self._uuids_listed = len(devices)
            self._devices = devices
        # Otherwise the fresh list goes (its observer measured nothing) and the old one stays.
        return self._devices

    def _select(self, devices: list[smi.Device]) -> Optional[list[int]]:
        """The indices the selectors name among `devices`, the same rules as every command's -d.
        A selector that names no card, or several, is said once; its series are absent."""
        if self._selectors is None:
            return None
        keys = selectors.card_keys(devices)
        chosen: set[int] = set()
        problems = []
        for selector in self._selectors:
            try:
                chosen.add(selectors.match(selector, keys).index)
            except selectors.SelectorError as error:
                problems.append(error.message)
        said = "; ".join(problems)
        if said and said != self._unmatched_reported:
            self._log(f"{said}; its series are absent")
        self._unmatched_reported = said
        return sorted(chosen)

    def _read_cards(self, devices: list[smi.Device]) -> list[CardReading]:
        wanted: Iterable[int] = range(len(devices)) if self._selection is None else self._selection
        cards = []
        lost = False
        for index in wanted:
            card, broke_contract = self._read_card(index, devices[index])
            cards.append(card)
            lost = lost or broke_contract or len(card.failed) == len(CARD_QUERIES)
        # A card that answered nothing, or broke the library's contract, may have been reset or
        # removed: start over from init() next time, but not on every scrape while it stays so,
        # since each new enumeration restarts every card's utilization measurement.
        now = time.monotonic()
        if lost and now - self._restarted >= self.RESTART_AFTER_FAILURE_S:
            self._restarted = now
            self._initialised = False
        return cards

    def _read_card(self, index: int, device: smi.Device) -> tuple[CardReading, bool]:
        card = reading.read_card(index, device, CARD_QUERIES)
        identity = card.identity
        if identity is not None:
            self._uuids[index] = identity.uuid
        # The UUID it had before, when its identity query fails.
        uuid = self._uuids.get(index, "")
        broke_contract = False
        for failed in card.errors.values():
            self._count(str(index), uuid, failed.query, failed.text)
            broke_contract = broke_contract or failed.internal
        return CardReading(index, uuid, card), broke_contract
