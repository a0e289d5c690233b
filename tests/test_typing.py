"""The stubs against the built module, and strict type checking of the code that uses them."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy", reason="mypy is not installed (pip install .[test])")

ROOT = Path(__file__).resolve().parent.parent
STUBS = ROOT / "stubs"
TYPING = ROOT / "tests" / "typing"


def run_mypy(smi, tmp_path, *args):
    """python -m <args> with the source tree's stubs and the module this session imports on the
    path; mypy finds PEP 561 stub packages (the -stubs directory) there, not through MYPYPATH."""
    path = [str(STUBS), str(Path(smi.__file__).parent)]
    if os.environ.get("PYTHONPATH"):
        path.append(os.environ["PYTHONPATH"])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(path)}
    env.pop("MYPYPATH", None)
    return subprocess.run(
        [sys.executable, "-m", *args],
        check=False,
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,  # keeps mypy's cache out of the tree
        timeout=300,
    )


def test_stubs_match_the_runtime_module(smi, tmp_path):
    result = run_mypy(smi, tmp_path, "mypy.stubtest", "corvane_smi_py")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success" in result.stdout


@pytest.mark.parametrize(
    "target",
    [
        pytest.param(ROOT / "cli" / "corvane_smi_cli", id="cli"),
        pytest.param(ROOT / "cli" / "corvane_smi_exporter", id="exporter"),
        pytest.param(ROOT / "cli" / "corvane_smi_deviceplugin", id="device plugin"),
        pytest.param(TYPING / "readme_example.py", id="readme_example"),
        # Carries ignores for what the stubs must reject; --strict flags any that went unused.
        pytest.param(TYPING / "stub_checks.py", id="stub_checks"),
    ],
)
def test_strict_type_check(smi, tmp_path, target):
    result = run_mypy(smi, tmp_path, "mypy", "--strict", str(target))
    assert result.returncode == 0, result.stdout + result.stderr
