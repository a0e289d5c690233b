"""`corvane-smi cdi`: writes a CDI file naming the host's cards for container runtimes.

Two kinds: the device plugin's (one device per card, by the plugin's device IDs), so that its
`--cdi` allocations (KIND=ID) resolve to the cards' device files; and, with --monitor, the
exporter's (one device, "all", with every card's device files owned inside the container by the
exporter's user, and the vendor library's folder mounted read-only), so that an unprivileged
exporter can read every card without taking any from the workloads.

The file is written as root into a shared directory, so it never replaces what it should not: it
is written through corvane_smi_tools.files with the rules for a file only we keep, and a file of
ours is replaced only when it is a CDI file of the same kind (unless --force).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Callable, Optional

if TYPE_CHECKING:
    from .cards import Cards, Observation

PROG = "corvane-smi cdi"
CDI_VERSION = "0.6.0"
DEFAULT_KIND = "corvane.com/npu"
MONITOR_KIND = "corvane.com/npu-monitor"
MONITOR_DEVICE = "all"
# The exporter image's user and group.
DEFAULT_OWNER = (10001, 10001)
DEFAULT_LIBRARY_DIR = "/opt/corvane/lib"
LIBRARY_MOUNT_OPTIONS = ["ro", "nosuid", "nodev", "rbind"]
CDI_DIRECTORY = "/var/run/cdi"
SIMULATED_VARIABLE = "CORVANE_SMI_SIMULATED=1"
DEVICE_PERMISSIONS = "rw"
FILE_MODE = 0o644


def default_output(kind: str) -> str:
    return os.path.join(CDI_DIRECTORY, kind.replace("/", "-") + ".json")


def _spec(kind: str, devices: list[dict[str, Any]], simulated: bool) -> dict[str, Any]:
    content: dict[str, Any] = {"cdiVersion": CDI_VERSION, "kind": kind, "devices": devices}
    if simulated:
        # Containers given these cards learn that they are not real.
        content["containerEdits"] = {"env": [SIMULATED_VARIABLE]}
    return content


def document(
    kind: str, cards: Sequence[tuple[str, Sequence[str]]], simulated: bool
) -> dict[str, Any]:
    """The device plugin's CDI file for `cards`, given as (device ID, device file paths)."""
    devices = [
        {
            "name": device_id,
            "containerEdits": {
                "deviceNodes": [{"path": path, "permissions": DEVICE_PERMISSIONS} for path in files]
            },
        }
        for device_id, files in cards
    ]
    return _spec(kind, devices, simulated)


def monitor_document(
    kind: str,
    files: Sequence[str],
    owner: tuple[int, int],
    library_dir: str,
    simulated: bool,
) -> dict[str, Any]:
    """The exporter's CDI file: the device files of every card, owned by `owner` (uid, gid)
    inside the container only, and `library_dir` mounted read-only at its own path."""
    uid, gid = owner
    edits = {
        "deviceNodes": [
            {"path": path, "permissions": DEVICE_PERMISSIONS, "uid": uid, "gid": gid}
            for path in files
        ],
        "mounts": [
            {
                "hostPath": library_dir,
                "containerPath": library_dir,
                "options": LIBRARY_MOUNT_OPTIONS,
            }
        ],
    }
    return _spec(kind, [{"name": MONITOR_DEVICE, "containerEdits": edits}], simulated)


def _of_kind(kind: str) -> Callable[[bytes], Optional[str]]:
    """Whether an existing file is a CDI file of `kind`, as this command writes them."""

    def check(content: bytes) -> Optional[str]:
        try:
            parsed = json.loads(content)
        except ValueError:
            parsed = None
        if isinstance(parsed, dict) and parsed.get("kind") == kind:
            return None
        return f"it is not a CDI file of kind {kind}; give --force to replace it"

    return check


def write(path: str, text: str, kind: str, force: bool = False) -> str:
    """Writes the CDI file `text` of `kind` to `path`, making its directory if need be; returns
    the path written (a symlink of ours is written through). Raises files.WriteError."""
    from corvane_smi_tools import files

    directory = os.path.dirname(os.path.abspath(path))
    try:
        os.makedirs(directory, mode=0o755, exist_ok=True)
    except OSError as error:
        raise files.WriteError(path, f"its directory: {error.strerror or error}") from None
    # With --force, any regular file of ours is replaced.
    ours = _of_kind(kind) if not force else (lambda content: None)
    return files.write(path, text.encode(), ours=ours, mode=FILE_MODE)


