"""Choosing cards by what an operator knows them by.

A selector is an index, a UUID or a unique prefix of one, a PCI address (full, or without the
domain) or a serial number. A plain decimal number below 64 is an index; anything else is matched
against the UUIDs, then the PCI addresses, then the serial numbers, ignoring case. The first of
those that matches decides: one card is the answer, several are an ambiguity.

Nothing here calls the module but `card_keys`, so a tool can match against identities it has
read already.
"""

from __future__ import annotations

# Read by type checkers only; importing typing would slow every start of the tools.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Sequence

    import corvane_smi_py
    from corvane_smi_tools.reading import Identity

# Indices are positions in list_devices(); the library lists at most 64 cards.
INDEX_LIMIT = 64


class CardKey:
    """What a card is selected by. A field the library could not report is None."""

    __slots__ = ("index", "uuid", "bdf", "serial")

    def __init__(self, index: int, uuid: str | None, bdf: str | None, serial: str | None) -> None:
        self.index = index
        self.uuid = uuid
        self.bdf = bdf
        self.serial = serial

    def __repr__(self) -> str:
        return f"CardKey({self.index!r}, {self.uuid!r}, {self.bdf!r}, {self.serial!r})"


class SelectorError(ValueError):
    """No card or more than one card answers a selector; `candidates` are the cards to choose
    from (all cards when none matched, the matching ones when several did)."""

    def __init__(self, message: str, candidates: Sequence[CardKey]) -> None:
        super().__init__(message)
        self.message = message
        self.candidates = list(candidates)

    def describe(self) -> str:
        """The message and one line per candidate."""
        if not self.candidates:
            return f"{self.message} (no cards found)"
        lines = [f"{self.message}; candidates:"]
        lines += [f"  {candidate_line(key)}" for key in self.candidates]
        return "\n".join(lines)


def _printable(text: str | None) -> str:
    if text is None:
        return "?"
    return "".join(ch if ch.isprintable() else "?" for ch in text) or "?"


def candidate_line(key: CardKey) -> str:
    return (
        f"{key.index:>2}  uuid {_printable(key.uuid)}  bdf {_printable(key.bdf)}  "
        f"serial {_printable(key.serial)}"
    )


def split(values: Iterable[str]) -> list[str]:
    """Selectors from repeated options, each of which may be a comma-separated list."""
    return [part.strip() for value in values for part in value.split(",")]


def _is_index(text: str) -> bool:
    return text.isascii() and text.isdigit() and int(text) < INDEX_LIMIT


def _without_domain(bdf: str) -> str | None:
    domain, colon, rest = bdf.partition(":")
    return rest if colon and rest.count(":") == 1 else None


def match(selector: str, cards: Sequence[CardKey]) -> CardKey:
    """The one card `selector` names, or SelectorError."""
    text = selector.strip()
    if not text:
        raise SelectorError("empty card selector", cards)
    if _is_index(text):
        index = int(text)
        for key in cards:
            if key.index == index:
                return key
        raise SelectorError(f"no card with index {index}", cards)
    wanted = text.lower()
    rules = (
        ("UUID", lambda key: key.uuid is not None and key.uuid.lower().startswith(wanted)),
        (
            "PCI address",
            lambda key: (
                key.bdf is not None
                and wanted in (key.bdf.lower(), (_without_domain(key.bdf.lower()) or ""))
            ),
        ),
        ("serial number", lambda key: key.serial is not None and key.serial.lower() == wanted),
    )
    for what, rule in rules:
        found = [key for key in cards if rule(key)]
        if len(found) == 1:
            return found[0]
        if found:
            raise SelectorError(f"{text!r} matches the {what} of {len(found)} cards", found)
    raise SelectorError(
        f"no card matches {text!r} (as an index, UUID or prefix, PCI address or serial number)",
        cards,
    )


def resolve(selectors: Iterable[str], cards: Sequence[CardKey]) -> list[int]:
    """Indices of the cards the selectors name, in the order of `cards`, each once."""
    chosen = {match(selector, cards).index for selector in selectors}
    return [key.index for key in cards if key.index in chosen]


def key_of(index: int, identity: Identity | None) -> CardKey:
    """The key of the card at `index` from its identity, or None when that could not be read
    (the card can still be chosen by index)."""
    if identity is None:
        return CardKey(index, None, None, None)
    return CardKey(index, identity.uuid, identity.bdf, identity.serial)


def card_keys(devices: Sequence[corvane_smi_py.Device]) -> list[CardKey]:
    """Keys of corvane_smi_py devices, by their position in `devices`. A card whose identity
    cannot be read, whatever the error, can be chosen by index only."""
    from corvane_smi_tools.reading import IDENTITY, read_card

    return [
        key_of(index, read_card(index, device, IDENTITY).identity)
        for index, device in enumerate(devices)
    ]
