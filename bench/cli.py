"""Whole-process wall time of corvane-smi against the interpreter's bare start, in one run.

    python bench/cli.py                      # builds a wheel of this tree; 60 rounds
    python bench/cli.py --wheel dist/X.whl   # installs that wheel instead of building one
    python bench/cli.py --rounds 200         # more rounds
    python bench/cli.py --quick              # two rounds (proves it runs, measures nothing)
    python bench/cli.py --results bench/RESULTS.md   # also write the table as markdown

The package is installed into a fresh virtual environment without system site packages, and its
bytecode is compiled before anything is timed. Each command runs as an operator runs it, through
the installed `corvane-smi` script, on the bundled simulator with 1, 8 and 64 cards
(CORVANE_SMI_SIMULATOR=1, CORVANE_SMI_SIM_DEVICES=N), its output going to /dev/null; the
baseline is `python -c pass` with the same interpreter.

Every round runs every command once, in a shuffled order, so that all of them meet the same load:
on a shared machine, timing one command after another (as pyperf's bench_command does) lets the
load of one minute favour one command over another. A value is the wall time from spawning the
process to its end; the CPU time (user + system, from the kernel's accounting of the child) is
shown beside it, since a busy machine moves it much less.
"""

import argparse
import datetime
import os
import pathlib
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import report

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
CARDS = (1, 8, 64)
QUERY = "index,name,power_w,temperature_c.soc_peak,utilization_percent"
# (label, arguments)
COMMANDS = [
    ("overview", []),
    ("--json", ["--json"]),
    ("--query, CSV", ["--query", QUERY, "--format", "csv"]),
]
TARGET = 2.0  # the 64-card overview against the bare start
BARE = "python -c pass"
BEGIN = "<!-- figures of bench/cli.py: begin -->"
END = "<!-- figures of bench/cli.py: end -->"


def prepare(wheel, directory):
    """A fresh virtual environment in `directory` with the package installed and compiled."""
    directory = pathlib.Path(directory)
    env_dir = directory / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(env_dir)], check=True)
    python = env_dir / "bin" / "python"
    if wheel is None:
        print("building a wheel of", ROOT, flush=True)
        subprocess.run(
            [
                sys.executable,
                "-m",
                "pip",
                "wheel",
                "-q",
                "--no-deps",
                "-w",
                str(directory),
                str(ROOT),
            ],
            check=True,
        )
        wheel = next(directory.glob("corvane_smi_py-*.whl"))
    subprocess.run(
        [str(python), "-m", "pip", "install", "-q", "--no-deps", "--no-index", str(wheel)],
        check=True,
    )
    subprocess.run([str(python), "-m", "compileall", "-q", str(env_dir)], check=True)
    return env_dir


def parse_own_options():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--results", metavar="FILE")
    parser.add_argument("--wheel", metavar="FILE")
    parser.add_argument("--env-dir")
    own, rest = parser.parse_known_args()
    sys.argv[1:] = rest
    return own


COMMAND_LINE = sys.argv[1:]


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="two rounds: proves it runs")
    parser.add_argument("--rounds", type=int, default=60, help="rounds (default 60)")
    parser.add_argument("--results", metavar="FILE", help="also write the table as markdown")
    parser.add_argument("--wheel", metavar="FILE", help="install this wheel instead of building")
    parser.add_argument("--seed", type=int, default=1, help="seed of the shuffled order")
    return parser.parse_args()


def main():
    options = parse_options()
    directory = tempfile.mkdtemp(prefix="corvane-cli-bench-")
    try:
        run(options, prepare(options.wheel, directory))
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def name_of(label, cards):
    return f"corvane-smi {label}, {cards} card{'s' if cards != 1 else ''}"


def plan(env_dir):
    """(name, command, environment) of every timed command, the bare start first."""
    python = str(env_dir / "bin" / "python")
    script = str(env_dir / "bin" / "corvane-smi")
    base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "CORVANE_SMI_SIMULATOR": "1"}
    tasks = [(BARE, [python, "-c", "pass"], base)]
    for cards in CARDS:
        for label, extra in COMMANDS:
            environ = {**base, "CORVANE_SMI_SIM_DEVICES": str(cards)}
            tasks.append((name_of(label, cards), [script, *extra], environ))
    return tasks


