"""The native layout of the module as installed (from a wheel, after auditwheel's repair).

The module must need libcorvane_smi.so by that name and find the bundled copy through a RUNPATH:
the loader searches LD_LIBRARY_PATH before a RUNPATH (but after an RPATH), and binds a preloaded
library only when the name matches. A repair that grafted a renamed copy, or rewrote the RUNPATH
as an RPATH, would silently stop a vendor library or a test double from taking over.
"""

import os

import pytest

pytest.importorskip("elftools", reason="pyelftools is not installed (pip install .[test])")
from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile

NAME = "libcorvane_smi.so"
LIBS = "corvane_smi_py.libs"
RUNPATH = "$ORIGIN/" + LIBS


def dynamic_entries(path):
    """The DT_NEEDED, DT_SONAME, DT_RUNPATH and DT_RPATH entries of an ELF file."""
    entries = {"needed": [], "soname": None, "runpath": None, "rpath": None}
    with open(path, "rb") as stream:
        for section in ELFFile(stream).iter_sections():
            if not isinstance(section, DynamicSection):
                continue
            for tag in section.iter_tags():
                kind = tag.entry.d_tag
                if kind == "DT_NEEDED":
                    entries["needed"].append(tag.needed)
                elif kind == "DT_SONAME":
                    entries["soname"] = tag.soname
                elif kind == "DT_RUNPATH":
                    entries["runpath"] = tag.runpath
                elif kind == "DT_RPATH":
                    entries["rpath"] = tag.rpath
    return entries


@pytest.fixture(scope="module")
def installed(smi):
    libs = os.path.join(os.path.dirname(smi.__file__), LIBS)
    if not os.path.isdir(libs):
        pytest.skip("built against an installed vendor library: nothing is bundled")
    return {"module": dynamic_entries(smi.__file__), "libs": libs}


def test_module_needs_the_library_by_its_own_name(installed):
    needed = installed["module"]["needed"]
    assert NAME in needed
    assert [n for n in needed if n.startswith("libcorvane_smi")] == [NAME]


def test_module_finds_the_bundled_library_through_a_runpath_only(installed):
    module = installed["module"]
    assert module["rpath"] is None, f"RPATH {module['rpath']} would hide LD_LIBRARY_PATH"
    assert module["runpath"] is not None
    assert RUNPATH in module["runpath"].split(":")


def test_the_bundled_library_is_the_only_copy_and_keeps_its_soname(installed):
    libs = installed["libs"]
    copies = sorted(f for f in os.listdir(libs) if f.startswith("libcorvane_smi"))
    assert copies == [NAME]
    assert dynamic_entries(os.path.join(libs, NAME))["soname"] == NAME
