"""Text views of the snapshots. Nothing here calls the module."""

from __future__ import annotations

import datetime
import math
import unicodedata
from collections.abc import Sequence
from dataclasses import dataclass

from .snapshot import CardIdentity, CardStatus, Link, Version

TABLE_WIDTH = 120
GAP = "  "


def clean(text: str) -> str:
    """Text from the library made safe for a terminal: control characters could move the cursor
    or recolour the screen."""
    return "".join(ch if ch.isprintable() else "?" for ch in text)


def width(text: str) -> int:
    """Terminal columns taken by `text` (wide East Asian characters take two, combining marks
    none)."""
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
    fill = " " * max(0, columns - width(text))
    return fill + text if right else text + fill


def number(value: float | None, decimals: int) -> str:
    """A reading in at most ten columns: huge values switch to exponent form rather than widen the
    table."""
    if value is None:
        return "-"
    if math.isnan(value):
        return "n/a"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    text = f"{value:.{decimals}f}"
    return text if len(text) <= 8 else f"{value:.3g}"


@dataclass(frozen=True)
class Column:
    title: str
    right: bool = False
    # Columns with a floor can be cut down to it when the table would be too wide.
    floor: int | None = None


def table(columns: Sequence[Column], rows: Sequence[Sequence[str]], limit: int) -> list[str]:
    """Header, rule and rows, each padded to the same width; cut columns keep the table within
    `limit` where their floors allow."""
    widths = [
        max([width(column.title)] + [width(row[i]) for row in rows])
        for i, column in enumerate(columns)
    ]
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

    return [
        line([c.title for c in columns]),
        line(["-" * w for w in widths]),
        *(line(row) for row in rows),
    ]


def heading(driver: Version, version: str, when: datetime.datetime) -> str:
    return (
        f"corvane-smi {version}  driver {clean(driver.text)}  {when.strftime('%Y-%m-%d %H:%M:%S')}"
    )


NO_CARDS = "No Corvane NPU cards found."

OVERVIEW_COLUMNS = [
    Column("IDX", right=True),
    Column("NAME", floor=8),
    Column("ARCH"),
    Column("BDF", floor=12),
    Column("ALIVE"),
    Column("GOVERNOR"),
    Column("SOC(C)", right=True),
    Column("AMB(C)", right=True),
    Column("POWER(W)", right=True),
    Column("UTIL(%)", right=True),
    Column("CORE(MHz)", right=True),
    Column("MEM(MHz)", right=True),
]


def overview(
    driver: Version, version: str, when: datetime.datetime, cards: Sequence[CardStatus]
) -> list[str]:
    lines = [heading(driver, version, when)]
    if not cards:
        return [*lines, NO_CARDS]
    rows = [
        [
            str(card.index),
            clean(card.name),
            clean(card.arch),
            clean(card.bdf),
            "yes" if card.alive else "no",
            clean(card.governor),
            number(card.soc_peak_c, 1),
            number(card.ambient_c, 1),
            number(card.power_w, 1),
            number(card.mean_utilization, 1),
            number(card.mean_core_mhz, 0),
            str(card.memory_mhz),
        ]
        for card in cards
    ]
    available = sum(card.cores_available for card in cards)
    occupied = sum(card.cores_occupied for card in cards)
    plural = "card" if len(cards) == 1 else "cards"
    return [
        *lines,
        *table(OVERVIEW_COLUMNS, rows, TABLE_WIDTH),
        (
            f"PE cores: {available} available, {occupied} occupied "
            f"({available + occupied} on {len(cards)} {plural})"
        ),
    ]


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
    driver: Version, version: str, when: datetime.datetime, cards: Sequence[CardIdentity]
) -> list[str]:
    lines = [heading(driver, version, when)]
    if not cards:
        return [*lines, NO_CARDS]
    for card in cards:
        files = card.device_files
        paths = [clean(f.path) for f in files]
        path_width = max((width(p) for p in paths), default=0)
        file_lines = [
            f"{pad(p, path_width, False)}  cores {core_ranges(f.cores)}"
            for p, f in zip(paths, files)
        ] or ["none"]
        fields = [
            ("Architecture", clean(card.arch)),
            ("Cores", str(card.core_num)),
            ("Serial", clean(card.serial)),
            ("UUID", clean(card.uuid)),
            ("PCI BDF", clean(card.bdf)),
            ("PCI major:minor", f"{card.pci_major}:{card.pci_minor}"),
            ("NUMA node", str(card.numa_node)),
            ("Firmware", clean(card.firmware.text)),
            ("TOLM", clean(card.tolm.text)),
            ("Device files", file_lines[0]),
        ]
        label = max(len(name) for name, _ in fields)
        lines += ["", f"Card {card.index}: {clean(card.name)}"]
        lines += [f"  {name.ljust(label)}  {value}" for name, value in fields]
        lines += [f"  {'':{label}}  {more}" for more in file_lines[1:]]
    return lines


LINK_CODES = {"Noc": "NOC", "Interconnect": "IC", "Bridge": "BR", "Cpu": "CPU", "Unknown": "?"}
LINK_LEGEND = "NOC on-chip network, IC interconnect, BR bridge, CPU through the host, ? unknown"


def _matrix(cards: Sequence[tuple[int, str]], cell: dict[tuple[int, int], str]) -> list[str]:
    """Rows labelled with index and name, columns with the index alone."""
    labels = [fit(f"{index} {clean(name)}", 16) for index, name in cards]
    side = max(width(label) for label in labels)
    size = max([len(str(index)) for index, _ in cards] + [width(text) for text in cell.values()])
    indices = [index for index, _ in cards]
    header = " " * side + GAP + " ".join(pad(str(i), size, False) for i in indices)
    rows = [
        pad(label, side, False)
        + GAP
        + " ".join(pad(cell[(row, col)], size, False) for col in indices)
        for label, (row, _) in zip(labels, cards)
    ]
    return [line.rstrip() for line in (header, *rows)]


def topo(
    driver: Version,
    version: str,
    when: datetime.datetime,
    cards: Sequence[tuple[int, str]],
    links: Sequence[Link],
) -> list[str]:
    lines = [heading(driver, version, when)]
    if not cards:
        return [*lines, NO_CARDS]
    kinds = {
        (link.source, link.target): LINK_CODES.get(link.link_type, clean(link.link_type))
        for link in links
    }
    access = {(link.source, link.target): "yes" if link.p2p_accessible else "no" for link in links}
    return [
        *lines,
        "",
        "Link type, row to column",
        *_matrix(cards, kinds),
        f"({LINK_LEGEND})",
        "",
        "P2P accessible, row to column",
        *_matrix(cards, access),
    ]
