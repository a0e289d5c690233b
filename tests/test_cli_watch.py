"""corvane-smi watch as a person sees it: run in a real terminal (tmux), read off the screen,
resized, scrolled with its keys, and stopped with q or Ctrl-C."""

import json
import re
import shlex
import shutil
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest
from cli_support import VERSION

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")

CARDS = 4
# The installed command where there is one beside the interpreter, as an operator runs it.
_SCRIPT = Path(sys.executable).parent / "corvane-smi"
COMMAND = [str(_SCRIPT)] if _SCRIPT.exists() else [sys.executable, "-m", "corvane_smi_cli"]
RACK = {"CORVANE_SMI_SIM_PROFILE": "rack64", "CORVANE_SMI_SIM_DEVICES": None}
GAUGE = re.compile(r"(UTIL|PWR|TEMP) +\[([^\]]*)\] +(\S+) (%|W|C)")
STRIP_CELLS = set(" ▁▂▃▄▅▆▇█.:-=+*#@")


class Terminal:
    """A tmux server of its own with one window running a command."""

    def __init__(self, command, columns, lines, env, then=""):
        self.socket = f"corvane-test-{uuid.uuid4().hex[:8]}"
        # tmux itself runs without a preloaded sanitizer runtime; the command inside gets it.
        self.env = {k: v for k, v in env.items() if k != "LD_PRELOAD"}
        self.env["LC_ALL"] = "C.UTF-8"
        passed = ("CORVANE_", "PYTHON", "NO_COLOR", "LD_PRELOAD", "ASAN_", "UBSAN_")
        exports = " ".join(
            f"{k}={shlex.quote(v)}" for k, v in sorted(env.items()) if k.startswith(passed)
        )
        # The shell stays after the command so the exit status (and what `then` prints) can be
        # read off the screen.
        shell = f"env {exports} {command}; echo EXIT=$?; {then}sleep 600"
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

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "w", *keys)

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

    def open_terminal(args, columns=120, lines=40, stdin=None, then="", **env):
        """watch with `args` in a terminal of its own; `env` values of None are removed."""
        command = " ".join(shlex.quote(a) for a in [*COMMAND, "watch", *args])
        if stdin is not None:
            command += f" <{shlex.quote(stdin)}"
        environment = {**child_env, "CORVANE_SMI_SIM_DEVICES": str(CARDS), **env}
        environment = {k: v for k, v in environment.items() if v is not None}
        opened.append(Terminal(command, columns, lines, environment, then))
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


def filled(bar):
    return bar.count("█") + bar.count("#")


def check_card(line, gauges, strip):
    assert line.endswith("alive") and "Performance" in line
    assert [label for label, _, _ in gauges] == ["UTIL", "PWR", "TEMP"]
    for label, bar, value in gauges:
        assert filled(bar) + bar.count("·") + bar.count(".") == len(bar) >= 4
        # The bar shows the value printed beside it against a fixed full bar (100 %, 100 W,
        # 100 C), give or take the cell that the value's own rounding can move.
        assert abs(filled(bar) - float(value) / 100 * len(bar)) <= 1, (label, bar, value)
    assert strip is not None and len(strip) == 8 and set(strip) <= STRIP_CELLS


# A line of the compact view: index, then UTIL, PWR and TEMP (a bar, where there is room, and the
# value), liveness and governor.
ROW = re.compile(
    r" *(\d+) +(?:([█·#.]+) +)?(\d+) ?% +(?:([█·#.]+) +)?([\d.]+) ?W +(?:([█·#.]+) +)?"
    r"([\d.]+) ?C(?: +(yes|NO)(?: +(\S+))?)?$"
)
CLOCK = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")


def rows_on(screen):
    """{index: match} of the compact view's card lines on screen."""
    return {int(m[1]): m for m in map(ROW.match, screen.splitlines()) if m}


