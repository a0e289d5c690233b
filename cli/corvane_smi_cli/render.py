"""Text views of the snapshots. Nothing here calls the module."""

from __future__ import annotations

import time

from . import fields

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence

    from .snapshot import CardStatus, DeviceFileEntry, Link, Version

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


def table(columns: Sequence[Column], rows: Sequence[list[str] | Failed], limit: int) -> list[str]:
    """Header, rule and rows, each padded to the same width; cut columns keep the table within
    `limit` where their floors allow."""
    widths = [width(column.title) for column in columns]
    for row in rows:
        cells = row.cells if isinstance(row, Failed) else row
        for i, cell in enumerate(cells):
            widths[i] = max(widths[i], width(cell))
    total = sum(widths) + len(GAP) * (len(columns) - 1)
    while total > limit:
        slack = [
            (w - c.floor, i) for i, (w, c) in enumerate(zip(widths, columns)) if c.floor is not None
        ]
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


def cells(columns: Sequence[fields.Field], card: CardStatus) -> list[str] | Failed:
    values = [clean(fields.text(field, field.get(card))) for field in columns]
    if card.error is None:
        return values
    known = 0
    while known < len(columns) and fields.known_when_failed(columns[known]):
        known += 1
    return Failed(values[:known], card.error)


def card_table(
    columns: Sequence[fields.Field], titles: Sequence[Column], cards: Sequence[CardStatus]
) -> list[str]:
    return table(titles, [cells(columns, card) for card in cards], TABLE_WIDTH)


def overview(heading_line: str, cards: Sequence[CardStatus]) -> list[str]:
    if not cards:
        return [heading_line, NO_CARDS]
    read = [card for card in cards if card.error is None]
    available = sum(card.cores_available for card in read)
    occupied = sum(card.cores_occupied for card in read)
    plural = "card" if len(read) == 1 else "cards"
    summary = (
        f"PE cores: {available} available, {occupied} occupied "
        f"({available + occupied} on {len(read)} {plural})"
    )
    if len(read) < len(cards):
        summary += f"; {len(cards) - len(read)} could not be read"
    return [heading_line, *card_table(OVERVIEW_FIELDS, OVERVIEW_COLUMNS, cards), summary]


def query(
    heading_line: str, columns: Sequence[fields.Field], cards: Sequence[CardStatus]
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


def info(
    heading_line: str,
    cards: Sequence[tuple[CardStatus, list[DeviceFileEntry] | str]],
) -> list[str]:
    lines = [heading_line]
    if not cards:
        return [*lines, NO_CARDS]
    for card, files in cards:
        lines += ["", f"Card {card.index}: {clean(card.name)}"]
        if card.error is not None:
            lines.append(f"  failed: {clean(card.error)}")
            continue
        if isinstance(files, str):
            file_lines = [f"failed: {clean(files)}"]
        else:
            paths = [clean(f.path) for f in files]
            path_width = max((width(p) for p in paths), default=0)
            file_lines = [
                f"{pad(p, path_width, False)}  cores {core_ranges(f.cores)}"
                for p, f in zip(paths, files)
            ] or ["none"]
        labelled = [
            ("Architecture", clean(card.arch)),
            ("Cores", str(card.core_num)),
            ("Serial", clean(card.serial)),
            ("UUID", clean(card.uuid)),
            ("PCI address", clean(card.bdf)),
            ("Device number", f"{card.pci_major}:{card.pci_minor}"),
            ("NUMA node", str(card.numa_node)),
            ("Firmware", clean(card.firmware.text if card.firmware else None)),
            ("TOLM", clean(card.tolm.text if card.tolm else None)),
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
    heading_line: str, cards: Sequence[tuple[int, str | None]], links: Sequence[Link]
) -> list[str]:
    if not cards:
        return [heading_line, NO_CARDS]
    letters = link_letters()
    kinds = {}
    access = {}
    for link in links:
        pair = (link.source, link.target)
        if link.error is not None:
            kinds[pair] = access[pair] = FAILED_CELL
            continue
        kinds[pair] = letters.get(link.link_type or "", "?")
        access[pair] = "y" if link.p2p_accessible else "-"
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
    failures = [link for link in links if link.error is not None]
    if failures:
        lines += ["", f"{FAILED_CELL} could not be read:"]
        lines += [f"  {link.source} to {link.target}: {clean(link.error)}" for link in failures]
    return lines