def spawn(command, environ):
    """Wall time and CPU time (user + system) of one run of `command`."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    # Standard error too: --json tells there that the cards are simulated, once per run.
    process = subprocess.Popen(
        command, env=environ, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
    )
    _, errors = process.communicate()
    status = process.returncode
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if status != 0:
        raise SystemExit(f"{command} exited with {status}: {errors.decode(errors='replace')}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def run(options, env_dir):
    tasks = plan(env_dir)
    rounds = 2 if options.quick else options.rounds
    order = random.Random(options.seed)
    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = report.loadavg()
    wall = {name: [] for name, _, _ in tasks}
    cpu = {name: [] for name, _, _ in tasks}
    # One round unrecorded: the page cache and the interpreter's own files are warm for all.
    for number in range(rounds + 1):
        shuffled = list(tasks)
        order.shuffle(shuffled)
        for name, command, environ in shuffled:
            w, c = spawn(command, environ)
            if number:
                wall[name].append(w)
                cpu[name].append(c)
    load_after = report.loadavg()
    table, verdict = summarize(wall, cpu)
    mode = (
        "quick (a check that everything runs, not a measurement)"
        if options.quick
        else (f"{rounds} rounds")
    )
    print(text_table(table))
    print(f"\n{verdict}\nmode: {mode}; load average before {load_before}, after {load_after}")
    if options.results:
        python = str(env_dir / "bin" / "python")
        write_results(
            options.results, table, verdict, mode, started, load_before, load_after, python
        )


def summarize(wall, cpu):
    """Table rows (medians in ms, ratios to the bare start) and the target's verdict."""
    bare_wall = statistics.median(wall[BARE])
    bare_cpu = statistics.median(cpu[BARE])
    table = [
        [
            "bare start",
            f"{bare_wall * 1e3:.1f}",
            "1.00x",
            "",
            "",
            "",
            "",
            f"{bare_cpu * 1e3:.1f}",
            "1.00x",
        ]
    ]
    for cards in CARDS:
        row = [str(cards)]
        for label, _ in COMMANDS:
            value = statistics.median(wall[name_of(label, cards)])
            row += [f"{value * 1e3:.1f}", f"{value / bare_wall:.2f}x"]
        overview_cpu = statistics.median(cpu[name_of("overview", cards)])
        row += [f"{overview_cpu * 1e3:.1f}", f"{overview_cpu / bare_cpu:.2f}x"]
        table.append(row)
    ratio = statistics.median(wall[name_of("overview", 64)]) / bare_wall
    best = min(wall[name_of("overview", 64)]) / min(wall[BARE])
    verdict = (
        f"{'met' if ratio <= TARGET else '**missed**'}: 64-card overview / bare start = "
        f"{ratio:.2f}x (medians; fastest runs: {best:.2f}x; target <= {TARGET:g}x)"
    )
    return table, verdict


HEADER = [
    "Cards",
    "overview (ms)",
    "÷ bare",
    "--json (ms)",
    "÷ bare",
    "--query (ms)",
    "÷ bare",
    "overview CPU (ms)",
    "÷ bare CPU",
]


def text_table(table):
    widths = [max(len(str(r[i])) for r in [HEADER, *table]) for i in range(len(HEADER))]
    lines = [HEADER, *table]
    return "\n".join("  ".join(str(c).ljust(w) for c, w in zip(r, widths)) for r in lines)


def write_results(path, table, verdict, mode, started, load_before, load_after, python):
    version = subprocess.run(
        [python, "-c", "import platform; print(platform.python_version())"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    lines = [
        f"- Date: {started:%Y-%m-%d %H:%M} UTC; Python {version}; {os.cpu_count()} CPUs",
        f"- Load average (1, 5, 15 min): {load_before} before the run, {load_after} after",
        f"- Mode: {mode}, every command once a round in a shuffled order; figures are medians",
        "- Command: `python bench/cli.py " + " ".join(COMMAND_LINE) + "`",
        f"- `--query` is `--query {QUERY} --format csv`",
        "",
        "| " + " | ".join(HEADER) + " |",
        "|" + "---|" * len(HEADER),
        *("| " + " | ".join(row) + " |" for row in table),
        "",
        f"- {verdict}",
    ]
    report.write_section(path, BEGIN, END, "\n".join(lines), "\n## corvane-smi, whole process\n\n")


if __name__ == "__main__":
    main()
