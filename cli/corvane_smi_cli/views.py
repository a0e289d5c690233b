"""What each command does once its arguments are checked and the cards are listed: read, then
hand the readings to one renderer (text, CSV or JSON). Runs on the main thread."""

from __future__ import annotations

import os
import sys
import time

import corvane_smi_py as smi
from corvane_smi_tools import reading
from corvane_smi_tools.reading import Card, CardReading, Host

from . import fields, render
from .commands import Failure

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterable, Sequence
    from typing import Any

    from corvane_smi_tools.library import Serving
    from corvane_smi_tools.reading import PairReading

    from .commands import Arguments

# Rewrites the screen from the top, each line cleared to its end, then everything below the
# frame: a frame that shrank leaves nothing behind and the screen does not flicker.
CLEAR = "\x1b[2J"
HOME = "\x1b[H"
CLEAR_LINE = "\x1b[K"
CLEAR_BELOW = "\x1b[J"

# The overview's JSON: what the table shows of the identity, every other field, then every PE's
# readings (info has the whole identity).
JSON_FIELDS = [
    field
    for field in fields.FIELDS.values()
    if field.queries != ("device_info",) or field in render.OVERVIEW_FIELDS
]
ALL_QUERIES = reading.CARD_QUERIES
# The text overview reads what its table and its line of PE cores show, and nothing else.
TABLE_QUERIES = fields.queries([*render.OVERVIEW_FIELDS, fields.FIELDS["cores.available"]])
LIVE_QUERIES = fields.queries(
    [
        fields.FIELDS[name]
        for name in (
            "alive",
            "governor",
            "temperature_c.soc_peak",
            "power_w",
            "utilization_percent",
        )
    ]
)
# What log's text lines show in place of a value whose query failed.
FAILED_MARK = "!"


class Context:
    """A command's checked arguments, the host, the cards the selectors chose and whether the
    simulator serves them."""

    __slots__ = ("args", "host", "cards", "serving", "fields", "csv", "reported")

    def __init__(self, args: Arguments, host: Host, cards: list[Card], serving: Serving) -> None:
        self.args = args
        self.host = host
        self.cards = cards
        self.serving = serving
        self.fields = args.fields
        # (header, units) when the output is CSV.
        self.csv = args.csv
        # The failures last said on standard error, by the repeating views.
        self.reported = ""

    @property
    def simulated(self) -> bool:
        return self.serving.simulated

    def heading(self, when: float) -> str:
        return render.heading(self.host.driver, smi.__version__, when, self.simulated)

    def envelope(self, view: str, when: float) -> dict[str, object]:
        from . import jsondoc

        return jsondoc.envelope(view, smi.__version__, when, self.host.driver, self.simulated)

    def note_simulated_csv(self) -> None:
        """CSV has no place for it, so the label goes to standard error once."""
        if self.simulated:
            warn(f"{render.SIMULATED} cards: these values come from the bundled simulator")


def emit(lines: Sequence[str]) -> None:
    sys.stdout.write("".join(line + "\n" for line in lines))


def warn(message: str) -> None:
    """One line on standard error after what standard output has; a closed or broken standard
    error only loses the line."""
    sys.stdout.flush()
    if sys.stderr is None:
        return
    try:
        sys.stderr.write(f"corvane-smi: {message}\n")
        sys.stderr.flush()
    except OSError:
        pass


def fatal(readings: Iterable[CardReading | PairReading]) -> None:
    """Where the library broke its contract, the command ends as on any other internal
    failure."""
    for got in readings:
        for error in got.errors.values():
            if error.internal:
                raise Failure(f"fatal error in the native library: {error.kind}")


def failures(readings: Sequence[CardReading]) -> str:
    """Each failing query with the cards it failed on and its error, for one line; empty when
    every query answered."""
    failed: dict[tuple[str, str], list[int]] = {}
    for card in readings:
        for error in card.errors.values():
            failed.setdefault((error.query, render.clean(error.text)), []).append(card.index)
    return "; ".join(
        f"{query} on card{'s' if len(cards) > 1 else ''} {render.core_ranges(cards)} ({text})"
        for (query, text), cards in failed.items()
    )


