"""Entry point of corvane-smi and of `python -m corvane_smi_cli`."""

from __future__ import annotations

# _signal rather than signal: the latter builds enumerations of every signal on import, which
# costs a twentieth of the whole command. Type checkers know the same functions as signal's.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import signal as _signal
else:
    import _signal

# Until a command asks for Ctrl-C as its way to end (watch, log), Ctrl-C ends the process by
# SIGINT at once, as it ends other Unix tools: no traceback from wherever it struck, and the
# shell sees 130. Set first, so that it covers the imports too; an ignored SIGINT stays ignored.
if _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler:
    _signal.signal(_signal.SIGINT, _signal.SIG_DFL)

import io  # noqa: E402 - after the SIGINT handler
import os  # noqa: E402 - after the SIGINT handler
import sys  # noqa: E402 - after the SIGINT handler

from . import commands  # noqa: E402 - after the SIGINT handler
from .commands import PROG, Failure, Usage  # noqa: E402 - after the SIGINT handler

if TYPE_CHECKING:
    from collections.abc import Sequence
    from typing import TextIO

    from corvane_smi_tools.library import Serving
    from corvane_smi_tools.reading import Card, Host

NO_LIBRARY_HINT = (
    "run with --simulator (or set CORVANE_SMI_SIMULATOR=1) to use the bundled simulator"
)