def test_watch_draws_bars_and_a_pe_strip_and_follows_a_resize(terminal):
    # Frames 10 s apart: only the resize itself can bring the next one within seconds.
    term = terminal(["--interval", "10"], columns=120, lines=40)
    screen = term.wait_for(lambda s: s.count("PEs,") == CARDS)
    lines = screen.splitlines()
    assert lines[0].startswith(f"corvane-smi {VERSION}  SIMULATED cards  driver ")
    assert lines[1] == "every 10 s; c: compact view; q or Ctrl-C: stop"
    assert lines[2] == "full bars: UTIL 100 %, PWR 100 W, TEMP 100 C"
    assert all(len(line) <= 120 for line in lines)
    for index, (line, gauges, strip) in cards_on(screen).items():
        assert line.startswith(f"{index:>3} npu{index}  ")
        # Three gauges side by side on a wide terminal.
        check_card(line, gauges, strip)
    # Too low for the blocks: a line per card, every card still on screen.
    term.tmux("resize-window", "-t", "w", "-x", "60", "-y", "12")
    narrow = term.wait_for(lambda s: "PEs," not in s and len(rows_on(s)) == CARDS, timeout=5)
    rows = narrow.splitlines()
    assert len(rows) <= 12 and all(len(row) <= 60 for row in rows)
    assert rows[2].split() == ["IDX", "UTIL", "PWR", "TEMP", "ALIVE", "GOVERNOR"]
    # c asks for the blocks all the same: one gauge a line now, paged.
    term.keys("c")
    blocks = term.wait_for(lambda s: "PEs," in s, timeout=5)
    shown = cards_on(blocks)
    assert list(shown) == [0] and "cards 0-0 of 4;" in blocks
    for line, gauges, strip in shown.values():
        check_card(line, gauges, strip)
    assert sum(1 for row in blocks.splitlines() if GAUGE.search(row)) == 3
    term.keys("PageDown")
    assert list(cards_on(term.wait_for(lambda s: "cards 1-1 of 4;" in s, timeout=5))) == [1]

    term.keys("C-c")
    term.wait_for(lambda s: "EXIT=0" in s)
    assert "Traceback" not in term.screen()


PLACE = re.compile(r"(\d+)-(\d+)(?: of |/)64\b")


def page(screen):
    """(first, last) card the footer says are on screen, once the lines below show just those."""
    said = PLACE.search(screen)
    if said is None:
        return None
    first, last = map(int, said.groups())
    return (first, last) if sorted(rows_on(screen)) == list(range(first, last + 1)) else None


def check_heading(screen, columns):
    """The simulated label and the time, whole, in the first lines; no line wider than the
    terminal."""
    lines = screen.splitlines()
    assert all(len(line) <= columns for line in lines), screen
    top = lines[0] + " " + lines[1]
    assert re.match(r"(corvane-smi \S+  )?(SIMULATED|SIM)\b", lines[0]), screen
    assert "~" not in top and CLOCK.search(top), screen


# (columns, lines, keys that page forward): a 70-line terminal shows all 64 cards at once.
SIZES = [
    (120, 70, None),
    (80, 24, ["PageDown"]),
    (30, 10, ["Space"]),
    (20, 10, ["Down"] * 3),
]


@pytest.mark.parametrize("columns, lines, forward", SIZES)
def test_a_rack_of_64_cards_on_every_terminal_size(terminal, columns, lines, forward):
    # After the command, the terminal's line editing and echo, one a line.
    modes = "stty -a | tr ' ;' '\\n\\n' | grep -xE -- '-?(icanon|echo)'; "
    term = terminal(["--interval", "10"], columns=columns, lines=lines, then=modes, **RACK)
    screen = term.wait_for(lambda s: 0 in rows_on(s))
    check_heading(screen, columns)
    seen = set(rows_on(screen))
    if forward is None:
        assert sorted(seen) == list(range(64))
        assert "every 10 s; c: detailed view; q or Ctrl-C: stop" in screen
    else:
        first, last = page(screen)
        assert first == 0 and sorted(seen) == list(range(last + 1))
        # Paging forward reaches the last card without skipping one.
        while last < 63:
            term.keys(*forward)
            screen = term.wait_for(lambda s, first=first: (page(s) or (0,))[0] > first, 5)
            check_heading(screen, columns)
            now = page(screen)
            assert now[0] <= last + 1, "a card was skipped"
            first, last = now
            seen |= set(rows_on(screen))
        assert sorted(seen) == list(range(64))
        term.keys("Home")
        assert term.wait_for(lambda s: (page(s) or (1,))[0] == 0, timeout=5)
        term.keys("End")
        assert term.wait_for(lambda s: page(s) == (63 - last + first, 63), timeout=5)
    term.keys("q")
    after = term.wait_for(lambda s: "EXIT=0" in s and "echo" in s)
    # The terminal is given back as it was: line editing and echo on.
    assert after.split("EXIT=0")[1].split() == ["icanon", "echo"]
    assert "Traceback" not in after