def report(readings: Sequence[CardReading]) -> int:
    """Exit status of a one-shot view: 1, with one line on standard error naming each failing
    query and its cards, when a query failed."""
    said = failures(readings)
    if not said:
        return 0
    warn(f"could not read {said}")
    return 1


def report_change(ctx: Context, readings: Sequence[CardReading]) -> None:
    """The repeating views say the failing queries when they change, not on every reading."""
    said = failures(readings)
    if said and said != ctx.reported:
        warn(f"could not read {said}")
    ctx.reported = said


def read_all(ctx: Context, queries: Sequence[str]) -> list[CardReading]:
    readings = [card.read(queries) for card in ctx.cards]
    fatal(readings)
    return readings


# ---- CSV ----


def csv_cell(field: fields.Field, card: CardReading, units: bool) -> str:
    error = field.error(card) if card.errors else None
    if error is not None:
        return f"[{render.clean(error.text)}]"
    value = field.get(card)
    text = render.clean(fields.text(field, value))
    return f"{text} {field.unit}" if units and field.unit and value is not None else text


def csv_text(cell: str) -> str:
    """A CSV value: quoted when it holds a comma or a quote (control characters are already
    gone). Written here because the csv module imports re, which costs more than the rest."""
    if "," in cell or '"' in cell:
        return '"' + cell.replace('"', '""') + '"'
    return cell


def csv_lines(
    columns: Sequence[fields.Field], rows: Sequence[tuple[list[str], CardReading]], units: bool
) -> list[str]:
    """Rows of `columns` after leading cells of their own (log's time)."""
    return [
        ",".join(csv_text(cell) for cell in [*lead, *(csv_cell(f, card, units) for f in columns)])
        for lead, card in rows
    ]


def csv_header(lead: Sequence[str], columns: Sequence[fields.Field], units: bool) -> str:
    names = [
        f"{field.name} [{field.unit}]" if units and field.unit else field.name for field in columns
    ]
    return ",".join([*lead, *names])


# ---- one-shot views ----


def overview(ctx: Context) -> int:
    when = time.time()
    columns = ctx.fields
    if ctx.args.json:
        from . import jsondoc

        if columns is not None:
            readings = read_all(ctx, fields.queries(columns))
            document = jsondoc.query(ctx.envelope("query", when), columns, readings)
        else:
            readings = read_all(ctx, ALL_QUERIES)
            document = jsondoc.overview(ctx.envelope("overview", when), JSON_FIELDS, readings)
        emit([jsondoc.dumps(document)])
        return report(readings)
    if ctx.csv is not None:
        header, units = ctx.csv
        chosen = columns if columns is not None else render.OVERVIEW_FIELDS
        readings = read_all(ctx, fields.queries(chosen))
        ctx.note_simulated_csv()
        lines = [csv_header((), chosen, units)] if header else []
        emit(lines + csv_lines(chosen, [([], card) for card in readings], units))
        return report(readings)
    if columns is not None:
        readings = read_all(ctx, fields.queries(columns))
        emit(render.query(ctx.heading(when), columns, readings))
        return report(readings)
    readings = read_all(ctx, TABLE_QUERIES)
    emit(render.overview(ctx.heading(when), readings))
    return report(readings)


# info's CSV columns: the index, the identity, then the device files.
INFO_FIELDS = [
    fields.FIELDS["index"],
    *(field for field in fields.FIELDS.values() if field.queries == ("device_info",)),
]


def _files_cell(card: CardReading) -> str:
    """The device files with their cores, `path:0-3;path:4-7`."""
    files = reading.VALUES["device_files"]
    failed = card.failed or card.error(files)
    if failed is not None:
        return f"[{render.clean(failed.text)}]"
    entries: list[tuple[str, list[int]]] = card.get(files) or []
    return ";".join(f"{render.clean(path)}:{render.core_ranges(cores)}" for path, cores in entries)


