"""watch on a terminal, laid out for the terminal's current size: where every card fits, a block
per card with bars for utilization, power and temperature and a strip with one cell per PE core;
otherwise one line per card, scrolled by keys. Nothing here calls the module."""

from __future__ import annotations

import math

from corvane_smi_tools import reading

from . import fields
from .render import SIMULATED, clean, clock, fit, pad, width

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence

    from corvane_smi_tools.reading import CardReading

# Thresholds of the colours: below the first green, below the second yellow, else red.
UTIL_LEVELS = (50.0, 80.0)
TEMP_LEVELS = (70.0, 85.0)
POWER_LEVELS = (0.5, 0.8)  # share of the power reference
# Full bars are fixed references, so that a bar means the same on every card and in every frame.
UTIL_FULL = 100.0  # %
POWER_FULL = 100.0  # W; --power-scale sets another
TEMP_FULL = 100.0  # C
IDLE_PE = 5.0  # percent; below it a core counts as idle
HOT_PE = 90.0  # percent; at or above it a core counts as hot

GREEN, YELLOW, RED, DIM, BOLD = "32", "33", "31", "2", "1"

# Cells of the PE strip, from idle to fully used.
STRIP_UNICODE = " ▁▂▃▄▅▆▇█"
STRIP_ASCII = " .:-=+*#@"
BAR_UNICODE = ("█", "·")
BAR_ASCII = ("#", ".")

# Widths around a bar: "UTIL [" ... "] 100 %".
BAR_LABEL = 6
BAR_VALUE = 9
INDENT = "    "


class Style:
    """How frames are drawn: colour (a terminal, NO_COLOR unset) and which characters the
    terminal's encoding can show."""

    __slots__ = ("colour", "unicode")

    def __init__(self, colour: bool, unicode: bool) -> None:
        self.colour = colour
        self.unicode = unicode

    def paint(self, text: str, code: str | None) -> str:
        if not self.colour or code is None or not text:
            return text
        return f"\x1b[{code}m{text}\x1b[0m"


def level(value: float | None, levels: tuple[float, float]) -> str | None:
    if value is None or math.isnan(value):
        return None
    if value < levels[0]:
        return GREEN
    return YELLOW if value < levels[1] else RED


def bar(fraction: float | None, cells: int, style: Style) -> str:
    """`cells` characters filled in proportion to `fraction` (clamped to 0..1); blank when
    there is no reading."""
    full, empty = BAR_UNICODE if style.unicode else BAR_ASCII
    if fraction is None or math.isnan(fraction):
        return " " * cells
    filled = round(min(max(fraction, 0.0), 1.0) * cells)
    return full * filled + empty * (cells - filled)


def _reading(value: float | None, decimals: int, unit: str) -> str:
    if value is None or math.isnan(value):
        return "n/a"
    if math.isinf(value):
        return ("inf" if value > 0 else "-inf") + unit
    text = f"{value:.{decimals}f}"
    return (text if len(text) <= 5 else f"{value:.1e}") + unit


def gauge(
    label: str,
    value: float | None,
    fraction: float | None,
    text: str,
    code: str | None,
    cells: int,
    style: Style,
) -> str:
    drawn = bar(fraction, cells, style)
    return f"{label:<4} [{style.paint(drawn, code)}] {text:>7}"


def strip_cell(percent: float, style: Style) -> str:
    chars = STRIP_UNICODE if style.unicode else STRIP_ASCII
    if math.isnan(percent):
        return "?"
    step = round(min(max(percent, 0.0), 100.0) / 100.0 * (len(chars) - 1))
    # An idle core shows as a dot rather than a blank, so that every core is visible.
    char = chars[step] if step > 0 else "."
    if percent >= HOT_PE:
        return style.paint(char, RED + ";" + BOLD)
    if percent < IDLE_PE:
        return style.paint(char, DIM)
    return style.paint(char, level(percent, UTIL_LEVELS))


