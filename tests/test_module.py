"""The module itself: import, registration, init() and the fatal-error boundary."""

import ctypes
import subprocess
import sys
import textwrap

import pytest

NAMES = [
    "init", "list_devices", "driver_info", "Device", "CoreStatuses", "CoreStatus", "PeStatus",
    "DeviceFile", "DeviceInfo", "CoreUtilization", "PeUtilization", "Arch", "LinkType",
    "VersionInfo", "DeviceTemperature", "DevicePerformanceCounter", "PePerformanceCounter",
    "CoreFrequency", "PeFrequency", "MemoryFrequency", "GovernorProfile", "__version__",
]  # fmt: skip

ERROR_TEXTS = [
    "Invalid argument error", "Null pointer error", "Max buffer size exceeded error",
    "Device not found error", "Device busy error", "Io error", "Permission denied error",
    "Unknown arch error", "Incompatible driver error", "Unexpected value error", "Parse error",
    "Unknown error", "Internal error", "Uninitialized error", "Context error",
    "Not supported error",
]  # fmt: skip


def run_python(code, **env):
    """Runs `code` in a fresh interpreter; returns the completed process."""
    import os

    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env={**os.environ, **env},
        timeout=60,
    )


def test_registration(smi):
    assert smi.__all__ == NAMES
    assert smi.__version__ == "2025.3.0"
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
        # A sub-interpreter with the main one's settings: an isolated one (the default from 3.12)
        # refuses every single-phase module before the module's own check could run.
        try:
            import _interpreters  # 3.13: reports the error instead of raising it
        except ImportError:
            _interpreters = None
        if _interpreters is not None:
            sub = _interpreters.create("legacy")
            failure = _interpreters.run_string(sub, "import corvane_smi_py")
            print(f"{failure.type.__name__} {failure.msg}" if failure else "imported")
            raise SystemExit
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            print("SKIP")
            raise SystemExit
        try:
            sub = interpreters.create(isolated=False)  # 3.12
        except TypeError:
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
        PYTHONPATH="tests",
    )
    assert result.stdout.strip() == "0", result.stderr


def test_init_calls_the_library_every_time(smi, sim):
    before = sim.calls("init")
    assert smi.init() is None
    assert smi.init() is None
    assert sim.calls("init") == before + 2


@pytest.mark.parametrize("status", range(1, 17))
def test_init_error_kinds(smi, sim, status):
    sim.force("init", status)
    with pytest.raises(RuntimeError) as raised:
        smi.init()
    assert type(raised.value) is RuntimeError
    assert raised.value.args == (ERROR_TEXTS[status - 1],)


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
