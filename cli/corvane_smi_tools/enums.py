"""The members of the module's enumerations, read from its classes, so that a tool names and
lists them as the module does instead of keeping its own list."""

from __future__ import annotations

# Read by type checkers only; importing typing would slow every start of the tools.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import SupportsInt, TypeVar

    Member = TypeVar("Member", bound=SupportsInt)


def members(enumeration: type[Member]) -> list[Member]:
    """The members of one of the module's enumeration classes (e.g. corvane_smi_py.LinkType), in
    the order of their codes."""
    found = [value for value in vars(enumeration).values() if isinstance(value, enumeration)]
    return sorted(found, key=int)