def parse_owner(text: str) -> tuple[int, int]:
    uid, colon, gid = text.partition(":")
    if colon and uid.isdigit() and gid.isdigit():
        owner = int(uid), int(gid)
        # (uid_t)-1 means "no change" to the kernel.
        if max(owner) < 0xFFFFFFFF:
            return owner
    raise argparse.ArgumentTypeError(f"expected UID:GID, two numbers: {text!r}")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Write the CDI file naming this host's cards: for the device plugin's --cdi, "
        "or with --monitor for the unprivileged exporter's DaemonSet.",
        epilog="Exit status: 0 written (cards that could not be read are left out, each with a "
        "line on standard error); 1 the library or the file failed, or the file was not ours to "
        "replace; 2 usage error, or the library serving is not the one asked for.",
    )
    parser.add_argument(
        "--kind",
        metavar="KIND",
        help=f"the CDI kind (default {DEFAULT_KIND}, the device plugin's resource name; with "
        f"--monitor {MONITOR_KIND})",
    )
    parser.add_argument(
        "--output",
        metavar="PATH",
        help=f"the file to write, - for standard output (default {default_output('KIND')})",
    )
    parser.add_argument(
        "--force",
        action="store_true",
        help="replace a file of ours at PATH even if it is not a CDI file of this kind",
    )
    parser.add_argument(
        "--monitor",
        action="store_true",
        help=f"write the exporter's file instead: one device, {MONITOR_DEVICE}, with every "
        "card's device files and the vendor library's folder",
    )
    owner = ":".join(map(str, DEFAULT_OWNER))
    parser.add_argument(
        "--owner",
        type=parse_owner,
        metavar="UID:GID",
        help=f"with --monitor: who owns the device files inside the container (default {owner}, "
        "the exporter image's user)",
    )
    parser.add_argument(
        "--library-dir",
        metavar="DIR",
        help="with --monitor: the vendor library's folder on the host, mounted read-only at the "
        f"same path (default {DEFAULT_LIBRARY_DIR})",
    )
    parser.add_argument(
        "--simulator",
        action="store_true",
        help="name the bundled simulator's cards (the file says so to the containers)",
    )
    return parser


def _say(message: str) -> None:
    print(f"{PROG}: {message}", file=sys.stderr, flush=True)


def _files_of(cards: Cards, indexes: Sequence[int]) -> dict[int, tuple[str, ...]]:
    """The device files of each card, by index; a card whose files cannot be read is left out
    with a line."""
    found: dict[int, tuple[str, ...]] = {}
    for index in indexes:
        files, unread = cards.device_files(index)
        if unread is not None or not files:
            _say(f"card {index} left out: its device files: {unread or 'there are none'}")
            continue
        found[index] = files
    return found


def _plugin_devices(
    cards: Cards, observations: Sequence[Observation]
) -> list[tuple[str, Sequence[str]]]:
    from .naming import Namer

    # The same IDs as a device plugin starting now gives them.
    keys = []
    for observation in observations:
        if observation.identity is None:
            _say(f"card {observation.index} left out: {observation.fault}")
            continue
        keys.append((observation.index, (observation.identity.uuid, observation.identity.bdf)))
    ids = Namer(_say).name(keys)
    files = _files_of(cards, [index for index, _ in keys])
    return [(ids[key], files[index]) for index, key in keys if index in files]


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    from .__main__ import parse_resource

    try:
        kind = parse_resource(args.kind or (MONITOR_KIND if args.monitor else DEFAULT_KIND))
    except argparse.ArgumentTypeError as error:
        parser.error(f"argument --kind: {error}")
    library_dir = args.library_dir or DEFAULT_LIBRARY_DIR
    if not args.monitor:
        if args.owner is not None or args.library_dir is not None:
            parser.error("--owner and --library-dir go with --monitor")
    elif not os.path.isabs(library_dir):
        parser.error(f"argument --library-dir: not an absolute path: {library_dir!r}")
    elif not os.path.isdir(library_dir):
        parser.error(
            f"argument --library-dir: no such directory: {library_dir} (name the vendor "
            "library's folder)"
        )
    from corvane_smi_tools import files, library

    if args.simulator:
        library.ask_for_simulator()
    try:
        from .cards import Cards, LibraryDown, serving_problem
    except ImportError as error:
        _say(f"cannot load corvane_smi_py: {error}")
        return 1
    cards = Cards()
    try:
        observations = cards.poll()
    except LibraryDown as error:
        _say(str(error))
        return 1
    problem = serving_problem(cards.serving, os.environ.get(library.SIMULATOR_VARIABLE) == "1")
    if problem is not None:
        _say(problem)
        return 2
    simulated = cards.serving is not None and cards.serving.simulated
    if args.monitor:
        by_card = _files_of(cards, [observation.index for observation in observations])
        count = len(by_card)
        # A device file shared by two cards is listed once.
        nodes = list(dict.fromkeys(path for paths in by_card.values() for path in paths))
        cards.close()
        if not nodes:
            _say("no card's device files could be read: nothing written")
            return 1
        owner = args.owner or DEFAULT_OWNER
        content = monitor_document(kind, nodes, owner, os.path.normpath(library_dir), simulated)
    else:
        listed = _plugin_devices(cards, observations)
        count = len(listed)
        cards.close()
        content = document(kind, listed, simulated)
    text = json.dumps(content, indent=2) + "\n"
    what = f"{count} {'SIMULATED ' if simulated else ''}card{'s' if count != 1 else ''}"
    if args.output == "-":
        sys.stdout.write(text)
        sys.stdout.flush()
        if simulated:
            _say(what)
        return 0
    output = args.output if args.output is not None else default_output(kind)
    try:
        written = write(output, text, kind, args.force)
    except files.WriteError as error:
        _say(str(error))
        return 1
    device = f", device {kind}={MONITOR_DEVICE}" if args.monitor else ""
    _say(f"wrote {written}: {what}, kind {kind}{device}")
    return 0
