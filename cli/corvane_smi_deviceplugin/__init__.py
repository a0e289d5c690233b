"""Kubernetes device plugin for Corvane NPU cards, built on corvane_smi_py and gRPC.

`corvane-smi device-plugin --help` lists the flags; docs/kubernetes.md describes the plugin,
its health rules, its placement by topology and the CDI file that `corvane-smi cdi` writes.
"""

from __future__ import annotations


def _version() -> str:
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:  # pragma: no cover - Python < 3.8
        return "unknown"
    try:
        return version("corvane-smi-py")
    except PackageNotFoundError:
        # Run from a source tree: the module beside it carries the same version.
        try:
            import corvane_smi_py

            return str(corvane_smi_py.__version__)
        except ImportError:
            return "unknown"


__version__ = _version()