def info(ctx: Context) -> int:
    when = time.time()
    readings = read_all(ctx, ("device_files",))
    if ctx.args.json:
        from . import jsondoc

        emit([jsondoc.dumps(jsondoc.info(ctx.envelope("info", when), readings))])
    elif ctx.csv is not None:
        header, units = ctx.csv
        ctx.note_simulated_csv()
        files = reading.VALUES["device_files"].field
        lines = [csv_header((), INFO_FIELDS, units) + "," + files] if header else []
        rows = csv_lines(INFO_FIELDS, [([], card) for card in readings], units)
        emit(lines + [f"{row},{csv_text(_files_cell(card))}" for row, card in zip(rows, readings)])
    else:
        emit(render.info(ctx.heading(when), readings))
    return report(readings)


def _link_failures(links: Sequence[PairReading]) -> str:
    failed: dict[tuple[str, str], list[str]] = {}
    for link in links:
        for error in link.errors.values():
            where = f"{link.source} to {link.target}"
            failed.setdefault((error.query, render.clean(error.text)), []).append(where)
    return "; ".join(
        f"{query} on link{'s' if len(where) > 1 else ''} {', '.join(where)} ({text})"
        for (query, text), where in failed.items()
    )


def topo(ctx: Context) -> int:
    when = time.time()
    links = reading.read_pairs([(card.index, card.device) for card in ctx.cards])
    fatal(links)
    if ctx.args.json:
        from . import jsondoc

        listed = [(card.index, card.name, card.bdf) for card in ctx.cards]
        emit([jsondoc.dumps(jsondoc.topo(ctx.envelope("topo", when), listed, links))])
    elif ctx.csv is not None:
        ctx.note_simulated_csv()
        values = [reading.QUERIES[method].values[0] for method in reading.PAIR_QUERIES]
        lines = [",".join(["from", "to", *(value.field for value in values)])]
        for link in links:
            cells = [str(link.source), str(link.target)]
            for value in values:
                failed = link.error(value)
                got = link.get(value)
                cells.append(
                    f"[{render.clean(failed.text)}]"
                    if failed is not None
                    else ("yes" if got else "no")
                    if value.kind == "bool"
                    else render.clean(str(got))
                )
            lines.append(",".join(csv_text(cell) for cell in cells))
        emit(lines if ctx.csv[0] else lines[1:])
    else:
        named = [(card.index, card.name) for card in ctx.cards]
        emit(render.topo(ctx.heading(when), named, links))
    said = _link_failures(links)
    if said:
        warn(f"could not read {said}")
        return 1
    return 0


def governor_change(cards: Sequence[Card], profile: str) -> str:
    chosen = render.core_ranges([card.index for card in cards])
    return f"the governor profile of {len(cards)} cards ({chosen}) to {profile}"


def unconfirmed(cards: Sequence[Card], args: Arguments) -> str | None:
    """Why set-governor may not change `cards` without asking: several of them, no --yes and no
    terminal to ask on. None when it may go on (asking first, on a terminal)."""
    if len(cards) < 2 or args.yes or (sys.stdin is not None and sys.stdin.isatty()):
        return None
    what = governor_change(cards, str(args.profile))
    return f"set-governor would set {what}: give --yes to do so without a terminal"


def _confirmed(ctx: Context, profile: str) -> bool:
    """Whether the user agrees to change several cards: --yes, or yes on the terminal."""
    if len(ctx.cards) < 2 or ctx.args.yes:
        return True
    label = f" ({render.SIMULATED} cards)" if ctx.simulated else ""
    sys.stdout.flush()
    sys.stderr.write(f"Set {governor_change(ctx.cards, profile)}{label}? [y/N] ")
    sys.stderr.flush()
    try:
        answer = sys.stdin.readline()
    except KeyboardInterrupt:
        answer = ""
    if answer.strip().lower() in ("y", "yes"):
        return True
    if not answer.endswith("\n"):
        sys.stderr.write("\n")
    warn("nothing was changed")
    return False


class GovernorChange:
    """What setting one card's governor profile gave: the profile before and after (None when
    it could not be read) and the error that stopped it."""

    __slots__ = ("card", "previous", "now", "error")

    def __init__(self, card: Card) -> None:
        self.card = card
        self.previous: str | None = None
        self.now: str | None = None
        self.error: reading.QueryError | None = None