@pytest.mark.parametrize("args, full", [([], 100), (["--power-scale", "50"], 50)])
def test_bars_are_full_at_fixed_references(terminal, args, full):
    """Against the 100 % and 100 C bars and the power scale, never the highest value seen: an
    idle card (card 2 of the rack) has short bars."""
    term = terminal(["--interval", "0.5", "--compact", *args], columns=100, lines=70, **RACK)
    # A few readings, so that the highest power seen would have moved a bar scaled to it.
    term.wait_for(lambda s: len(rows_on(s)) == 64)
    time.sleep(1.2)
    screen = term.wait_for(lambda s: len(rows_on(s)) == 64)
    titles = screen.splitlines()[2]
    assert "UTIL /100 %" in titles and f"PWR /{full} W" in titles and "TEMP /100 C" in titles
    for index, row in rows_on(screen).items():
        for bar, value, reference in ((2, 3, 100), (4, 5, full), (6, 7, 100)):
            cells = len(row[bar])
            expected = min(float(row[value]) / reference, 1) * cells
            assert abs(filled(row[bar]) - expected) <= 1, (index, row[0])
    idle = rows_on(screen)[2]
    assert float(idle[3]) <= 10 and filled(idle[2]) <= 1
    assert filled(idle[4]) < len(idle[4]) and filled(idle[6]) < len(idle[6])


FAULTS = {
    "format": 1,
    "cards": [
        {},
        {"faults": [{"query": "get_device_power_consumption", "status": 4}]},
        {
            "faults": [
                {"query": "get_device_liveness", "status": 6},
                {"query": "get_governor_profile", "status": 6},
            ]
        },
        {"faults": [{"query": "get_device_info", "status": 6}]},
    ],
}


def test_a_failing_query_fills_only_its_own_columns(terminal, tmp_path):
    profile = tmp_path / "faults.json"
    profile.write_text(json.dumps(FAULTS))
    env = {"CORVANE_SMI_SIM_PROFILE": str(profile), "CORVANE_SMI_SIM_DEVICES": None}
    term = terminal(["--compact"], columns=100, lines=12, **env)
    screen = term.wait_for(lambda s: "failed:" in s)
    lines = screen.splitlines()
    titles = lines[2]
    at = {name: titles.index(name) for name in ("UTIL", "PWR", "TEMP", "ALIVE", "GOVERNOR")}
    row = {int(line.split()[0]): line for line in lines[3:] if line.strip()}
    assert ROW.match(row[0])
    # Card 1's power: the error where the bar and the value would be, its neighbours in place.
    assert row[1][at["PWR"] :].startswith("! Device not found ")
    assert re.match(r"[█·]+ +\d+ %  $", row[1][at["UTIL"] : at["PWR"]])
    assert re.match(r"[█·]+ +[\d.]+ C  $", row[1][at["TEMP"] : at["ALIVE"]])
    assert row[1][at["ALIVE"] :].split() == ["yes", "Performance"]
    assert row[2][at["ALIVE"] :].split() == ["!", "Io", "!", "Io"]
    assert re.match(r"[█·]+ +[\d.]+ W  $", row[2][at["PWR"] : at["TEMP"]])
    assert row[3].split() == ["3", "failed:", "Io", "error"]


def test_without_a_keyboard_the_pages_turn_by_themselves(terminal):
    term = terminal(["--interval", "0.3"], columns=40, lines=14, stdin="/dev/null", **RACK)
    seen = set()
    deadline = time.monotonic() + 30
    while len(seen) < 64 and time.monotonic() < deadline:
        screen = term.screen()
        seen |= set(rows_on(screen))
        time.sleep(0.1)
    assert sorted(seen) == list(range(64))
    assert "Ctrl-C" in screen and "q:" not in screen
    term.keys("C-c")
    term.wait_for(lambda s: "EXIT=0" in s)


@pytest.mark.parametrize(
    "args, message",
    [
        (["--compact", "--detailed"], "give --compact or --detailed, not both"),
        (["--power-scale", "0"], "argument --power-scale: must be a positive number of watts"),
        (["--power-scale", "lots"], "argument --power-scale: not a number of watts: 'lots'"),
    ],
)
def test_layout_and_scale_usage_errors(run_cli, args, message):
    result = run_cli("watch", *args)
    assert result.returncode == 2
    assert message in result.stderr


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
