"""The per-card values that --query, --help-query, log and the overview table show, made from the
tools' reading table (corvane_smi_tools.reading): a value has one name (its key in the JSON
documents, dotted where the key is nested), one unit and one rounding wherever it appears."""

from __future__ import annotations

from corvane_smi_tools import reading

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Sequence

    from corvane_smi_tools.reading import CardReading, QueryError

Value = object  # int, float, str, bool or None
INF = float("inf")


class Field:
    """`queries` are the reading table's queries the value needs; `style` says how text rounds
    it: "int", "text", "bool", "tenth" (0.1) or "whole" (0 decimals). `title` and `width` are the
    fixed column of log's text lines."""

    __slots__ = ("name", "unit", "meaning", "queries", "get", "style", "title", "width")

    def __init__(
        self,
        name: str,
        unit: str,
        meaning: str,
        queries: tuple[str, ...],
        get: Callable[[CardReading], Value],
        style: str,
        title: str,
        width: int,
    ) -> None:
        self.name = name
        self.unit = unit
        self.meaning = meaning
        self.queries = queries
        self.get = get
        self.style = style
        self.title = title
        self.width = width

    def error(self, card: CardReading) -> QueryError | None:
        """The error of the query this value comes from, if it failed on `card`; of a card whose
        identity could not be read, that error (nothing else was asked of it)."""
        if not self.queries:
            return None
        errors = card.errors
        for query in self.queries:
            failed = errors.get(query)
            if failed is not None:
                return failed
        return errors.get("device_info")


# Titles and widths of log's columns, by field.
COLUMNS = {
    "index": ("IDX", 3),
    "name": ("NAME", 8),
    "arch": ("ARCH", 8),
    "bdf": ("BDF", 12),
    "uuid": ("UUID", 36),
    "serial": ("SERIAL", 13),
    "core_num": ("CORES", 5),
    "numa_node": ("NUMA", 4),
    "device_major": ("MAJ", 5),
    "device_minor": ("MIN", 5),
    "firmware_version.text": ("FIRMWARE", 20),
    "tolm_version.text": ("TOLM", 20),
    "alive": ("ALIVE", 5),
    "governor": ("GOVERNOR", 11),
    "temperature_c.soc_peak": ("SOC", 6),
    "temperature_c.ambient": ("AMB", 6),
    "power_w": ("POWER", 7),
    "utilization_percent": ("UTIL", 4),
    "core_frequency_mhz": ("CORE", 5),
    "memory_frequency_mhz": ("MEM", 5),
    "cores.available": ("AVAIL", 5),
    "cores.occupied": ("OCCUP", 5),
}
# Readings in these units show one decimal; means over the PEs none.
TENTHS = ("C", "W")
STYLES = {"bool": "bool", "str": "text", "version": "text", "int": "int"}


def _field(
    name: str,
    unit: str,
    meaning: str,
    queries: tuple[str, ...],
    get: Callable[[CardReading], Value],
    style: str,
) -> Field:
    title, width = COLUMNS[name]
    return Field(name, unit, meaning, queries, get, style, title, width)


def _reading_of(value: reading.Value) -> Field:
    """The field of one value of the table: its reading as is (a version: its text). The getters
    take the query's result themselves rather than through CardReading.get: the overview calls
    them for every cell of 64 cards."""
    query, place, attribute = value.query, value.place, value.name
    name = value.field
    if value.kind == "version":
        name += ".text"

        def get(card: CardReading) -> Value:
            identity = card.results.get(query)
            return None if identity is None else getattr(identity, attribute).text

    elif query == "device_info":

        def get(card: CardReading) -> Value:
            identity = card.results.get(query)
            return None if identity is None else getattr(identity, attribute)

    elif place < 0:

        def get(card: CardReading) -> Value:
            return card.results.get(query)

    else:

        def get(card: CardReading) -> Value:
            result = card.results.get(query)
            return None if result is None else result[place]

    style = STYLES.get(value.kind) or ("tenth" if value.unit in TENTHS else "int")
    return _field(name, value.unit, value.meaning, (query,), get, style)