def _change_governor(card: Card, profile: smi.GovernorProfile) -> GovernorChange:
    change = GovernorChange(card)
    device = card.device
    steps: list[tuple[str, Callable[[], object]]] = [
        ("governor_profile", lambda: str(device.governor_profile())),
        ("set_governor_profile", lambda: device.set_governor_profile(profile)),
        ("governor_profile", lambda: str(device.governor_profile())),
    ]
    for place, (query, call) in enumerate(steps):
        result, change.error = reading.attempt(query, call)
        if change.error is not None:
            if change.error.internal:
                raise Failure(f"fatal error in the native library: {change.error.kind}")
            break
        if place == 0:
            change.previous = str(result)
        elif place == 2:
            change.now = str(result)
    return change


def set_governor(ctx: Context) -> int:
    """Sets the profile on each chosen card in turn and reads it back: one line per card as it
    is done; a card that fails leaves the others to be set."""
    profile = ctx.args.profile
    assert profile is not None
    requested = str(profile)
    if not _confirmed(ctx, requested):
        return 1
    changes = []
    for card in ctx.cards:
        change = _change_governor(card, profile)
        changes.append(change)
        if not ctx.args.json:
            name = render.clean(card.name) + (f", {render.SIMULATED}" if ctx.simulated else "")
            head = f"Card {card.index} ({name}): "
            if change.error is not None:
                line = f"failed: {change.error.query}: {render.clean(change.error.text)}"
            else:
                line = f"governor profile {change.now} (was {change.previous})"
            emit([head + line])
            sys.stdout.flush()
    if ctx.args.json:
        from . import jsondoc

        document = {
            **ctx.envelope("set-governor", time.time()),
            "requested": requested,
            "devices": [
                {
                    "index": change.card.index,
                    "name": change.card.name,
                    "bdf": change.card.bdf,
                    "previous": change.previous,
                    "governor": change.now,
                    "applied": change.now == requested,
                    "error": None if change.error is None else jsondoc.error(change.error),
                }
                for change in changes
            ],
        }
        emit([jsondoc.dumps(document)])
    status = 0
    failed: dict[tuple[str, str], list[int]] = {}
    for change in changes:
        if change.error is not None:
            key = (change.error.query, render.clean(change.error.text))
            failed.setdefault(key, []).append(change.card.index)
        elif change.now != requested:
            warn(
                f"card {change.card.index} reports governor profile {change.now} after "
                f"{requested} was set"
            )
            status = 1
    if failed:
        said = "; ".join(
            f"card{'s' if len(cards) > 1 else ''} {render.core_ranges(cards)} ({query}: {text})"
            for (query, text), cards in failed.items()
        )
        warn(f"could not set governor profile {requested} on {said}")
        status = 1
    return status


def version(ctx: Context) -> int:
    from corvane_smi_tools import package

    serving = ctx.serving
    if ctx.args.json:
        from . import jsondoc

        document = {
            **ctx.envelope("version", time.time()),
            "versions": {"corvane-smi": package.version(), "corvane_smi_py": smi.__version__},
            "library": {"kind": serving.kind, "path": serving.path},
        }
        emit([jsondoc.dumps(document)])
        return 0
    emit(
        [
            f"corvane-smi {package.version()} (corvane_smi_py {smi.__version__})",
            f"library    {render.clean(serving.path) if serving.path else 'unknown path'}",
            f"serving    {serving.kind}"
            + (f"  ({render.SIMULATED} cards)" if ctx.simulated else ""),
            f"driver     {render.clean(ctx.host.driver.text)}",
            f"simulated  {'yes' if ctx.simulated else 'no'}",
        ]
    )
    return 0


def version_unserved(args: Arguments, failure: Failure) -> int:
    """`version` when no library answered: the versions, where the library was looked for and
    why none answered, with the failure's exit status."""
    from corvane_smi_tools import library, package

    path = library.bundled_path(smi)
    settings = library.settings()
    serving = library.serving(smi)
    if serving.kind == library.NONE:
        answers = "none answers"
    else:
        answers = f"{render.clean(serving.describe())}, whose init() failed"
    if args.json:
        from . import jsondoc

        document = {
            **jsondoc.error_document("version", smi.__version__, failure.message, failure.status),
            "versions": {"corvane-smi": package.version(), "corvane_smi_py": smi.__version__},
            "library": {"kind": serving.kind, "path": serving.path},
            "search": {"bundled": path, "settings": settings, "why": failure.message},
        }
        emit([jsondoc.dumps(document)])
    else:
        emit(
            [
                f"corvane-smi {package.version()} (corvane_smi_py {smi.__version__})",
                f"library    {answers}",
                f"bundled    {render.clean(path) if path else 'unknown path'}",
                *(
                    f"setting    {name}"
                    + (f"={render.clean(value)}" if value is not None else " not set")
                    for name, value in settings.items()
                ),
                f"why        {render.clean(failure.message)}",
            ]
        )
    if not failure.said:
        warn(failure.message)
    return failure.status


