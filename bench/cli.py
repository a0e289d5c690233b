"""Whole-process wall time of corvane-smi against the interpreter's bare start, in one run.

    python bench/cli.py                      # builds a wheel of this tree, 20 processes each
    python bench/cli.py --wheel dist/X.whl   # installs that wheel instead of building one
    python bench/cli.py --quick              # everything once and briefly (proves it runs)
    python bench/cli.py --results bench/RESULTS.md   # also write the table as markdown

The package is installed into a fresh virtual environment without system site packages, and its
bytecode is compiled before anything is timed. Each command runs as an operator runs it, through
the installed `corvane-smi` script, on the bundled simulator with 1, 8 and 64 cards
(CORVANE_SMI_SIMULATOR=1, CORVANE_SMI_SIM_DEVICES=N), its output going to /dev/null; the
baseline is `python -c pass` with the same interpreter. Timing is pyperf's `bench_command`: each
value is the wall time of spawning the command and waiting for it. Other pyperf options pass
through.
"""

import argparse
import datetime
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pyperf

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
            [sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "-w", str(directory),
             str(ROOT)],
            check=True,
        )  # fmt: skip
        wheel = next(directory.glob("corvane_smi_py-*.whl"))
    subprocess.run(
        [str(python), "-m", "pip", "install", "-q", "--no-deps", "--no-index", str(wheel)],
        check=True,
    )
    subprocess.run([str(python), "-m", "compileall", "-q", str(env_dir)], check=True)
    script = env_dir / "bin" / "corvane-smi"
    # One run of each first: proves they work, and leaves nothing to compile on the first timing.
    for cards in CARDS:
        for _, args in COMMANDS:
            environ = {**os.environ, "CORVANE_SMI_SIMULATOR": "1",
                       "CORVANE_SMI_SIM_DEVICES": str(cards)}  # fmt: skip
            subprocess.run([str(script), *args], check=True, env=environ,
                           stdout=subprocess.DEVNULL)  # fmt: skip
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


def main():
    own = parse_own_options()
    worker = "--worker" in sys.argv
    if own.quick and not worker:
        sys.argv[1:1] = ["--processes", "1", "--values", "1", "--warmups", "1", "--loops", "2"]
    if own.env_dir is not None:
        run(own, pathlib.Path(own.env_dir))
        return
    directory = tempfile.mkdtemp(prefix="corvane-cli-bench-")
    try:
        run(own, prepare(own.wheel, directory))
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def name_of(label, cards):
    return f"corvane-smi {label}, {cards} card{'s' if cards != 1 else ''}"


def run(own, env_dir):
    def add_cmdline_args(cmd, _args):
        cmd.extend(["--env-dir", str(env_dir)])

    # Set here rather than inherited: pyperf's workers run this script too, with an environment of
    # their own, and the commands they spawn inherit theirs.
    os.environ["CORVANE_SMI_SIMULATOR"] = "1"
    runner = pyperf.Runner(add_cmdline_args=add_cmdline_args)
    runner.metadata["description"] = "corvane-smi against the interpreter's bare start"
    options = runner.argparser.add_argument_group("corvane-smi benchmark")
    options.add_argument("--quick", action="store_true", help="everything once and briefly")
    options.add_argument("--results", metavar="FILE", help="also write the table as markdown")
    options.add_argument("--wheel", metavar="FILE", help="install this wheel instead of building")
    args = runner.parse_args()
    python = str(env_dir / "bin" / "python")
    script = str(env_dir / "bin" / "corvane-smi")
    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = loadavg()
    results = {BARE: runner.bench_command(BARE, [python, "-c", "pass"])}
    for cards in CARDS:
        # Read by the workers' children, which this process's environment reaches.
        os.environ["CORVANE_SMI_SIM_DEVICES"] = str(cards)
        for label, extra in COMMANDS:
            name = name_of(label, cards)
            results[name] = runner.bench_command(name, [script, *extra])
    if args.worker:
        return
    medians = {name: result.median() for name, result in results.items()}
    table, met = rows(medians)
    mode = "quick (a check that everything runs, not a measurement)" if own.quick else (
        "rigorous" if args.rigorous else "default")  # fmt: skip
    print()
    print(text_table(table))
    verdict = verdict_line(medians, met)
    print(f"\n{verdict}\nmode: {mode}; load average before {load_before}, after {loadavg()}")
    if own.results:
        write_results(own.results, table, verdict, mode, started, load_before, args, python)


def rows(medians):
    bare = medians[BARE]
    table = [["bare start", "", f"{bare * 1e3:.1f}", "1.00x", "", "", "", ""]]
    for cards in CARDS:
        row = [f"{cards}", ""]
        for label, _ in COMMANDS:
            value = medians[name_of(label, cards)]
            row += [f"{value * 1e3:.1f}", f"{value / bare:.2f}x"]
        table.append(row)
    table = [[cells[0], *cells[2:]] for cells in table]
    met = medians[name_of("overview", 64)] / bare <= TARGET
    return table, met


HEADER = ["Cards", "overview (ms)", "÷ bare", "--json (ms)", "÷ bare", "--query (ms)", "÷ bare"]


def verdict_line(medians, met):
    ratio = medians[name_of("overview", 64)] / medians[BARE]
    return (f"{'met' if met else '**missed**'}: 64-card overview / bare start = {ratio:.2f}x "
            f"(target <= {TARGET:g}x)")  # fmt: skip


def text_table(table):
    widths = [max(len(str(r[i])) for r in [HEADER, *table]) for i in range(len(HEADER))]
    lines = [HEADER, *table]
    return "\n".join("  ".join(str(c).ljust(w) for c, w in zip(r, widths)) for r in lines)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def write_results(path, table, verdict, mode, started, load_before, args, python):
    version = subprocess.run([python, "-c", "import platform; print(platform.python_version())"],
                             capture_output=True, text=True, check=True).stdout.strip()  # fmt: skip
    lines = [
        f"- Date: {started:%Y-%m-%d %H:%M} UTC; Python {version}, pyperf {pyperf.__version__}, "
        f"{os.cpu_count()} CPUs",
        f"- Load average (1, 5, 15 min): {load_before} before the run, {loadavg()} after",
        f"- Mode: {mode}; {args.processes} worker processes x {args.values} values per command; "
        "figures are medians of whole-process wall time",
        "- Command: `python bench/cli.py " + " ".join(COMMAND_LINE) + "`",
        f"- `--query` is `--query {QUERY} --format csv`",
        "",
        "| " + " | ".join(HEADER) + " |",
        "|" + "---|" * len(HEADER),
        *("| " + " | ".join(row) + " |" for row in table),
        "",
        f"- {verdict}",
    ]
    generated = "\n".join(lines)
    try:
        with open(path) as f:
            current = f.read()
    except FileNotFoundError:
        current = ""
    begin, end = current.find(BEGIN), current.find(END)
    if begin >= 0 and end > begin:
        content = current[: begin + len(BEGIN)] + "\n" + generated + "\n" + current[end:]
    else:
        heading = "\n## corvane-smi, whole process\n\n"
        content = (
            current.rstrip("\n") + "\n" + heading + BEGIN + "\n" + generated + "\n" + END + "\n"
        )
    with open(path, "w") as out:
        out.write(content)


if __name__ == "__main__":
    main()
