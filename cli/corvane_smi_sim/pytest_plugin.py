"""pytest plugin of corvane_smi_sim, registered through the pytest11 entry point.

pytest loads it in every run of any project that installs corvane_smi_py, so loading it imports
nothing native and changes nothing: only a test that uses the `simulated_host` fixture asks for
the simulator.

    def test_picks_the_coolest(simulated_host):            # the default two-card workstation
        ...

    @pytest.mark.corvane_sim_profile("server8")            # a shipped name, or a path with '/'
    def test_on_a_server(simulated_host):
        ...
"""

from __future__ import annotations

import pytest

MARKER = "corvane_sim_profile"


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        f"{MARKER}(profile): the simulator profile the simulated_host fixture starts from "
        "(a shipped name, or a path containing '/')",
    )


@pytest.fixture
def simulated_host(request, monkeypatch, tmp_path):
    """A fresh simulated host for this test, from the profile its corvane_sim_profile marker
    names (default "workstation"), with its own state file in the test's temporary directory and
    simulated time frozen at 0. The settings stay exported for the test, so subprocesses it
    starts read the same host and see what it steers. Skips nothing: on a process served by
    another library it fails with NotSimulated."""
    from .host import SimulatedHost

    marker = request.node.get_closest_marker(MARKER)
    profile = marker.args[0] if marker is not None else "workstation"
    state = tmp_path / "corvane-sim-state"
    host = SimulatedHost.start(profile, state=str(state), environ=_Environ(monkeypatch))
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