# ---- repeating views ----


class Stop(Exception):
    """A key asked the repeating view to end: a normal end, as Ctrl-C is."""


class Ticker:
    """Waits for the next frame on the interval's grid; a frame that ran late moves the grid
    instead of being followed by a burst of catch-up frames. On a terminal, a resize wakes it
    early so the next frame fits the new size, and `typed` gets what is typed on standard input
    (a terminal in cbreak mode) while it waits."""

    def __init__(
        self, interval: float, watch_resize: bool, typed: Callable[[str], None] | None = None
    ) -> None:
        self.interval = interval
        self.tick = time.monotonic()
        self.reader: int | None = None
        self.previous_fd = -1
        self.typed = typed
        if watch_resize:
            self._watch_resize()

    def _watch_resize(self) -> None:
        import signal

        reader, writer = os.pipe()
        os.set_blocking(reader, False)
        os.set_blocking(writer, False)
        try:
            self.previous_fd = signal.set_wakeup_fd(writer)
        except ValueError:  # not the main thread
            os.close(reader)
            os.close(writer)
            return
        # The C-level handler writes to the wakeup pipe only for signals with a Python handler.
        signal.signal(signal.SIGWINCH, lambda signum, frame: None)
        self.reader, self.writer = reader, writer

    def wait(self) -> None:
        now = time.monotonic()
        self.tick = max(self.tick + self.interval, now)
        if self.reader is None and self.typed is None:
            time.sleep(self.tick - now)
            return
        import select

        while True:
            left = self.tick - time.monotonic()
            if left <= 0:
                return
            watched = [fd for fd in (self.reader, 0 if self.typed else None) if fd is not None]
            ready, _, _ = select.select(watched, [], [], left)
            if 0 in ready and self.typed is not None:
                typed = os.read(0, 256)
                if typed:
                    self.typed(typed.decode("utf-8", "replace"))
                else:  # end of input: no more keys
                    self.typed = None
            if self.reader is not None and self.reader in ready:
                try:
                    woken = os.read(self.reader, 64)
                except BlockingIOError:
                    continue
                import signal

                if signal.SIGWINCH in woken:
                    self.tick = time.monotonic()
                    return

    def close(self) -> None:
        import signal

        # Once the view has ended, a second Ctrl-C ends the process at once again.
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            signal.signal(signal.SIGINT, signal.SIG_DFL)
        if self.reader is not None:
            signal.set_wakeup_fd(self.previous_fd)
            signal.signal(signal.SIGWINCH, signal.SIG_DFL)
            os.close(self.reader)
            os.close(self.writer)
            self.reader = None


def stopped_by_ctrl_c() -> None:
    """Ctrl-C is how watch and log are meant to end: from here on it raises KeyboardInterrupt,
    which they take as a normal end."""
    import signal

    if signal.getsignal(signal.SIGINT) is signal.SIG_DFL:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def _colour_wanted() -> bool:
    return (
        sys.stdout.isatty() and not os.environ.get("NO_COLOR") and os.environ.get("TERM") != "dumb"
    )


def _unicode_ok() -> bool:
    encoding = getattr(sys.stdout, "encoding", None) or "ascii"
    try:
        "█▁·".encode(encoding)
    except (UnicodeEncodeError, LookupError):
        return False
    return True


