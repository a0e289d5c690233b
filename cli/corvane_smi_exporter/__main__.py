"""Entry point: `python -m corvane_smi_exporter` and `corvane-smi exporter`."""

from __future__ import annotations

import argparse
import errno
import os
import signal
import sys
import threading
import time
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    from .reader import Reader
    from .server import Server
    from .webconfig import WebConfig

PROG = "corvane-smi exporter"
DEFAULT_PORT = 9731
DEFAULT_INTERVAL = 15.0
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM}
# SIGHUP reloads --web-config; taken like the stop signals, by the main thread.
SIGNALS = STOP_SIGNALS | {signal.SIGHUP}
# What a regular file written by --textfile must be named, and why.
TEXTFILE = (".prom", "node_exporter's textfile collector reads only *.prom files")
# init()'s error for a setting or a library that a person must fix (a bad CORVANE_SMI_SIMULATOR,
# a library that does not load or lacks a function), unlike a library that is merely absent.
SETTING_ERROR = "Invalid argument error"


def parse_devices(text: str) -> list[str]:
    """-d: card selectors as every command takes them, comma-separated; matched against the
    cards when they are listed."""
    chosen = [part.strip() for part in text.split(",")]
    if not all(chosen):
        raise argparse.ArgumentTypeError(f"empty card selector in {text!r}")
    return chosen


def parse_listen(text: str) -> tuple[str, int]:
    """[ADDR]:PORT; an IPv6 address goes in brackets. No address: every interface."""
    host, sep, port_text = text.rpartition(":")
    if not sep:
        raise argparse.ArgumentTypeError(f"expected [ADDR]:PORT, got {text!r}")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    elif ":" in host:
        raise argparse.ArgumentTypeError(f"put an IPv6 address in brackets: [{host}]:{port_text}")
    try:
        port = int(port_text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {port_text!r}") from None
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"port out of range 0-65535: {port}")
    return host, port


def parse_interval(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not seconds > 0 or seconds == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds: {text!r}")
    return seconds


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description=(
            "Serve the cards' metrics to Prometheus over HTTP (/metrics; probes /healthz and "
            "/readyz), or write "
            "them for node_exporter's textfile collector with --textfile."
        ),
        epilog="Exit status: 0 stopped by SIGTERM or Ctrl-C (or --once done), 1 cannot serve or "
        "write, 2 usage, web configuration or library setting error, or a --textfile that is not "
        "a file to write. SIGHUP reloads --web-config.",
    )
    parser.add_argument(
        "--listen",
        type=parse_listen,
        metavar="[ADDR]:PORT",
        help=f"address to serve on (default :{DEFAULT_PORT}, every interface; port 0 picks one)",
    )
    parser.add_argument(
        "-d",
        "--device",
        type=parse_devices,
        action="extend",
        metavar="CARD",
        help="only this card: an index, a UUID or unique prefix, a PCI address or a serial "
        "number; repeatable, or comma-separated",
    )
    parser.add_argument(
        "--simulator",
        action="store_true",
        help='serve the bundled simulator\'s cards (labelled simulated="true")',
    )
    parser.add_argument(
        "--web-config",
        metavar="FILE",
        help="YAML file with TLS (tls_server_config) and basic authentication (basic_auth_users)",
    )
    parser.add_argument(
        "--textfile",
        metavar="PATH",
        help="write the metrics to PATH, a file named *.prom (or a device such as /dev/stdout), "
        "instead of serving them",
    )
    when = parser.add_mutually_exclusive_group()
    when.add_argument(
        "--interval",
        type=parse_interval,
        metavar="S",
        help=f"with --textfile: seconds between writes (default {DEFAULT_INTERVAL:g})",
    )
    when.add_argument("--once", action="store_true", help="with --textfile: write once and exit")
    parser.add_argument("--version", action="store_true", help="print the version and exit")
    return parser


def _say(message: str) -> None:
    print(f"{PROG}: {message}", file=sys.stderr, flush=True)


def _usage(args: argparse.Namespace) -> Optional[str]:
    if args.textfile is None:
        if args.interval is not None or args.once:
            return "--interval and --once go with --textfile"
        return None
    if args.listen is not None or args.web_config is not None:
        return "--textfile writes a file; --listen and --web-config go with serving"
    folder = os.path.dirname(os.path.abspath(args.textfile))
    if not os.path.isdir(folder):
        return f"--textfile: no such directory: {folder}"
    return None


def _wait_for_stop(
    timeout: Optional[float] = None, hangup: Callable[[], None] = lambda: None
) -> bool:
    """True once SIGTERM or SIGINT arrived (they are blocked and taken here, not by handlers, so
    no thread is interrupted halfway); False when `timeout` passed first. SIGHUP calls
    `hangup` and the wait goes on."""
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        if deadline is None:
            signum = signal.sigwait(SIGNALS)
        else:
            info = signal.sigtimedwait(SIGNALS, max(deadline - time.monotonic(), 0.0))
            if info is None:
                return False
            signum = info.si_signo
        if signum in STOP_SIGNALS:
            return True
        hangup()


def _reload(args: argparse.Namespace, server: Server) -> None:
    """SIGHUP: the web configuration read again, for the connections that come next (a renewed
    certificate, changed users). A file that cannot be used leaves the one in force."""
    from .webconfig import WebConfigError, load

    if args.web_config is None:
        _say("SIGHUP: no --web-config to reload")
        return
    try:
        config = load(args.web_config)
    except WebConfigError as error:
        _say(f"--web-config {args.web_config}: {error}; the configuration in force stays")
        return
    server.config = config
    _say(f"reloaded --web-config {args.web_config}")


