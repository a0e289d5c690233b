"""Entry point of corvane-smi and of `python -m corvane_smi_cli`."""

from __future__ import annotations

import argparse
import io
import os
import sys
from collections.abc import Sequence

PROG = "corvane-smi"


def _index(text: str) -> list[int]:
    """One index or a comma-separated list of them."""
    return [_card(part) for part in text.split(",")]


def _card(text: str) -> int:
    try:
        index = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a card index: {text!r}") from None
    if index < 0:
        raise argparse.ArgumentTypeError(f"not a card index: {index}")
    return index


def _interval(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not seconds > 0 or seconds == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds: {text!r}")
    return seconds


def _count(text: str) -> int:
    try:
        count = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a frame count: {text!r}") from None
    if count < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {count}")
    return count


def _view_options(parser: argparse.ArgumentParser, top: bool) -> None:
    # Given before or after the subcommand; the subcommand's copy must not reset what was given
    # before it, hence SUPPRESS there.
    parser.add_argument(
        "--json",
        action="store_true",
        default=False if top else argparse.SUPPRESS,
        help="print one JSON document (watch: one per line) instead of text",
    )
    parser.add_argument(
        "-d",
        "--device",
        type=_index,
        action="extend",
        metavar="INDEX",
        default=None if top else argparse.SUPPRESS,
        help="only this card (its position in list_devices()); repeatable, or 0,2,3",
    )


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Show and manage Corvane NPU cards. Without a command: one line per card.",
        epilog="Exit status: 0 done, 1 library error or governor not applied, 2 usage error.",
    )
    parser.add_argument("--version", action="store_true", help="print the version and exit")
    _view_options(parser, top=True)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")

    view = sub.add_parser("info", help="identity of each card and its device files")
    _view_options(view, top=False)
    view = sub.add_parser("topo", help="link types and P2P access between the cards")
    _view_options(view, top=False)
    view = sub.add_parser("watch", help="the overview, refreshed until Ctrl-C")
    _view_options(view, top=False)
    view.add_argument(
        "--interval",
        type=_interval,
        default=2.0,
        metavar="S",
        help="seconds between frames (default 2)",
    )
    view.add_argument("--count", type=_count, metavar="N", help="stop after N frames")

    setter = sub.add_parser("set-governor", help="set a card's governor profile")
    setter.add_argument("device_index", type=_card, metavar="DEVICE", help="card index")
    setter.add_argument(
        "profile", type=str.lower, choices=["performance", "powersave"], help="profile to set"
    )
    setter.add_argument(
        "--json", action="store_true", default=argparse.SUPPRESS, help="print a JSON document"
    )
    return parser


def _fail(message: str) -> int:
    text = " ".join(message.split()) or "failed"
    print(f"{PROG}: {text}", file=sys.stderr)
    return 1


def _is_native_failure(error: BaseException) -> bool:
    """The module's fatal errors derive from BaseException; Python's own such classes (SystemExit,
    KeyboardInterrupt, GeneratorExit, groups) and other packages' must pass through untouched."""
    cls = type(error)
    return not isinstance(error, Exception) and cls.__module__.split(".")[0] == "corvane_smi_py"


def _quiet_stdout() -> None:
    # The reader went away: later writes (and the flush at exit) go nowhere instead of raising.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def main(argv: Sequence[str] | None = None) -> int:
    given = list(sys.argv[1:] if argv is None else argv)
    if given[:1] == ["exporter"]:
        from corvane_smi_exporter.__main__ import main as exporter

        return exporter(given[1:])
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command == "set-governor" and args.device:
        parser.error("-d/--device does not apply to set-governor; give the card as DEVICE")
    for stream in (sys.stdout, sys.stderr):
        # A card name the locale cannot encode must not end the program.
        if isinstance(stream, io.TextIOWrapper):
            stream.reconfigure(errors="replace")
    try:
        from . import commands
    except ImportError as error:
        return _fail(f"cannot load corvane_smi_py: {error}")
    try:
        status = commands.run(args)
        sys.stdout.flush()
        return status
    except commands.UsageError as error:
        parser.error(str(error))
    except RuntimeError as error:
        # The module's library errors are plain RuntimeErrors; subclasses are Python's own.
        if type(error) is not RuntimeError:
            raise
        return _fail(str(error))
    except BrokenPipeError:
        _quiet_stdout()
        return 1
    except KeyboardInterrupt:
        return 130
    except BaseException as error:
        if _is_native_failure(error):
            return _fail(f"fatal error in the native library: {error}")
        raise


if __name__ == "__main__":
    sys.exit(main())
