"""Entry point: `python -m corvane_smi_exporter` and `corvane-smi exporter`."""

from __future__ import annotations

import argparse
import errno
import os
import signal
import sys
import threading
import time
from collections.abc import Sequence
from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    from .reader import Reader
    from .webconfig import WebConfig

PROG = "corvane-smi exporter"
DEFAULT_PORT = 9731
DEFAULT_INTERVAL = 15.0
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM}
INSTALL = "pip install 'corvane-smi-py[exporter]'"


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
            "Serve the cards' metrics to Prometheus over HTTP (/metrics, /healthz), or write "
            "them for node_exporter's textfile collector with --textfile."
        ),
        epilog="Exit status: 0 stopped by SIGTERM or Ctrl-C (or --once done), 1 cannot serve, "
        "2 usage or web configuration error.",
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
        help="write the metrics to PATH (name it *.prom) instead of serving them",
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


def _wait_for_stop(timeout: Optional[float] = None) -> bool:
    """True once SIGTERM or SIGINT arrived (they are blocked and taken here, not by handlers, so
    no thread is interrupted halfway); False when `timeout` passed first."""
    if timeout is None:
        signal.sigwait(STOP_SIGNALS)
        return True
    return signal.sigtimedwait(STOP_SIGNALS, max(timeout, 0.0)) is not None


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
        _wait_for_stop()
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
    from prometheus_client import write_to_textfile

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
                # A temporary file beside PATH, then a rename: readers see whole files only.
                write_to_textfile(args.textfile, metrics.registry(reading))
            except OSError as error:
                _say(f"cannot write {args.textfile}: {error.strerror or error}")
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
            if _wait_for_stop(tick - now):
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
        _say(f"needs prometheus_client, which is not installed: {INSTALL}")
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
    if args.simulator:
        from corvane_smi_tools.library import ask_for_simulator

        ask_for_simulator()
    # Blocked before any thread starts, so every thread inherits the mask and only
    # _wait_for_stop takes them.
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    main_thread = threading.get_ident()

    def wake() -> None:
        # The reader ended by itself: _wait_for_stop returns, and the exit says so.
        signal.pthread_kill(main_thread, signal.SIGTERM)

    try:
        if args.textfile is not None:
            return _textfile(args, Reader(args.device, log=_say, on_end=wake))
        from .server import render

        return _serve(args, config, Reader(args.device, log=_say, render=render, on_end=wake))
    finally:
        # A second Ctrl-C during the stop must not surface as KeyboardInterrupt once unblocked.
        while signal.sigpending() & STOP_SIGNALS:
            signal.sigwait(signal.sigpending() & STOP_SIGNALS)
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


if __name__ == "__main__":
    sys.exit(main())