def _mean_of(name: str, value: reading.Value, meaning: str) -> Field:
    """The mean of a per-PE value over the card's PEs; None without PEs."""
    query, place = value.query, value.place

    def get(card: CardReading) -> Value:
        entries: list[tuple[float, ...]] | None = card.results.get(query)
        if not entries:
            return None
        return sum([entry[place] for entry in entries]) / len(entries)

    return _field(name, value.unit, meaning, (query,), get, "whole")


def _cores(name: str, available: bool) -> Field:
    query = reading.VALUES["status"].query

    def get(card: CardReading) -> Value:
        entries: list[tuple[int, str]] | None = card.results.get(query)
        if entries is None:
            return None
        return sum([(state == reading.AVAILABLE) == available for _, state in entries])

    meaning = "PE cores " + ("available" if available else "occupied")
    return _field(name, "", meaning, (query,), get, "int")


def _index(card: CardReading) -> Value:
    return card.index


def _all() -> list[Field]:
    """The index, then each value of the table that is one per card, and the means and counts
    of the per-PE ones, in the table's order."""
    summaries = {
        "core_utilization": [
            _mean_of(
                "utilization_percent",
                reading.VALUES["utilization"],
                "mean utilization of the PE cores",
            )
        ],
        "core_frequency": [
            _mean_of(
                "core_frequency_mhz", reading.VALUES["frequency"], "mean frequency of the PE cores"
            )
        ],
        "core_status": [_cores("cores.available", True), _cores("cores.occupied", False)],
    }
    fields = [_field("index", "", "position in list_devices(); what -d takes", (), _index, "int")]
    for query in reading.QUERIES.values():
        if query.pe:
            fields += summaries.get(query.method, [])
        elif not query.pair and query.method != "device_files":
            fields += [_reading_of(value) for value in query.values]
    return fields


FIELDS: dict[str, Field] = {field.name: field for field in _all()}


class UnknownField(ValueError):
    pass


def parse(text: str) -> list[Field]:
    """Fields named in a comma-separated list, in its order; names ignore case."""
    names = [part.strip().lower() for part in text.split(",")]
    unknown = [name for name in names if name not in FIELDS]
    if unknown:
        raise UnknownField(", ".join(repr(name) for name in unknown))
    return [FIELDS[name] for name in names]


def queries(fields: Sequence[Field]) -> tuple[str, ...]:
    """The queries the fields need, in the table's order."""
    wanted = {query for field in fields for query in field.queries}
    return tuple(query for query in reading.QUERIES if query in wanted)


def number(value: float | None, decimals: int) -> str:
    """A reading in at most ten columns: huge values switch to exponent form rather than widen
    a table."""
    if value is None:
        return "-"
    # Without math, which would be one more library to load on every start.
    if value != value:
        return "n/a"
    if value in (INF, -INF):
        return "inf" if value > 0 else "-inf"
    text = f"{value:.{decimals}f}"
    # Rounding can give "-0" for a small negative reading.
    if text.startswith("-") and not text.strip("-0."):
        text = text[1:]
    return text if len(text) <= 8 else f"{value:.3g}"


def text(field: Field, value: Value) -> str:
    """The value as text shows it: rounded, yes/no for truth values, "-" when there is none."""
    if value is None:
        return "-"
    if field.style == "bool":
        return "yes" if value else "no"
    if field.style == "tenth" and isinstance(value, float):
        return number(value, 1)
    if field.style == "whole" and isinstance(value, float):
        return number(value, 0)
    return str(value)


def help_text() -> list[str]:
    """--help-query: every field with its unit and meaning."""
    width = max(len(name) for name in FIELDS)
    lines = [
        "Fields for --query (comma-separated; names are the JSON keys, nested ones dotted):",
        "",
        f"{'FIELD':{width}}  {'UNIT':4}  MEANING",
    ]
    lines += [
        f"{field.name:{width}}  {field.unit or '-':4}  {field.meaning}" for field in FIELDS.values()
    ]
    lines += [
        "",
        "Text and CSV round temperatures and power to 0.1 and ratios and means to whole numbers;",
        "JSON keeps full values. A value whose query failed shows that query's error instead.",
    ]
    return lines
