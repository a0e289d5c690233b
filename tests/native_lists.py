"""The lists of the native headers, read from their text: the native functions and what the list
says of each (native/include/corvane_smi_functions.h), and the codes of each enumeration
(native/include/corvane_smi.h). Tables that tests and tools keep are checked against these, so
that a function or a code added to a header fails a test until every table has it."""

from __future__ import annotations

import pathlib
import re
from typing import NamedTuple

INCLUDE = pathlib.Path(__file__).resolve().parent.parent / "native" / "include"
FUNCTIONS_HEADER = INCLUDE / "corvane_smi_functions.h"
INTERFACE_HEADER = INCLUDE / "corvane_smi.h"
PREFIX = "corvane_smi_"

# The kind of each scalar output type; any other output type must be a record.
SCALAR_KINDS = {
    "void": "none",
    "bool": "bool",
    "uint32_t": "uint32",
    "double": "double",
    "corvane_smi_observer_t": "observer",
}


class NativeFunction(NamedTuple):
    name: str  # without the prefix, e.g. "get_device_temperature"
    subject: str  # host, card, pair or observed
    method: str  # the Device method or module function that calls it, "" for none
    output: str  # the C type of the output, "void" for none
    parameters: tuple  # (C type, name) of each parameter

    @property
    def full_name(self) -> str:
        return PREFIX + self.name

    @property
    def output_kind(self) -> str:
        if self.output in SCALAR_KINDS:
            return SCALAR_KINDS[self.output]
        if re.fullmatch(r"corvane_smi_\w+_t", self.output):
            return "record"
        raise ValueError(f"{self.name}: no kind known for the output type {self.output}")

    @property
    def arguments(self) -> tuple:
        """The names of the parameters besides the output."""
        return tuple(name for _, name in self.parameters if name != "out")


def _macro_body(text: str, macro: str) -> str:
    """The body of `#define macro(X) ...`, its continuation lines joined."""
    found = re.search(rf"^#define {macro}\(X\)((?:.*\\\n)*.*)$", text, re.MULTILINE)
    if found is None:
        raise LookupError(f"no #define {macro}(X)")
    return found.group(1).replace("\\\n", " ")


def _entries(body: str) -> list:
    """The arguments of each X(...) in a list's body, split at their top-level commas."""
    entries, at = [], 0
    while (start := body.find("X(", at)) >= 0:
        depth, fields, field = 0, [], ""
        for at in range(start + 2, len(body)):
            ch = body[at]
            if ch == "(":
                depth += 1
            elif ch == ")":
                if depth == 0:
                    break
                depth -= 1
            elif ch == "," and depth == 0:
                fields.append(" ".join(field.split()))
                field = ""
                continue
            field += ch
        fields.append(" ".join(field.split()))
        entries.append(fields)
    return entries


def _parameters(text: str) -> tuple:
    inner = text.strip()[1:-1].strip()
    if inner == "void":
        return ()
    parameters = []
    for parameter in inner.split(","):
        declared = parameter.strip().rsplit(None, 1)
        parameters.append((declared[0].strip(), declared[1]))
    return tuple(parameters)


def functions() -> list:
    """The native functions in the order of the list."""
    listed = []
    for fields in _entries(_macro_body(FUNCTIONS_HEADER.read_text(), "CORVANE_SMI_FUNCTIONS")):
        name, subject, method, output, parameters, _arguments = fields
        listed.append(
            NativeFunction(name, subject, method.strip('"'), output, _parameters(parameters))
        )
    return listed


def enumeration(name: str) -> dict:
    """The members of one enumeration list of corvane_smi.h (e.g. "CORVANE_SMI_ARCHES"), as
    {native name: code}."""
    body = _macro_body(INTERFACE_HEADER.read_text(), name)
    return {member: int(code) for member, code in _entries(body)}
