"""The --json documents. Their layout is documented in docs/cli.md; a change that breaks a reader
must raise SCHEMA.

Keys follow the field names of --query, nested where the name is dotted, in every document. A
value whose query failed is an object {"error": {"query", "kind", "internal"}} in its place; a
card whose identity could not be read has only `index` and `error`, that same error object."""

from __future__ import annotations

import datetime
import json
from typing import Any

from corvane_smi_tools import reading

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Sequence

    from corvane_smi_tools.reading import CardReading, PairReading, QueryError, Version

    from .fields import Field

SCHEMA = 3

Json = Any  # a document of dicts, lists, str, int, float, bool and None


def stamp(when: datetime.datetime | float) -> str:
    """ISO 8601 with the UTC offset; the module's naive times are local time."""
    if isinstance(when, float):
        when = datetime.datetime.fromtimestamp(when)
    return when.astimezone().isoformat()


def finite(value: float | None) -> float | None:
    """A reading as JSON can spell it: NaN and infinities become null. Applied where the
    documents are built, to the values that are floats, rather than by walking every document."""
    if value is None or value - value != 0.0:
        return None
    return value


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


def error(failed: QueryError) -> dict[str, Json]:
    return {"query": failed.query, "kind": failed.kind, "internal": failed.internal}


def fields_of(card: CardReading, columns: Sequence[Field]) -> dict[str, Json]:
    """The card's object: `index` (always, so that every object says which card it is), the
    fields, then `error`."""
    row: dict[str, Json] = {"index": card.index}
    failed = card.failed
    if failed is not None:
        row["error"] = error(failed)
        return row
    errors = card.errors
    for field in columns:
        name = field.name
        if name == "index":
            continue
        query_failed = field.error(card) if errors else None
        if query_failed is None:
            value = field.get(card)
            if isinstance(value, float):
                value = finite(value)
        else:
            value = {"error": error(query_failed)}
        if "." in name:
            group, _, member = name.partition(".")
            row.setdefault(group, {})[member] = value
        else:
            row[name] = value
    row["error"] = None
    return row


def _pe_layout(query: reading.Query) -> tuple[list[str], list[tuple[str, Callable[[Any], Json]]]]:
    """The keys of a per-PE query's objects, and the values JSON cannot take as they are: times
    become text, NaN and infinities null."""
    keys = ["core", *(value.field for value in query.values)]
    convert: list[tuple[str, Callable[[Any], Json]]] = [
        (value.field, stamp if value.kind == "time" else finite)
        for value in query.values
        if value.kind in ("time", "float")
    ]
    return keys, convert


def _pe_entries(card: CardReading, method: str, keys: list[str], convert: Json) -> Json:
    failed = card.errors.get(method)
    if failed is not None:
        return {"error": error(failed)}
    entries = _objects(keys, card.results.get(method) or ())
    for key, function in convert:
        for entry in entries:
            entry[key] = function(entry[key])
    return entries


def _objects(keys: list[str], rows: Sequence[tuple[Json, ...]]) -> list[dict[str, Json]]:
    """An object of `keys` per row. Dict displays take half the time of dict(zip()) and the PE
    lists are most of the overview's objects, hence the common sizes spelled out."""
    if len(keys) == 2:
        k0, k1 = keys
        return [{k0: a, k1: b} for a, b in rows]
    if len(keys) == 3:
        k0, k1, k2 = keys
        return [{k0: a, k1: b, k2: c} for a, b, c in rows]
    if len(keys) == 4:
        k0, k1, k2, k3 = keys
        return [{k0: a, k1: b, k2: c, k3: d} for a, b, c, d in rows]
    return [dict(zip(keys, row)) for row in rows]


# Per-PE queries: (method, key of their list, keys of its objects, conversions).
PE_LISTS = [
    (query.method, query.key or query.method, *_pe_layout(query))
    for query in reading.QUERIES.values()
    if query.pe
]