def strip(card: CardReading, columns: int, style: Style) -> list[str]:
    """The PE strip: one cell per core, wrapped to `columns`, then how many are hot and idle."""
    usage = reading.VALUES["utilization"]
    failed = card.error(usage)
    if failed is not None:
        return [fit(f"{INDENT}PE   ! {usage.query}: {clean(failed.text)}", columns)]
    entries: list[tuple[int, float, int]] = card.get(usage) or []
    percents = [entry[usage.place] for entry in entries]
    if not percents:
        return [f"{INDENT}PE   no cores reported"]
    hot = sum(1 for p in percents if p >= HOT_PE)
    idle = sum(1 for p in percents if p < IDLE_PE)
    summary = f"  {len(percents)} PEs, {hot} hot, {idle} idle"
    room = max(8, columns - len(INDENT) - 6)
    if len(percents) + len(summary) > room and len(percents) <= room:
        summary = ""
    lines = []
    for start in range(0, len(percents), room):
        chunk = percents[start : start + room]
        head = "PE   " if start == 0 else "     "
        lines.append(INDENT + head + "".join(strip_cell(p, style) for p in chunk))
    if summary:
        lines[-1] += summary
    elif columns - len(INDENT) - 5 >= 24:
        lines.append(f"{INDENT}     {len(percents)} PEs, {hot} hot, {idle} idle")
    return lines


def _value(name: str, card: CardReading) -> float | None:
    value = fields.FIELDS[name].get(card)
    return value if isinstance(value, (int, float)) else None


def short_error(text: str) -> str:
    """An error as a column has room for it: the library's text without its trailing "error"."""
    text = clean(text)
    return text[:-6] if text.lower().endswith(" error") else text


def _share(value: float | None, full: float) -> float | None:
    return value / full if value is not None and math.isfinite(value) else None


def _alive(card: CardReading, style: Style, yes: str, no: str) -> str:
    if fields.FIELDS["alive"].error(card) is not None:
        return style.paint(f"{yes} !", RED)
    if card.get(reading.VALUES["alive"]):
        return yes
    return style.paint(no, RED + ";" + BOLD)


