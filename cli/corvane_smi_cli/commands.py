"""The views and set-governor, run on the main thread after the arguments are parsed."""

from __future__ import annotations

import argparse
import datetime
import sys
import time
from collections.abc import Sequence

import corvane_smi_py as smi

from . import jsondoc, render
from .snapshot import (
    Card,
    Host,
    open_host,
    read_governor,
    read_identity,
    read_links,
    read_status,
    set_governor,
)

# Rewrites the screen from the top, each line cleared to its end, then everything below the
# frame: a frame that shrank leaves nothing behind and the screen does not flicker.
CLEAR = "\x1b[2J"
HOME = "\x1b[H"
CLEAR_LINE = "\x1b[K"
CLEAR_BELOW = "\x1b[J"


class UsageError(Exception):
    """A request the cards cannot answer, such as an unknown index; reported as a usage error."""


def _cards_known(host: Host) -> str:
    count = len(host.cards)
    if count == 0:
        return "no cards found"
    listed = "0" if count == 1 else f"0-{count - 1}"
    return f"{count} card{'s' if count != 1 else ''}: {listed}"


def find(host: Host, index: int, argument: str) -> Card:
    for card in host.cards:
        if card.index == index:
            return card
    raise UsageError(f"argument {argument}: no card with index {index} ({_cards_known(host)})")


def select(host: Host, wanted: Sequence[int] | None) -> list[Card]:
    if not wanted:
        return list(host.cards)
    chosen = {find(host, index, "-d/--device").index for index in wanted}
    return [card for card in host.cards if card.index in chosen]


def _head(view: str, host: Host, when: datetime.datetime) -> dict[str, jsondoc.Json]:
    return jsondoc.envelope(view, smi.__version__, when, host.driver)


def _emit(lines: Sequence[str]) -> None:
    sys.stdout.write("".join(line + "\n" for line in lines))


def overview_frame(host: Host, cards: Sequence[Card], as_json: bool, compact: bool) -> str:
    when = datetime.datetime.now()
    statuses = [read_status(card) for card in cards]
    if as_json:
        return jsondoc.dumps(jsondoc.overview(_head("overview", host, when), statuses), compact)
    lines = render.overview(host.driver, smi.__version__, when, statuses)
    return "\n".join(lines)


def overview(host: Host, cards: Sequence[Card], as_json: bool) -> int:
    _emit([overview_frame(host, cards, as_json, compact=False)])
    return 0


def info(host: Host, cards: Sequence[Card], as_json: bool) -> int:
    when = datetime.datetime.now()
    identities = [read_identity(card) for card in cards]
    if as_json:
        _emit([jsondoc.dumps(jsondoc.info(_head("info", host, when), identities))])
    else:
        _emit(render.info(host.driver, smi.__version__, when, identities))
    return 0


def topo(host: Host, cards: Sequence[Card], as_json: bool) -> int:
    when = datetime.datetime.now()
    links = read_links(cards)
    if as_json:
        listed = [(card.index, card.name, card.bdf) for card in cards]
        _emit([jsondoc.dumps(jsondoc.topo(_head("topo", host, when), listed, links))])
    else:
        named = [(card.index, card.name) for card in cards]
        _emit(render.topo(host.driver, smi.__version__, when, named, links))
    return 0


def watch(
    host: Host, cards: Sequence[Card], as_json: bool, interval: float, count: int | None
) -> int:
    """Frames until `count` is reached or Ctrl-C; JSON frames are one document per line."""
    in_place = sys.stdout.isatty() and not as_json
    shown = 0
    try:
        tick = time.monotonic()
        while True:
            frame = overview_frame(host, cards, as_json, compact=True)
            if in_place:
                body = "".join(line + CLEAR_LINE + "\n" for line in frame.split("\n"))
                sys.stdout.write((CLEAR if shown == 0 else "") + HOME + body + CLEAR_BELOW)
            else:
                sys.stdout.write(("\n" if shown and not as_json else "") + frame + "\n")
            sys.stdout.flush()
            shown += 1
            # Without cards every frame would be the same message.
            if (count is not None and shown >= count) or not cards:
                return 0
            # Frames keep to the interval's grid; one that ran late moves the grid instead of
            # being followed by a burst of catch-up frames.
            now = time.monotonic()
            tick = max(tick + interval, now)
            time.sleep(tick - now)
    except KeyboardInterrupt:
        return 0


def governor(host: Host, index: int, choice: str, as_json: bool) -> int:
    card = find(host, index, "DEVICE")
    previous = read_governor(card)
    requested = set_governor(card, choice)
    now = read_governor(card)
    applied = now == requested
    if as_json:
        document = {
            **_head("set-governor", host, datetime.datetime.now()),
            "device": {"index": card.index, "name": card.name, "bdf": card.bdf},
            "requested": requested,
            "previous": previous,
            "governor": now,
            "applied": applied,
        }
        _emit([jsondoc.dumps(document)])
    else:
        name = render.clean(card.name)
        _emit([f"Card {card.index} ({name}): governor profile {now} (was {previous})"])
    if not applied:
        sys.stdout.flush()
        print(
            f"corvane-smi: card {card.index} reports governor profile {now} after {requested} "
            "was set",
            file=sys.stderr,
        )
        return 1
    return 0


def run(args: argparse.Namespace) -> int:
    if args.version:
        _emit([f"corvane-smi {smi.__version__}"])
        return 0
    host = open_host()
    command = args.command or "overview"
    if command == "set-governor":
        return governor(host, args.device_index, args.profile, args.json)
    cards = select(host, args.device)
    if command == "info":
        return info(host, cards, args.json)
    if command == "topo":
        return topo(host, cards, args.json)
    if command == "watch":
        return watch(host, cards, args.json, args.interval, args.count)
    return overview(host, cards, args.json)
