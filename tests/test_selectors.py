"""The card selectors the tools share: which card each kind of selector names, and the errors
that list the candidates."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "cli"))

from corvane_smi_tools.selectors import CardKey, SelectorError, resolve, split

# Chosen so that prefixes, bus numbers and serials collide where the rules must decide: card 1's
# UUID starts with digits, cards 2 and 3 share a bus in different PCI domains, card 4's serial
# looks like a UUID prefix of nobody and names it, cards 2 and 3 share a name, and card 5 could
# not be read when listed.
CARDS = [
    CardKey(0, "e9fca053-54f0-4054-a671-b808f1eea2b9", "0000:3b:00.0", "CVN2410-03117"),
    CardKey(1, "0440dd7e-0d7d-4cf0-bf78-e091f5bbe425", "0000:3e:00.0", "CVN2411-03248"),
    CardKey(2, "e9fd0000-0000-4000-8000-000000000002", "0000:41:00.0", "CVN2412-03379", "twin"),
    CardKey(3, "1d3abd75-4f99-4b67-8c07-b82fbfda5075", "0001:41:00.0", "CVN2413-03510", "twin"),
    CardKey(4, "83852401-aa80-41ec-b337-76bd3cbc841c", "0000:44:00.0", "zz-9", "card-four"),
    CardKey(5, None, None, None),
]


@pytest.mark.parametrize(
    "selectors, chosen",
    [
        (["3"], [3]),
        (["5"], [5]),  # unreadable identity, still an index
        (["04"], [4]),  # a plain decimal number below 64 is an index, leading zero or not
        (["0440"], [1]),  # digits past 63: a UUID prefix
        (["e9fca053-54f0-4054-a671-b808f1eea2b9"], [0]),
        (["E9FCA"], [0]),  # case ignored
        (["e9fd"], [2]),
        (["0000:3e:00.0"], [1]),
        (["3E:00.0"], [1]),  # without the domain
        (["0001:41:00.0"], [3]),
        (["cvn2412-03379"], [2]),
        (["ZZ-9"], [4]),
        (["4", "0"], [0, 4]),  # list order, not selector order
        (["0,3", "3"], [0, 3]),  # each card once
        ([" 1 , 2 "], [1, 2]),
    ],
)
def test_selector_names_the_card(selectors, chosen):
    assert resolve(split(selectors), CARDS) == chosen


@pytest.mark.parametrize(
    "selector, message, candidates",
    [
        ("e9f", "'e9f' matches the UUID of 2 cards: 0 and 2", [0, 2]),
        ("41:00.0", "'41:00.0' matches the PCI address of 2 cards: 2 and 3", [2, 3]),
        ("7", "no card with index 7 (6 cards: 0 to 5)", []),
        ("63", "no card with index 63 (6 cards: 0 to 5)", []),
        ("64", "no card with index 64 (6 cards: 0 to 5)", []),
        (
            "-1",
            "no card matches '-1' as an index, UUID or prefix, PCI address or serial number",
            [],
        ),
        ("", "empty card selector", []),
        # No partial addresses, nor partial serials: the nearest whole ones are offered.
        ("3b:00", "; nearest: 3b:00.0 (card 0)", [0]),
        ("CVN2410", "; nearest: CVN2410-03117 (card 0)", [0]),
        ("e9fca054", "; nearest: e9fca053 (card 0)", [0]),
        ("0000:44:00.1", "; nearest: 0000:44:00.0 (card 4), ", [4, 2, 3]),
        ("Card-Four", "; 'card-four' is the name of card 4, which -d 4 selects", [4]),
        ("twin", "; 'twin' is the name of cards 2 and 3; names select no card", [2, 3]),
        ("qqqqqqqq", "or serial number", []),
    ],
)
def test_no_card_or_several_is_one_line_naming_the_likely_cards(selector, message, candidates):
    with pytest.raises(SelectorError) as caught:
        resolve(split([selector]), CARDS)
    error = caught.value
    assert message in error.message
    assert [key.index for key in error.candidates] == candidates
    assert error.describe() == error.message and "\n" not in error.message


def test_an_error_names_a_few_cards_of_many():
    many = [CardKey(i, f"abcd{i:04x}-0000", f"0000:{i:02x}:00.0", f"S{i}") for i in range(64)]
    with pytest.raises(SelectorError) as caught:
        resolve(["abcd"], many)
    assert caught.value.message == "'abcd' matches the UUID of 64 cards: 0, 1, 2 and 61 more"
    with pytest.raises(SelectorError) as caught:
        resolve(["S6x"], many)
    assert caught.value.message.count("(card ") <= 3


def test_all_names_every_card():
    assert resolve(["all"], CARDS) == [0, 1, 2, 3, 4, 5]
    assert resolve(["ALL", "2"], CARDS) == [0, 1, 2, 3, 4, 5]
    assert resolve(["all"], []) == []


def test_an_error_on_a_host_without_cards_says_so():
    with pytest.raises(SelectorError) as caught:
        resolve(["0"], [])
    assert caught.value.describe() == "no card with index 0 (no cards found)"
    with pytest.raises(SelectorError) as caught:
        resolve(["npu0"], [])
    assert caught.value.describe().endswith("; no cards found")


def test_errors_show_no_control_characters():
    key = CardKey(0, "\x1b[2Jabc", "0000:3b:00.0", "S\n1", "n\x1bame")
    for selector in ("S\n2", "n\x1bame", "\x1b[2Jab"):
        with pytest.raises(SelectorError) as caught:
            resolve([selector], [key, key])
        assert "\x1b" not in caught.value.describe() and "\n" not in caught.value.describe()


def test_card_keys_read_from_the_module(sim, devices):
    from corvane_smi_tools.selectors import card_keys

    keys = card_keys(devices)
    assert [(k.index, k.uuid, k.bdf, k.serial) for k in keys] == [
        (i, d.device_info().uuid(), d.device_info().bdf(), d.device_info().serial())
        for i, d in enumerate(devices)
    ]
    assert resolve(["3e:00.0"], keys) == [1]
    # A card whose identity cannot be read keeps its index.
    sim.force("get_device_info", 4)
    unread = card_keys(devices)
    unknown = [(0, None, None, None), (1, None, None, None)]
    assert [(k.index, k.uuid, k.bdf, k.serial) for k in unread] == unknown
    assert resolve(["1"], unread) == [1]
