"""The per-card values that --query, --help-query, log and the overview table show: one table, so
a value has one name (its key in the JSON documents, dotted where the key is nested), one unit
and one rounding wherever it appears."""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Sequence

    from .snapshot import CardStatus

Value = object  # int, float, str, bool or None
INF = float("inf")


class Field:
    """`groups` are the snapshot groups the value needs; `style` says how text rounds it:
    "int", "text", "bool", "tenth" (0.1) or "whole" (0 decimals). `title` and `width` are the
    fixed column of log's text lines."""

    __slots__ = ("name", "unit", "meaning", "groups", "get", "style", "title", "width")

    def __init__(
        self,
        name: str,
        unit: str,
        meaning: str,
        groups: tuple[str, ...],
        get: Callable[[CardStatus], Value],
        style: str,
        title: str,
        width: int,
    ) -> None:
        self.name = name
        self.unit = unit
        self.meaning = meaning
        self.groups = groups
        self.get = get
        self.style = style
        self.title = title
        self.width = width


def _version_text(status: CardStatus, which: str) -> str | None:
    version = status.firmware if which == "firmware" else status.tolm
    return version.text if version is not None else None


FIELDS: dict[str, Field] = {
    field.name: field
    for field in (
        Field(
            "index",
            "",
            "position in list_devices(); what -d takes",
            (),
            lambda s: s.index,
            "int",
            "IDX",
            3,
        ),
        Field("name", "", "card name", (), lambda s: s.name, "text", "NAME", 8),
        Field(
            "arch",
            "",
            "architecture: tavrin, kivo, kivo_max or kivo_s",
            (),
            lambda s: s.arch,
            "text",
            "ARCH",
            8,
        ),
        Field(
            "bdf",
            "",
            "PCI address (domain:bus:device.function)",
            (),
            lambda s: s.bdf,
            "text",
            "BDF",
            12,
        ),
        Field("uuid", "", "card UUID", (), lambda s: s.uuid, "text", "UUID", 36),
        Field("serial", "", "serial number", (), lambda s: s.serial, "text", "SERIAL", 13),
        Field("core_num", "", "number of PE cores", (), lambda s: s.core_num, "int", "CORES", 5),
        Field(
            "numa_node",
            "",
            "NUMA node the card is attached to",
            (),
            lambda s: s.numa_node,
            "int",
            "NUMA",
            4,
        ),
        Field(
            "pci_major",
            "",
            "major device number of the card's device files",
            (),
            lambda s: s.pci_major,
            "int",
            "MAJ",
            5,
        ),
        Field(
            "pci_minor",
            "",
            "minor device number of the card's device files",
            (),
            lambda s: s.pci_minor,
            "int",
            "MIN",
            5,
        ),
        Field(
            "firmware_version.text",
            "",
            "firmware version",
            (),
            lambda s: _version_text(s, "firmware"),
            "text",
            "FIRMWARE",
            20,
        ),
        Field(
            "tolm_version.text",
            "",
            "TOLM version",
            (),
            lambda s: _version_text(s, "tolm"),
            "text",
            "TOLM",
            20,
        ),
        Field(
            "alive", "", "liveness: yes or no", ("liveness",), lambda s: s.alive, "bool", "ALIVE", 5
        ),
        Field(
            "governor",
            "",
            "governor profile: Performance or PowerSave",
            ("governor",),
            lambda s: s.governor,
            "text",
            "GOVERNOR",
            11,
        ),
        Field(
            "temperature_c.soc_peak",
            "C",
            "SoC peak temperature",
            ("temperature",),
            lambda s: s.soc_peak_c,
            "tenth",
            "SOC",
            6,
        ),
        Field(
            "temperature_c.ambient",
            "C",
            "board ambient temperature",
            ("temperature",),
            lambda s: s.ambient_c,
            "tenth",
            "AMB",
            6,
        ),
        Field("power_w", "W", "power draw", ("power",), lambda s: s.power_w, "tenth", "POWER", 7),
        Field(
            "utilization_percent",
            "%",
            "mean utilization of the PE cores",
            ("utilization",),
            lambda s: s.mean_utilization,
            "whole",
            "UTIL",
            4,
        ),
        Field(
            "core_frequency_mhz",
            "MHz",
            "mean frequency of the PE cores",
            ("frequency",),
            lambda s: s.mean_core_mhz,
            "whole",
            "CORE",
            5,
        ),
        Field(
            "memory_frequency_mhz",
            "MHz",
            "memory frequency",
            ("memory",),
            lambda s: s.memory_mhz,
            "int",
            "MEM",
            5,
        ),
        Field(
            "cores.available",
            "",
            "PE cores available",
            ("cores",),
            lambda s: s.cores_available,
            "int",
            "AVAIL",
            5,
        ),
        Field(
            "cores.occupied",
            "",
            "PE cores occupied",
            ("cores",),
            lambda s: s.cores_occupied,
            "int",
            "OCCUP",
            5,
        ),
    )
}


class UnknownField(ValueError):
    pass


def parse(text: str) -> list[Field]:
    """Fields named in a comma-separated list, in its order; names ignore case."""
    names = [part.strip().lower() for part in text.split(",")]
    unknown = [name for name in names if name not in FIELDS]
    if unknown:
        raise UnknownField(", ".join(repr(name) for name in unknown))
    return [FIELDS[name] for name in names]


def known_when_failed(field: Field) -> bool:
    """Identity fields are read when the cards are listed, so a card that failed later still
    has them."""
    return not field.groups


def groups(fields: Sequence[Field]) -> frozenset[str]:
    return frozenset(group for field in fields for group in field.groups)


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
        "JSON keeps full values. A card that could not be read shows its error in its row.",
    ]
    return lines