def _repeat(
    ctx: Context,
    interval: float,
    frame: Callable[[int], None],
    watch_resize: bool = False,
    start: Callable[[], None] | None = None,
    typed: Callable[[str], None] | None = None,
) -> int:
    """Writes frame(number of frames before it) every interval until --count is reached, there
    is no card, or Ctrl-C or Stop, which are a normal end."""
    count = ctx.args.count
    stopped_by_ctrl_c()
    ticker = Ticker(interval, watch_resize=watch_resize, typed=typed)
    shown = 0
    try:
        if start is not None:
            start()
            sys.stdout.flush()
        while True:
            frame(shown)
            sys.stdout.flush()
            shown += 1
            # Without cards every frame would be the same message.
            if (count is not None and shown >= count) or not ctx.cards:
                return 0
            ticker.wait()
    except (KeyboardInterrupt, Stop):
        return 0
    finally:
        ticker.close()


def _terminal_size() -> tuple[int, int]:
    import shutil

    size = shutil.get_terminal_size()
    if size.columns <= 0 or size.lines <= 0:
        # A terminal that reports no size (a fresh pty) gets the usual fallback; up to 3.10
        # shutil passes the zeros on.
        return 80, 24
    return size.columns, size.lines


def _cbreak() -> list[Any] | None:
    """Standard input made to pass each key at once, unechoed, when it is a terminal of ours to
    set: the settings to put back, else None (no keys)."""
    try:
        if not sys.stdin or not os.isatty(0):
            return None
        import termios

        saved = termios.tcgetattr(0)
        changed = termios.tcgetattr(0)
        changed[3] &= ~(termios.ICANON | termios.ECHO)
        changed[6][termios.VMIN] = 1
        changed[6][termios.VTIME] = 0
        termios.tcsetattr(0, termios.TCSANOW, changed)
    except (OSError, ValueError):  # termios.error is an OSError
        return None
    return saved


def watch(ctx: Context) -> int:
    """Frames until --count is reached, q or Ctrl-C. On a terminal: the live view, redrawn in
    place, its keys read from standard input; otherwise the overview's frames one after another
    (JSON: one document per line)."""
    as_json = ctx.args.json
    in_place = sys.stdout.isatty() and not as_json
    interval = ctx.args.interval
    if not in_place:

        def printed(shown: int) -> None:
            when = time.time()
            if as_json:
                from . import jsondoc

                readings = read_all(ctx, ALL_QUERIES)
                document = jsondoc.overview(ctx.envelope("overview", when), JSON_FIELDS, readings)
                sys.stdout.write(jsondoc.dumps(document, compact=True) + "\n")
            else:
                readings = read_all(ctx, TABLE_QUERIES)
                table = render.overview(ctx.heading(when), readings)
                sys.stdout.write(("\n" if shown else "") + "\n".join(table) + "\n")
            report_change(ctx, readings)

        return _repeat(ctx, interval, printed)

    from . import live

    style = live.Style(_colour_wanted(), _unicode_ok())
    saved = _cbreak()
    view = live.View(ctx.args.layout, keyboard=saved is not None)
    last: list[CardReading] = []
    when = turned = 0.0

    def draw(clear: bool) -> None:
        columns, lines = _terminal_size()
        top = live.heading(
            smi.__version__, ctx.host.driver.text, when, ctx.simulated, max(columns, 20)
        )
        shown = live.frame(top, last, view, (columns, lines), style, interval, ctx.args.power_scale)
        body = "".join(line + CLEAR_LINE + "\n" for line in shown)
        sys.stdout.write((CLEAR if clear else "") + HOME + body + CLEAR_BELOW)
        sys.stdout.flush()

    def frame(shown: int) -> None:
        nonlocal last, when, turned
        # Without keys, each reading turns the page; a resize, which also reads, does not.
        if shown and not view.keyboard and time.monotonic() - turned >= interval * 0.9:
            view.turn(len(last))
            turned = time.monotonic()
        when = time.time()
        last = read_all(ctx, LIVE_QUERIES)
        draw(shown == 0)

    def typed(text: str) -> None:
        pressed = live.keys(text)
        if "quit" in pressed:
            raise Stop
        for key in pressed:
            view.press(key)
        if pressed:
            draw(False)

    try:
        return _repeat(
            ctx, interval, frame, watch_resize=True, typed=typed if view.keyboard else None
        )
    finally:
        if saved is not None:
            import termios

            try:
                termios.tcsetattr(0, termios.TCSADRAIN, saved)
            except OSError:
                pass


