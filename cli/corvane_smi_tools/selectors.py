"""Choosing cards by what an operator knows them by.

A selector is an index, a UUID or a unique prefix of one, a PCI address (full, or without the
domain), a serial number, or `all`. A plain decimal number below 64 is an index; anything else is
matched against the UUIDs, then the PCI addresses, then the serial numbers, ignoring case. The
first of those that matches decides: one card is the answer, several are an ambiguity. An error
names at most a few cards: those that matched, or those nearest to what was asked.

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
    """What a card is selected by, and its name, which selects nothing but helps to say which
    card was meant. A field the library could not report is None."""

    __slots__ = ("index", "uuid", "bdf", "serial", "name")

    def __init__(
        self,
        index: int,
        uuid: str | None,
        bdf: str | None,
        serial: str | None,
        name: str | None = None,
    ) -> None:
        self.index = index
        self.uuid = uuid
        self.bdf = bdf
        self.serial = serial
        self.name = name

    def __repr__(self) -> str:
        return (
            f"CardKey({self.index!r}, {self.uuid!r}, {self.bdf!r}, {self.serial!r}, {self.name!r})"
        )


# At most this many cards are named in an error: a fleet's whole list helps nobody.
SHOWN = 3


class SelectorError(ValueError):
    """No card or more than one card answers a selector; `candidates` are the cards meant most
    likely (the nearest matches when none matched, the matching ones when several did)."""

    def __init__(self, message: str, candidates: Sequence[CardKey]) -> None:
        super().__init__(message)
        self.message = message
        self.candidates = list(candidates)

    def describe(self) -> str:
        """The message, one line."""
        return self.message


def _printable(text: str | None) -> str:
    if text is None:
        return "?"
    return "".join(ch if ch.isprintable() else "?" for ch in text) or "?"


def _indices(cards: Sequence[CardKey]) -> str:
    """'3, 7 and 12', or '3, 7, 12 and 5 more'."""
    shown = [str(key.index) for key in cards[:SHOWN]]
    if len(cards) > SHOWN:
        return f"{', '.join(shown)} and {len(cards) - SHOWN} more"
    if len(shown) > 1:
        return f"{', '.join(shown[:-1])} and {shown[-1]}"
    return shown[0]


def _index_range(cards: Sequence[CardKey]) -> str:
    if not cards:
        return "no cards found"
    if len(cards) == 1:
        return f"1 card: index {cards[0].index}"
    return f"{len(cards)} cards: {cards[0].index} to {cards[-1].index}"


def _nearest(text: str, cards: Sequence[CardKey]) -> tuple[str, list[CardKey]]:
    """What a selector that matched nothing was most likely meant to be: a card of that name
    (names select nothing), else the keys most like it. Empty when nothing is near."""
    wanted = text.lower()
    named = [key for key in cards if key.name is not None and key.name.lower() == wanted]
    if named:
        name = _printable(named[0].name)
        if len(named) == 1:
            index = named[0].index
            return f"{name!r} is the name of card {index}, which -d {index} selects", named
        return f"{name!r} is the name of cards {_indices(named)}; names select no card", named
    import difflib

    # Each key as written, by its lower case.
    spelled: dict[str, tuple[str, CardKey]] = {}
    for key in cards:
        for field in (key.uuid, key.bdf, key.serial, key.name):
            if field is not None:
                spelled.setdefault(field.lower(), (field, key))
        short = _without_domain(key.bdf) if key.bdf is not None else None
        if short is not None:
            spelled.setdefault(short.lower(), (short, key))
        # A prefix of a UUID is a selector, so UUIDs are compared as far as the selector reaches.
        if key.uuid is not None and len(wanted) < len(key.uuid):
            prefix = key.uuid[: len(wanted)]
            spelled.setdefault(prefix.lower(), (prefix, key))
    # What the selector begins (a serial number cut short) comes first, then what is like it.
    begun = [spelling for spelling in spelled if len(wanted) >= 3 and spelling.startswith(wanted)]
    close = begun + difflib.get_close_matches(wanted, list(spelled), n=SHOWN * 2, cutoff=0.75)
    nearest: list[tuple[str, CardKey]] = []
    for spelling in close:
        written, key = spelled[spelling]
        if all(key is not other for _, other in nearest):
            nearest.append((written, key))
    nearest = nearest[:SHOWN]
    if not nearest:
        return "", []
    said = ", ".join(f"{_printable(spelling)} (card {key.index})" for spelling, key in nearest)
    return f"nearest: {said}", [key for _, key in nearest]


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
        raise SelectorError("empty card selector", [])
    if _is_index(text):
        index = int(text)
        for key in cards:
            if key.index == index:
                return key
        raise SelectorError(f"no card with index {index} ({_index_range(cards)})", [])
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
            raise SelectorError(
                f"{text!r} matches the {what} of {len(found)} cards: {_indices(found)}", found
            )
    shown = _printable(text)
    if text.isascii() and text.isdigit():
        raise SelectorError(f"no card with index {shown} ({_index_range(cards)})", [])
    hint, nearest = _nearest(text, cards)
    if not cards:
        hint = "no cards found"
    raise SelectorError(
        f"no card matches {shown!r} as an index, UUID or prefix, PCI address or serial number"
        + (f"; {hint}" if hint else ""),
        nearest,
    )


ALL = "all"


def resolve(selectors: Iterable[str], cards: Sequence[CardKey]) -> list[int]:
    """Indices of the cards the selectors name, in the order of `cards`, each once; `all`
    names every card."""
    chosen: set[int] = set()
    for selector in selectors:
        if selector.strip().lower() == ALL:
            chosen.update(key.index for key in cards)
        else:
            chosen.add(match(selector, cards).index)
    return [key.index for key in cards if key.index in chosen]


def key_of(index: int, identity: Identity | None) -> CardKey:
    """The key of the card at `index` from its identity, or None when that could not be read
    (the card can still be chosen by index)."""
    if identity is None:
        return CardKey(index, None, None, None)
    return CardKey(index, identity.uuid, identity.bdf, identity.serial, identity.name)


def card_keys(devices: Sequence[corvane_smi_py.Device]) -> list[CardKey]:
    """Keys of corvane_smi_py devices, by their position in `devices`. A card whose identity
    cannot be read, whatever the error, can be chosen by index only."""
    from corvane_smi_tools.reading import IDENTITY, read_card

    return [
        key_of(index, read_card(index, device, IDENTITY).identity)
        for index, device in enumerate(devices)
    ]
