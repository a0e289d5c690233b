"""The installed distribution that the tools come with."""

from __future__ import annotations

import os
from typing import Any
from urllib.parse import quote

DISTRIBUTION = "corvane-smi-py"


def version() -> str:
    """The distribution's version; from a source tree, the module's, which carries the same."""
    from importlib.metadata import PackageNotFoundError
    from importlib.metadata import version as installed

    try:
        return installed(DISTRIBUTION)
    except PackageNotFoundError:
        try:
            import corvane_smi_py

            return str(corvane_smi_py.__version__)
        except ImportError:
            return "unknown"


def install_command(extra: str) -> str:
    """The command that adds the optional dependencies `extra` to this installation, as it works
    where the user is: this interpreter's pip, and what the tools were installed from (a
    checkout, a wheel, an index)."""
    import shlex
    import sys

    pip = f"{shlex.quote(sys.executable)} -m pip install"
    installed, origin = _installation()
    checkout = _checkout()
    # Tools run from a source tree are that tree's, whatever else is installed; an editable
    # install of that tree says so in its origin.
    if checkout is not None:
        tree = {"url": "file://" + quote(checkout), "dir_info": {}}
        if origin is None or _path(origin) != _path(tree):
            origin = tree
    return describe(extra, pip, origin, installed, os.getcwd())


def _path(origin: dict[str, Any]) -> str | None:
    """The real path of a directory `origin` names, or None."""
    from urllib.parse import unquote, urlsplit

    place = urlsplit(str(origin.get("url", "")))
    if place.scheme != "file" or not isinstance(origin.get("dir_info"), dict):
        return None
    return os.path.realpath(unquote(place.path))


def describe(
    extra: str, pip: str, origin: dict[str, Any] | None, installed: str | None, cwd: str
) -> str:
    """The command for an installation made from `origin` (what pip recorded in the
    distribution's direct_url.json; None for an index) at version `installed`, for a user in
    the directory `cwd`."""
    import shlex
    from urllib.parse import unquote, urlsplit

    wanted = f"{DISTRIBUTION}[{extra}]"
    if origin is None:
        # The same version, so that adding the extra does not move the module.
        return f"{pip} {shlex.quote(wanted if installed is None else f'{wanted}=={installed}')}"
    url = str(origin.get("url", ""))
    place = urlsplit(url)
    if place.scheme != "file":
        vcs = origin.get("vcs_info")
        if isinstance(vcs, dict) and vcs.get("vcs"):
            commit = vcs.get("commit_id")
            url = f"{vcs['vcs']}+{url}" + (f"@{commit}" if commit else "")
        return f"{pip} {shlex.quote(f'{wanted} @ {url}')}"
    path = unquote(place.path)
    dir_info = origin.get("dir_info")
    if isinstance(dir_info, dict):
        # Without -e, pip would replace an editable install with a copy.
        editable = "-e " if dir_info.get("editable") else ""
        here = os.path.realpath(path) == os.path.realpath(cwd)
        return f"{pip} {editable}{shlex.quote(('.' if here else path) + f'[{extra}]')}"
    if os.path.exists(path):
        return f"{pip} {shlex.quote(path + f'[{extra}]')}"
    wheel = os.path.basename(path)
    return (
        f"{pip} {shlex.quote(f'WHEEL[{extra}]')}, WHEEL being the path of {wheel}, the wheel "
        f"this was installed from, which is no longer in {os.path.dirname(path)}"
    )


def _installation() -> tuple[str | None, dict[str, Any] | None]:
    """The installed distribution's version (None when it is not installed) and what pip
    recorded of where it came from (None for an index, or when unknown)."""
    import json
    from importlib.metadata import PackageNotFoundError, distribution

    try:
        found = distribution(DISTRIBUTION)
    except PackageNotFoundError:
        return None, None
    try:
        origin = json.loads(found.read_text("direct_url.json") or "null")
    except ValueError:
        origin = None
    return found.version, origin if isinstance(origin, dict) else None


def _checkout() -> str | None:
    """The top of the source tree the tools run from, if they run from one."""
    package = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    top = os.path.dirname(package)
    if os.path.basename(package) == "cli" and os.path.isfile(os.path.join(top, "pyproject.toml")):
        return top
    return None
