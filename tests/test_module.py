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
    "init", "list_devices", "driver_info", "Device", "CoreStatuses", "CoreStatus", "PeStatus",
    "DeviceFile", "DeviceInfo", "CoreUtilization", "PeUtilization", "Arch", "LinkType",
    "VersionInfo", "DeviceTemperature", "DevicePerformanceCounter", "PePerformanceCounter",
    "CoreFrequency", "PeFrequency", "MemoryFrequency", "GovernorProfile", "__version__",
]  # fmt: skip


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


def test_sub_interpreter_is_refused():
    result = run_python(
        """
        import corvane_smi_py
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            print("SKIP")
            raise SystemExit
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import corvane_smi_py")
        except Exception as error:
            print(type(error).__name__, error)
        else:
            print("imported")
        """
    )
    if result.stdout.strip() == "SKIP":
        pytest.skip("this Python has no sub-interpreter module")
    assert "ImportError" in result.stdout, result.stdout + result.stderr
    assert "does not support sub-interpreters" in result.stdout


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
        except Exception:  # the failure must not be catchable as an ordinary error
            pytest.fail("caught by except Exception")
    assert type(raised.value) is NativeFailure
    assert raised.value.args == ("unknown error code",)
    assert "unknown error code" in capfd.readouterr().err


def test_internal_failure_class(NativeFailure):
    assert NativeFailure.__bases__ == (BaseException,)
    assert not issubclass(NativeFailure, Exception)
    assert "BaseException" in NativeFailure.__doc__
    assert NativeFailure.__module__ == "corvane_smi_py"
