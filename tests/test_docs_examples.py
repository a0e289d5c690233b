"""Every `corvane-smi` example in README.md and docs/*.md runs as written.

What counts as an example: a line of a fenced block that runs `corvane-smi` (at its start, after
`VAR=value` settings, or after `&&`, `||`, `;` or `|`), where
- in a ```sh, ```shell or ```bash block every line is a command (`\\` continues a line);
- in a ```console block or a plain ``` block only the lines that start with `$ ` are commands,
  and the lines below one, up to the next `$ ` line, are the output it shows.

Each example runs through the installed command, with `CORVANE_SMI_SIMULATOR=1`, in an empty
temporary directory that is also the user's state directory (a fresh simulated host), and must
exit 0 and, where it shows output, print output of that shape (see `shape`). HTML comments right
above a block's opening fence say what its examples need:

    <!-- profile: rack64 -->          CORVANE_SMI_SIM_PROFILE: a shipped name, or a file named by
                                      its path from the top of the repository
    <!-- cards: 12 -->                CORVANE_SMI_SIM_DEVICES
    <!-- exit: 2 -->                  the exit status each example of the block ends with
    <!-- not run: REASON -->          the block's examples cannot run here (a server that stays
                                      up, a live view until Ctrl-C, a file the host's tools own)

An example that neither runs nor stands in a block marked `not run` fails, as does one that does
not end within TIMEOUT seconds: a new example is never skipped silently.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import textwrap
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from importlib import metadata
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DOCS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

SCRIPT_LANGUAGES = {"sh", "shell", "bash"}
TRANSCRIPT_LANGUAGES = {"console", ""}
FENCE = re.compile(r"^(\s*)(```+|~~~+)\s*([\w+-]*)")
MARKER = re.compile(r"^\s*<!--\s*(profile|cards|exit|not run)\s*:\s*(.*?)\s*-->\s*$")
RUNS_THE_COMMAND = re.compile(
    r"(?:^|&&|\|\||[;|])\s*(?:[A-Za-z_][A-Za-z0-9_]*=\S*\s+)*corvane-smi(?=\s|$)"
)
# Long enough for `log --count 2` on a loaded machine; every example runs at the same time.
TIMEOUT = 60


@dataclass
class Example:
    where: str  # file:line, the test's id
    command: str
    output: list = field(default_factory=list)  # the lines the doc shows below it, if any
    profile: str = ""
    cards: str = ""
    exit: int = 0
    not_run: str = ""  # why not, when the block says so


def _markers(lines, fence_index):
    """The markers in the comment lines right above a fence (blank lines may stand between)."""
    found = {}
    index = fence_index - 1
    while index >= 0 and (not lines[index].strip() or MARKER.match(lines[index])):
        matched = MARKER.match(lines[index])
        if matched:
            found.setdefault(matched.group(1), matched.group(2))
        index -= 1
    return found


def _commands(language, body):
    """(line offset in the block, command, output lines) for each command of a block."""
    if language in SCRIPT_LANGUAGES:
        joined, start = "", None
        for offset, line in enumerate(body):
            if start is None:
                start = offset
            if line.rstrip().endswith("\\"):
                joined += line.rstrip()[:-1] + " "
                continue
            yield start, joined + line, []
            joined, start = "", None
        return
    current = None
    for offset, line in enumerate(body):
        if line.startswith("$ "):
            if current:
                yield current
            current = (offset, line[2:], [])
        elif current:
            current[2].append(line)
    if current:
        yield current


def collect(paths, root=ROOT):
    examples = []
    for path in paths:
        lines = path.read_text(encoding="utf-8").splitlines()
        index = 0
        while index < len(lines):
            opening = FENCE.match(lines[index])
            if not opening:
                index += 1
                continue
            fence, language = opening.group(2), opening.group(3).lower()
            end = index + 1
            while end < len(lines) and not lines[end].strip().startswith(fence):
                end += 1
            if language in SCRIPT_LANGUAGES | TRANSCRIPT_LANGUAGES:
                markers = _markers(lines, index)
                body = lines[index + 1 : end]
                for offset, command, output in _commands(language, body):
                    if not RUNS_THE_COMMAND.search(command):
                        continue
                    while output and not output[-1].strip():
                        output.pop()
                    examples.append(
                        Example(
                            where=f"{path.relative_to(root)}:{index + 2 + offset}",
                            command=command.strip(),
                            output=output,
                            profile=markers.get("profile", ""),
                            cards=markers.get("cards", ""),
                            exit=int(markers.get("exit", "0")),
                            not_run=markers.get("not run", ""),
                        )
                    )
            index = end + 1
    return examples


EXAMPLES = collect(DOCS)


def _installed_command():
    """The corvane-smi that this interpreter's installation of the package put in place."""
    try:
        files = metadata.distribution("corvane-smi-py").files or []
    except metadata.PackageNotFoundError:
        return None
    scripts = [f.locate() for f in files if f.name == "corvane-smi"]
    return Path(scripts[0]).resolve() if scripts else None