def _say(message: str) -> None:
    """One line on standard error, if there is one to write to."""
    if sys.stderr is None:
        return
    try:
        sys.stderr.write(message + "\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def _quiet_stdout() -> None:
    # The output cannot take more: what is still buffered, and the flush at exit, go nowhere
    # instead of raising again.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def _json_error(view: str, message: str, status: int) -> None:
    from . import jsondoc

    try:
        import corvane_smi_py

        version: str | None = corvane_smi_py.__version__
    except ImportError:
        version = None
    sys.stdout.write(jsondoc.dumps(jsondoc.error_document(view, version, message, status)) + "\n")
    sys.stdout.flush()


def _usage(error: Usage, as_json: bool) -> int:
    if as_json:
        _json_error(error.command.name, error.message, 2)
    _say(error.text())
    return 2


def _open() -> tuple[Host, Serving]:
    """init(), the library serving it and the cards; a failure of any of them fails the
    command."""
    import corvane_smi_py as smi
    from corvane_smi_tools import library, reading

    from . import views

    if library.simulator_asked():
        try:
            library.check_simulated(smi)
        except library.NotSimulated as error:
            raise Failure(str(error), status=2) from None
    try:
        host = reading.open_host()
    except RuntimeError as error:
        failed = reading.query_error("init", error)
        if failed is None:
            raise
        # init() is this process's first call into the library, so a line it wrote is why.
        said = library.last_message(smi)
        if said is not None:
            raise Failure(said, said=True) from None
        if library.serving(smi).kind == library.NONE:
            raise Failure(f"no NPU library available ({failed.kind}); {NO_LIBRARY_HINT}") from None
        raise Failure(failed.kind) from None
    views.fatal([card.reading for card in host.cards])
    return host, library.serving(smi)


def _select(command: commands.Command, wanted: list[str] | None, host: Host) -> list[Card]:
    """The cards the -d selectors name, in list order; all without -d. A selector that names
    no card, or several, fails the command in one line (exit status 2)."""
    from corvane_smi_tools import selectors

    if not wanted:
        return list(host.cards)
    keys = [selectors.key_of(card.index, card.identity) for card in host.cards]
    try:
        chosen = set(selectors.resolve(wanted, keys))
    except selectors.SelectorError as error:
        raise Failure(error.describe(), status=2) from None
    return [card for card in host.cards if card.index in chosen]


def run(argv: Sequence[str]) -> int:
    as_json = commands.json_wanted(argv)
    try:
        args = commands.parse(argv)
    except Usage as error:
        return _usage(error, as_json)
    command = args.command
    if args.help:
        sys.stdout.write(commands.help_text(command))
        return 0
    if args.help_query:
        from . import fields

        sys.stdout.write("".join(line + "\n" for line in fields.help_text()))
        return 0
    if args.version:
        import corvane_smi_py

        if args.json:
            from . import jsondoc

            document = {
                "schema": jsondoc.SCHEMA,
                "view": "version",
                "version": corvane_smi_py.__version__,
            }
            sys.stdout.write(jsondoc.dumps(document) + "\n")
        else:
            sys.stdout.write(f"{PROG} {corvane_smi_py.__version__}\n")
        return 0
    if command.name == "help":
        try:
            text = commands.topic_text(args.positionals[0] if args.positionals else None)
        except ValueError as error:
            return _usage(Usage(command, str(error)), as_json)
        sys.stdout.write(text)
        return 0
    if command.delegate is not None:
        # --simulator means the same to every command, wherever it stands; the rest is the
        # delegate's own to check.
        forwarded = [token for token in args.positionals if token != "--simulator"]
        args.simulator = len(forwarded) != len(args.positionals)
    if args.simulator:
        from corvane_smi_tools import library

        library.ask_for_simulator()
    if command.delegate is not None:
        import importlib

        module_name, _, function = command.delegate.partition(":")
        try:
            module = importlib.import_module(module_name)
        except ImportError as error:
            raise Failure(f"{command.name} needs {module_name}: {error}") from None
        return int(getattr(module, function or "main")(forwarded))
    try:
        host, serving = _open()
        if command.name == "set-governor":
            from corvane_smi_tools import reading

            args.profile = reading.governor_named(args.profile_name)
            if args.profile is None:
                choices = ", ".join(reading.GOVERNORS)
                raise Usage(
                    command,
                    f"argument PROFILE: invalid choice: {args.profile_name!r} "
                    f"(choose from {choices}, in any case)",
                )
        cards = _select(command, args.device, host)
        if command.name == "set-governor":
            from . import views

            refused = views.unconfirmed(cards, args)
            if refused is not None:
                raise Failure(f"{refused}; nothing was changed", status=2)
    except Usage as error:
        return _usage(error, as_json)
    except Failure as failure:
        if command.name == "version":
            from . import views

            return views.version_unserved(args, failure)
        if as_json:
            _json_error(command.name, failure.message, failure.status)
        raise
    from . import views

    context = views.Context(args, host, cards, serving)
    status: int = getattr(views, command.view or "overview")(context)
    sys.stdout.flush()
    return status


class OutputError(Exception):
    """Standard output could not be written."""

    def __init__(self, error: OSError) -> None:
        super().__init__(error.strerror or str(error))
        self.error = error


class _GuardedStream:
    """Standard output whose write errors are told apart from every other OSError."""

    def __init__(self, stream: TextIO) -> None:
        self._stream = stream

    def write(self, text: str) -> int:
        try:
            return self._stream.write(text)
        except OSError as error:
            raise OutputError(error) from None

    def flush(self) -> None:
        try:
            self._stream.flush()
        except OSError as error:
            raise OutputError(error) from None

    def __getattr__(self, name: str) -> object:
        return getattr(self._stream, name)


def main(argv: Sequence[str] | None = None) -> int:
    if argv is None:
        argv = sys.argv[1:]
    for stream in (sys.stdout, sys.stderr):
        # A card name the locale cannot encode must not end the program.
        if isinstance(stream, io.TextIOWrapper):
            stream.reconfigure(errors="replace")
    if sys.stdout is None:
        _say(f"{PROG}: standard output is closed")
        return 1
    stdout = sys.stdout
    sys.stdout = _GuardedStream(stdout)
    try:
        return run(argv)
    except OutputError as error:
        _quiet_stdout()
        if not isinstance(error.error, BrokenPipeError):
            # The reader of a pipe that went away (`| head`) needs no explanation.
            _say(f"{PROG}: cannot write to standard output: {error}")
        return 1
    except Failure as failure:
        if not failure.said:
            _say(f"{PROG}: {failure.message}")
        return failure.status
    except ImportError as error:
        _say(f"{PROG}: cannot load corvane_smi_py: {error}")
        return 1
    except RuntimeError as error:
        # The module's library errors are plain RuntimeErrors; subclasses are Python's own.
        if type(error) is not RuntimeError:
            raise
        _say(f"{PROG}: {' '.join(str(error).split()) or 'failed'}")
        return 1
    except KeyboardInterrupt:
        # Only where a command asked for Ctrl-C and did not take it itself.
        _quiet_stdout()
        return 130
    except BaseException as error:
        # Only the module raises its internal failure, so it is loaded when one comes.
        if "corvane_smi_py" in sys.modules:
            from corvane_smi_tools.reading import is_internal_failure

            if is_internal_failure(error):
                _say(f"{PROG}: fatal error in the native library: {error}")
                return 1
        raise
    finally:
        sys.stdout = stdout


if __name__ == "__main__":
    sys.exit(main())
