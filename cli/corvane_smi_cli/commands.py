"""The command line: the options, the table of subcommands, and the parser built from them.

To add a subcommand, add a row to COMMANDS: its name, a one-line summary, the options of OPTIONS
it takes, and what runs it: either `view`, the name of a function of views.py (given the checked
arguments and the chosen cards), or `delegate`, "module" or "module:function" naming a function
(main by default) that gets every argument but --simulator, before or after the command's name,
and returns the exit status. An option is accepted before or after the
subcommand alike; one given to a command that does not take it is a usage error of that command,
reported with that command's usage line.

The parser is our own rather than argparse: building an argparse parser for these commands
costs more than reading 64 cards, and these rules are short.
"""

from __future__ import annotations

PROG = "corvane-smi"

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence

    from corvane_smi_py import GovernorProfile

    from .fields import Field


class Option:
    """`value`: the metavar of the option's value, None for a flag. `repeat` options collect
    every use."""

    __slots__ = ("flags", "dest", "value", "repeat", "help")

    def __init__(
        self, *flags: str, value: str | None = None, repeat: bool = False, help: str
    ) -> None:
        self.flags = flags
        self.dest = flags[-1].lstrip("-").replace("-", "_")
        self.value = value
        self.repeat = repeat
        self.help = help

    @property
    def default(self) -> object:
        return False if self.value is None else None

    def usage(self) -> str:
        flag = self.flags[0]
        return f"[{flag} {self.value}]" if self.value else f"[{flag}]"


OPTIONS = {
    option.dest: option
    for option in (
        Option("--json", help="print JSON (watch and log: one document per line) instead of text"),
        Option(
            "--simulator",
            help="use the bundled simulator's cards (as CORVANE_SMI_SIMULATOR=1 does)",
        ),
        Option(
            "-d",
            "--device",
            value="CARD",
            repeat=True,
            help="only this card: an index, a UUID or a unique prefix of one, a PCI address "
            "(with or without the domain), a serial number, or all; repeatable, or CARD,CARD",
        ),
        Option(
            "--query",
            value="FIELD,...",
            help="only these fields, one row per card; --help-query lists them",
        ),
        Option(
            "--format",
            value="FORMAT",
            help="text (the default), json (as --json) or csv, with options: csv,noheader,nounits",
        ),
        Option(
            "--help-query", help="list the fields of --query with their units and meaning, and exit"
        ),
        Option("--interval", value="S", help="seconds between readings (default 2)"),
        Option("--count", value="N", help="stop after N readings (default: until Ctrl-C)"),
        Option(
            "-y",
            "--yes",
            help="change several cards without asking (needed when standard input is not a "
            "terminal)",
        ),
        Option(
            "--compact",
            help="one line per card, also where every card's block would fit (default: blocks "
            "when every card fits the terminal, else one line per card)",
        ),
        Option("--detailed", help="a block per card, also where not every card fits"),
        Option(
            "--power-scale",
            value="W",
            help="the watts of a full PWR bar (default 100); UTIL bars are full at 100 %, TEMP "
            "bars at 100 C",
        ),
    )
}

HELP = Option("-h", "--help", help="show this help and exit")
VERSION = Option("--version", help="print the version and exit")
CARDS = ("json", "simulator", "device")
# The topics of `corvane-smi help`, shipped as topics/NAME.txt beside this file.
TOPICS = ("selectors", "fields", "formats", "json", "exit-status", "library", "simulator")


