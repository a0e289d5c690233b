"""Device IDs: a card's UUID where it can serve as one, else an ID from its PCI address.

The kubelet keeps device IDs in its checkpoint and CDI names devices by them, so an ID must be
at most 63 characters, unique on the host, and of the characters a CDI device name allows.
A UUID that is empty, longer, shared by two cards or made of other characters is replaced by
"pci-" and the card's PCI address (its other characters replaced by "_"), with one log line.
Once given, a card keeps its ID for the life of the process, so that IDs do not change under the
kubelet when another card comes or goes.
"""

from __future__ import annotations

import re
from collections import Counter
from collections.abc import Sequence
from typing import Callable, Optional

MAX_ID = 63
_ID = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.:-]*")
_OTHER = re.compile(r"[^A-Za-z0-9_.:-]")

# A card's key across polls: its UUID and PCI address as it reports them.
Key = tuple[str, str]


def usable(text: str) -> bool:
    return len(text) <= MAX_ID and _ID.fullmatch(text) is not None


def _why_not(key: Key, shared: bool) -> str:
    uuid, bdf = key
    if bdf.startswith("#"):
        return "it did not say who it is"
    if not uuid:
        return "its UUID is empty"
    if shared:
        return f"its UUID {uuid!r} is shared with another card"
    if len(uuid) > MAX_ID:
        return f"its UUID {uuid[:20]!r}... is longer than {MAX_ID} characters"
    return f"its UUID {uuid!r} has characters a device ID cannot hold"


class Namer:
    """Gives each card its ID; remembers them."""

    def __init__(self, log: Callable[[str], None]) -> None:
        self._log = log
        self._ids: dict[Key, str] = {}

    def name(self, cards: Sequence[tuple[int, Key]]) -> dict[Key, str]:
        """IDs for the cards of one enumeration, given as (index, key); a card that did not say
        who it is has the key ("", "#INDEX")."""
        counts = Counter(uuid for _, (uuid, _) in cards)
        in_use = {self._ids[key] for _, key in cards if key in self._ids}
        named: dict[Key, str] = {}
        for index, key in cards:
            known = self._ids.get(key)
            if known is not None:
                named[key] = known
                continue
            uuid, bdf = key
            shared = counts[uuid] > 1 or uuid in in_use
            if usable(uuid) and not shared:
                chosen = uuid
            else:
                chosen = self._from_address(index, bdf, in_use)
                self._log(f"card {index}: {_why_not(key, shared)}; its device ID is {chosen}")
            self._ids[key] = named[key] = chosen
            in_use.add(chosen)
        return named

    @staticmethod
    def _from_address(index: int, bdf: str, in_use: set[str]) -> str:
        derived: Optional[str] = None
        if bdf and not bdf.startswith("#"):
            derived = ("pci-" + _OTHER.sub("_", bdf))[:MAX_ID]
        if derived is None or derived in in_use:
            # No address, or one two cards report: the index is all that tells them apart.
            derived = f"card-{index}" if derived is None else f"{derived[: MAX_ID - 8]}-{index}"
        return derived
