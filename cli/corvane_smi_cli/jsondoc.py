"""The --json documents. Their layout is documented in docs/cli.md; a change that breaks a reader
must raise SCHEMA."""

from __future__ import annotations

import datetime
import json
from typing import Any

from . import fields

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence

    from .snapshot import CardStatus, DeviceFileEntry, Link, Version

SCHEMA = 1

Json = Any  # a document of dicts, lists, str, int, float, bool and None


def stamp(when: datetime.datetime | float) -> str:
    """ISO 8601 with the UTC offset; the module's naive times are local time."""
    if isinstance(when, float):
        when = datetime.datetime.fromtimestamp(when)
    return when.astimezone().isoformat()


def version(v: Version | None) -> dict[str, Json] | None:
    if v is None:
        return None
    return {
        "major": v.major,
        "minor": v.minor,
        "patch": v.patch,
        "metadata": v.metadata,
        "text": v.text,
    }


def envelope(
    view: str, tool_version: str, when: float, driver: Version, simulated: bool
) -> dict[str, Json]:
    return {
        "schema": SCHEMA,
        "view": view,
        "version": tool_version,
        "time": stamp(when),
        "driver": version(driver),
        "simulated": simulated,
    }


def error_document(
    view: str, tool_version: str | None, message: str, status: int
) -> dict[str, Json]:
    """What --json prints when the whole command fails."""
    return {
        "schema": SCHEMA,
        "view": view,
        "version": tool_version,
        "time": stamp(datetime.datetime.now()),
        "error": {"message": message, "exit_status": status},
    }


def _failed(card: CardStatus) -> dict[str, Json]:
    known: dict[str, Json] = {"index": card.index}
    if card.name is not None:
        known.update(name=card.name, arch=card.arch, bdf=card.bdf)
    known["error"] = card.error
    return known


def status(card: CardStatus) -> dict[str, Json]:
    if card.error is not None:
        return _failed(card)
    return {
        "index": card.index,
        "name": card.name,
        "arch": card.arch,
        "bdf": card.bdf,
        "alive": card.alive,
        "governor": card.governor,
        "temperature_c": {"soc_peak": finite(card.soc_peak_c), "ambient": finite(card.ambient_c)},
        "power_w": finite(card.power_w),
        "utilization_percent": finite(card.mean_utilization),
        "core_frequency_mhz": finite(card.mean_core_mhz),
        "memory_frequency_mhz": card.memory_mhz,
        "cores": {"available": card.cores_available, "occupied": card.cores_occupied},
        "pe_status": [{"core": pe.core, "status": pe.status} for pe in card.pe_status],
        "pe_utilization": [
            {"core": pe.core, "time_window_ms": pe.time_window_ms, "percent": finite(pe.percent)}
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
        "error": None,
    }


def overview(head: dict[str, Json], cards: Sequence[CardStatus]) -> dict[str, Json]:
    read = [card for card in cards if card.error is None]
    return {
        **head,
        "devices": [status(card) for card in cards],
        "totals": {
            "cards": len(cards),
            "cores_available": sum(card.cores_available for card in read),
            "cores_occupied": sum(card.cores_occupied for card in read),
        },
    }


def identity(card: CardStatus, files: list[DeviceFileEntry] | str) -> dict[str, Json]:
    if card.error is not None:
        return _failed(card)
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
        "device_files": (
            None if isinstance(files, str) else [{"path": f.path, "cores": f.cores} for f in files]
        ),
        "error": files if isinstance(files, str) else None,
    }


def info(
    head: dict[str, Json], cards: Sequence[tuple[CardStatus, list[DeviceFileEntry] | str]]
) -> dict[str, Json]:
    return {**head, "devices": [identity(card, files) for card, files in cards]}


def topo(
    head: dict[str, Json],
    cards: Sequence[tuple[int, str | None, str | None]],
    links: Sequence[Link],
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
                "error": link.error,
            }
            for link in links
        ],
    }


def query(
    head: dict[str, Json], columns: Sequence[fields.Field], cards: Sequence[CardStatus]
) -> dict[str, Json]:
    """One flat object per card, keyed by the field names as --query names them; `index` is
    always there, so that every object says which card it is."""
    devices = []
    for card in cards:
        row: dict[str, Json] = {"index": card.index}
        for field in columns:
            if card.error is None or fields.known_when_failed(field):
                value = field.get(card)
                row[field.name] = finite(value) if isinstance(value, float) else value
        row["error"] = card.error
        devices.append(row)
    return {**head, "devices": devices}


def finite(value: float | None) -> float | None:
    """A reading as JSON can spell it: NaN and infinities become null. Applied where the
    documents are built, to the values that are floats, rather than by walking every document."""
    if value is None or value - value != 0.0:
        return None
    return value


def _layout(value: Json, depth: int, indent: str) -> str:
    """Objects and lists of objects down to the cards' objects take a line per member; what lies
    deeper stays on one line. Each piece goes through json's C encoder, which json.dumps with
    `indent` would not use: the whole 64-card document would take ten times as long."""
    if depth < 3 and isinstance(value, dict) and value:
        inner = indent + "  "
        members = [
            f"{inner}{json.dumps(key)}: {_layout(item, depth + 1, inner)}"
            for key, item in value.items()
        ]
        return "{\n" + ",\n".join(members) + "\n" + indent + "}"
    if depth < 3 and isinstance(value, list) and value and isinstance(value[0], dict):
        inner = indent + "  "
        items = [inner + _layout(item, depth + 1, inner) for item in value]
        return "[\n" + ",\n".join(items) + "\n" + indent + "]"
    return json.dumps(value, allow_nan=False)


def dumps(document: dict[str, Json], compact: bool = False) -> str:
    """JSON text. allow_nan=False guards what finite() ensures: no NaN or infinity is written."""
    if compact:
        return json.dumps(document, allow_nan=False, separators=(",", ":"))
    return _layout(document, 0, "")
