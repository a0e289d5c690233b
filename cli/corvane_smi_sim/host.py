"""A simulated host for tests of code built on corvane_smi_py: start it from a profile, then steer
it while the code under test reads it through the module as it would read real cards."""

from __future__ import annotations

import os
from collections.abc import MutableMapping
from typing import Optional, Union

from ._library import Controls, NotSimulated

SIMULATOR_VARIABLE = "CORVANE_SMI_SIMULATOR"
PROFILE_VARIABLE = "CORVANE_SMI_SIM_PROFILE"
DEVICES_VARIABLE = "CORVANE_SMI_SIM_DEVICES"
STATE_VARIABLE = "CORVANE_SMI_SIM_STATE"

SECOND = 1_000_000_000


class ProfileError(RuntimeError):
    """The simulated host did not start: its profile or card count was refused. The text gives
    the simulator's reason (for a file: its path, the line and column, what is wrong); the
    module's own error is the __cause__."""

    def __init__(self, profile: str, cards: Optional[int], reason: str):
        self.profile = profile
        self.cards = cards
        self.reason = reason
        asked = "" if cards is None else f" with cards={cards}"
        super().__init__(f"no simulated host{asked}: {reason}")


def settings(profile: str, state: str) -> dict:
    """The environment that asks for the simulator with `profile` and keeps its governor state in
    the file `state`."""
    return {SIMULATOR_VARIABLE: "1", PROFILE_VARIABLE: profile, STATE_VARIABLE: state}


class SimulatedHost:
    """The simulated cards serving this process, started from a profile.

    Everything about the host goes through `controls` (the simulator's own calls), never through
    the module, so the code under test sees the host only as it would see real cards. Cards are
    given by index, as list_devices() orders them. Simulated time is frozen at 0 when the host
    starts: readings change only when a test advances it (or lets it run with `run_clock()`). The
    time controls steer this process's view only; other processes on the state file keep the
    host's time.
    """

    simulated = True

    def __init__(self, controls: Controls, profile: str):
        self.controls = controls
        self.profile = profile

    @classmethod
    def start(
        cls,
        profile: Union[str, os.PathLike] = "workstation",
        state: Optional[str] = None,
        environ: MutableMapping[str, str] = os.environ,
        frozen: bool = True,
        cards: Optional[int] = None,
    ) -> SimulatedHost:
        """Asks for the simulator with `profile` (a shipped name; a path when it contains '/' or
        is a path object) cut or extended to `cards` cards when given, initialises the module on
        it and checks that the simulator is what serves; NotSimulated if it is not, ProfileError
        if the simulator refuses the profile or the count. `state` is the governor state file (a
        test gives a temporary one)."""
        if cards is not None and (isinstance(cards, bool) or not isinstance(cards, int)):
            raise TypeError(f"cards must be a whole number of cards, not {cards!r}")
        if isinstance(profile, os.PathLike) or "/" in profile:
            # Absolute, so that a subprocess started elsewhere finds the same file.
            profile = os.path.abspath(profile)
        environ[SIMULATOR_VARIABLE] = "1"
        environ[PROFILE_VARIABLE] = profile
        if cards is None:
            environ.pop(DEVICES_VARIABLE, None)
        else:
            environ[DEVICES_VARIABLE] = str(cards)
        if state is not None:
            environ[STATE_VARIABLE] = state
        import corvane_smi_py as smi
        from corvane_smi_tools.library import check_simulated

        # Before init(): a vendor library in front of the bundled one is never initialised.
        check_simulated(smi)
        controls = Controls()
        controls.reset()
        try:
            smi.init()
        except RuntimeError as error:
            # The reset above forgot earlier lines: one now is why this init failed.
            reason = controls.last_message()
            if reason is None:
                raise
            raise ProfileError(profile, cards, reason) from error
        check_simulated(smi)
        controls.freeze_time(frozen)
        controls.set_time(0)
        return cls(controls, profile)

    def stop(self) -> None:
        """Back to a simulator that nobody steers (reset, uninitialised)."""
        self.controls.reset()

    # ---- the host ----

    @property
    def card_count(self) -> int:
        return self.controls.device_count()

    @property
    def state_file(self) -> Optional[str]:
        return self.controls.state_path()

    # ---- time ----

    @property
    def time(self) -> float:
        """Simulated seconds, as this process sees them."""
        return self.controls.time_ns() / SECOND

    def advance(self, seconds: float) -> None:
        self.controls.advance_time(round(seconds * SECOND))

    def freeze(self) -> None:
        self.controls.freeze_time(True)

    def run_clock(self) -> None:
        """Lets simulated time follow the clock again from where it stands."""
        self.controls.freeze_time(False)

    # ---- steering cards ----

    def _check(self, card: int) -> int:
        if not 0 <= card < self.card_count:
            raise IndexError(f"the simulated host has no card {card} ({self.card_count} cards)")
        return card

    def force_status(self, function: str, status: int, card: Optional[int] = None) -> None:
        """Makes `function` fail with `status` (0 clears): on every call, or only for `card`.
        `function` is the Device method or module function (`device_temperature`) or the native
        function (`get_device_temperature`, `corvane_smi_get_device_temperature`)."""
        if card is None:
            self.controls.force(function, status)
        else:
            self.controls.force_card(function, self._check(card), status)

    def set_utilization(self, card: int, percent: Optional[float]) -> None:
        """Pins the card's load; power, temperature, occupied cores and throttling follow it.
        None lets the profile's model drive it again."""
        self.controls.set_reading(self._check(card), "utilization", percent)

    def set_temperature(
        self, card: int, soc_peak: Optional[float] = None, ambient: Optional[float] = None
    ) -> None:
        """Pins the card's temperatures (None unpins); throttling follows soc_peak."""
        self.controls.set_reading(self._check(card), "soc_peak", soc_peak)
        self.controls.set_reading(card, "ambient", ambient)

    def set_power(self, card: int, watts: Optional[float]) -> None:
        self.controls.set_reading(self._check(card), "power", watts)

    def set_liveness(self, card: int, alive: Optional[bool]) -> None:
        self.controls.set_reading(
            self._check(card), "liveness", None if alive is None else int(alive)
        )

    def fall_off(self, card: int) -> None:
        """The card falls off: every query about it answers Device not found."""
        self.controls.fall_off(self._check(card), True)

    def restore(self, card: int) -> None:
        self.controls.fall_off(self._check(card), False)

    def reset_state(self) -> None:
        """Resets the host in the state file: every card's governor back to performance, and
        the host's time back to 0 for every process on the file (this one's too, unless its
        time was set or frozen)."""
        self.controls.reset_state()


__all__ = ["NotSimulated", "ProfileError", "SimulatedHost", "settings"]
