"""The command the exporter and the device plugin give when their extra is missing: the one that
works where the user is, whatever the tools were installed from."""

import pytest

from corvane_smi_tools.package import describe

PIP = "/venv/bin/python -m pip install"


def _wheel_there(tmp_path):
    wheel = tmp_path / "corvane_smi_py-2025.3.0-cp311-cp311-linux_x86_64.whl"
    wheel.write_bytes(b"")
    return {"url": wheel.as_uri(), "archive_info": {}}, f"{PIP} '{wheel}[exporter]'"


def _wheel_gone(tmp_path):
    wheel = tmp_path / "gone" / "corvane_smi_py-2025.3.0-cp311-cp311-linux_x86_64.whl"
    return {"url": wheel.as_uri(), "archive_info": {}}, (
        f"{PIP} 'WHEEL[exporter]', WHEEL being the path of {wheel.name}, the wheel this was "
        f"installed from, which is no longer in {wheel.parent}"
    )


CASES = {
    "from an index: the same version": (
        None,
        "/home/u",
        f"{PIP} 'corvane-smi-py[exporter]==2025.3.0'",
    ),
    "from the checkout the user is in": (
        {"url": "file:///src/corvane", "dir_info": {}},
        "/src/corvane",
        f"{PIP} '.[exporter]'",
    ),
    "from a checkout elsewhere": (
        {"url": "file:///src/corvane", "dir_info": {}},
        "/home/u",
        f"{PIP} '/src/corvane[exporter]'",
    ),
    "editable, which stays editable": (
        {"url": "file:///src/corvane", "dir_info": {"editable": True}},
        "/src/corvane",
        f"{PIP} -e '.[exporter]'",
    ),
    "from a checkout whose path is percent-encoded": (
        {"url": "file:///src/my%20tree", "dir_info": {}},
        "/home/u",
        f"{PIP} '/src/my tree[exporter]'",
    ),
    "from a URL": (
        {"url": "https://example.org/c.whl", "archive_info": {}},
        "/home/u",
        f"{PIP} 'corvane-smi-py[exporter] @ https://example.org/c.whl'",
    ),
    "from a repository": (
        {"url": "https://example.org/c.git", "vcs_info": {"vcs": "git", "commit_id": "ab12"}},
        "/home/u",
        f"{PIP} 'corvane-smi-py[exporter] @ git+https://example.org/c.git@ab12'",
    ),
    "from a wheel": (_wheel_there, "/home/u", None),
    "from a wheel that is gone": (_wheel_gone, "/home/u", None),
}


@pytest.mark.parametrize("case", CASES)
def test_the_command_fits_what_the_tools_were_installed_from(tmp_path, case):
    origin, cwd, expected = CASES[case]
    if callable(origin):
        origin, expected = origin(tmp_path)
    assert describe("exporter", PIP, origin, "2025.3.0", cwd) == expected
