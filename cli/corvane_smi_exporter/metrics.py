"""Metric families built from one reading. Each card value's name, base unit and help text come
from the tools' reading table (corvane_smi_tools.reading); names, units and labels are documented
in docs/exporter.md: keep the two in step."""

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
from corvane_smi_tools import reading as table
from corvane_smi_tools.reading import VALUES

from . import __version__
from .reader import GOVERNORS, Reading

P = "corvane_smi_"
CARD = ["card", "uuid"]
PE = ["card", "uuid", "pe"]
IDENTITY = [value for value in table.QUERIES["device_info"].values if value.label is not None]


def _name(value: table.Value) -> str:
    metric = value.metric
    assert metric is not None, value
    return P + metric


def _help(value: table.Value) -> str:
    return value.meaning[0].upper() + value.meaning[1:] + "."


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
    finished = GaugeMetricFamily(
        P + "reading_timestamp_seconds",
        "Unix time at which the reading these series come from finished.",
    )
    finished.add_metric([], reading.finished)
    duration = GaugeMetricFamily(
        P + "reading_duration_seconds", "Time the exporter spent on that reading."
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
        labels=CARD + [value.label for value in IDENTITY if value.label] + ["simulated"],
    )
    answered = GaugeMetricFamily(
        P + "card_up", "1 if the card answered every query of this scrape, else 0.", labels=CARD
    )
    alive = GaugeMetricFamily(
        _name(VALUES["alive"]), "Liveness the card reports: 1 alive, 0 not.", labels=CARD
    )
    cores = GaugeMetricFamily(
        _name(VALUES["status"]),
        "PE cores by state (available, occupied).",
        labels=CARD + ["state"],
    )
    governor = StateSetMetricFamily(_name(VALUES["governor"]), "Governor profile.", labels=CARD)
    soc_peak, ambient = VALUES["temperature.soc_peak"], VALUES["temperature.ambient"]
    temperature = GaugeMetricFamily(
        _name(soc_peak),
        "Temperature by sensor: soc_peak (hottest point of the SoC) and ambient.",
        labels=CARD + [soc_peak.label or "sensor"],
    )
    power = GaugeMetricFamily(_name(VALUES["power"]), "Power consumption.", labels=CARD)
    memory_value = VALUES["memory_frequency"]
    memory = GaugeMetricFamily(_name(memory_value), _help(memory_value), labels=CARD)
    frequency_value = VALUES["frequency"]
    pe_frequency = GaugeMetricFamily(_name(frequency_value), _help(frequency_value), labels=PE)
    usage_value, window_value = VALUES["utilization"], VALUES["utilization_window"]
    utilization = GaugeMetricFamily(
        _name(usage_value),
        "PE core utilization (0 to 1) over the library's latest measuring window.",
        labels=PE,
    )
    window = GaugeMetricFamily(
        _name(window_value),
        "Length of the window pe_utilization_ratio was measured over.",
        labels=PE,
    )
    cycles_value, busy_value = VALUES["cycles"], VALUES["task_execution_cycles"]
    cycles = CounterMetricFamily(_name(cycles_value), _help(cycles_value), labels=PE)
    busy = CounterMetricFamily(_name(busy_value), _help(busy_value), labels=PE)

    for card in reading.cards:
        index = str(card.index)
        labels = [index, card.uuid]
        got = card.card
        identity = got.identity
        if identity is not None:
            info.add_metric(
                labels + [_label(got.get(value)) for value in IDENTITY] + [simulated],
                {},
            )
        answered.add_metric(labels, 1.0 if card.answered else 0.0)
        results = got.results
        if "liveness" in results:
            alive.add_metric(labels, 1.0 if got.get(VALUES["alive"]) else 0.0)
        statuses = results.get("core_status")
        if statuses is not None:
            available = sum(1 for _, state in statuses if state == table.AVAILABLE)
            cores.add_metric(labels + ["available"], available)
            cores.add_metric(labels + ["occupied"], len(statuses) - available)
        if "governor_profile" in results:
            now = str(got.get(VALUES["governor"])).lower()
            governor.add_metric(labels, {g: g == now for g in GOVERNORS})
        if "device_temperature" in results:
            for sensor in (soc_peak, ambient):
                temperature.add_metric(labels + [sensor.member], got.get(sensor) * sensor.scale)
        if "power_consumption" in results:
            power.add_metric(labels, got.get(VALUES["power"]) * VALUES["power"].scale)
        if "memory_frequency" in results:
            memory.add_metric(labels, got.get(memory_value) * memory_value.scale)
        scale = frequency_value.scale
        for core, mhz in results.get("core_frequency", ()):
            pe_frequency.add_metric([index, card.uuid, str(core)], mhz * scale)
        usage_scale, window_scale = usage_value.scale, window_value.scale
        for core, percent, window_ms in results.get("core_utilization", ()):
            pe = [index, card.uuid, str(core)]
            utilization.add_metric(pe, percent * usage_scale)
            window.add_metric(pe, window_ms * window_scale)
        for core, _, all_cycles, task_cycles in results.get("device_performance_counter", ()):
            pe = [index, card.uuid, str(core)]
            cycles.add_metric(pe, all_cycles)
            busy.add_metric(pe, task_cycles)

    return [
        build,
        up,
        finished,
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


def _label(value: object) -> str:
    """A label's text: a version's as the module prints it."""
    return value.text if isinstance(value, table.Version) else str(value)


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