def _environment(directory, example):
    env = {
        name: value
        for name, value in os.environ.items()
        if not name.startswith("CORVANE_SMI_")
        and name not in {"NO_COLOR", "COLUMNS", "LINES", "LD_LIBRARY_PATH"}
    }
    env.update(
        CORVANE_SMI_SIMULATOR="1",
        PATH=f"{_installed_command().parent}{os.pathsep}{env.get('PATH', '')}",
        HOME=directory,
        XDG_STATE_HOME=directory,
        # The times the docs show are UTC; a terminal sees each line as it is written.
        TZ="UTC",
        PYTHONUNBUFFERED="1",
    )
    if example.profile:
        shipped = "/" not in example.profile
        env["CORVANE_SMI_SIM_PROFILE"] = example.profile if shipped else str(ROOT / example.profile)
    if example.cards:
        env["CORVANE_SMI_SIM_DEVICES"] = example.cards
    return env


# As root an example could write any file of the host (an unmarked `corvane-smi cdi` writes
# /var/run/cdi), so it runs in a mount namespace of its own where only its directory is writable.
SANDBOX = r"""
set -eu
mount --make-rprivate /
for point in $(awk '{print $5}' /proc/self/mountinfo | sort -u); do
  case $point in /proc | /proc/* | /sys | /sys/* | /dev | /dev/*) continue ;; esac
  mount -o remount,bind,ro "$point"
done
mount --bind "$1" "$1"
mount -o remount,bind,rw "$1"
cd "$1"
exec bash -c "$2"
"""


def _argv(directory, command):
    if os.geteuid() != 0:
        return ["bash", "-c", command]
    return ["unshare", "--mount", "sh", "-c", SANDBOX, "sandbox", directory, command]


