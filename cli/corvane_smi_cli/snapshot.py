"""Reads the cards through corvane_smi_py into plain values.

Every call into the module happens here, on the calling thread: a Device answers only on the
thread that listed it, so the views never hand devices to other threads.
"""

from __future__ import annotations

import datetime
from collections.abc import Sequence
from dataclasses import dataclass

import corvane_smi_py as smi


@dataclass(frozen=True)
class Version:
    major: int
    minor: int
    patch: int
    metadata: str
    text: str

    @classmethod
    def read(cls, version: smi.VersionInfo) -> Version:
        return cls(
            version.major(), version.minor(), version.patch(), version.metadata(), str(version)
        )


@dataclass(frozen=True)
class Card:
    """A listed device and its place in list_devices(), the number users select it by."""

    index: int
    device: smi.Device
    name: str
    bdf: str


@dataclass(frozen=True)
class Host:
    driver: Version
    cards: list[Card]


def open_host() -> Host:
    smi.init()
    driver = Version.read(smi.driver_info())
    cards = []
    for position, device in enumerate(smi.list_devices()):
        info = device.device_info()
        cards.append(Card(position, device, info.name(), info.bdf()))
    return Host(driver, cards)


@dataclass(frozen=True)
class PeState:
    core: int
    status: str
    available: bool


@dataclass(frozen=True)
class PeUsage:
    core: int
    time_window_ms: int
    percent: float


@dataclass(frozen=True)
class PeClock:
    core: int
    mhz: int


@dataclass(frozen=True)
class PeCounter:
    core: int
    timestamp: datetime.datetime
    cycle_count: int
    task_execution_cycle: int


def _mean(values: Sequence[float]) -> float | None:
    return sum(values) / len(values) if values else None


@dataclass(frozen=True)
class CardStatus:
    index: int
    name: str
    arch: str
    bdf: str
    alive: bool
    governor: str
    soc_peak_c: float
    ambient_c: float
    power_w: float
    memory_mhz: int
    pe_status: list[PeState]
    pe_utilization: list[PeUsage]
    pe_frequency: list[PeClock]
    pe_counters: list[PeCounter]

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


def _pe_state(pe: smi.PeStatus) -> PeState:
    status = pe.status()
    return PeState(pe.core(), str(status), status == smi.CoreStatus.Available)


def read_status(card: Card) -> CardStatus:
    device = card.device
    info = device.device_info()
    temperature = device.device_temperature()
    return CardStatus(
        index=card.index,
        name=info.name(),
        arch=str(info.arch()),
        bdf=info.bdf(),
        alive=device.liveness(),
        governor=str(device.governor_profile()),
        soc_peak_c=temperature.soc_peak(),
        ambient_c=temperature.ambient(),
        power_w=device.power_consumption(),
        memory_mhz=device.memory_frequency().frequency(),
        pe_status=[_pe_state(pe) for pe in device.core_status().pe_status()],
        pe_utilization=[
            PeUsage(pe.core(), pe.time_window_mill(), pe.pe_usage_percentage())
            for pe in device.core_utilization().pe_utilization()
        ],
        pe_frequency=[
            PeClock(pe.core(), pe.frequency()) for pe in device.core_frequency().pe_frequency()
        ],
        pe_counters=[
            PeCounter(pe.core(), pe.timestamp(), pe.cycle_count(), pe.task_execution_cycle())
            for pe in device.device_performance_counter().pe_performance_counters()
        ],
    )


@dataclass(frozen=True)
class DeviceFileEntry:
    path: str
    cores: list[int]


@dataclass(frozen=True)
class CardIdentity:
    index: int
    name: str
    arch: str
    core_num: int
    numa_node: int
    serial: str
    uuid: str
    bdf: str
    pci_major: int
    pci_minor: int
    firmware: Version
    tolm: Version
    device_files: list[DeviceFileEntry]


def read_identity(card: Card) -> CardIdentity:
    info = card.device.device_info()
    return CardIdentity(
        index=card.index,
        name=info.name(),
        arch=str(info.arch()),
        core_num=info.core_num(),
        numa_node=info.numa_node(),
        serial=info.serial(),
        uuid=info.uuid(),
        bdf=info.bdf(),
        pci_major=info.major(),
        pci_minor=info.minor(),
        firmware=Version.read(info.firmware_version()),
        tolm=Version.read(info.tolm_version()),
        device_files=[DeviceFileEntry(f.path(), f.cores()) for f in card.device.device_files()],
    )


@dataclass(frozen=True)
class Link:
    source: int
    target: int
    link_type: str
    p2p_accessible: bool


def read_links(cards: Sequence[Card]) -> list[Link]:
    """Every ordered pair of the cards, the diagonal included: the library answers for a card
    and itself too."""
    return [
        Link(
            source.index,
            target.index,
            str(source.device.device_to_device_link_type(target.device)),
            source.device.p2p_accessible(target.device),
        )
        for source in cards
        for target in cards
    ]


def read_governor(card: Card) -> str:
    return str(card.device.governor_profile())


GOVERNORS = {
    "performance": smi.GovernorProfile.Performance,
    "powersave": smi.GovernorProfile.PowerSave,
}


def set_governor(card: Card, choice: str) -> str:
    """Sets the profile named by `choice` (a key of GOVERNORS); returns the module's name of it."""
    profile = GOVERNORS[choice]
    card.device.set_governor_profile(profile)
    return str(profile)
