"""The simulator's commands, each a main(argv) returning an exit status, for corvane-smi and for
`python -m corvane_smi_sim`. Everything they print says that it is about the simulator.

    profiles                         the shipped profiles, one line of description each
    snapshot --profile FILE          capture the serving host into a profile ("-" for stdout)
             [--anonymize]           with stand-ins for serials, UUIDs and PCI addresses
    reset-state                      every simulated card's governor back to performance and the
                                     simulated host's time back to 0
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Sequence
from typing import Optional

PROG = "corvane-smi"


def _fail(prog: str, message: str, status: int = 1) -> int:
    print(f"{prog}: {message}", file=sys.stderr)
    return status


def _not_simulated(prog: str) -> Optional[int]:
    """Exit status 2 when the simulator was asked for but another library would answer."""
    from corvane_smi_tools import library

    if not library.simulator_asked():
        return None
    import corvane_smi_py

    try:
        library.check_simulated(corvane_smi_py)
    except library.NotSimulated as error:
        return _fail(prog, str(error), 2)
    return None


def profiles_main(argv: Optional[Sequence[str]] = None, prog: str = f"{PROG} profiles") -> int:
    parser = argparse.ArgumentParser(
        prog=prog, description="List the simulator's shipped profiles (CORVANE_SMI_SIM_PROFILE)."
    )
    parser.add_argument("--json", action="store_true", help="print one JSON document")
    args = parser.parse_args(argv)
    refused = _not_simulated(prog)
    if refused is not None:
        return refused
    from ._library import Controls, NotSimulated

    try:
        controls = Controls()
    except NotSimulated as error:
        return _fail(prog, str(error))
    shipped = [(name, controls.profile_description(name)) for name in controls.profile_names()]
    if args.json:
        document = {
            "simulated": True,
            "profiles": [{"name": n, "description": d} for n, d in shipped],
        }
        print(json.dumps(document, indent=2))
        return 0
    print(
        "Simulator profiles (simulated hosts; "
        "CORVANE_SMI_SIMULATOR=1 CORVANE_SMI_SIM_PROFILE=NAME):"
    )
    width = max((len(name) for name, _ in shipped), default=0)
    for name, description in shipped:
        print(f"  {name.ljust(width)}  {description}")
    return 0


def snapshot_main(argv: Optional[Sequence[str]] = None, prog: str = f"{PROG} snapshot") -> int:
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Capture the host serving this process (real cards, or the simulator when "
        "asked for) into a simulator profile that replays it.",
    )
    parser.add_argument(
        "--profile", required=True, metavar="FILE", help="where to write the profile; - for stdout"
    )
    parser.add_argument(
        "--anonymize",
        action="store_true",
        help="replace serials, UUIDs and PCI addresses with stable stand-ins",
    )
    args = parser.parse_args(argv)
    refused = _not_simulated(prog)
    if refused is not None:
        return refused
    from corvane_smi_tools import files

    from .capture import capture, dumps

    try:
        profile = capture(anonymize=args.anonymize)
    except RuntimeError as error:
        return _fail(prog, str(error))
    # UTF-8 bytes whatever the locale: a card's name comes back exactly as the card gave it.
    data = dumps(profile).encode("utf-8")
    try:
        if args.profile == "-":
            _to_stdout(data)
        else:
            files.write(args.profile, data)
    except files.WriteError as error:
        return _fail(prog, str(error), error.status)
    except OSError as error:
        # What is still buffered goes nowhere rather than failing again at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        if isinstance(error, BrokenPipeError):
            return 1  # The reader of a pipe that went away (`| head`) needs no explanation.
        return _fail(prog, f"cannot write to standard output: {error.strerror or error}")
    label = " (simulated)" if profile["captured"]["simulated"] else ""
    print(
        f"{prog}: wrote a profile of {len(profile['cards'])} cards from "
        f"{profile['captured']['from']}{label}"
        + (f" to {args.profile}" if args.profile != "-" else ""),
        file=sys.stderr,
    )
    return 0


def reset_state_main(
    argv: Optional[Sequence[str]] = None, prog: str = f"{PROG} reset-state"
) -> int:
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Put every simulated card's governor back to performance and the simulated "
        "host's time back to 0, in the state file the simulated host keeps per user "
        "(CORVANE_SMI_SIM_STATE), for every process using it. Real cards are not touched.",
    )
    parser.parse_args(argv)
    refused = _not_simulated(prog)
    if refused is not None:
        return refused
    from ._library import Controls, NotSimulated

    try:
        controls = Controls()
    except NotSimulated as error:
        return _fail(prog, str(error))
    path = controls.state_path()
    if path is None or not controls.reset_state():
        return _fail(prog, "the simulated host keeps no state file (CORVANE_SMI_SIM_STATE)")
    print(f"simulated host state reset: {path}")
    return 0


def _to_stdout(data: bytes) -> None:
    sys.stdout.flush()
    buffer = getattr(sys.stdout, "buffer", None)
    if buffer is None:  # A replaced sys.stdout that takes text only.
        sys.stdout.write(data.decode("utf-8"))
    else:
        buffer.write(data)
        buffer.flush()


COMMANDS = {
    "profiles": profiles_main,
    "snapshot": snapshot_main,
    "reset-state": reset_state_main,
}


def main(argv: Optional[Sequence[str]] = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    if not argv or argv[0] not in COMMANDS:
        print(__doc__.strip().split("\n\n", 1)[1].rstrip(), file=sys.stderr)
        return 0 if argv and argv[0] in ("-h", "--help") else 2
    name = argv[0]
    return COMMANDS[name](argv[1:], prog=f"python -m corvane_smi_sim {name}")