class Command:
    """`formats`: what --format takes besides text and json (csv), when the command takes
    --format. `extra`: the optional dependencies a delegate needs, as pip names the extra."""

    __slots__ = (
        "name",
        "summary",
        "options",
        "view",
        "delegate",
        "aliases",
        "positionals",
        "formats",
        "extra",
        "details",
    )

    def __init__(
        self,
        name: str,
        summary: str,
        options: Sequence[str] = CARDS,
        view: str | None = None,
        delegate: str | None = None,
        aliases: Sequence[str] = (),
        positionals: str = "",
        formats: Sequence[str] = (),
        extra: str | None = None,
        details: str = "",
    ) -> None:
        self.name = name
        self.summary = summary
        self.options = tuple(options)
        self.view = view
        self.delegate = delegate
        self.aliases = tuple(aliases)
        # Shown in the usage line; a command without them takes no positional arguments.
        self.positionals = positionals
        self.formats = tuple(formats)
        self.extra = extra
        # A paragraph of --help after the summary.
        self.details = details

    @property
    def prog(self) -> str:
        return PROG if self is OVERVIEW else f"{PROG} {self.name}"

    def usage(self) -> str:
        if self.delegate is not None:
            return f"usage: {self.prog} [ARGUMENTS ...]"
        parts = [self.prog, HELP.usage()]
        if self is OVERVIEW:
            parts.append(VERSION.usage())
        parts += [OPTIONS[dest].usage() for dest in self.options]
        if self is OVERVIEW:
            parts.append("[COMMAND]")
        if self.positionals:
            parts.append(self.positionals)
        return "usage: " + " ".join(parts)


OVERVIEW = Command(
    "overview",
    "Show and manage Corvane NPU cards. Without a command: one row per card.",
    (*CARDS, "query", "format", "help_query"),
    view="overview",
    formats=("csv",),
)

COMMANDS = [
    Command(
        "info",
        "identity of each card and its device files",
        (*CARDS, "format"),
        view="info",
        formats=("csv",),
    ),
    Command(
        "topo",
        "link types and P2P access between the cards",
        (*CARDS, "format"),
        view="topo",
        formats=("csv",),
    ),
    Command(
        "watch",
        "a live view of the cards, until q or Ctrl-C",
        (*CARDS, "interval", "count", "compact", "detailed", "power_scale"),
        view="watch",
        details=(
            "On a terminal, each card gets a block of bars (utilization, power, temperature) and "
            "a strip of its PE cores while every card fits; otherwise each card gets one line "
            "(index, utilization, power, SoC temperature, liveness, governor), and the keys "
            "scroll: Up/Down (or j/k) by a card, PgUp/PgDn (or b/Space) by a page, Home/End "
            "(or g/G) to the first or last card; c switches between blocks and lines, q quits. "
            "Bars are full at fixed references, stated on screen: 100 % utilization, the "
            "--power-scale (100 W by default), 100 C. When standard input is not a terminal, "
            "the pages turn at each reading. When standard output is not a terminal, watch "
            "prints the overview's table (or, with --json, its document) at each reading."
        ),
    ),
    Command(
        "log",
        "one line per card per interval, for files and log shippers",
        (*CARDS, "interval", "count", "query", "format"),
        view="log",
        aliases=("dmon",),
        formats=("csv",),
    ),
    Command(
        "set-governor",
        "set the governor profile (Performance or PowerSave) of one card or several",
        (*CARDS, "yes", "format"),
        view="set_governor",
        positionals="[CARD] PROFILE",
    ),
    Command(
        "version",
        "versions of the tool, the module, the library serving them and the driver; where the "
        "library was looked for when none answers",
        ("json", "simulator", "format"),
        view="version",
    ),
    Command(
        "help",
        "a topic of help: " + ", ".join(TOPICS),
        (),
        positionals="[TOPIC]",
    ),
    Command(
        "exporter",
        "serve the cards' metrics to Prometheus",
        (),
        delegate="corvane_smi_exporter.__main__",
        extra="exporter",
    ),
    Command(
        "device-plugin",
        "offer the cards to Kubernetes pods",
        (),
        delegate="corvane_smi_deviceplugin.__main__",
        extra="kubernetes",
    ),
    Command(
        "cdi",
        "write the CDI file naming the cards, for the device plugin's --cdi",
        (),
        delegate="corvane_smi_deviceplugin.cdi",
    ),
    Command(
        "profiles",
        "the simulator's shipped profiles",
        (),
        delegate="corvane_smi_sim.commands:profiles_main",
    ),
    Command(
        "snapshot",
        "capture the serving host into a simulator profile (--profile FILE)",
        (),
        delegate="corvane_smi_sim.commands:snapshot_main",
    ),
    Command(
        "reset-state",
        "the simulated host's governors and time back to the start",
        (),
        delegate="corvane_smi_sim.commands:reset_state_main",
    ),
]

