"""watch on a terminal: per card, bars for utilization, power and temperature and a strip with one
cell per PE core, laid out for the terminal's current size. Nothing here calls the module."""

from __future__ import annotations

import math

from corvane_smi_tools import reading

from . import fields
from .render import clean, fit

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence

    from corvane_smi_tools.reading import CardReading

# Thresholds of the colours: below the first green, below the second yellow, else red.
UTIL_LEVELS = (50.0, 80.0)
TEMP_LEVELS = (70.0, 85.0)
POWER_LEVELS = (0.5, 0.8)  # share of the card's highest power seen in this watch
TEMP_SCALE = 100.0  # a full temperature bar, C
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


def card_lines(card: CardReading, power_max: float | None, columns: int, style: Style) -> list[str]:
    identity = card.identity
    names = (identity.name, identity.arch, identity.bdf) if identity is not None else (None,) * 3
    head = f"{card.index:>3} " + "  ".join(clean(name) for name in names)
    if card.failed is not None:
        line = fit(f"{head}  failed: {clean(card.failed.text)}", columns)
        return [style.paint(line, RED)]
    alive_field, governor_field = fields.FIELDS["alive"], fields.FIELDS["governor"]
    # A value whose query failed shows "!"; the queries and their errors follow the gauges.
    failures = {
        error.query: error for error in card.errors.values() if error.query != "device_info"
    }
    if alive_field.error(card) is not None:
        alive = style.paint("alive !", RED)
    else:
        alive = (
            "alive"
            if card.get(reading.VALUES["alive"])
            else style.paint("NOT ALIVE", RED + ";" + BOLD)
        )
    governor = "!" if governor_field.error(card) else clean(str(governor_field.get(card)))
    head = fit(f"{head}  {governor}", max(columns - 11, 10)) + "  " + alive
    util = _value("utilization_percent", card)
    power = _value("power_w", card)
    temperature = _value("temperature_c.soc_peak", card)
    power_share = (
        power / power_max
        if power is not None and power_max and math.isfinite(power) and power_max > 0
        else None
    )
    temperature_share = (
        temperature / TEMP_SCALE if temperature is not None and math.isfinite(temperature) else None
    )

    def shown(name: str, text: str) -> str:
        return "!" if fields.FIELDS[name].error(card) is not None else text

    gauges = [
        (
            "UTIL",
            util,
            util / 100.0 if util is not None else None,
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
            temperature_share,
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


def frame(
    heading: str,
    cards: Sequence[CardReading],
    power_max: dict[int, float],
    size: tuple[int, int],
    style: Style,
    footer: str,
) -> list[str]:
    """The screen for one reading, within `size` (columns, lines): cards that do not fit are
    counted on the last line instead of scrolling the screen."""
    columns, rows = max(size[0], 20), max(size[1], 4)
    lines = [fit(heading, columns), fit(footer, columns)]
    if not cards:
        return [*lines, "No Corvane NPU cards found."]
    shown = 0
    for card in cards:
        block = ["", *card_lines(card, power_max.get(card.index), columns, style)]
        # Keeps a line free for the note about hidden cards.
        if len(lines) + len(block) > rows - 1 and shown:
            break
        lines += block
        shown += 1
    if shown < len(cards):
        lines.append(fit(f"... {len(cards) - shown} more cards; choose some with -d", columns))
    return lines[: rows - 1] if len(lines) >= rows else lines
