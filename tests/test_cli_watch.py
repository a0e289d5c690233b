"""corvane-smi watch as a person sees it: run in a real terminal (tmux), read off the screen,
resized, and stopped with Ctrl-C."""

import re
import shlex
import shutil
import subprocess
import sys
import time
import uuid

import pytest
from cli_support import VERSION

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")

CARDS = 4
GAUGE = re.compile(r"(UTIL|PWR|TEMP) +\[([^\]]*)\] +(\S+) (%|W|C)")
STRIP_CELLS = set(" ▁▂▃▄▅▆▇█.:-=+*#@")


class Terminal:
    """A tmux server of its own with one window running a command."""

    def __init__(self, command, columns, lines, env):
        self.socket = f"corvane-test-{uuid.uuid4().hex[:8]}"
        # tmux itself runs without a preloaded sanitizer runtime; the command inside gets it.
        self.env = {k: v for k, v in env.items() if k != "LD_PRELOAD"}
        self.env["LC_ALL"] = "C.UTF-8"
        passed = ("CORVANE_", "PYTHON", "NO_COLOR", "LD_PRELOAD", "ASAN_", "UBSAN_")
        exports = " ".join(
            f"{k}={shlex.quote(v)}" for k, v in sorted(env.items()) if k.startswith(passed)
        )
        # The shell stays after the command so the exit status can be read off the screen.
        shell = f"env {exports} {command}; echo EXIT=$?; sleep 600"
        self.tmux(
            "-f",
            "/dev/null",
            "new-session",
            "-d",
            "-s",
            "w",
            "-x",
            str(columns),
            "-y",
            str(lines),
            shell,
        )

    def tmux(self, *args):
        return subprocess.run(
            ["tmux", "-L", self.socket, *args],
            check=True,
            capture_output=True,
            text=True,
            env=self.env,
            timeout=30,
        ).stdout

    def screen(self, escapes=False):
        return self.tmux("capture-pane", "-p", *(["-e"] if escapes else []), "-t", "w")

    def wait_for(self, ready, timeout=30):
        """The screen once `ready(screen)` holds for it."""
        deadline = time.monotonic() + timeout
        while True:
            screen = self.screen()
            if ready(screen):
                return screen
            if time.monotonic() > deadline:
                raise AssertionError(f"the screen never got ready:\n{screen}")
            time.sleep(0.1)

    def close(self):
        subprocess.run(
            ["tmux", "-L", self.socket, "kill-server"],
            capture_output=True,
            env=self.env,
            timeout=30,
        )


@pytest.fixture
def terminal(child_env):
    opened = []

    def open_terminal(args, columns=120, lines=40, **env):
        command = " ".join(
            shlex.quote(a) for a in [sys.executable, "-m", "corvane_smi_cli", "watch", *args]
        )
        environment = {**child_env, "CORVANE_SMI_SIM_DEVICES": str(CARDS), **env}
        opened.append(Terminal(command, columns, lines, environment))
        return opened[-1]

    yield open_terminal
    for t in opened:
        t.close()


def cards_on(screen):
    """{index: (identity line, gauges [(label, bar, value)], strip)} of the cards on screen."""
    lines = screen.splitlines()
    shown = {}
    for i, line in enumerate(lines):
        match = re.match(r" *(\d+) (npu\d+)  ", line)
        if not match:
            continue
        gauges, strip = [], None
        for below in lines[i + 1 :]:
            if not below.startswith("    "):
                break
            gauges += [(m[1], m[2], m[3]) for m in GAUGE.finditer(below)]
            if below.startswith("    PE   "):
                strip = below[9:].split("  ")[0]
        shown[int(match[1])] = (line, gauges, strip)
    return shown


def check_card(line, gauges, strip):
    assert line.endswith("alive") and "Performance" in line
    assert [label for label, _, _ in gauges] == ["UTIL", "PWR", "TEMP"]
    for label, bar, value in gauges:
        filled = bar.count("█") + bar.count("#")
        assert filled + bar.count("·") + bar.count(".") == len(bar) >= 4
        if label in ("UTIL", "TEMP"):
            # The bar shows the value printed beside it (a full bar is 100 % or 100 C), give or
            # take the cell that the value's own rounding can move.
            assert abs(filled - float(value) / 100 * len(bar)) <= 1, (label, bar, value)
    assert strip is not None and len(strip) == 8 and set(strip) <= STRIP_CELLS


def test_watch_draws_bars_and_a_pe_strip_and_follows_a_resize(terminal):
    # Frames 10 s apart: only the resize itself can bring the next one within seconds.
    term = terminal(["--interval", "10"], columns=120, lines=40)
    screen = term.wait_for(lambda s: s.count("PEs,") == CARDS)
    lines = screen.splitlines()
    assert lines[0].startswith(f"corvane-smi {VERSION}  SIMULATED cards  driver ")
    assert lines[1] == "every 10 s; Ctrl-C to stop"
    assert all(len(line) <= 120 for line in lines)
    for index, (line, gauges, strip) in cards_on(screen).items():
        assert line.startswith(f"{index:>3} npu{index}  ")
        # Three gauges side by side on a wide terminal.
        check_card(line, gauges, strip)
    term.tmux("resize-window", "-t", "w", "-x", "60", "-y", "14")
    narrow = term.wait_for(lambda s: "more cards" in s, timeout=5)
    rows = narrow.splitlines()
    assert len(rows) <= 14 and all(len(row) <= 60 for row in rows)
    shown = cards_on(narrow)
    assert 1 <= len(shown) < CARDS
    assert f"... {CARDS - len(shown)} more cards; choose some with -d" in narrow
    for line, gauges, strip in shown.values():
        check_card(line, gauges, strip)
    # One gauge a line now.
    assert sum(1 for row in rows if GAUGE.search(row)) == 3 * len(shown)

    term.tmux("send-keys", "-t", "w", "C-c")
    term.wait_for(lambda s: "EXIT=0" in s)
    assert "Traceback" not in term.screen()


def colour_codes(screen):
    return re.findall(r"\x1b\[[0-9;]*m", screen)


@pytest.mark.parametrize("no_color", [None, "1"])
def test_colour_only_without_no_color(terminal, no_color):
    env = {} if no_color is None else {"NO_COLOR": no_color}
    term = terminal(["--interval", "0.2"], **env)
    term.wait_for(lambda s: s.count("PEs,") == CARDS)
    painted = [code for code in colour_codes(term.screen(escapes=True)) if code != "\x1b[0m"]
    if no_color:
        assert painted == []
    else:
        # Green, yellow or red on the bars.
        assert any(re.fullmatch(r"\x1b\[(\d+;)*3[123](;\d+)*m", code) for code in painted), painted


def test_no_colour_when_output_is_not_a_terminal(run_cli):
    result = run_cli("watch", "--count", "1")
    assert result.returncode == 0
    assert "\x1b" not in result.stdout
