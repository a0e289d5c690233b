"""The function list of native/include/corvane_smi_functions.h against every table that names
the native functions apart from it: a function added to the list fails here until the module,
the simulator and the tables of the tests all have it."""

import re

import native_lists
import pytest

LISTED = native_lists.functions()
LISTED_IDS = [f.name for f in LISTED]


def test_the_list_has_every_declared_function_in_order():
    declared = re.findall(
        r"^corvane_smi_status_t corvane_smi_(\w+)\(",
        native_lists.INTERFACE_HEADER.read_text(),
        re.MULTILINE,
    )
    assert declared == LISTED_IDS


def test_the_simulator_reports_the_list(sim):
    reported = [(f.name, f.method, f.subject, f.output) for f in sim.functions()]
    assert reported == [(f.full_name, f.method, f.subject, f.output_kind) for f in LISTED]


@pytest.mark.parametrize("function", LISTED, ids=LISTED_IDS)
def test_the_method_is_the_module_s(smi, function):
    if not function.method:
        assert function.subject == "host"
    elif function.subject == "host":
        assert callable(getattr(smi, function.method, None))
    else:
        assert type(vars(smi.Device).get(function.method)).__name__ == "method_descriptor"


def test_every_method_calls_a_listed_function(smi):
    listed = {f.method for f in LISTED}
    methods = {n for n, v in vars(smi.Device).items() if type(v).__name__ == "method_descriptor"}
    functions = {
        n for n in smi.__all__ if type(getattr(smi, n)).__name__ == "builtin_function_or_method"
    }
    assert methods | functions == listed - {""}


def test_the_device_tests_name_each_card_function_by_its_method():
    from test_device import METHODS

    assert {(method, function) for method, _, function, _ in METHODS} == {
        (f.method, f.name) for f in LISTED if f.subject != "host"
    }


def test_the_tools_read_every_query_about_a_card():
    """A function about a card that answers something is read by the tools' one reading table:
    the command, the exporter and the kit then have its values, or the table names why not."""
    from corvane_smi_tools.reading import QUERIES

    answering = {f.method for f in LISTED if f.subject != "host" and f.output != "void"}
    assert answering == set(QUERIES)
