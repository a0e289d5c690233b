"""Text views of the readings. Nothing here calls the module."""

from __future__ import annotations

import time

from corvane_smi_tools import reading

from . import fields

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence

    from corvane_smi_tools.reading import CardReading, PairReading, Version

TABLE_WIDTH = 120
GAP = "  "
NO_CARDS = "No Corvane NPU cards found."
SIMULATED = "SIMULATED"


def clean(text: str | None) -> str:
    """Text from the library made safe for a terminal: control characters could move the cursor
    or recolour the screen."""
    if text is None:
        return "-"
    if text.isprintable():
        return text
    return "".join(ch if ch.isprintable() else "?" for ch in text)


def width(text: str) -> int:
    """Terminal columns taken by `text` (wide East Asian characters take two, combining marks
    none)."""
    if text.isascii():
        return len(text)
    import unicodedata

    columns = 0
    for ch in text:
        if unicodedata.combining(ch):
            continue
        columns += 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1
    return columns


def fit(text: str, columns: int) -> str:
    """`text` cut to `columns`, marked with a trailing '~' when cut."""
    if width(text) <= columns:
        return text
    kept = ""
    for ch in text:
        if width(kept + ch) > columns - 1:
            break
        kept += ch
    return kept + "~"


def pad(text: str, columns: int, right: bool) -> str:
    if text.isascii():
        return text.rjust(columns) if right else text.ljust(columns)
    fill = " " * max(0, columns - width(text))
    return fill + text if right else text + fill


class Column:
    __slots__ = ("title", "right", "floor")

    def __init__(self, title: str, right: bool = False, floor: int | None = None) -> None:
        self.title = title
        self.right = right
        # Columns with a floor can be cut down to it when the table would be too wide.
        self.floor = floor


class Failed:
    """A table row of a card that could not be read: its first cells, then the error's text
    across the rest of the row."""

    __slots__ = ("cells", "error")

    def __init__(self, cells: list[str], error: str) -> None:
        self.cells = cells
        self.error = error


class Trouble(str):
    """A cell that holds the error of a value's query rather than the value: it may be cut to
    the column's width without errors when the table is too wide."""

    __slots__ = ()


class Troubled(list[str]):
    """A row with Trouble in it."""

    __slots__ = ()


def table(columns: Sequence[Column], rows: Sequence[list[str] | Failed], limit: int) -> list[str]:
    """Header, rule and rows, each padded to the same width; cut columns keep the table within
    `limit` where their floors allow, and so do columns that errors widened."""
    widths = [width(column.title) for column in columns]
    for row in rows:
        for i, cell in enumerate(row.cells if isinstance(row, Failed) else row):
            widths[i] = max(widths[i], width(cell))
    floors = [column.floor for column in columns]
    if any(isinstance(row, Troubled) for row in rows):
        # A column an error widened may go back to its width without errors (3 at least).
        plain = [width(column.title) for column in columns]
        for row in rows:
            for i, cell in enumerate(row.cells if isinstance(row, Failed) else row):
                if not isinstance(cell, Trouble):
                    plain[i] = max(plain[i], width(cell))
        floors = [
            floor if floor is not None else max(least, 3) if w > least else None
            for floor, w, least in zip(floors, widths, plain)
        ]
    total = sum(widths) + len(GAP) * (len(columns) - 1)
    while total > limit:
        slack = [(w - floor, i) for i, (w, floor) in enumerate(zip(widths, floors)) if floor]
        room, widest = max(slack, default=(0, -1))
        if room <= 0:
            break
        widths[widest] -= 1
        total -= 1

    def line(cells: Sequence[str]) -> str:
        return GAP.join(
            pad(fit(cell, w), w, column.right) for cell, w, column in zip(cells, widths, columns)
        )

    def failed(row: Failed) -> str:
        start = line(row.cells)
        return fit(start + GAP + "failed: " + clean(row.error), max(limit, len(start) + 12))

    return [
        line([c.title for c in columns]),
        line(["-" * w for w in widths]),
        *(failed(row) if isinstance(row, Failed) else line(row) for row in rows),
    ]


def clock(when: float) -> str:
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(when))


def heading(driver: Version, version: str, when: float, simulated: bool) -> str:
    """The first line of every view. Simulated cards say so early in it, where a narrow
    terminal does not cut it off."""
    label = f"  {SIMULATED} cards" if simulated else ""
    return f"corvane-smi {version}{label}  driver {clean(driver.text)}  {clock(when)}"