def _run(example):
    """(exit status, what it printed), or None when it did not end in time."""
    directory = tempfile.mkdtemp(prefix="corvane-docs-")
    try:
        # A session of its own, so that a pipeline's every process ends with it.
        with subprocess.Popen(
            _argv(directory, example.command),
            cwd=directory,
            env=_environment(directory, example),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            start_new_session=True,
        ) as child:
            try:
                printed, _ = child.communicate(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.communicate()
                return None
            return child.returncode, printed
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def _sandbox_refused():
    """Why examples cannot be kept from the host's files here, or None."""
    if os.geteuid() != 0:
        return None
    if shutil.which("unshare") is None:
        return "as root, examples run in a mount namespace of their own, and unshare is missing"
    with tempfile.TemporaryDirectory() as directory:
        probe = subprocess.run(
            _argv(directory, f"touch {directory}/written"),
            capture_output=True,
            text=True,
            check=False,
        )
        if probe.returncode != 0 or not os.path.exists(f"{directory}/written"):
            return f"as root, examples run in a mount namespace of their own: {probe.stderr}"
    return None


@pytest.fixture(scope="module")
def results():
    """Every example that runs, run at once: most of their time is the interpreter's start."""
    if _installed_command() is None:
        pytest.skip("corvane-smi is not installed (pip install .)")
    refused = _sandbox_refused()
    if refused:
        pytest.skip(refused)
    runnable = [example for example in EXAMPLES if not example.not_run]
    with ThreadPoolExecutor(max_workers=8) as pool:
        return dict(zip((e.where for e in runnable), pool.map(_run, runnable)))


def _token_shape(token):
    return re.sub(r"\d+", "0", token)


def shape(line):
    """A line's words with every run of digits one `0`: readings, times and versions change,
    words, names and the number of columns do not."""
    return [_token_shape(token) for token in line.split()]


def _line_matches(expected, actual):
    wanted, got = shape(expected), shape(actual)
    if len(wanted) != len(got):
        return False
    for want, have in zip(wanted, got):
        # `...` in a word stands for whatever the machine has there (a path, a list).
        pattern = ".*".join(re.escape(part) for part in want.split("..."))
        if not re.fullmatch(pattern, have):
            return False
    return True


def _text_matches(expected, actual):
    """Line by line; a line that is only `...` stands for any number of lines."""
    if not expected:
        return not actual
    if expected[0].strip() == "...":
        return any(_text_matches(expected[1:], actual[skip:]) for skip in range(len(actual) + 1))
    return (
        bool(actual)
        and _line_matches(expected[0], actual[0])
        and _text_matches(expected[1:], actual[1:])
    )


def _json_shape(value):
    """Keys and kinds of a JSON document, not its values."""
    if isinstance(value, dict):
        return {key: _json_shape(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_json_shape(item) for item in value]
    if isinstance(value, bool) or value is None:
        return type(value).__name__
    return "number" if isinstance(value, (int, float)) else type(value).__name__


def _first_document(text):
    """The JSON document a text starts with (standard error's lines may follow it)."""

    def refuse(token):
        raise ValueError(f"{token} is not JSON")

    start = text.index("{")
    return json.JSONDecoder(parse_constant=refuse).raw_decode(text, start)[0]


@pytest.mark.parametrize("example", EXAMPLES, ids=[e.where for e in EXAMPLES])
def test_example_runs_as_written(example, results):
    if example.not_run:
        pytest.skip(f"not run: {example.not_run}")
    result = results[example.where]
    assert result is not None, (
        f"{example.command!r} did not end within {TIMEOUT} s; an example that runs until "
        "stopped stands in a block marked <!-- not run: REASON -->"
    )
    status, printed = result
    assert status == example.exit, (
        f"{example.command!r} exited {status}, not {example.exit}. Above its block, "
        "<!-- profile: NAME -->, <!-- cards: N --> or <!-- exit: N --> state what it needs, "
        f"<!-- not run: REASON --> that it cannot run here:\n{printed}"
    )
    if not example.output:
        return
    if example.output[0].lstrip().startswith("{"):
        assert _json_shape(_first_document(printed)) == _json_shape(
            _first_document("\n".join(example.output))
        ), printed
    else:
        assert _text_matches(example.output, printed.splitlines()), (
            f"{example.command!r} printed output of another shape than the doc shows:\n{printed}"
        )


def test_collect_finds_every_form_of_example(tmp_path):
    """What the rule above counts, and what it leaves: a collector that found too little would
    pass every doc."""
    doc = tmp_path / "doc.md"
    doc.write_text(
        textwrap.dedent(
            """\
            ```sh
            # a comment
            corvane-smi info -d 1        # a note
            CORVANE_SMI_SIM_PROFILE=rack64 \\
              corvane-smi topo
            pip install . && corvane-smi --simulator
            python -m corvane_smi_cli
            ```

            <!-- profile: rack64 -->

            <!-- exit: 2 -->
            ```console
            $ corvane-smi info -d 456
            usage: corvane-smi info [-h]

            $ corvane-smi version
            corvane-smi 2025.3.0
            ```

            <!-- not run: a server -->
            ```
            corvane-smi 2025.3.0  SIMULATED cards
            $ corvane-smi exporter
            ```

            ```json
            {"view": "info"}
            ```
            """
        )
    )
    found = [
        (e.where.split(":")[1], e.command, e.output, e.profile, e.exit, e.not_run)
        for e in collect([doc], root=tmp_path)
    ]
    assert found == [
        ("3", "corvane-smi info -d 1        # a note", [], "", 0, ""),
        ("4", "CORVANE_SMI_SIM_PROFILE=rack64    corvane-smi topo", [], "", 0, ""),
        ("6", "pip install . && corvane-smi --simulator", [], "", 0, ""),
        ("14", "corvane-smi info -d 456", ["usage: corvane-smi info [-h]"], "rack64", 2, ""),
        ("17", "corvane-smi version", ["corvane-smi 2025.3.0"], "rack64", 2, ""),
        ("24", "corvane-smi exporter", [], "", 0, "a server"),
    ]
