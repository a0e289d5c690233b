"""pytest plugin of corvane_smi_sim, registered through the pytest11 entry point.

pytest loads it in every run of any project that installs corvane_smi_py, so loading it imports
nothing native and changes nothing: only a test that uses the `simulated_host` fixture asks for
the simulator.

    def test_picks_the_coolest(simulated_host):            # the default two-card workstation
        ...

    @pytest.mark.corvane_sim_profile("server8")            # a shipped name
    def test_on_a_server(simulated_host):
        ...

Other forms of the marker, one per test (the closest one counts):

    corvane_sim_profile(cards=8)              # the workstation with 8 cards
    corvane_sim_profile("server8", cards=4)   # server8 cut to its first 4 cards
    corvane_sim_profile("profiles/lab.json")  # a file, relative to this test file's directory
"""

from __future__ import annotations

import os

import pytest

MARKER = "corvane_sim_profile"
DEFAULT_PROFILE = "workstation"


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        f"{MARKER}(profile='{DEFAULT_PROFILE}', *, cards=None): the simulator profile the "
        "simulated_host fixture starts from (a shipped name, or a path containing '/', relative "
        "to the test file's directory), cut or extended to `cards` cards when given",
    )


def _marker_arguments(profile=DEFAULT_PROFILE, *, cards=None):
    return profile, cards


def _host_settings(marker, test_directory) -> tuple:
    """The profile and card count a corvane_sim_profile marker (or None) asks for; a relative
    path is taken from `test_directory`."""
    if marker is None:
        return DEFAULT_PROFILE, None
    try:
        profile, cards = _marker_arguments(*marker.args, **marker.kwargs)
    except TypeError:
        raise TypeError(
            f"{MARKER} takes a profile and cards=N, as {MARKER}('server8', cards=4); "
            f"got {MARKER}({_shown(marker)})"
        ) from None
    if not isinstance(profile, (str, os.PathLike)):
        raise TypeError(
            f"{MARKER}: the profile is a name or a path, not {profile!r} "
            "(a card count is given as cards=N)"
        )
    if isinstance(profile, os.PathLike) or "/" in profile:
        profile = os.path.join(test_directory, profile)
    return profile, cards


def _shown(marker) -> str:
    return ", ".join(
        [repr(a) for a in marker.args] + [f"{k}={v!r}" for k, v in marker.kwargs.items()]
    )


@pytest.fixture
def simulated_host(request, monkeypatch, tmp_path_factory):
    """A fresh simulated host for this test, from the profile and card count its
    corvane_sim_profile marker names (default "workstation" as it is), with its own governor
    state file and simulated time frozen at 0. Skips nothing: on a process served by another
    library it fails with NotSimulated, on a profile the simulator refuses with ProfileError."""
    from .host import SimulatedHost

    profile, cards = _host_settings(request.node.get_closest_marker(MARKER), request.path.parent)
    state = tmp_path_factory.mktemp("corvane-sim-state") / "state"
    host = SimulatedHost.start(
        profile, state=str(state), environ=_Environ(monkeypatch), cards=cards
    )
    yield host
    host.stop()


class _Environ(dict):
    """The environment, changed through monkeypatch so the test's end restores it."""

    def __init__(self, monkeypatch):
        super().__init__()
        self._monkeypatch = monkeypatch

    def __setitem__(self, key, value):
        self._monkeypatch.setenv(key, value)

    def pop(self, key, default=None):
        self._monkeypatch.delenv(key, raising=False)
        return default