# The overview's columns: (field, title, floor).
OVERVIEW = [
    ("index", "IDX", None),
    ("name", "NAME", 8),
    ("arch", "ARCH", None),
    ("bdf", "BDF", 12),
    ("alive", "ALIVE", None),
    ("governor", "GOVERNOR", None),
    ("temperature_c.soc_peak", "SOC(C)", None),
    ("temperature_c.ambient", "AMB(C)", None),
    ("power_w", "POWER(W)", None),
    ("utilization_percent", "UTIL(%)", None),
    ("core_frequency_mhz", "CORE(MHz)", None),
    ("memory_frequency_mhz", "MEM(MHz)", None),
]
OVERVIEW_FIELDS = [fields.FIELDS[name] for name, _, _ in OVERVIEW]
OVERVIEW_COLUMNS = [
    Column(title, right=fields.FIELDS[name].style not in ("text", "bool"), floor=floor)
    for name, title, floor in OVERVIEW
]


def cells(columns: Sequence[fields.Field], card: CardReading) -> list[str] | Failed:
    """The card's row: each value, or the error of its query in its place."""
    failed = card.failed
    if failed is not None:
        # Only the index is known of a card whose identity could not be read.
        return Failed(
            [str(card.index)] if columns and columns[0].name == "index" else [], failed.text
        )
    if not card.errors:
        return [clean(fields.text(field, field.get(card))) for field in columns]
    row = Troubled()
    for field in columns:
        error = field.error(card)
        if error is None:
            row.append(clean(fields.text(field, field.get(card))))
        else:
            row.append(Trouble(clean(error.text)))
    return row


def card_table(
    columns: Sequence[fields.Field], titles: Sequence[Column], cards: Sequence[CardReading]
) -> list[str]:
    return table(titles, [cells(columns, card) for card in cards], TABLE_WIDTH)


def cores_read(cards: Sequence[CardReading]) -> tuple[int, int, int]:
    """PE cores available and occupied, over the cards whose core status was read, and how many
    cards those are."""
    available = fields.FIELDS["cores.available"]
    occupied = fields.FIELDS["cores.occupied"]
    counts = [
        (available.get(card), occupied.get(card))
        for card in cards
        if card.failed is None and available.error(card) is None
    ]
    return (
        sum(a for a, _ in counts if isinstance(a, int)),
        sum(o for _, o in counts if isinstance(o, int)),
        len(counts),
    )


def overview(heading_line: str, cards: Sequence[CardReading]) -> list[str]:
    if not cards:
        return [heading_line, NO_CARDS]
    available, occupied, read = cores_read(cards)
    plural = "card" if read == 1 else "cards"
    summary = (
        f"PE cores: {available} available, {occupied} occupied "
        f"({available + occupied} on {read} {plural})"
    )
    if read < len(cards):
        summary += f"; {len(cards) - read} could not be read"
    return [heading_line, *card_table(OVERVIEW_FIELDS, OVERVIEW_COLUMNS, cards), summary]


def query(
    heading_line: str, columns: Sequence[fields.Field], cards: Sequence[CardReading]
) -> list[str]:
    if not cards:
        return [heading_line, NO_CARDS]
    titles = [Column(field.name, right=field.style not in ("text", "bool")) for field in columns]
    return [heading_line, *card_table(columns, titles, cards)]


def core_ranges(cores: Sequence[int]) -> str:
    """'0-3,6' for [0, 1, 2, 3, 6]; the order the library gave is kept."""
    if not cores:
        return "none"
    spans: list[list[int]] = []
    for core in cores:
        if spans and core == spans[-1][1] + 1:
            spans[-1][1] = core
        else:
            spans.append([core, core])
    return ",".join(str(a) if a == b else f"{a}-{b}" for a, b in spans)


