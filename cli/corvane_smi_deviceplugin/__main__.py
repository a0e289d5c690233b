"""Entry point: `python -m corvane_smi_deviceplugin` and `corvane-smi device-plugin`."""

from __future__ import annotations

import argparse
import os
import re
import signal
import sys
from collections.abc import Sequence
from typing import Optional

PROG = "corvane-smi device-plugin"
DEFAULT_SOCKET_DIR = "/var/lib/kubelet/device-plugins"
DEFAULT_RESOURCE = "corvane.com/npu"
DEFAULT_INTERVAL = 5.0
_RESOURCE = re.compile(
    r"[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*"
    r"/[A-Za-z0-9]([-A-Za-z0-9_.]{0,61}[A-Za-z0-9])?"
)


def parse_seconds(text: str, positive: bool = True) -> float:
    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    low_ok = seconds > 0 if positive else seconds >= 0
    if not low_ok or seconds == float("inf"):
        which = "positive" if positive else "non-negative"
        raise argparse.ArgumentTypeError(f"must be a {which} number of seconds: {text!r}")
    return seconds


def parse_count(text: str) -> int:
    try:
        count = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of polls: {text!r}") from None
    if count < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {count}")
    return count


def parse_resource(text: str) -> str:
    if len(text) > 253 or not _RESOURCE.fullmatch(text):
        raise argparse.ArgumentTypeError(
            f"not a resource name of the form DOMAIN/NAME (e.g. {DEFAULT_RESOURCE}): {text!r}"
        )
    return text


def parse_mount(text: str) -> tuple[str, str]:
    """HOST[:CONTAINER], both absolute; the container path defaults to the host's."""
    host, _, container = text.partition(":")
    container = container or host
    for path in (host, container):
        if not os.path.isabs(path):
            raise argparse.ArgumentTypeError(f"expected absolute paths HOST[:CONTAINER]: {text!r}")
    return os.path.normpath(host), os.path.normpath(container)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description=(
            "Offer the host's Corvane cards to Kubernetes pods: a kubelet device plugin (API "
            "v1beta1) with health that recovers and placement by topology."
        ),
        epilog="Exit status: 0 stopped by SIGTERM or Ctrl-C; 1 cannot serve; 2 usage error, or "
        "the library serving is not the one asked for (the simulator only with --simulator). "
        "See docs/kubernetes.md.",
    )
    parser.add_argument(
        "--socket-dir",
        default=DEFAULT_SOCKET_DIR,
        metavar="DIR",
        help=f"the kubelet's device plugin directory (default {DEFAULT_SOCKET_DIR})",
    )
    parser.add_argument(
        "--resource-name",
        type=parse_resource,
        default=DEFAULT_RESOURCE,
        metavar="NAME",
        help=f"the extended resource pods ask for (default {DEFAULT_RESOURCE})",
    )
    parser.add_argument(
        "--interval",
        type=parse_seconds,
        default=DEFAULT_INTERVAL,
        metavar="S",
        help=f"seconds between polls of the cards' health (default {DEFAULT_INTERVAL:g})",
    )
    parser.add_argument(
        "--fault-polls",
        type=parse_count,
        default=2,
        metavar="N",
        help="polls in a row a fault must last before the card turns Unhealthy (default 2)",
    )
    parser.add_argument(
        "--recovery",
        type=lambda text: parse_seconds(text, positive=False),
        default=30.0,
        metavar="S",
        help="seconds an Unhealthy card must stay good to turn Healthy again (default 30)",
    )
    parser.add_argument(
        "--library-grace",
        type=lambda text: parse_seconds(text, positive=False),
        default=60.0,
        metavar="S",
        help="seconds the library may be unreachable before every card turns Unhealthy "
        "(default 60)",
    )
    parser.add_argument(
        "--cdi",
        action="store_true",
        help="allocate by CDI device names (NAME=ID) instead of device nodes; write the CDI file "
        "with `corvane-smi cdi`",
    )
    parser.add_argument(
        "--library-mount",
        type=parse_mount,
        action="append",
        default=[],
        metavar="HOST[:CONTAINER]",
        help="mount this file or directory read-only into every container given cards (the "
        "vendor's library, say); repeatable",
    )
    parser.add_argument(
        "--simulator",
        action="store_true",
        help="offer the bundled simulator's cards (logged, and annotated on every allocation)",
    )
    parser.add_argument("--version", action="store_true", help="print the version and exit")
    return parser


def _say(message: str) -> None:
    print(f"{PROG}: {message}", file=sys.stderr, flush=True)


def _load() -> Optional[str]:
    """Why the plugin's dependencies cannot be loaded, or None."""
    try:
        import google.protobuf  # noqa: F401 - only whether it is installed
        import grpc  # noqa: F401 - only whether it is installed
    except ImportError as error:
        return _missing(f"needs grpcio and protobuf ({error})")
    try:
        from .proto import deviceplugin_pb2  # noqa: F401 - checks the protobuf runtime's version
    except ImportError as error:
        return _missing(f"cannot load its protobuf code ({error})")
    except Exception as error:  # noqa: BLE001 - the runtime's version check raises its own class
        return _missing(f"the installed protobuf cannot load its code ({error})")
    return None


def _missing(problem: str) -> str:
    from corvane_smi_tools.package import install_command

    return f"{problem}: {install_command('kubernetes')}"


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    if args.version:
        from . import __version__

        print(f"{PROG} {__version__}")
        return 0
    problem = _load()
    if problem is not None:
        _say(problem)
        return 1
    if not os.path.isdir(args.socket_dir):
        _say(f"--socket-dir {args.socket_dir}: no such directory (is this a Kubernetes node?)")
        return 1
    from corvane_smi_tools import library

    if args.simulator:
        library.ask_for_simulator()
    try:
        from . import server
        from .health import Rules
        from .service import Config
    except ImportError as error:
        _say(f"cannot load corvane_smi_py: {error}")
        return 1
    settings = server.Settings(
        socket_dir=os.path.abspath(args.socket_dir),
        config=Config(args.resource_name, args.cdi, tuple(args.library_mount)),
        rules=Rules(args.fault_polls, args.recovery, args.library_grace),
        interval=args.interval,
        simulator_asked=os.environ.get(library.SIMULATOR_VARIABLE) == "1",
    )
    # Blocked before any thread starts, so every thread inherits the mask and only the main
    # loop takes them.
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, server.STOP_SIGNALS)
    try:
        return server.run(settings, _say)
    finally:
        while signal.sigpending() & server.STOP_SIGNALS:
            signal.sigwait(signal.sigpending() & server.STOP_SIGNALS)
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


if __name__ == "__main__":
    sys.exit(main())
