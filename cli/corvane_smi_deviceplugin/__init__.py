"""Kubernetes device plugin for Corvane NPU cards, built on corvane_smi_py and gRPC.

`corvane-smi device-plugin --help` lists the flags; docs/kubernetes.md describes the plugin,
its health rules, its placement by topology and the CDI file that `corvane-smi cdi` writes.
"""

from __future__ import annotations

from corvane_smi_tools.package import version

__version__ = version()
