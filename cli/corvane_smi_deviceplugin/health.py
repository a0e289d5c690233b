"""Health that neither flaps nor sticks: the state of each card from what the polls saw.

- A card that is faulty at its first poll starts Unhealthy; otherwise it starts Healthy.
- A Healthy card turns Unhealthy once its fault has lasted `fault_polls` polls in a row.
- An Unhealthy card turns Healthy once it has been good for `recovery_s` seconds, counted from
  its first good poll; any fault starts the count again.
- A poll that cannot reach the library is no news about any card: the states stay. Once the
  library has been unreachable for `library_grace_s`, every card turns Unhealthy; when it answers
  again, each card recovers by the rule above.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

HEALTHY = "Healthy"
UNHEALTHY = "Unhealthy"


@dataclass(frozen=True)
class Rules:
    fault_polls: int = 2
    recovery_s: float = 30.0
    library_grace_s: float = 60.0


@dataclass(frozen=True)
class Change:
    old: str
    new: str
    reason: str


class CardHealth:
    """One card's state; `update` is given each poll's finding and the time it was made."""

    __slots__ = ("rules", "state", "reason", "faults", "good_since")

    def __init__(self, rules: Rules, fault: Optional[str]) -> None:
        self.rules = rules
        self.state = HEALTHY if fault is None else UNHEALTHY
        self.reason = fault or ""
        self.faults = 0 if fault is None else 1
        self.good_since: Optional[float] = None

    def update(self, fault: Optional[str], now: float) -> Optional[Change]:
        if fault is not None:
            self.faults += 1
            self.good_since = None
            if self.state == HEALTHY:
                if self.faults < self.rules.fault_polls:
                    return None
                polls = f"{self.faults} polls" if self.faults != 1 else "1 poll"
                return self._turn(UNHEALTHY, f"{fault} ({polls} in a row)")
            self.reason = fault
            return None
        self.faults = 0
        if self.state == HEALTHY:
            return None
        if self.good_since is None:
            self.good_since = now
        good_for = now - self.good_since
        if good_for < self.rules.recovery_s:
            return None
        return self._turn(HEALTHY, f"good for {good_for:.3g} s (after: {self.reason})")

    def library_lost(self, reason: str) -> Optional[Change]:
        """The library has been unreachable for longer than the grace period."""
        self.good_since = None
        if self.state == UNHEALTHY:
            self.reason = reason
            return None
        return self._turn(UNHEALTHY, reason)

    def _turn(self, state: str, reason: str) -> Change:
        change = Change(self.state, state, reason)
        self.state = state
        self.reason = reason if state == UNHEALTHY else ""
        return change
