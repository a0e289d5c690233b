"""Shared by the tools built on corvane_smi_py: which native library serves the process."""
