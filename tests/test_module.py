"""The module itself: import, registration, init() and the fatal-error boundary."""

import ctypes
import os
import re
import subprocess
import sys
import textwrap

import pytest

from simulator import ERROR_TEXTS

TESTS = os.path.dirname(os.path.abspath(__file__))

NAMES = [
    "init",
    "list_devices",
    "driver_info",
    "Device",
    "CoreStatuses",
    "CoreStatus",
    "PeStatus",
    "DeviceFile",
    "DeviceInfo",
    "CoreUtilization",
    "PeUtilization",
    "Arch",
    "LinkType",
    "VersionInfo",
    "DeviceTemperature",
    "DevicePerformanceCounter",
    "PePerformanceCounter",
    "CoreFrequency",
    "PeFrequency",
    "MemoryFrequency",
    "GovernorProfile",
    "__version__",
]


def package_version():
    """The version pyproject.toml gives the package."""
    with open(os.path.join(TESTS, os.pardir, "pyproject.toml")) as pyproject:
        return re.search(r'^version = "([^"]+)"$', pyproject.read(), re.M).group(1)


def run_python(code, **env):
    """Runs `code` in a fresh interpreter; returns the completed process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env={**os.environ, **env},
        timeout=60,
    )


def test_registration(smi):
    assert smi.__all__ == NAMES
    assert smi.__version__ == package_version()
    assert smi.__doc__ == ""
    assert smi.init.__module__ == "corvane_smi_py"
    assert smi.init.__self__ is smi
    assert smi.init.__text_signature__ == "()"
    assert smi.init.__doc__ == "Initialize Corvane SMI library."
    for name in NAMES:
        assert hasattr(smi, name)


def test_second_import_gives_the_same_module(smi):
    saved = sys.modules.pop("corvane_smi_py")
    try:
        import corvane_smi_py as again

        assert again is smi
        assert len(again.__all__) == 22
    finally:
        sys.modules["corvane_smi_py"] = saved


def test_entry_point_called_again_returns_the_cached_module(smi):
    entry = ctypes.PyDLL(smi.__file__).PyInit_corvane_smi_py
    entry.restype = ctypes.py_object
    assert entry() is smi
    assert len(smi.__all__) == 22


# Runs `code` in a new sub-interpreter of the kind given ("isolated" or "legacy") and prints
# "ok" or the error it raised, on every Python that has a sub-interpreter module.
SUB_INTERPRETER = """
def in_sub_interpreter(kind, code):
    try:
        import _interpreters as interpreters  # 3.13 and later
    except ImportError:
        import _xxsubinterpreters as interpreters
        try:
            interpreters.run_string(interpreters.create(isolated=kind == "isolated"), code)
        except Exception as error:
            return str(error)
        return "ok"
    failure = interpreters.run_string(interpreters.create(kind), code)
    return "ok" if failure is None else failure.formatted

def in_main(code):
    try:
        exec(code)
    except ImportError as error:
        return str(error)
    return "ok"
"""

OURS = "does not support sub-interpreters"


@pytest.mark.parametrize(
    "first, then",
    [("main", "legacy"), ("main", "isolated"), ("legacy", "main"), ("isolated", "main")],
)
def test_one_interpreter_per_process_first_come(first, then):
    """The first interpreter whose import succeeds keeps the module; any other import fails with
    ImportError. An import refused by the sub-interpreter itself (3.12 and later refuse a
    single-phase module in an isolated one) must not lock the main interpreter out."""
    import_ = "import corvane_smi_py"
    steps = [
        f"in_main({import_!r})" if who == "main" else f"in_sub_interpreter({who!r}, {import_!r})"
        for who in (first, then)
    ]
    result = run_python(
        SUB_INTERPRETER
        + "try:\n    import _interpreters\nexcept ImportError:\n"
        + "    try:\n        import _xxsubinterpreters\n"
        + "    except ImportError:\n        print('SKIP'); raise SystemExit\n"
        + "".join(f"print({step})\n" for step in steps)
    )
    if result.stdout.strip() == "SKIP":
        pytest.skip("this Python has no sub-interpreter module")
    assert result.returncode == 0, result.stderr
    outcome_first, outcome_then = result.stdout.splitlines()
    if first == "main" or sys.version_info < (3, 12):  # before 3.12 every kind accepts it
        assert outcome_first == "ok"
    if outcome_first == "ok":
        assert "ImportError" in outcome_then or OURS in outcome_then, outcome_then
        if then == "legacy":  # the entry point runs there and gives our refusal
            assert OURS in outcome_then
    else:
        assert outcome_then == "ok", result.stdout


def test_nothing_touches_the_library_during_import():
    result = run_python(
        """
        import corvane_smi_py, simulator
        sim = simulator.Simulator()
        print(sum(sim.calls(f) for f in simulator.OUTPUT_TYPES))
        """,
        PYTHONPATH=os.pathsep.join(filter(None, [TESTS, os.environ.get("PYTHONPATH")])),
    )
    assert result.stdout.strip() == "0", result.stderr


def test_init_calls_the_library_every_time(smi, sim):
    before = sim.calls("init")
    assert smi.init() is None
    assert smi.init() is None
    assert sim.calls("init") == before + 2


@pytest.mark.parametrize("status", sorted(ERROR_TEXTS))
def test_init_error_kinds(smi, sim, status):
    sim.force("init", status)
    with pytest.raises(RuntimeError) as raised:
        smi.init()
    assert type(raised.value) is RuntimeError
    assert raised.value.args == (ERROR_TEXTS[status],)


def test_init_refuses_arguments_before_calling_the_library(smi, sim):
    before = sim.calls("init")
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        smi.init(1)
    assert sim.calls("init") == before


def test_queries_before_init_are_uninitialized(smi, sim):
    sim.reset()
    with pytest.raises(RuntimeError, match="^Uninitialized error$"):
        smi.driver_info()


def test_bad_device_count_fails_init(smi, sim, monkeypatch, capfd):
    monkeypatch.setenv("CORVANE_SMI_SIM_DEVICES", "sixty")
    with pytest.raises(RuntimeError, match="^Invalid argument error$"):
        smi.init()
    assert "CORVANE_SMI_SIM_DEVICES" in capfd.readouterr().err


@pytest.mark.parametrize("status", [17, 0x80000000, 0xFFFFFFFF])
def test_broken_status_is_the_internal_failure(smi, sim, NativeFailure, capfd, status):
    sim.force("init", status)
    with pytest.raises(BaseException) as raised:
        try:
            smi.init()
        except Exception:  # noqa: BLE001 - the failure must not be caught as an ordinary error
            pytest.fail("caught by except Exception")
    assert type(raised.value) is NativeFailure
    assert raised.value.args == ("unknown error code",)
    assert "unknown error code" in capfd.readouterr().err


def test_internal_failure_class(smi, NativeFailure):
    assert NativeFailure.__bases__ == (BaseException,)
    assert not issubclass(NativeFailure, Exception)
    assert "BaseException" in NativeFailure.__doc__
    # How users recognise it: the class is made on first use and is no module attribute.
    assert (NativeFailure.__module__, NativeFailure.__name__) == ("corvane_smi_py", "NativeFailure")
    assert not hasattr(smi, "NativeFailure")
