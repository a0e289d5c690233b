"""The --json documents. Their layout is documented in docs/cli.md; a change that breaks a reader
must raise SCHEMA."""

from __future__ import annotations

import datetime
import json
import math
from collections.abc import Sequence
from typing import Any

from .snapshot import CardIdentity, CardStatus, Link, Version

SCHEMA = 1

Json = Any  # a document of dicts, lists, str, int, float, bool and None


def stamp(when: datetime.datetime) -> str:
    """ISO 8601 with the UTC offset; the module's naive times are local time."""
    return when.astimezone().isoformat()


def version(v: Version) -> dict[str, Json]:
    return {
        "major": v.major,
        "minor": v.minor,
        "patch": v.patch,
        "metadata": v.metadata,
        "text": v.text,
    }


def envelope(
    view: str, tool_version: str, when: datetime.datetime, driver: Version
) -> dict[str, Json]:
    return {
        "schema": SCHEMA,
        "view": view,
        "version": tool_version,
        "time": stamp(when),
        "driver": version(driver),
    }


def status(card: CardStatus) -> dict[str, Json]:
    return {
        "index": card.index,
        "name": card.name,
        "arch": card.arch,
        "bdf": card.bdf,
        "alive": card.alive,
        "governor": card.governor,
        "temperature_c": {"soc_peak": card.soc_peak_c, "ambient": card.ambient_c},
        "power_w": card.power_w,
        "utilization_percent": card.mean_utilization,
        "core_frequency_mhz": card.mean_core_mhz,
        "memory_frequency_mhz": card.memory_mhz,
        "cores": {"available": card.cores_available, "occupied": card.cores_occupied},
        "pe_status": [{"core": pe.core, "status": pe.status} for pe in card.pe_status],
        "pe_utilization": [
            {"core": pe.core, "time_window_ms": pe.time_window_ms, "percent": pe.percent}
            for pe in card.pe_utilization
        ],
        "pe_frequency": [{"core": pe.core, "mhz": pe.mhz} for pe in card.pe_frequency],
        "pe_performance_counters": [
            {
                "core": pe.core,
                "timestamp": stamp(pe.timestamp),
                "cycle_count": pe.cycle_count,
                "task_execution_cycle": pe.task_execution_cycle,
            }
            for pe in card.pe_counters
        ],
    }


def overview(head: dict[str, Json], cards: Sequence[CardStatus]) -> dict[str, Json]:
    return {
        **head,
        "devices": [status(card) for card in cards],
        "totals": {
            "cards": len(cards),
            "cores_available": sum(card.cores_available for card in cards),
            "cores_occupied": sum(card.cores_occupied for card in cards),
        },
    }


def identity(card: CardIdentity) -> dict[str, Json]:
    return {
        "index": card.index,
        "name": card.name,
        "arch": card.arch,
        "core_num": card.core_num,
        "numa_node": card.numa_node,
        "serial": card.serial,
        "uuid": card.uuid,
        "bdf": card.bdf,
        "pci_major": card.pci_major,
        "pci_minor": card.pci_minor,
        "firmware_version": version(card.firmware),
        "tolm_version": version(card.tolm),
        "device_files": [{"path": f.path, "cores": f.cores} for f in card.device_files],
    }


def info(head: dict[str, Json], cards: Sequence[CardIdentity]) -> dict[str, Json]:
    return {**head, "devices": [identity(card) for card in cards]}


def topo(
    head: dict[str, Json], cards: Sequence[tuple[int, str, str]], links: Sequence[Link]
) -> dict[str, Json]:
    return {
        **head,
        "devices": [{"index": index, "name": name, "bdf": bdf} for index, name, bdf in cards],
        "links": [
            {
                "from": link.source,
                "to": link.target,
                "link_type": link.link_type,
                "p2p_accessible": link.p2p_accessible,
            }
            for link in links
        ],
    }


def _finite(value: Json) -> Json:
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {key: _finite(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_finite(item) for item in value]
    return value


def dumps(document: dict[str, Json], compact: bool = False) -> str:
    """JSON text; NaN and infinities become null since JSON has no spelling for them."""
    if compact:
        return json.dumps(_finite(document), allow_nan=False, separators=(",", ":"))
    return json.dumps(_finite(document), allow_nan=False, indent=2)