def status(card: CardReading, columns: Sequence[Field]) -> dict[str, Json]:
    """A card of the overview: its fields, then each PE's readings."""
    row = fields_of(card, columns)
    if card.failed is not None:
        return row
    del row["error"]
    for method, key, keys, convert in PE_LISTS:
        row[key] = _pe_entries(card, method, keys, convert)
    row["error"] = None
    return row


def overview(
    head: dict[str, Json], columns: Sequence[Field], cards: Sequence[CardReading]
) -> dict[str, Json]:
    from .render import cores_read

    available, occupied, _ = cores_read(cards)
    return {
        **head,
        "devices": [status(card, columns) for card in cards],
        "totals": {"cards": len(cards), "cores_available": available, "cores_occupied": occupied},
    }


def identity(card: CardReading) -> dict[str, Json]:
    """A card of info: its identity, its device files and `error`."""
    row: dict[str, Json] = {"index": card.index}
    failed = card.failed
    if failed is not None:
        row["error"] = error(failed)
        return row
    for value in reading.QUERIES["device_info"].values:
        got = card.get(value)
        row[value.field] = version(got) if isinstance(got, reading.Version) else got
    files = reading.VALUES["device_files"]
    files_failed = card.error(files)
    entries: list[tuple[str, list[int]]] = card.get(files) or []
    row[files.field] = (
        {"error": error(files_failed)}
        if files_failed is not None
        else [{"path": path, "cores": cores} for path, cores in entries]
    )
    row["error"] = None
    return row


def info(head: dict[str, Json], cards: Sequence[CardReading]) -> dict[str, Json]:
    return {**head, "devices": [identity(card) for card in cards]}


def topo(
    head: dict[str, Json],
    cards: Sequence[tuple[int, str | None, str | None]],
    links: Sequence[PairReading],
) -> dict[str, Json]:
    values = [reading.QUERIES[method].values[0] for method in reading.PAIR_QUERIES]
    pairs = []
    for link in links:
        pair: dict[str, Json] = {"from": link.source, "to": link.target}
        for value in values:
            failed = link.error(value)
            pair[value.field] = link.get(value) if failed is None else {"error": error(failed)}
        pairs.append(pair)
    return {
        **head,
        "devices": [{"index": index, "name": name, "bdf": bdf} for index, name, bdf in cards],
        "links": pairs,
    }


def query(
    head: dict[str, Json], columns: Sequence[Field], cards: Sequence[CardReading]
) -> dict[str, Json]:
    """One object per card with the fields --query names."""
    return {**head, "devices": [fields_of(card, columns) for card in cards]}


# One encoder for every piece: json.dumps with allow_nan=False would build a new one each call.
_ENCODER = json.JSONEncoder(allow_nan=False)


def _layout(value: Json, depth: int, indent: str) -> str:
    """Objects and lists of objects down to the cards' objects take a line per member; what lies
    deeper stays on one line. Each piece goes through json's C encoder, which json.dumps with
    `indent` would not use: that takes about 2.4 times the CPU time on the 64-card overview."""
    if depth < 3 and isinstance(value, dict) and value:
        inner = indent + "  "
        members = [
            f"{inner}{_ENCODER.encode(key)}: {_layout(item, depth + 1, inner)}"
            for key, item in value.items()
        ]
        return "{\n" + ",\n".join(members) + "\n" + indent + "}"
    if depth < 3 and isinstance(value, list) and value and isinstance(value[0], dict):
        inner = indent + "  "
        items = [inner + _layout(item, depth + 1, inner) for item in value]
        return "[\n" + ",\n".join(items) + "\n" + indent + "]"
    return _ENCODER.encode(value)


def dumps(document: dict[str, Json], compact: bool = False) -> str:
    """JSON text. allow_nan=False guards what finite() ensures: no NaN or infinity is written."""
    if compact:
        return json.dumps(document, allow_nan=False, separators=(",", ":"))
    return _layout(document, 0, "")
