"""Hardware-free testing of code built on corvane_smi_py.

The bundled libcorvane_smi.so simulates a host with cards when CORVANE_SMI_SIMULATOR=1 asks for
it, shaped by a profile (CORVANE_SMI_SIM_PROFILE). This package steers it at run time
(SimulatedHost), gives pytest a `simulated_host` fixture (corvane_smi_sim.pytest_plugin), and has
the commands that list the shipped profiles, capture a host into a profile and reset the
simulated host's state (`python -m corvane_smi_sim --help`). See docs/simulator.md.

Importing this package imports nothing native; SimulatedHost.start() and Controls() load the
module and its library.
"""

from ._library import Controls, Function, NotSimulated, full_name
from .host import ProfileError, SimulatedHost

__all__ = ["Controls", "Function", "NotSimulated", "ProfileError", "SimulatedHost", "full_name"]
