"""A downstream project's test, written as one would be: code that picks the coolest free card,
tested on a simulated host through the corvane_smi_sim pytest plugin (loaded by its pytest11
entry point, not by this suite's conftest)."""

from __future__ import annotations

from typing import Optional

import pytest

# ---- the downstream code under test ----


def pick_coolest_free_card(smi) -> Optional[int]:
    """Index of the live card with no occupied core and the lowest peak temperature; None when
    there is none. Cards that stop answering are skipped."""
    smi.init()
    best = None
    for index, device in enumerate(smi.list_devices()):
        try:
            if not device.liveness():
                continue
            if any(
                pe.status() == smi.CoreStatus.Occupied for pe in device.core_status().pe_status()
            ):
                continue
            temperature = device.device_temperature().soc_peak()
        except RuntimeError:
            continue
        if best is None or temperature < best[1]:
            best = (index, temperature)
    return None if best is None else best[0]


# ---- its tests ----


@pytest.fixture
def smi():
    import corvane_smi_py

    return corvane_smi_py


def test_picks_the_coolest_free_card(simulated_host, smi):
    for card in range(simulated_host.card_count):
        simulated_host.set_utilization(card, 0)
    simulated_host.set_temperature(0, soc_peak=71.0)
    simulated_host.set_temperature(1, soc_peak=48.0)
    assert pick_coolest_free_card(smi) == 1


@pytest.mark.corvane_sim_profile("server8")
def test_busy_cards_are_not_free(simulated_host, smi):
    for card in range(8):
        simulated_host.set_utilization(card, 100)
    simulated_host.set_utilization(5, 0)
    assert pick_coolest_free_card(smi) == 5
    simulated_host.set_utilization(5, 100)
    assert pick_coolest_free_card(smi) is None


def test_the_coolest_card_falls_off_mid_test(simulated_host, smi):
    for card in range(2):
        simulated_host.set_utilization(card, 0)
    simulated_host.set_temperature(0, soc_peak=45.0)
    simulated_host.set_temperature(1, soc_peak=60.0)
    assert pick_coolest_free_card(smi) == 0
    simulated_host.fall_off(0)
    assert pick_coolest_free_card(smi) == 1
    simulated_host.set_liveness(1, False)
    assert pick_coolest_free_card(smi) is None


@pytest.mark.corvane_sim_profile("overheat")
def test_a_card_that_overheats_and_then_falls_off(simulated_host, smi):
    # Card 1's rising load keeps it busy; at 120 s of simulated time it falls off the bus and is
    # no candidate at all, not even once its load is gone.
    simulated_host.set_utilization(0, 100)
    simulated_host.advance(30)
    assert pick_coolest_free_card(smi) is None
    simulated_host.set_utilization(0, 0)
    simulated_host.set_utilization(1, 0)
    assert pick_coolest_free_card(smi) in (0, 1)
    simulated_host.advance(100)
    assert pick_coolest_free_card(smi) == 0
    smi.init()
    with pytest.raises(RuntimeError, match="Device not found"):
        smi.list_devices()[1].device_temperature()
