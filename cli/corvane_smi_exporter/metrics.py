"""Metric families built from one reading. Names, units and labels are documented in
docs/exporter.md; keep the two in step."""

from __future__ import annotations

from prometheus_client.core import (
    CollectorRegistry,
    CounterMetricFamily,
    GaugeMetricFamily,
    InfoMetricFamily,
    Metric,
    StateSetMetricFamily,
)

import corvane_smi_py as smi

from . import __version__
from .reader import GOVERNORS, Reading

P = "corvane_smi_"
CARD = ["card", "uuid"]
PE = ["card", "uuid", "pe"]
MHZ = 1e6


def _bool(value: bool) -> str:
    return "true" if value else "false"


def families(reading: Reading) -> list[Metric]:
    simulated = _bool(reading.simulated)

    build = InfoMetricFamily(
        P + "exporter_build",
        "Versions of the exporter and of corvane_smi_py.",
        labels=["version", "module_version"],
    )
    build.add_metric([__version__, str(smi.__version__)], {})
    up = GaugeMetricFamily(
        P + "library_up", "1 if the native library was initialised at this scrape, else 0."
    )
    up.add_metric([], 1.0 if reading.library_up else 0.0)
    duration = GaugeMetricFamily(
        P + "scrape_duration_seconds", "Time the exporter spent reading the cards for this scrape."
    )
    duration.add_metric([], reading.duration)
    errors = CounterMetricFamily(
        P + "query_errors",
        "Queries that failed, by card (empty for host-wide queries), query and error text.",
        labels=["card", "uuid", "query", "error"],
    )
    for key, count in reading.errors.items():
        errors.add_metric(list(key), count)
    driver = InfoMetricFamily(
        P + "driver",
        "Version of the kernel driver; simulated=true on the simulator.",
        labels=["version", "simulated"],
    )
    if reading.driver is not None:
        driver.add_metric([reading.driver, simulated], {})
    listed = GaugeMetricFamily(P + "cards", "Number of cards the library lists.")
    if reading.cards_listed is not None:
        listed.add_metric([], reading.cards_listed)

    info = InfoMetricFamily(
        P + "card",
        "Identity of each card; simulated=true for the simulator's cards.",
        labels=[
            "card",
            "uuid",
            "name",
            "arch",
            "serial",
            "pci_address",
            "numa_node",
            "firmware_version",
            "tolm_version",
            "simulated",
        ],
    )
    answered = GaugeMetricFamily(
        P + "card_up", "1 if the card answered every query of this scrape, else 0.", labels=CARD
    )
    alive = GaugeMetricFamily(
        P + "card_alive", "Liveness the card reports: 1 alive, 0 not.", labels=CARD
    )
    cores = GaugeMetricFamily(
        P + "pe_cores", "PE cores by state (available, occupied).", labels=CARD + ["state"]
    )
    governor = StateSetMetricFamily(P + "governor_profile", "Governor profile.", labels=CARD)
    temperature = GaugeMetricFamily(
        P + "temperature_celsius",
        "Temperature by sensor: soc_peak (hottest point of the SoC) and ambient.",
        labels=CARD + ["sensor"],
    )
    power = GaugeMetricFamily(P + "power_watts", "Power consumption.", labels=CARD)
    memory = GaugeMetricFamily(P + "memory_frequency_hertz", "Memory frequency.", labels=CARD)
    pe_frequency = GaugeMetricFamily(P + "pe_frequency_hertz", "PE core frequency.", labels=PE)
    utilization = GaugeMetricFamily(
        P + "pe_utilization_ratio",
        "PE core utilization (0 to 1) over the library's latest measuring window.",
        labels=PE,
    )
    window = GaugeMetricFamily(
        P + "pe_utilization_window_seconds",
        "Length of the window pe_utilization_ratio was measured over.",
        labels=PE,
    )
    cycles = CounterMetricFamily(P + "pe_cycles", "PE core cycles counted.", labels=PE)
    busy = CounterMetricFamily(
        P + "pe_task_execution_cycles", "PE core cycles spent executing tasks.", labels=PE
    )

    for card in reading.cards:
        index = str(card.index)
        labels = [index, card.uuid]
        v = card.values
        identity = v.get("device_info")
        if identity is not None:
            info.add_metric(
                labels
                + [
                    identity.name,
                    identity.arch,
                    identity.serial,
                    identity.bdf,
                    str(identity.numa_node),
                    identity.firmware,
                    identity.tolm,
                    simulated,
                ],
                {},
            )
        answered.add_metric(labels, 1.0 if card.answered else 0.0)
        if "liveness" in v:
            alive.add_metric(labels, 1.0 if v["liveness"] else 0.0)
        if "core_status" in v:
            available, occupied = v["core_status"]
            cores.add_metric(labels + ["available"], available)
            cores.add_metric(labels + ["occupied"], occupied)
        if "governor_profile" in v:
            governor.add_metric(labels, {g: g == v["governor_profile"] for g in GOVERNORS})
        if "device_temperature" in v:
            soc_peak, ambient = v["device_temperature"]
            temperature.add_metric(labels + ["soc_peak"], soc_peak)
            temperature.add_metric(labels + ["ambient"], ambient)
        if "power_consumption" in v:
            power.add_metric(labels, v["power_consumption"])
        if "memory_frequency" in v:
            memory.add_metric(labels, v["memory_frequency"] * MHZ)
        for core, mhz in v.get("core_frequency", ()):
            pe_frequency.add_metric([index, card.uuid, str(core)], mhz * MHZ)
        for core, window_ms, percent in v.get("core_utilization", ()):
            pe = [index, card.uuid, str(core)]
            utilization.add_metric(pe, percent / 100.0)
            window.add_metric(pe, window_ms / 1000.0)
        for core, all_cycles, task_cycles in v.get("device_performance_counter", ()):
            pe = [index, card.uuid, str(core)]
            cycles.add_metric(pe, all_cycles)
            busy.add_metric(pe, task_cycles)

    return [
        build,
        up,
        duration,
        errors,
        driver,
        listed,
        info,
        answered,
        alive,
        cores,
        governor,
        temperature,
        power,
        memory,
        pe_frequency,
        utilization,
        window,
        cycles,
        busy,
    ]


class _Families:
    def __init__(self, metrics: list[Metric]) -> None:
        self._metrics = metrics

    def collect(self) -> list[Metric]:
        return self._metrics


def registry(reading: Reading) -> CollectorRegistry:
    """A registry holding one reading's families, for prometheus_client's encoders."""
    result = CollectorRegistry(auto_describe=False)
    result.register(_Families(families(reading)))
    return result