LOG_FIELDS = [
    fields.FIELDS[name]
    for name in (
        "index",
        "temperature_c.soc_peak",
        "temperature_c.ambient",
        "power_w",
        "utilization_percent",
        "core_frequency_mhz",
        "memory_frequency_mhz",
        "governor",
        "alive",
    )
]
LOG_TIME = "%Y-%m-%dT%H:%M:%S"
# 2026-01-02T03:04:05.678+01:00
LOG_TIME_WIDTH = 29


def _log_time(when: float) -> str:
    """ISO 8601 local time to the millisecond, so that readings less than a second apart differ;
    cut, not rounded, so that the second never runs ahead of the clock's."""
    seconds = int(when)
    stamp = time.strftime(LOG_TIME + "%z", time.localtime(seconds))
    milliseconds = min(int((when - seconds) * 1000), 999)
    # ISO 8601 spells the offset +hh:mm.
    return f"{stamp[:-5]}.{milliseconds:03d}{stamp[-5:-2]}:{stamp[-2:]}"


def _log_text_header(columns: Sequence[fields.Field], simulated: bool) -> list[str]:
    titles = ["# TIME".ljust(LOG_TIME_WIDTH)] + [
        field.title.rjust(field.width)
        if field.style not in ("text",)
        else field.title.ljust(field.width)
        for field in columns
    ]
    units = ["# local, ISO 8601".ljust(LOG_TIME_WIDTH)] + [
        (field.unit or "").rjust(field.width)
        if field.style not in ("text",)
        else "".ljust(field.width)
        for field in columns
    ]
    label = [f"# {render.SIMULATED} cards"] if simulated else []
    return [*label, " ".join(titles).rstrip(), " ".join(units).rstrip()]


def _log_text_line(stamp: str, columns: Sequence[fields.Field], card: CardReading) -> str:
    cells = [stamp.ljust(LOG_TIME_WIDTH)]
    said = []
    for field in columns:
        error = field.error(card)
        if error is not None and error is card.failed:
            cells.append("failed: " + render.clean(error.text))
            break
        if error is not None:
            text = FAILED_MARK
            said.append(f"{error.query}: {render.clean(error.text)}")
        else:
            text = render.fit(
                render.clean(fields.text(field, field.get(card))), max(field.width, 3)
            )
        cells.append(text.ljust(field.width) if field.style == "text" else text.rjust(field.width))
    line = " ".join(cells).rstrip()
    # Each failing query once, after the columns, which keep their places.
    said = list(dict.fromkeys(said))
    return line + (f"  {FAILED_MARK} " + "; ".join(said) if said else "")


def log(ctx: Context) -> int:
    """One line per card per interval, for tee and log shippers: fixed columns, a header with
    units once at the start, each line flushed as it is written."""
    columns = ctx.fields if ctx.fields is not None else LOG_FIELDS
    if columns[0].name != "index":
        columns = [fields.FIELDS["index"], *[f for f in columns if f.name != "index"]]
    queries = fields.queries(columns)
    if ctx.args.json:
        from . import jsondoc

    def header() -> None:
        if ctx.args.json:
            return
        if ctx.csv is not None:
            ctx.note_simulated_csv()
            if ctx.csv[0]:
                sys.stdout.write(csv_header(["time"], columns, ctx.csv[1]) + "\n")
            return
        for line in _log_text_header(columns, ctx.simulated):
            sys.stdout.write(line + "\n")

    def lines(shown: int) -> None:
        when = time.time()
        stamp = _log_time(when)
        readings = []
        for card in ctx.cards:
            got = card.read(queries)
            fatal([got])
            readings.append(got)
            if ctx.args.json:
                document = jsondoc.query(ctx.envelope("log", when), columns, [got])
                line = jsondoc.dumps(document, compact=True)
            elif ctx.csv is not None:
                line = csv_lines(columns, [([stamp], got)], ctx.csv[1])[0]
            else:
                line = _log_text_line(stamp, columns, got)
            sys.stdout.write(line + "\n")
            sys.stdout.flush()
        report_change(ctx, readings)

    return _repeat(ctx, ctx.args.interval, lines, start=header)