def card_lines(card: CardReading, power_full: float, columns: int, style: Style) -> list[str]:
    identity = card.identity
    names = (identity.name, identity.arch, identity.bdf) if identity is not None else (None,) * 3
    head = f"{card.index:>3} " + "  ".join(clean(name) for name in names)
    if card.failed is not None:
        line = fit(f"{head}  failed: {clean(card.failed.text)}", columns)
        return [style.paint(line, RED)]
    governor_field = fields.FIELDS["governor"]
    # A value whose query failed shows "!"; the queries and their errors follow the gauges.
    failures = {
        error.query: error for error in card.errors.values() if error.query != "device_info"
    }
    alive = _alive(card, style, "alive", "NOT ALIVE")
    governor = "!" if governor_field.error(card) else clean(str(governor_field.get(card)))
    head = fit(f"{head}  {governor}", max(columns - 11, 10)) + "  " + alive
    util = _value("utilization_percent", card)
    power = _value("power_w", card)
    temperature = _value("temperature_c.soc_peak", card)
    power_share = _share(power, power_full)

    def shown(name: str, text: str) -> str:
        return "!" if fields.FIELDS[name].error(card) is not None else text

    gauges = [
        (
            "UTIL",
            util,
            _share(util, UTIL_FULL),
            shown("utilization_percent", _reading(util, 0, " %")),
            level(util, UTIL_LEVELS),
        ),
        (
            "PWR",
            power,
            power_share,
            shown("power_w", _reading(power, 1, " W")),
            level(power_share, POWER_LEVELS),
        ),
        (
            "TEMP",
            temperature,
            _share(temperature, TEMP_FULL),
            shown("temperature_c.soc_peak", _reading(temperature, 1, " C")),
            level(temperature, TEMP_LEVELS),
        ),
    ]
    body = columns - len(INDENT)
    fixed = BAR_LABEL + BAR_VALUE + 1
    # Three gauges on one line when each bar gets 8 cells or more, else one per line.
    per_line = 3 if (body - 2 * 3) // 3 - fixed >= 8 else 1
    cells = max(4, (body - 3 * (per_line - 1)) // per_line - fixed)
    drawn = [gauge(*g, cells, style) for g in gauges]
    lines = [head]
    for start in range(0, len(drawn), per_line):
        lines.append(INDENT + "   ".join(drawn[start : start + per_line]))
    lines += strip(card, columns, style)
    failures.pop(reading.VALUES["utilization"].query, None)  # the strip said it
    if failures:
        said = "; ".join(f"{query}: {clean(error.text)}" for query, error in failures.items())
        lines.append(style.paint(fit(f"{INDENT}! {said}", columns), RED))
    return lines


# ---- one line per card ----


def _number(value: float | None, decimals: int, unit: str) -> str:
    """A value of a line without bars: no space before the unit where room is short."""
    if value is None or math.isnan(value):
        return "n/a"
    if math.isinf(value):
        return ("inf" if value > 0 else "-inf") + unit
    return f"{value:.{decimals}f}{unit}"


# Governor profiles as a narrow line names them.
SHORT_GOVERNORS = {"Performance": "Perf", "PowerSave": "PSave"}


def _g(value: float) -> str:
    return f"{value:g}"


class Compact:
    """The columns of a line per card for a width: with bars (their titles state what a full bar
    is), without bars, or short values only."""

    __slots__ = ("index", "cells", "values", "governor", "alive", "gap", "decimals", "spaced")

    def __init__(self, columns: int, index_width: int) -> None:
        self.index = max(3, index_width)
        self.gap = "  "
        self.spaced = True
        self.decimals = 1
        self.governor, self.alive = 11, 5
        # Value widths of UTIL, PWR and TEMP: "100 %", "100.0 W", "100.0 C".
        self.values = (5, 7, 7)
        fixed = self.index + sum(self.values) + 3 + self.governor + self.alive + 5 * len(self.gap)
        self.cells = min(25, (columns - fixed) // 3)
        if self.cells >= 6:
            return
        self.cells = 0
        if fixed - 3 <= columns:
            return
        # "62%", "55W", "58C": whole numbers, no space, one-space gaps.
        self.gap, self.spaced, self.decimals = " ", False, 0
        self.values = (4, 4, 4)
        self.governor, self.alive = 5, 5

    def titles(self, power_full: float, columns: int) -> str:
        if self.cells:
            heads = ("UTIL /100 %", f"PWR /{_g(power_full)} W", f"TEMP /{_g(TEMP_FULL)} C")
        else:
            heads = ("UTIL", "PWR", "TEMP")
        cells = [(pad("IDX", self.index, True), self.index)]
        for head, value in zip(heads, self.values):
            room = self.cells + (1 if self.cells else 0) + value
            cells.append((pad(head, room, False), room))
        cells.append(("ALIVE", self.alive))
        cells.append(("GOVERNOR" if self.governor > 5 else "GOV", self.governor))
        return _joined(cells, self.gap, columns)

    def gauge(
        self,
        card: CardReading,
        name: str,
        value: float | None,
        full: float,
        text: str,
        code: str | None,
        style: Style,
        slot: int,
    ) -> tuple[str, int]:
        room = self.cells + (1 if self.cells else 0) + self.values[slot]
        error = fields.FIELDS[name].error(card)
        if error is not None:
            # The query's error in its own columns; the card's other values stay.
            return _said(error.text, room, style), room
        shown = pad(text, self.values[slot], True)
        if not self.cells:
            return style.paint(shown, code), room
        drawn = bar(_share(value, full), self.cells, style)
        return style.paint(drawn, code) + " " + shown, room

    def line(self, card: CardReading, power_full: float, columns: int, style: Style) -> str:
        index = pad(str(card.index), self.index, True)
        if card.failed is not None:
            text = f"{index}{self.gap}failed: {clean(card.failed.text)}"
            return style.paint(fit(text, columns), RED)
        unit = " " if self.spaced else ""
        number = _reading if self.spaced else _number
        util = _value("utilization_percent", card)
        power = _value("power_w", card)
        temperature = _value("temperature_c.soc_peak", card)
        cells = [
            (index, self.index),
            self.gauge(
                card,
                "utilization_percent",
                util,
                UTIL_FULL,
                number(util, 0, unit + "%"),
                level(util, UTIL_LEVELS),
                style,
                0,
            ),
            self.gauge(
                card,
                "power_w",
                power,
                power_full,
                number(power, self.decimals, unit + "W"),
                level(_share(power, power_full), POWER_LEVELS),
                style,
                1,
            ),
            self.gauge(
                card,
                "temperature_c.soc_peak",
                temperature,
                TEMP_FULL,
                number(temperature, self.decimals, unit + "C"),
                level(temperature, TEMP_LEVELS),
                style,
                2,
            ),
        ]
        alive_error = fields.FIELDS["alive"].error(card)
        if alive_error is not None:
            cells.append((_said(alive_error.text, self.alive, style), self.alive))
        elif card.get(reading.VALUES["alive"]):
            cells.append(("yes".ljust(self.alive), self.alive))
        else:
            cells.append((style.paint("NO".ljust(self.alive), RED + ";" + BOLD), self.alive))
        governor_field = fields.FIELDS["governor"]
        failed = governor_field.error(card)
        if failed is not None:
            cells.append((_said(failed.text, self.governor, style), self.governor))
        else:
            said = clean(str(governor_field.get(card)))
            said = fit(
                SHORT_GOVERNORS.get(said, said) if self.governor < 11 else said, self.governor
            )
            cells.append((pad(said, self.governor, False), self.governor))
        return _joined(cells, self.gap, columns)


def _said(text: str, room: int, style: Style) -> str:
    """An error's short text filling `room` columns."""
    return style.paint(pad(fit("! " + short_error(text), room), room, False), RED)


def _joined(cells: Sequence[tuple[str, int]], gap: str, columns: int) -> str:
    """Cells (their text and its width on screen, colour aside) as far as they fit whole."""
    line, used = "", 0
    for text, taken in cells:
        more = taken + (len(gap) if line else 0)
        if line and used + more > columns:
            break
        line += (gap if line else "") + text
        used += more
    return line.rstrip()


# ---- the screen ----


SIM = "SIM"


def heading(version: str, driver: str, when: float, simulated: bool, columns: int) -> list[str]:
    """The first line, or two on the narrowest terminals: what does not fit goes whole, the
    driver first, then the tool's version; the simulated label (at least "SIM") and the time
    are never cut."""
    date = clock(when)
    driver = clean(driver)
    tool = f"corvane-smi {version}"
    if simulated:
        label = f"{SIMULATED} cards"
        tries = [
            [f"{tool}  {label}  driver {driver}  {date}"],
            [f"{tool}  {label}  {date}"],
            [f"{label}  {date}"],
            [f"{SIMULATED}  {date}"],
            [f"{SIM}  {date}"],
            [f"{SIM} {date}"],
            [label, date],
            [SIM, date],
        ]
    else:
        tries = [[f"{tool}  driver {driver}  {date}"], [f"{tool}  {date}"], [date]]
    for lines in tries:
        if all(width(line) <= columns for line in lines):
            return lines
    return [fit(line, columns) for line in tries[-1]]


# Keys as terminals send them (normal and application cursor modes), by what they do.
KEYS = {
    "\x1b[A": "up",
    "\x1bOA": "up",
    "k": "up",
    "\x1b[B": "down",
    "\x1bOB": "down",
    "j": "down",
    "\x1b[5~": "page_up",
    "b": "page_up",
    "\x1b[6~": "page_down",
    " ": "page_down",
    "\x1b[H": "home",
    "\x1bOH": "home",
    "\x1b[1~": "home",
    "\x1b[7~": "home",
    "g": "home",
    "\x1b[F": "end",
    "\x1bOF": "end",
    "\x1b[4~": "end",
    "\x1b[8~": "end",
    "G": "end",
    "c": "layout",
    "q": "quit",
    "Q": "quit",
}


def keys(typed: str) -> list[str]:
    """What the typed characters ask for, in order; anything else is passed over."""
    asked = []
    at = 0
    while at < len(typed):
        if typed[at] != "\x1b":
            if typed[at] in KEYS:
                asked.append(KEYS[typed[at]])
            at += 1
            continue
        # An escape sequence runs to its final character (a letter or "~").
        end = at + 1
        if end < len(typed) and typed[end] in "[O":
            end += 1
            while end < len(typed) and not (typed[end].isalpha() or typed[end] == "~"):
                end += 1
        sequence = typed[at : end + 1]
        if sequence in KEYS:
            asked.append(KEYS[sequence])
        at = end + 1
    return asked


class View:
    """What changes between frames besides the readings: the layout asked for ("auto",
    "compact" or "detailed"), the first card on screen (a place in the list of cards), and
    what the last frame showed, which the keys move from."""

    __slots__ = ("layout", "first", "shown", "compact", "keyboard")

    def __init__(self, layout: str, keyboard: bool) -> None:
        self.layout = layout
        self.keyboard = keyboard
        self.first = 0
        self.shown = 0
        self.compact = False

    def press(self, key: str) -> None:
        """Moves by one key (as keys() names them); the next frame clamps what overshoots."""
        page = max(self.shown, 1)
        if key == "up":
            self.first = max(self.first - 1, 0)
        elif key == "down":
            self.first += 1
        elif key == "page_up":
            self.first = max(self.first - page, 0)
        elif key == "page_down":
            self.first += page
        elif key == "home":
            self.first = 0
        elif key == "end":
            self.first = 1 << 30
        elif key == "layout":
            self.layout = "detailed" if self.compact else "compact"

    def turn(self, total: int) -> None:
        """Without a keyboard, each reading shows the next page, the first after the last."""
        self.first = 0 if self.first + self.shown >= total else self.first + self.shown


def footer(
    view: View,
    cards: Sequence[CardReading],
    interval: float,
    columns: int,
    style: Style,
) -> str:
    """The second line: the cards shown of how many, and the keys that move them."""
    every = f"every {interval:g} s"
    other = "detailed" if view.compact else "compact"
    first, last = cards[view.first].index, cards[view.first + view.shown - 1].index
    where = f"cards {first}-{last} of {len(cards)}"
    short = f"{first}-{last}/{len(cards)}"
    arrows = "↑↓" if style.unicode else "Up/Down"
    if view.shown >= len(cards) and view.keyboard:
        tries = [
            f"{every}; c: {other} view; q or Ctrl-C: stop",
            f"{every}; c: {other}; q: quit",
            "q: quit",
        ]
    elif view.shown >= len(cards):
        tries = [f"{every}; Ctrl-C to stop", "Ctrl-C to stop"]
    elif view.keyboard:
        tries = [
            f"{where}; {arrows} PgUp PgDn Space Home End: scroll; c: {other}; q: quit",
            f"{where}; {arrows} PgUp PgDn Home End: scroll; c: {other}; q: quit",
            f"{where}; {arrows} PgUp PgDn: scroll; q: quit",
            f"{where}; {arrows} PgUp PgDn; q: quit",
            f"{short} {arrows} PgUp PgDn q",
            f"{short} PgDn q",
            short,
        ]
    else:
        tries = [f"{where}; the next ones {every}; Ctrl-C to stop", f"{where}; Ctrl-C", short]
    for text in tries:
        if width(text) <= columns:
            return text
    return fit(tries[-1], columns)


def frame(
    top: Sequence[str],
    cards: Sequence[CardReading],
    view: View,
    size: tuple[int, int],
    style: Style,
    interval: float,
    power_full: float = POWER_FULL,
) -> list[str]:
    """The screen for one reading within `size` (columns, lines), from the heading's lines
    `top`: a block per card when every card fits (or the view asks for blocks), else a line per
    card; the cards from view.first on, as many as fit."""
    columns, rows = max(size[0], 20), max(size[1], 4)
    # The last line stays empty: a line break there would scroll the screen.
    room = rows - 1
    lines = list(top)
    if not cards:
        view.shown = 0
        return [*lines, "No Corvane NPU cards found."][:room]
    total = len(cards)
    blocks: list[list[str]] = []
    if view.layout != "compact":
        body = room - len(lines) - 2
        blocks = [["", *card_lines(card, power_full, columns, style)] for card in cards]
        if view.layout == "auto" and sum(len(block) for block in blocks) > body:
            blocks = []
    view.compact = not blocks
    if blocks:
        legend = (
            f"full bars: UTIL {_g(UTIL_FULL)} %, PWR {_g(power_full)} W, TEMP {_g(TEMP_FULL)} C"
        )
        # The last start from which every card to the end fits.
        last, used = total - 1, len(blocks[-1])
        while last > 0 and used + len(blocks[last - 1]) <= body:
            last -= 1
            used += len(blocks[last])
        view.first = min(view.first, last)
        chosen: list[str] = []
        view.shown = 0
        for block in blocks[view.first :]:
            if view.shown and len(chosen) + len(block) > body:
                break
            chosen += block
            view.shown += 1
        lines += [footer(view, cards, interval, columns, style), fit(legend, columns)]
        return (lines + chosen)[:room]
    layout = Compact(columns, len(str(cards[-1].index)))
    body = max(room - len(lines) - 2, 1)
    view.first = max(min(view.first, total - body), 0)
    view.shown = min(body, total - view.first)
    lines += [
        footer(view, cards, interval, columns, style),
        layout.titles(power_full, columns),
    ]
    lines += [
        layout.line(card, power_full, columns, style)
        for card in cards[view.first : view.first + view.shown]
    ]
    return lines[:room]
