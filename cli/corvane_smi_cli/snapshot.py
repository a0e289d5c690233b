"""Reads the cards through corvane_smi_py into plain values.

Every call into the module happens here, on the calling thread: a Device answers only on the
thread that listed it, so the views never hand devices to other threads.

A library error while reading one card makes that card a failed one (its `error` holds the
error's text) and leaves the other cards alone. The module's fatal errors are not caught.

Plain classes with __slots__ rather than dataclasses: importing dataclasses costs more than
reading 64 cards.
"""

from __future__ import annotations

import corvane_smi_py as smi
from corvane_smi_tools.enums import members

TYPE_CHECKING = False
if TYPE_CHECKING:
    import datetime
    from collections.abc import Sequence


def library_error(error: RuntimeError) -> str | None:
    """The text of a library error: the module raises plain RuntimeErrors for them, while
    subclasses are Python's own (RecursionError and the like) and must pass."""
    if type(error) is not RuntimeError:
        return None
    return " ".join(str(error).split()) or "unknown error"


class Version:
    __slots__ = ("major", "minor", "patch", "metadata", "text")

    def __init__(self, major: int, minor: int, patch: int, metadata: str, text: str) -> None:
        self.major = major
        self.minor = minor
        self.patch = patch
        self.metadata = metadata
        self.text = text

    @classmethod
    def read(cls, version: smi.VersionInfo) -> Version:
        return cls(
            version.major(), version.minor(), version.patch(), version.metadata(), str(version)
        )


class Card:
    """A listed device, its place in list_devices() (the index users select it by) and its
    identity, read once when the cards are listed; `error` when that read failed."""

    __slots__ = ("index", "device", "info", "error")

    def __init__(
        self, index: int, device: smi.Device, info: smi.DeviceInfo | None, error: str | None
    ) -> None:
        self.index = index
        self.device = device
        self.info = info
        self.error = error

    @property
    def name(self) -> str | None:
        return self.info.name() if self.info is not None else None

    @property
    def bdf(self) -> str | None:
        return self.info.bdf() if self.info is not None else None


class Host:
    __slots__ = ("driver", "cards")

    def __init__(self, driver: Version, cards: list[Card]) -> None:
        self.driver = driver
        self.cards = cards


def open_host() -> Host:
    """init(), the driver version and the cards; a failure here fails the whole command."""
    smi.init()
    driver = Version.read(smi.driver_info())
    cards = []
    for position, device in enumerate(smi.list_devices()):
        try:
            cards.append(Card(position, device, device.device_info(), None))
        except RuntimeError as error:
            text = library_error(error)
            if text is None:
                raise
            cards.append(Card(position, device, None, text))
    return Host(driver, cards)


class PeState:
    __slots__ = ("core", "status", "available")

    def __init__(self, core: int, status: str, available: bool) -> None:
        self.core = core
        self.status = status
        self.available = available


class PeUsage:
    __slots__ = ("core", "time_window_ms", "percent")

    def __init__(self, core: int, time_window_ms: int, percent: float) -> None:
        self.core = core
        self.time_window_ms = time_window_ms
        self.percent = percent


class PeClock:
    __slots__ = ("core", "mhz")

    def __init__(self, core: int, mhz: int) -> None:
        self.core = core
        self.mhz = mhz


class PeCounter:
    __slots__ = ("core", "timestamp", "cycle_count", "task_execution_cycle")

    def __init__(
        self, core: int, timestamp: datetime.datetime, cycle_count: int, task_execution_cycle: int
    ) -> None:
        self.core = core
        self.timestamp = timestamp
        self.cycle_count = cycle_count
        self.task_execution_cycle = task_execution_cycle


def _mean(values: Sequence[float]) -> float | None:
    return sum(values) / len(values) if values else None


# What can be read of a card, one module query each, beside the identity read when the cards are
# listed.
GROUPS = (
    "liveness",
    "governor",
    "temperature",
    "power",
    "memory",
    "cores",
    "utilization",
    "frequency",
    "counters",
)


class CardStatus:
    """One reading of a card. Values of groups that were not asked for are None (lists empty);
    a failed card has `error` and the identity it had when listed."""

    __slots__ = (
        "index",
        "error",
        "name",
        "arch",
        "bdf",
        "uuid",
        "serial",
        "core_num",
        "numa_node",
        "pci_major",
        "pci_minor",
        "firmware",
        "tolm",
        "alive",
        "governor",
        "soc_peak_c",
        "ambient_c",
        "power_w",
        "memory_mhz",
        "pe_status",
        "pe_utilization",
        "pe_frequency",
        "pe_counters",
    )

    def __init__(self, index: int) -> None:
        self.index = index
        self.error: str | None = None
        self.name: str | None = None
        self.arch: str | None = None
        self.bdf: str | None = None
        self.uuid: str | None = None
        self.serial: str | None = None
        self.core_num: int | None = None
        self.numa_node: int | None = None
        self.pci_major: int | None = None
        self.pci_minor: int | None = None
        self.firmware: Version | None = None
        self.tolm: Version | None = None
        self.alive: bool | None = None
        self.governor: str | None = None
        self.soc_peak_c: float | None = None
        self.ambient_c: float | None = None
        self.power_w: float | None = None
        self.memory_mhz: int | None = None
        self.pe_status: list[PeState] = []
        self.pe_utilization: list[PeUsage] = []
        self.pe_frequency: list[PeClock] = []
        self.pe_counters: list[PeCounter] = []

    @property
    def mean_utilization(self) -> float | None:
        return _mean([pe.percent for pe in self.pe_utilization])

    @property
    def mean_core_mhz(self) -> float | None:
        return _mean([pe.mhz for pe in self.pe_frequency])

    @property
    def cores_available(self) -> int:
        return sum(1 for pe in self.pe_status if pe.available)

    @property
    def cores_occupied(self) -> int:
        return len(self.pe_status) - self.cores_available


