"""`corvane-smi cdi`: writes the CDI file that names the host's cards for container runtimes, so
that the device plugin's `--cdi` allocations (KIND=ID) resolve to the cards' device files.

The file is written as root into a shared directory, so it never replaces what it should not:
a directory, a device node, a FIFO or a socket at the path, a symbolic link or a file that
another user owns, or a file of ours that is not a CDI file of this kind (unless --force). A
file of ours is replaced atomically (a new file renamed over it), a missing one created only if
nothing appeared at the path meanwhile; readers never see half a file.
"""

from __future__ import annotations

import argparse
import errno
import json
import os
import stat
import sys
import tempfile
from collections.abc import Sequence
from typing import Any, Optional

PROG = "corvane-smi cdi"
CDI_VERSION = "0.6.0"
DEFAULT_KIND = "corvane.com/npu"
CDI_DIRECTORY = "/var/run/cdi"
SIMULATED_VARIABLE = "CORVANE_SMI_SIMULATED=1"
DEVICE_PERMISSIONS = "rw"
# An existing file larger than this is not one we wrote.
MAX_EXISTING = 16 << 20


class Refused(Exception):
    pass


def default_output(kind: str) -> str:
    return os.path.join(CDI_DIRECTORY, kind.replace("/", "-") + ".json")


def document(
    kind: str, cards: Sequence[tuple[str, Sequence[str]]], simulated: bool
) -> dict[str, Any]:
    """The CDI file's content for `cards`, given as (device ID, device file paths)."""
    content: dict[str, Any] = {
        "cdiVersion": CDI_VERSION,
        "kind": kind,
        "devices": [
            {
                "name": device_id,
                "containerEdits": {
                    "deviceNodes": [
                        {"path": path, "permissions": DEVICE_PERMISSIONS} for path in files
                    ]
                },
            }
            for device_id, files in cards
        ],
    }
    if simulated:
        # Containers given these cards learn that they are not real.
        content["containerEdits"] = {"env": [SIMULATED_VARIABLE]}
    return content


def _read_ours(path: str) -> Optional[dict[str, Any]]:
    """The JSON document in the regular file at `path`, or None when it holds none. Opened
    without following links and without blocking, and checked to be the file looked at."""
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0)
    fd = os.open(path, flags)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_size > MAX_EXISTING:
            return None
        with os.fdopen(fd, "rb", closefd=False) as stream:
            data = stream.read(MAX_EXISTING + 1)
    finally:
        os.close(fd)
    try:
        parsed = json.loads(data)
    except ValueError:
        return None
    return parsed if isinstance(parsed, dict) else None


def _check_existing(path: str, kind: str, force: bool) -> tuple[str, bool]:
    """Where to write (a link of ours is followed once) and whether a file is there to replace;
    raises Refused."""
    euid = os.geteuid()
    for _ in range(2):
        try:
            info = os.lstat(path)
        except FileNotFoundError:
            return path, False
        if stat.S_ISLNK(info.st_mode):
            if info.st_uid != euid:
                raise Refused(f"{path} is a symbolic link owned by another user")
            target = os.path.realpath(path)
            if target == path:
                raise Refused(f"{path} is a symbolic link that resolves to itself")
            path = target
            continue
        if stat.S_ISDIR(info.st_mode):
            raise Refused(f"{path} is a directory")
        if not stat.S_ISREG(info.st_mode):
            raise Refused(f"{path} is not a regular file (a device node, FIFO or socket)")
        if info.st_uid != euid:
            raise Refused(f"{path} belongs to another user (uid {info.st_uid})")
        if not force:
            existing = _read_ours(path)
            if existing is None or existing.get("kind") != kind:
                raise Refused(
                    f"{path} is not a CDI file of kind {kind}; give --force to replace it"
                )
        return path, True
    raise Refused(f"{path} is a symbolic link to another symbolic link")


def write(path: str, text: str, kind: str, force: bool = False) -> str:
    """Writes `text` to `path` as described above; returns the path written (a link of ours
    is written through). Raises Refused, or OSError."""
    path = os.path.abspath(path)
    os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
    path, replacing = _check_existing(path, kind, force)
    directory, name = os.path.split(path)
    fd, temporary = tempfile.mkstemp(dir=directory, prefix=f".{name}.", suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            out.write(text)
            out.flush()
            os.fchmod(out.fileno(), 0o644)
            os.fsync(out.fileno())
        if replacing:
            os.replace(temporary, path)
        else:
            try:
                # Unlike a rename, a link never replaces what appeared at the path meanwhile.
                os.link(temporary, path)
            except FileExistsError:
                raise Refused(
                    f"{path} appeared while it was being written; not replacing it"
                ) from None
            os.unlink(temporary)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
    try:
        dir_fd = os.open(directory, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return path
    try:
        os.fsync(dir_fd)
    except OSError as error:
        if error.errno not in (errno.EINVAL, errno.EROFS):
            raise
    finally:
        os.close(dir_fd)
    return path


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Write the CDI file naming this host's cards, for the device plugin's --cdi.",
        epilog="Exit status: 0 written (cards that could not be read are left out, each with a "
        "line on standard error); 1 the library or the file failed; 2 usage error, or the "
        "library serving is not the one asked for.",
    )
    parser.add_argument(
        "--kind",
        default=DEFAULT_KIND,
        metavar="KIND",
        help=f"the CDI kind, the device plugin's resource name (default {DEFAULT_KIND})",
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
        "--simulator",
        action="store_true",
        help="name the bundled simulator's cards (the file says so to the containers)",
    )
    return parser


def _say(message: str) -> None:
    print(f"{PROG}: {message}", file=sys.stderr, flush=True)


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    from .__main__ import parse_resource

    try:
        kind = parse_resource(args.kind)
    except argparse.ArgumentTypeError as error:
        parser.error(f"argument --kind: {error}")
    from corvane_smi_tools import library

    if args.simulator:
        library.ask_for_simulator()
    try:
        from .cards import Cards, LibraryDown, serving_problem
        from .naming import Namer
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
    # The same IDs as a device plugin starting now gives them.
    keys = []
    for observation in observations:
        if observation.identity is None:
            _say(f"card {observation.index} left out: {observation.fault}")
            continue
        keys.append((observation.index, (observation.identity.uuid, observation.identity.bdf)))
    ids = Namer(_say).name(keys)
    listed: list[tuple[str, tuple[str, ...]]] = []
    for index, key in keys:
        files, unread = cards.device_files(index)
        if unread is not None or not files:
            _say(f"card {index} left out: its device files: {unread or 'there are none'}")
            continue
        listed.append((ids[key], files))
    cards.close()
    text = json.dumps(document(kind, listed, simulated), indent=2) + "\n"
    if args.output == "-":
        sys.stdout.write(text)
        sys.stdout.flush()
        if simulated:
            _say(f"{len(listed)} SIMULATED cards")
        return 0
    output = args.output if args.output is not None else default_output(kind)
    try:
        written = write(output, text, kind, args.force)
    except Refused as error:
        _say(f"not written: {error}")
        return 1
    except OSError as error:
        _say(f"cannot write {output}: {error.strerror or error}")
        return 1
    what = f"{len(listed)} SIMULATED card" if simulated else f"{len(listed)} card"
    _say(f"wrote {written}: {what}{'s' if len(listed) != 1 else ''}, kind {kind}")
    return 0
