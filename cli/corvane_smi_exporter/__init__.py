"""Prometheus exporter for Corvane NPU cards, built on corvane_smi_py and prometheus_client.

`python -m corvane_smi_exporter --help` (or `corvane-smi exporter --help`) lists the flags;
docs/exporter.md describes the metrics.
"""

from __future__ import annotations

from corvane_smi_tools.package import version

__version__ = version()
