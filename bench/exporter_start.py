"""Time to first metric: from the exporter's process start to the first /metrics answer that holds
card series, against the bare start of an interpreter that imports what it needs, in one run.

    python bench/exporter_start.py                   # 30 rounds
    python bench/exporter_start.py --rounds 100      # more rounds
    python bench/exporter_start.py --quick           # two rounds (proves it runs, measures nothing)
    python bench/exporter_start.py --results bench/RESULTS.md   # also write the table as markdown

The exporter runs as a service manager starts it, `python -m corvane_smi_exporter --listen
127.0.0.1:0`, with this interpreter, on the bundled simulator with 64 cards
(CORVANE_SMI_SIMULATOR=1, CORVANE_SMI_SIM_DEVICES=64, a state file of the run's own). The clock
starts when the process is spawned; as soon as its log names the port, one scrape is sent, as
Prometheus would, and the clock stops once the answer is read (it must hold corvane_smi_card_info
series). The baseline is `python -c "import corvane_smi_py, prometheus_client"` with the same
interpreter. Every round runs both once, in a shuffled order, so that both meet the same load; the
CPU time (user + system, from the kernel's accounting of the process) is shown beside the wall
time, since a busy machine moves it much less. Needs the exporter's extra (pip install
".[exporter]").
"""

import argparse
import datetime
import http.client
import os
import platform
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import report

CARDS = 64
TARGET = 2.0  # the first metric against the bare start
BARE = "import corvane_smi_py, prometheus_client"
LISTENING = re.compile(r"listening on http://127\.0\.0\.1:(\d+)/metrics")
TICK = os.sysconf("SC_CLK_TCK")
BEGIN = "<!-- figures of bench/exporter_start.py: begin -->"
END = "<!-- figures of bench/exporter_start.py: end -->"
COMMAND_LINE = sys.argv[1:]


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="two rounds: proves it runs")
    parser.add_argument("--rounds", type=int, default=30, help="rounds (default 30)")
    parser.add_argument("--results", metavar="FILE", help="also write the table as markdown")
    parser.add_argument("--seed", type=int, default=1, help="seed of the shuffled order")
    return parser.parse_args()


def environment(state):
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "CORVANE_SMI_SIMULATOR": "1",
        "CORVANE_SMI_SIM_DEVICES": str(CARDS),
        "CORVANE_SMI_SIM_STATE": state,
    }


def bare(environ):
    """Wall and CPU time of the bare start."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", BARE], env=environ, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def first_metric(environ):
    """Wall time to the log line naming the port, wall time to the first answer with card
    series, and the exporter's CPU time by then."""
    start = time.perf_counter()
    process = subprocess.Popen(
        [sys.executable, "-m", "corvane_smi_exporter", "--listen", "127.0.0.1:0"],
        env=environ,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        for line in process.stderr:
            found = LISTENING.search(line)
            if found:
                break
        else:
            raise SystemExit(f"the exporter did not start (exit status {process.wait()})")
        listening = time.perf_counter() - start
        connection = http.client.HTTPConnection("127.0.0.1", int(found[1]), timeout=60)
        connection.request("GET", "/metrics")
        response = connection.getresponse()
        body = response.read()
        answered = time.perf_counter() - start
        cpu = cpu_seconds(process.pid)
        connection.close()
        if response.status != 200 or b"corvane_smi_card_info{" not in body:
            raise SystemExit(f"the first scrape answered {response.status} without card series")
        return listening, answered, cpu
    finally:
        process.terminate()
        process.wait(timeout=60)
        process.stderr.close()


def run(options, environ):
    rounds = 2 if options.quick else options.rounds
    order = random.Random(options.seed)
    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = report.loadavg()
    results = {"bare": [], "exporter": []}
    # One round unrecorded: the page cache, the simulator's state file and the bytecode are warm.
    for number in range(rounds + 1):
        kinds = list(results)
        order.shuffle(kinds)
        for kind in kinds:
            measured = bare(environ) if kind == "bare" else first_metric(environ)
            if number:
                results[kind].append(measured)
    load_after = report.loadavg()
    table, verdict = summarize(results)
    mode = (
        "quick (a check that everything runs, not a measurement)"
        if options.quick
        else f"{rounds} rounds"
    )
    print(text_table(table))
    print(f"\n{verdict}\nmode: {mode}; load average before {load_before}, after {load_after}")
    if options.results:
        write_results(options.results, table, verdict, mode, started, load_before, load_after)


def summarize(results):
    bare_wall = statistics.median(wall for wall, _ in results["bare"])
    bare_cpu = statistics.median(cpu for _, cpu in results["bare"])
    listening = statistics.median(m[0] for m in results["exporter"])
    answered = statistics.median(m[1] for m in results["exporter"])
    cpu = statistics.median(m[2] for m in results["exporter"])
    table = [
        [f"bare start: `python -c '{BARE}'`", ms(bare_wall), "1.00x", ms(bare_cpu), "1.00x"],
        ["exporter: its log names the port", ms(listening), ratio(listening, bare_wall), "", ""],
        [
            f"exporter: first /metrics answer with card series ({CARDS} cards)",
            ms(answered),
            ratio(answered, bare_wall),
            ms(cpu),
            ratio(cpu, bare_cpu),
        ],
    ]
    fastest = min(m[1] for m in results["exporter"]) / min(w for w, _ in results["bare"])
    met = "met" if answered / bare_wall <= TARGET else "**missed**"
    verdict = (
        f"{met}: time to first metric / bare start = {answered / bare_wall:.2f}x (medians; "
        f"fastest runs: {fastest:.2f}x; target <= {TARGET:g}x)"
    )
    return table, verdict


def ms(seconds):
    return f"{seconds * 1e3:.1f}"


def ratio(value, base):
    return f"{value / base:.2f}x"


HEADER = ["Process", "wall (ms)", "÷ bare", "CPU (ms)", "÷ bare CPU"]


def text_table(table):
    widths = [max(len(str(r[i])) for r in [HEADER, *table]) for i in range(len(HEADER))]
    return "\n".join(
        "  ".join(str(c).ljust(w) for c, w in zip(r, widths)) for r in [HEADER, *table]
    )


def write_results(path, table, verdict, mode, started, load_before, load_after):
    from importlib.metadata import version

    import prometheus_client  # noqa: F401 - its version is in the report

    lines = [
        f"- Date: {started:%Y-%m-%d %H:%M} UTC",
        "- Machine: " + report.machine(f"prometheus_client {version('prometheus_client')}"),
        f"- Load average (1, 5, 15 min): {load_before} before the run, {load_after} after",
        f"- Mode: {mode}, both processes once a round in a shuffled order; figures are medians",
        "- Command: `python bench/exporter_start.py " + " ".join(COMMAND_LINE) + "`",
        "",
        "| " + " | ".join(HEADER) + " |",
        "|" + "---|" * len(HEADER),
        *("| " + " | ".join(row) + " |" for row in table),
        "",
        f"- {verdict}",
    ]
    report.write_section(
        path, BEGIN, END, "\n".join(lines), "\n## Exporter, time to first metric\n\n"
    )


def main():
    options = parse_options()
    scratch = tempfile.mkdtemp(prefix="corvane-start-bench-")
    try:
        run(options, environment(os.path.join(scratch, "simulator-state")))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    print(f"Python {platform.python_version()}: {sys.executable}", flush=True)
    main()