def info(heading_line: str, cards: Sequence[CardReading]) -> list[str]:
    lines = [heading_line]
    if not cards:
        return [*lines, NO_CARDS]
    files_value = reading.VALUES["device_files"]
    for card in cards:
        identity = card.identity
        lines += ["", f"Card {card.index}: {clean(identity.name if identity else None)}"]
        failed = card.failed
        if identity is None or failed is not None:
            lines.append(f"  failed: {clean(failed.text if failed else None)}")
            continue
        files_failed = card.error(files_value)
        if files_failed is not None:
            file_lines = [f"failed: {clean(files_failed.text)}"]
        else:
            files: list[tuple[str, list[int]]] = card.get(files_value) or []
            paths = [clean(path) for path, _ in files]
            path_width = max((width(p) for p in paths), default=0)
            file_lines = [
                f"{pad(p, path_width, False)}  cores {core_ranges(cores)}"
                for p, (_, cores) in zip(paths, files)
            ] or ["none"]
        labelled = [
            ("Architecture", clean(identity.arch)),
            ("Cores", str(identity.core_num)),
            ("Serial", clean(identity.serial)),
            ("UUID", clean(identity.uuid)),
            ("PCI address", clean(identity.bdf)),
            ("Device number", f"{identity.device_major}:{identity.device_minor}"),
            ("NUMA node", str(identity.numa_node)),
            ("Firmware", clean(identity.firmware_version.text)),
            ("TOLM", clean(identity.tolm_version.text)),
            ("Device files", file_lines[0]),
        ]
        label = max(len(name) for name, _ in labelled)
        lines += [f"  {name.ljust(label)}  {value}" for name, value in labelled]
        lines += [f"  {'':{label}}  {more}" for more in file_lines[1:]]
    return lines


def link_letters() -> dict[str, str]:
    """One letter per link type in the matrix, so that 64 cards fit in 120 columns: the first of
    its name, "?" for Unknown; the legend spells each type as the module and the JSON documents
    do. Read from the module's LinkType when a matrix is drawn: its cards were read already."""
    import corvane_smi_py as smi
    from corvane_smi_tools.enums import members

    return {
        str(link): "?" if link == smi.LinkType.Unknown else str(link)[0]
        for link in members(smi.LinkType)
    }


FAILED_CELL = "!"
MATRIX_GROUP = 8


def _grouped(chars: Sequence[str]) -> str:
    """One character per card, a space after every eighth so that columns can be counted."""
    return " ".join(
        "".join(chars[i : i + MATRIX_GROUP]) for i in range(0, len(chars), MATRIX_GROUP)
    )


def _matrix(cards: Sequence[tuple[int, str | None]], cell: dict[tuple[int, int], str]) -> list[str]:
    """Rows labelled with index and name; columns headed by the index, its digits stacked."""
    labels = [fit(f"{index:>2} {clean(name)}", 16) for index, name in cards]
    side = max(width(label) for label in labels)
    indices = [index for index, _ in cards]
    digits = max(len(str(index)) for index in indices)
    header = [
        " " * side + GAP + _grouped([str(i).rjust(digits)[place] for i in indices])
        for place in range(digits)
    ]
    rows = [
        pad(label, side, False) + GAP + _grouped([cell[(row, col)] for col in indices])
        for label, (row, _) in zip(labels, cards)
    ]
    return [line.rstrip() for line in (*header, *rows)]


def topo(
    heading_line: str, cards: Sequence[tuple[int, str | None]], links: Sequence[PairReading]
) -> list[str]:
    if not cards:
        return [heading_line, NO_CARDS]
    link_type = reading.VALUES["link_type"]
    p2p = reading.VALUES["p2p_accessible"]
    letters = link_letters()
    kinds = {}
    access = {}
    failures = []
    for link in links:
        pair = (link.source, link.target)
        failed = link.error(link_type)
        kinds[pair] = FAILED_CELL if failed else letters.get(str(link.get(link_type) or ""), "?")
        failed_too = link.error(p2p)
        access[pair] = FAILED_CELL if failed_too else "y" if link.get(p2p) else "-"
        failures += [(link, error) for error in (failed, failed_too) if error is not None]
    legend = ", ".join(f"{letter} {name}" for name, letter in letters.items())
    lines = [
        heading_line,
        "",
        f"Link type, row to column ({legend})",
        *_matrix(cards, kinds),
        "",
        "P2P accessible, row to column (y yes, - no)",
        *_matrix(cards, access),
    ]
    if failures:
        lines += ["", f"{FAILED_CELL} could not be read:"]
        lines += [
            f"  {link.source} to {link.target}: {error.query}: {clean(error.text)}"
            for link, error in failures
        ]
    return lines