EPILOG = (
    "Options may stand before or after the command. Exit status: 0 done; 1 library error, a card "
    "that could not be read, or output that could not be written; 2 usage error, or the "
    "simulator asked for while another library would answer. Ctrl-C ends "
    "watch and log with 0, anything else by SIGINT (130 in a shell). More: corvane-smi help "
    "TOPIC, the topics being " + ", ".join(TOPICS) + "."
)


class Failure(Exception):
    """The whole command failed: one line on standard error and the exit status. `said`: the
    library has written the line already."""

    def __init__(self, message: str, status: int = 1, said: bool = False) -> None:
        super().__init__(message)
        self.message = message
        self.status = status
        self.said = said


class Usage(Exception):
    """A usage error, reported with the usage line of `command` (the one the user gave)."""

    def __init__(self, command: Command, message: str) -> None:
        super().__init__(message)
        self.command = command
        self.message = message

    def text(self) -> str:
        return f"{self.command.usage()}\n{self.command.prog}: error: {self.message}"


class Arguments:
    """What the command line asked for: `values` holds the options as given (texts, True for
    flags, lists for repeated ones); check() sets the typed attributes from them."""

    def __init__(self) -> None:
        self.command = OVERVIEW
        self.help = False
        self.version = False
        self.positionals: list[str] = []
        self.given: list[Option] = []
        self.values: dict[str, object] = {}
        self.json = False
        self.simulator = False
        self.help_query = False
        self.yes = False
        self.device: list[str] | None = None
        self.interval = 2.0
        self.count: int | None = None
        # watch: "auto", "compact" or "detailed", and the watts of a full power bar.
        self.layout = "auto"
        self.power_scale = 100.0
        # (header, units) when the output is CSV.
        self.csv: tuple[bool, bool] | None = None
        self.fields: list[Field] | None = None
        self.profile_name = ""
        # The profile set-governor sets, found by name once the module is loaded.
        self.profile: GovernorProfile | None = None

    def text(self, dest: str) -> str | None:
        value = self.values.get(dest)
        return value if isinstance(value, str) else None


def command_named(name: str) -> Command | None:
    for command in COMMANDS:
        if name == command.name or name in command.aliases:
            return command
    return None


FLAGS = {flag: option for option in (*OPTIONS.values(), HELP, VERSION) for flag in option.flags}


def parse(argv: Sequence[str]) -> Arguments:
    """The command and its options, before or after it; raises Usage."""
    args = Arguments()
    chosen: Command | None = None
    pending = list(argv)
    only_positionals = False
    unknown: list[str] = []
    before: list[str] = []  # what stood before the command, handed on to a delegate
    while pending:
        token = pending.pop(0)
        current = chosen or OVERVIEW
        if only_positionals or token == "-" or not token.startswith("-"):
            if chosen is None:
                chosen = command_named(token)
                if chosen is None:
                    names = ", ".join(repr(c.name) for c in COMMANDS)
                    raise Usage(OVERVIEW, f"invalid choice: {token!r} (choose from {names})")
                args.command = chosen
                if chosen.delegate is not None:
                    # Its options are its own to check, wherever they stand.
                    args.positionals = before + pending
                    return args
                continue
            args.positionals.append(token)
            continue
        if chosen is None:
            before.append(token)
        if token == "--":
            only_positionals = True
            continue
        flag, equals, attached = token.partition("=")
        if not equals and token[:2] in ("-d",) and len(token) > 2:
            flag, attached, equals = "-d", token[2:], "="
        option = FLAGS.get(flag)
        if option is None:
            # Reported once the command is known, with its usage line.
            unknown.append(token)
            continue
        if option.value is None:
            if equals:
                raise Usage(current, f"argument {flag}: ignored explicit argument {attached!r}")
            value: object = True
        elif equals:
            value = attached
        elif pending:
            value = pending.pop(0)
            if chosen is None:
                before.append(value)
        else:
            raise Usage(current, f"argument {'/'.join(option.flags)}: expected one argument")
        if option is HELP:
            args.help = True
        elif option is VERSION:
            args.version = True
        elif option.repeat:
            previous = args.values.get(option.dest)
            args.values[option.dest] = [*(previous if isinstance(previous, list) else []), value]
        else:
            args.values[option.dest] = value
        args.given.append(option)
    command = args.command
    if unknown:
        raise Usage(command, f"unrecognized arguments: {' '.join(unknown)}")
    args.json = args.values.get("json") is True
    args.simulator = args.values.get("simulator") is True
    args.help_query = args.values.get("help_query") is True
    args.yes = args.values.get("yes") is True
    if args.help:
        return args
    for option in args.given:
        if option is VERSION and command is not OVERVIEW:
            raise Usage(command, "argument --version: not an option of " + command.name)
        if option not in (HELP, VERSION) and option.dest not in command.options:
            what = "the overview" if command is OVERVIEW else command.name
            raise Usage(command, f"argument {option.flags[-1]}: not an option of {what}")
    if command.delegate is None:
        if args.positionals and not command.positionals:
            raise Usage(command, f"unrecognized arguments: {' '.join(args.positionals)}")
        check(command, args)
    return args