def _setting_error() -> bool:
    """Calls init() once before anything starts: True when it fails on a setting a person must
    fix, which ends the exporter at start. Any other failure is left to the reader, which
    retries init() on every scrape (a driver may be installed later)."""
    import corvane_smi_py as smi
    from corvane_smi_tools.reading import is_internal_failure

    try:
        smi.init()
    except BaseException as error:
        if type(error) is RuntimeError and str(error) == SETTING_ERROR:
            # The library wrote its own line naming the setting; this one does not repeat it.
            _say(f"cannot start: init() failed with {SETTING_ERROR}; fix the setting or library")
            return True
        if not isinstance(error, Exception) and not is_internal_failure(error):
            raise
    return False


def _serve(args: argparse.Namespace, config: WebConfig, reader: Reader) -> int:
    from .server import Server

    host, port = args.listen if args.listen is not None else ("", DEFAULT_PORT)
    try:
        server = Server(host, port, reader, config, log=_say)
    except OSError as error:
        where = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
        if error.errno == errno.EADDRINUSE:
            _say(f"cannot listen on {where}: port {port} is already in use")
        else:
            _say(f"cannot listen on {where}: {error.strerror or error}")
        return 1
    scheme = "https" if config.tls is not None else "http"
    shown = f"[{server.host}]" if ":" in server.host else server.host
    _say(f"listening on {scheme}://{shown}:{server.port}/metrics")
    reader.start()
    serving = threading.Thread(
        target=server.serve_forever, kwargs={"poll_interval": 0.5}, name="corvane-smi-http"
    )
    serving.start()
    try:
        _wait_for_stop(hangup=lambda: _reload(args, server))
        if reader.ended is None:
            _say("stopping")
    finally:
        server.stop()
        serving.join()
        if not reader.stop(timeout=30):
            _say("the library did not return within 30 s; leaving without it")
    # A reader that ended by itself said why: exit non-zero, so that the exporter is restarted.
    return 0 if reader.ended is None else 1


def _textfile(args: argparse.Namespace, reader: Reader) -> int:
    from prometheus_client import generate_latest

    from corvane_smi_tools import files

    from . import metrics
    from .reader import Stopped

    interval = args.interval or DEFAULT_INTERVAL
    reader.start()
    status = 0
    try:
        tick = time.monotonic()
        while True:
            try:
                reading = reader.read()
            except Stopped:
                break  # the reader ended by itself, and said why
            try:
                # A regular file is replaced whole (readers never see half of one) and only
                # once on disk; a device or FIFO is written in place.
                files.write(
                    args.textfile, generate_latest(metrics.registry(reading)), suffix=TEXTFILE
                )
            except files.WriteError as error:
                _say(str(error))
                if error.refused:
                    return error.status
                status = 1
                if args.once:
                    break
            else:
                status = 0
            if args.once:
                break
            # Writes keep to the interval's grid; a late one moves the grid.
            now = time.monotonic()
            tick = max(tick + interval, now)
            if _wait_for_stop(tick - now, lambda: _say("SIGHUP: nothing to reload")):
                if reader.ended is None:
                    _say("stopping")
                status = 0
                break
    finally:
        reader.stop(timeout=30)
    return 1 if reader.ended is not None else status


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    problem = _usage(args)
    if problem is not None:
        parser.error(problem)
    if args.version:
        from . import __version__

        print(f"{PROG} {__version__}")
        return 0
    try:
        import prometheus_client  # noqa: F401 - only whether it is installed
    except ImportError:
        from corvane_smi_tools.package import install_command

        _say(f"needs prometheus_client, which is not installed: {install_command('exporter')}")
        return 1
    try:
        from .reader import Reader
        from .webconfig import WebConfig, WebConfigError, load
    except ImportError as error:
        _say(f"cannot load corvane_smi_py: {error}")
        return 1
    config = WebConfig()
    if args.web_config is not None:
        try:
            config = load(args.web_config)
        except WebConfigError as error:
            _say(f"--web-config {args.web_config}: {error}")
            return 2
    from corvane_smi_tools import library

    if args.simulator:
        library.ask_for_simulator()
    if library.simulator_asked():
        import corvane_smi_py

        try:
            library.check_simulated(corvane_smi_py)
        except library.NotSimulated as error:
            _say(str(error))
            return 2
    # Blocked before any thread starts, so every thread inherits the mask and only
    # _wait_for_stop takes them.
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    main_thread = threading.get_ident()

    def wake() -> None:
        # The reader ended by itself: _wait_for_stop returns, and the exit says so.
        signal.pthread_kill(main_thread, signal.SIGTERM)

    try:
        if _setting_error():
            return 2
        if args.textfile is not None:
            return _textfile(args, Reader(args.device, log=_say, on_end=wake))
        from .server import render

        return _serve(args, config, Reader(args.device, log=_say, render=render, on_end=wake))
    finally:
        # A second Ctrl-C during the stop must not surface as KeyboardInterrupt once unblocked.
        while signal.sigpending() & SIGNALS:
            signal.sigwait(signal.sigpending() & SIGNALS)
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


if __name__ == "__main__":
    sys.exit(main())
