"""The installed distribution that the tools come with."""

from __future__ import annotations

DISTRIBUTION = "corvane-smi-py"


def version() -> str:
    """The distribution's version; from a source tree, the module's, which carries the same."""
    from importlib.metadata import PackageNotFoundError
    from importlib.metadata import version as installed

    try:
        return installed(DISTRIBUTION)
    except PackageNotFoundError:
        try:
            import corvane_smi_py

            return str(corvane_smi_py.__version__)
        except ImportError:
            return "unknown"