def _identity(status: CardStatus, info: smi.DeviceInfo) -> None:
    status.name = info.name()
    status.arch = str(info.arch())
    status.bdf = info.bdf()
    status.uuid = info.uuid()
    status.serial = info.serial()
    status.core_num = info.core_num()
    status.numa_node = info.numa_node()
    status.pci_major = info.major()
    status.pci_minor = info.minor()
    status.firmware = Version.read(info.firmware_version())
    status.tolm = Version.read(info.tolm_version())


def _read(status: CardStatus, device: smi.Device, groups: frozenset[str]) -> None:
    if "liveness" in groups:
        status.alive = device.liveness()
    if "governor" in groups:
        status.governor = str(device.governor_profile())
    if "temperature" in groups:
        temperature = device.device_temperature()
        status.soc_peak_c = temperature.soc_peak()
        status.ambient_c = temperature.ambient()
    if "power" in groups:
        status.power_w = device.power_consumption()
    if "memory" in groups:
        status.memory_mhz = device.memory_frequency().frequency()
    if "cores" in groups:
        available = smi.CoreStatus.Available
        status.pe_status = [
            PeState(pe.core(), str(state), state == available)
            for pe in device.core_status().pe_status()
            for state in (pe.status(),)
        ]
    if "utilization" in groups:
        status.pe_utilization = [
            PeUsage(pe.core(), pe.time_window_mill(), pe.pe_usage_percentage())
            for pe in device.core_utilization().pe_utilization()
        ]
    if "frequency" in groups:
        status.pe_frequency = [
            PeClock(pe.core(), pe.frequency()) for pe in device.core_frequency().pe_frequency()
        ]
    if "counters" in groups:
        status.pe_counters = [
            PeCounter(pe.core(), pe.timestamp(), pe.cycle_count(), pe.task_execution_cycle())
            for pe in device.device_performance_counter().pe_performance_counters()
        ]


def read_status(card: Card, groups: frozenset[str]) -> CardStatus:
    """The card's values of `groups` (names from GROUPS), or a failed reading."""
    status = CardStatus(card.index)
    if card.info is not None:
        _identity(status, card.info)
    if card.error is not None:
        status.error = card.error
        return status
    try:
        _read(status, card.device, groups)
    except RuntimeError as error:
        text = library_error(error)
        if text is None:
            raise
        failed = CardStatus(card.index)
        if card.info is not None:
            _identity(failed, card.info)
        failed.error = text
        return failed
    return status


class DeviceFileEntry:
    __slots__ = ("path", "cores")

    def __init__(self, path: str, cores: list[int]) -> None:
        self.path = path
        self.cores = cores


def read_device_files(card: Card) -> list[DeviceFileEntry] | str:
    """The card's device files, or the error's text."""
    try:
        return [DeviceFileEntry(f.path(), f.cores()) for f in card.device.device_files()]
    except RuntimeError as error:
        text = library_error(error)
        if text is None:
            raise
        return text


class Link:
    __slots__ = ("source", "target", "link_type", "p2p_accessible", "error")

    def __init__(
        self,
        source: int,
        target: int,
        link_type: str | None,
        p2p_accessible: bool | None,
        error: str | None = None,
    ) -> None:
        self.source = source
        self.target = target
        self.link_type = link_type
        self.p2p_accessible = p2p_accessible
        self.error = error


def _link(source: Card, target: Card) -> Link:
    try:
        return Link(
            source.index,
            target.index,
            str(source.device.device_to_device_link_type(target.device)),
            source.device.p2p_accessible(target.device),
        )
    except RuntimeError as error:
        text = library_error(error)
        if text is None:
            raise
        return Link(source.index, target.index, None, None, text)


def read_links(cards: Sequence[Card]) -> list[Link]:
    """Every ordered pair of the cards, the diagonal included: the library answers for a card
    and itself too. A pair the library cannot answer carries the error's text."""
    return [_link(source, target) for source in cards for target in cards]


def read_governor(card: Card) -> str:
    return str(card.device.governor_profile())


# One spelling per value: the module's str() of each member, matched regardless of case.
GOVERNORS = {str(profile): profile for profile in members(smi.GovernorProfile)}


def governor_named(text: str) -> smi.GovernorProfile | None:
    for name, profile in GOVERNORS.items():
        if name.lower() == text.strip().lower():
            return profile
    return None


def set_governor(card: Card, profile: smi.GovernorProfile) -> None:
    card.device.set_governor_profile(profile)
