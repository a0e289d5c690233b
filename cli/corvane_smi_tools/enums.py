"""The members of the module's enumerations, read from its classes, so that a tool names and
lists them as the module does instead of keeping its own list."""

from __future__ import annotations


def members(enumeration: type) -> list:
    """The members of one of the module's enumeration classes (e.g. corvane_smi_py.LinkType), in
    the order of their codes."""
    found = [value for value in vars(enumeration).values() if isinstance(value, enumeration)]
    return sorted(found, key=int)