# ---- values ----


def _interval(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        raise ValueError(f"not a number of seconds: {text!r}") from None
    if not 0 < seconds < float("inf"):
        raise ValueError(f"must be a positive number of seconds: {text!r}")
    return seconds


def _count(text: str) -> int:
    try:
        count = int(text)
    except ValueError:
        raise ValueError(f"not a count: {text!r}") from None
    if count < 1:
        raise ValueError(f"must be at least 1: {count}")
    return count


def _watts(text: str) -> float:
    try:
        watts = float(text)
    except ValueError:
        raise ValueError(f"not a number of watts: {text!r}") from None
    if not 0 < watts < float("inf"):
        raise ValueError(f"must be a positive number of watts: {text!r}")
    return watts


def _format(text: str, command: Command) -> tuple[bool, bool] | str | None:
    """None for text, "json" for JSON; (header, units) for csv."""
    kind, *flags = [part.strip().lower() for part in text.split(",")]
    kinds = ("text", "json", *command.formats)
    if kind in ("text", "json") and not flags:
        return None if kind == "text" else "json"
    if kind not in kinds or kind != "csv":
        named = ", ".join(kinds[:-1]) + " or " + kinds[-1]
        if kind == "csv":
            raise ValueError(f"{command.name} has no csv output ({named})")
        options = ", csv with noheader and nounits" if "csv" in kinds else ""
        raise ValueError(f"unknown format {text!r} ({named}{options})")
    unknown = [flag for flag in flags if flag not in ("noheader", "nounits")]
    if unknown:
        raise ValueError(f"unknown csv option {unknown[0]!r} (noheader, nounits)")
    return "noheader" not in flags, "nounits" not in flags


def check(command: Command, args: Arguments) -> None:
    """Sets the typed values from the texts given; raises Usage."""
    flag = ""
    try:
        flag, interval = "--interval", args.text("interval")
        if interval is not None:
            args.interval = _interval(interval)
        flag, count = "--count", args.text("count")
        if count is not None:
            args.count = _count(count)
        flag, form = "--format", args.text("format")
        chosen = _format(form, command) if form is not None else None
        flag, scale = "--power-scale", args.text("power_scale")
        if scale is not None:
            args.power_scale = _watts(scale)
    except ValueError as error:
        raise Usage(command, f"argument {flag}: {error}") from None
    if chosen is not None and chosen != "json" and args.json:
        raise Usage(command, f"argument --format: give --json or --format {form}, not both")
    if isinstance(chosen, tuple):
        args.csv = chosen
    elif chosen == "json":
        args.json = True
    if args.values.get("compact") and args.values.get("detailed"):
        raise Usage(command, "argument --detailed: give --compact or --detailed, not both")
    if args.values.get("compact"):
        args.layout = "compact"
    elif args.values.get("detailed"):
        args.layout = "detailed"
    query = args.text("query")
    if query is not None:
        from . import fields

        try:
            args.fields = fields.parse(query)
        except fields.UnknownField as error:
            raise Usage(
                command, f"argument --query: unknown field {error}; --help-query lists them"
            ) from None
    devices = args.values.get("device")
    if isinstance(devices, list):
        from corvane_smi_tools import selectors

        args.device = selectors.split(devices)
    if command.name == "set-governor":
        _set_governor_targets(command, args)
    elif len(args.positionals) > 1:
        raise Usage(command, f"unrecognized arguments: {' '.join(args.positionals[1:])}")


def _set_governor_targets(command: Command, args: Arguments) -> None:
    """[CARD] PROFILE: the card as an argument or with -d, once."""
    targets = args.positionals
    if not targets:
        raise Usage(command, "the following arguments are required: PROFILE")
    if len(targets) > 2:
        raise Usage(command, f"unrecognized arguments: {' '.join(targets[2:])}")
    args.profile_name = targets[-1]
    if len(targets) == 2:
        if args.device:
            raise Usage(command, "give the card either as CARD or with -d/--device, not both")
        from corvane_smi_tools import selectors

        args.device = selectors.split([targets[0]])
    elif not args.device:
        raise Usage(command, "the following arguments are required: CARD (or -d/--device)")


def help_text(command: Command) -> str:
    """--help of a command: its usage, what it does, its options (and the commands, for the
    overview)."""
    import textwrap

    lines = [
        command.usage(),
        "",
        command.summary[0].upper() + command.summary[1:].rstrip(".") + ".",
    ]
    if command.details:
        lines += ["", *textwrap.wrap(command.details, 100, break_on_hyphens=False)]
    if command is OVERVIEW:
        lines += ["", "commands:"]
        width = max(len(c.name) for c in COMMANDS)
        for c in COMMANDS:
            also = f" (also {', '.join(c.aliases)})" if c.aliases else ""
            lines.append(f"  {c.name:{width}}  {c.summary}{also}")
    shown = [HELP, *([VERSION] if command is OVERVIEW else [])]
    shown += [OPTIONS[dest] for dest in command.options]
    if command.delegate is None:
        heads = [
            ", ".join(f"{flag} {option.value}" if option.value else flag for flag in option.flags)
            for option in shown
        ]
        width = max(len(head) for head in heads)
        lines += ["", "options:"]
        for head, option in zip(heads, shown):
            wrapped = textwrap.wrap(option.help, 96 - width) or [""]
            lines.append(f"  {head:{width}}  {wrapped[0]}")
            lines += [f"  {'':{width}}  {more}" for more in wrapped[1:]]
    extras = [c for c in (COMMANDS if command is OVERVIEW else [command]) if c.extra]
    if extras:
        from corvane_smi_tools.package import install_command

        lines += ["", "optional dependencies, added to this installation by:"]
        for extra in dict.fromkeys(c.extra for c in extras if c.extra):
            names = ", ".join(c.name for c in extras if c.extra == extra)
            lines.append(f"  {names}: {install_command(extra)}")
    lines += ["", *textwrap.wrap(EPILOG, 100, break_on_hyphens=False)]
    return "\n".join(lines) + "\n"


def topic_text(name: str | None) -> str:
    """What `corvane-smi help NAME` prints: a topic, or a command's --help; without a name, the
    overview's --help. ValueError for an unknown name."""
    if name is None:
        return help_text(OVERVIEW)
    wanted = name.strip().lower()
    command = command_named(wanted)
    if command is not None:
        return help_text(command)
    if wanted == "fields":
        # Made from the fields' table, as --help-query is.
        from . import fields

        return "".join(line + "\n" for line in fields.help_text())
    if wanted not in TOPICS:
        raise ValueError(
            f"unknown topic {name!r} (topics: {', '.join(TOPICS)}; or a command's name)"
        )
    import os

    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "topics", wanted + ".txt")
    with open(path, encoding="utf-8") as topic:
        return topic.read()


def json_wanted(argv: Sequence[str]) -> bool:
    """Whether JSON was asked for (--json, --format json), also when the arguments could not be
    parsed."""
    previous = ""
    for arg in argv:
        if arg == "--":
            return False
        if arg == "--json" or arg.lower() == "--format=json":
            return True
        if previous == "--format" and arg.strip().lower() == "json":
            return True
        previous = arg
    return False
