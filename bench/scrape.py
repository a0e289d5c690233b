"""Scrape benchmark of the exporter on the bundled simulator, against a floor measured in the
same run.

    python bench/scrape.py                          # 1, 8 and 64 cards
    python bench/scrape.py --quick                  # everything briefly (proves it runs)
    python bench/scrape.py --results bench/RESULTS.md

For each card count the exporter runs as its own process (`--simulator`, port 0) and is scraped
over loopback with keep-alive connections, by 1 and by 8 concurrent scrapers; latency is taken
per scrape in the scraper, CPU time from the exporter's /proc/PID/stat. The floor, measured in a
fresh interpreter of its own as the exporter runs in one, is the time to read the same values
through the module (one long-lived enumeration) plus prometheus_client's exposition of the same
samples from a registry filled beforehand with Gauge, Counter, Info and Enum metrics. Needs the
exporter's extra (pip install ".[exporter]").
"""

import argparse
import datetime
import functools
import gzip
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import report

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
CARD_COUNTS = (1, 8, 64)
SCRAPERS = 8
TARGET_RATIO = 1.5
TARGET_CORE_SHARE = 0.01  # of one core, scraped every 15 s
INTERVAL = 15.0
TICK = os.sysconf("SC_CLK_TCK")
BEGIN = "<!-- figures of bench/scrape.py: begin -->"
END = "<!-- figures of bench/scrape.py: end -->"

os.environ["CORVANE_SMI_SIMULATOR"] = "1"
# Run from a source tree, the exporter comes from cli/ unless it is installed.
try:
    import corvane_smi_exporter  # noqa: F401 - only whether it is installed
except ImportError:
    sys.path.insert(0, str(ROOT / "cli"))


def cpu_seconds(pid):
    """User + system time of the whole process, threads that ended included."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(p / 100 * (len(ordered) - 1)))]


# ---- the exporter, scraped over loopback ----


class Exporter:
    def __init__(self, cards):
        import corvane_smi_exporter
        import corvane_smi_py

        env = dict(os.environ, CORVANE_SMI_SIM_DEVICES=str(cards))
        # The same exporter and module as this process.
        path = [
            str(Path(corvane_smi_exporter.__file__).parent.parent),
            str(Path(corvane_smi_py.__file__).parent),
        ]
        if env.get("PYTHONPATH"):
            path.append(env["PYTHONPATH"])
        env["PYTHONPATH"] = os.pathsep.join(path)
        self.process = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "corvane_smi_exporter",
                "--simulator",
                "--listen",
                "127.0.0.1:0",
            ],
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )
        for line in self.process.stderr:
            match = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", line)
            if match:
                self.port = int(match[1])
                break
        else:
            raise RuntimeError("the exporter did not start")
        # Its log is not read further; a thread keeps the pipe from filling.
        threading.Thread(target=self.process.stderr.read, daemon=True).start()

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)

    def cpu(self):
        return cpu_seconds(self.process.pid)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=60)


def scrape(connection, headers):
    connection.request("GET", "/metrics", headers=headers)
    response = connection.getresponse()
    body = response.read()
    if response.status != 200:
        raise RuntimeError(f"scrape answered {response.status}")
    return body


def scrapers(exporter, count, scrapes, headers=None):
    """Latencies (s) of `scrapes` scrapes by each of `count` concurrent scrapers, and the
    exporter's CPU time per scrape."""
    headers = headers or {}
    latencies = []
    lock = threading.Lock()
    go = threading.Barrier(count + 1)

    def run():
        connection = exporter.connection()
        scrape(connection, headers)  # connected before the clock starts
        mine = []
        go.wait()
        for _ in range(scrapes):
            began = time.perf_counter()
            scrape(connection, headers)
            mine.append(time.perf_counter() - began)
        connection.close()
        with lock:
            latencies.extend(mine)

    threads = [threading.Thread(target=run) for _ in range(count)]
    for thread in threads:
        thread.start()
    go.wait()
    cpu_before = exporter.cpu()
    for thread in threads:
        thread.join()
    cpu = exporter.cpu() - cpu_before
    return latencies, cpu / (count * scrapes)


# ---- the floor, in this process ----


def read_values(smi, devices):
    """Every value a scrape reports, through the module, with nothing else."""
    out = []
    for device in devices:
        info = device.device_info()
        t = device.device_temperature()
        out.append(
            (
                (
                    info.name(),
                    str(info.arch()),
                    info.serial(),
                    info.uuid(),
                    info.bdf(),
                    info.numa_node(),
                    str(info.firmware_version()),
                    str(info.tolm_version()),
                ),
                device.liveness(),
                [
                    pe.status() == smi.CoreStatus.Available
                    for pe in device.core_status().pe_status()
                ],
                [(p.core(), p.frequency()) for p in device.core_frequency().pe_frequency()],
                device.memory_frequency().frequency(),
                [
                    (p.core(), p.time_window_mill(), p.pe_usage_percentage())
                    for p in device.core_utilization().pe_utilization()
                ],
                [
                    (p.core(), p.cycle_count(), p.task_execution_cycle())
                    for p in device.device_performance_counter().pe_performance_counters()
                ],
                device.power_consumption(),
                (t.soc_peak(), t.ambient()),
                device.governor_profile() == smi.GovernorProfile.Performance,
            )
        )
    return out


def prefilled_registry(families):
    """A registry of Gauge, Counter, Info and Enum metrics set to the samples of `families`."""
    import prometheus_client as pc

    if hasattr(pc, "disable_created_metrics"):
        pc.disable_created_metrics()
    registry = pc.CollectorRegistry()
    for family in families:
        samples = family.samples
        if not samples:
            continue  # Nothing to expose but its HELP and TYPE.
        if family.type == "stateset":
            names = [k for k in samples[0].labels if k != family.name]
            states = sorted({s.labels[family.name] for s in samples})
            metric = pc.Enum(
                family.name, family.documentation, names, states=states, registry=registry
            )
            for s in samples:
                if s.value:
                    metric.labels(*[s.labels[n] for n in names]).state(s.labels[family.name])
            continue
        names = sorted(samples[0].labels)
        if family.type == "info":
            metric = pc.Info(family.name, family.documentation, names, registry=registry)
            for s in samples:
                metric.labels(*[s.labels[n] for n in names]).info({})
        elif family.type == "counter":
            metric = pc.Counter(family.name, family.documentation, names, registry=registry)
            for s in samples:
                (metric.labels(*[s.labels[n] for n in names]) if names else metric).inc(s.value)
        else:
            metric = pc.Gauge(family.name, family.documentation, names, registry=registry)
            for s in samples:
                (metric.labels(*[s.labels[n] for n in names]) if names else metric).set(s.value)
    return registry


def sample_keys(text):
    from prometheus_client.parser import text_string_to_metric_families

    return {
        (s.name, tuple(sorted(s.labels.items())))
        for family in text_string_to_metric_families(text)
        for s in family.samples
    }


def timed(function, repeats, cpu=None):
    """Median wall time of `function`; its median CPU time goes into `cpu` (a list) if given."""
    times, cpu_times = [], []
    for _ in range(repeats):
        began, began_cpu = time.perf_counter(), time.process_time()
        function()
        times.append(time.perf_counter() - began)
        cpu_times.append(time.process_time() - began_cpu)
    if cpu is not None:
        cpu.append(statistics.median(cpu_times))
    return statistics.median(times)


def floor(cards, repeats):
    """The floor (module read, exposition: median wall time, and their CPU time) for `cards`
    simulated cards, and the CPU time of each part of the exporter's own work."""
    from prometheus_client import generate_latest

    import corvane_smi_py as smi
    from corvane_smi_exporter import metrics
    from corvane_smi_exporter.reader import Reader

    os.environ["CORVANE_SMI_SIM_DEVICES"] = str(cards)
    smi.init()
    devices = smi.list_devices()
    cpu = []
    read = timed(functools.partial(read_values, smi, devices), repeats, cpu)

    parts = {}
    reader = Reader(log=lambda line: None)
    reader.start()
    try:
        reader.read()
        # CPU time of the whole process: the reader thread's work while this one waits.
        timed(reader.read, repeats, cpu=(part := []))
        parts["reading (module calls into plain values, on the reader thread)"] = part[0]
        reading = reader.read()
    finally:
        reader.stop(timeout=60)
    families = metrics.families(reading)
    registry = prefilled_registry(families)
    expose = timed(lambda: generate_latest(registry), repeats, cpu)

    exported = generate_latest(metrics.registry(reading))
    if sample_keys(exported.decode()) != sample_keys(generate_latest(registry).decode()):
        raise RuntimeError("the floor's registry does not hold the exporter's samples")
    for name, function in [
        ("families from the reading", lambda: metrics.families(reading)),
        ("encoding them (prometheus_client)", lambda: generate_latest(metrics.registry(reading))),
        ("gzip, level 1 (when asked)", lambda: gzip.compress(exported, 1)),
    ]:
        timed(function, repeats, cpu=(part := []))
        parts[name] = part[0]
    del devices
    return {
        "read": read,
        "expose": expose,
        "parts": parts,
        "floor_cpu": sum(cpu),
        "bytes": len(exported),
        "samples": len(sample_keys(exported.decode())),
    }


def floor_in_child(cards, repeats):
    """floor() in a fresh interpreter, as the exporter runs in one."""
    result = subprocess.run(
        [sys.executable, __file__, "--floor", str(cards), "--repeats", str(repeats)],
        capture_output=True,
        text=True,
        check=False,
    )
    if result.returncode != 0:
        raise RuntimeError(f"measuring the floor failed:\n{result.stderr}")
    return json.loads(result.stdout)


# ---- report ----


def ms(seconds):
    return f"{seconds * 1e3:,.2f}"


def run(quick):
    # The floor and the single scraper take turns, so that a change in the machine's load
    # during the run weighs on both alike.
    rounds = 2 if quick else 5
    one = 10 if quick else 60  # scrapes per round
    many = 5 if quick else 60
    repeats = 5 if quick else 30  # floor repetitions per round
    idle_seconds = 1.0 if quick else 20.0
    results = []
    for cards in CARD_COUNTS:
        exporter = Exporter(cards)
        floors, single, cpu = [], [], 0.0
        try:
            for _ in range(3 if quick else 20):  # warm-up
                scrape(exporter.connection(), {})
            for _ in range(rounds):
                floors.append(floor_in_child(cards, repeats))
                latencies, cpu_per_scrape = scrapers(exporter, 1, one)
                single += latencies
                cpu += cpu_per_scrape * one
            gzipped, _ = scrapers(exporter, 1, max(one // 2, 5), {"Accept-Encoding": "gzip"})
            concurrent, cpu_concurrent = scrapers(exporter, SCRAPERS, many)
            before = exporter.cpu()
            time.sleep(idle_seconds)
            idle = (exporter.cpu() - before) / idle_seconds
        finally:
            exporter.stop()
        read = statistics.median(f["read"] for f in floors)
        expose = statistics.median(f["expose"] for f in floors)
        parts = {n: statistics.median(f["parts"][n] for f in floors) for n in floors[0]["parts"]}
        results.append(
            {
                "cards": cards,
                "samples": floors[0]["samples"],
                "bytes": floors[0]["bytes"],
                "read": read,
                "expose": expose,
                "floor": read + expose,
                "floor_cpu": statistics.median(f["floor_cpu"] for f in floors),
                "p50": statistics.median(single),
                "p99": percentile(single, 99),
                "gzip_p50": statistics.median(gzipped),
                "p50_8": statistics.median(concurrent),
                "p99_8": percentile(concurrent, 99),
                "cpu": cpu / len(single),
                "cpu_8": cpu_concurrent,
                "idle": idle,
                "parts": parts,
            }
        )
        print(f"{cards} cards: done", file=sys.stderr)
    return results


def tables(results):
    lines = [
        "| Cards | Samples | Body (KiB) | Module read (ms) | Exposition (ms) | Floor (ms) | "
        "Scrape p50 (ms) | p99 | Ratio p50 / floor | Target | Met | gzip p50 | "
        "8 scrapers p50 | p99 | CPU / scrape (ms) | with 8 scrapers | Floor CPU (ms) | "
        "CPU / floor CPU |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in results:
        ratio = r["p50"] / r["floor"]
        target = f"<= {TARGET_RATIO}x" if r["cards"] == 64 else ""
        met = ("yes" if ratio <= TARGET_RATIO else "**no**") if target else ""
        lines.append(
            f"| {r['cards']} | {r['samples']:,} | {r['bytes'] / 1024:,.0f} | {ms(r['read'])} | "
            f"{ms(r['expose'])} | {ms(r['floor'])} | {ms(r['p50'])} | {ms(r['p99'])} | "
            f"{ratio:.2f}x | {target} | {met} | {ms(r['gzip_p50'])} | {ms(r['p50_8'])} | "
            f"{ms(r['p99_8'])} | {ms(r['cpu'])} | {ms(r['cpu_8'])} | {ms(r['floor_cpu'])} | "
            f"{r['cpu'] / r['floor_cpu']:.2f}x |"
        )
    lines += ["", "Where a scrape's CPU time goes (medians, ms of CPU):", ""]
    names = list(results[0]["parts"])
    lines.append("| Part | " + " | ".join(f"{r['cards']} cards" for r in results) + " |")
    lines.append("|---|" + "---|" * len(results))
    for name in names:
        lines.append(f"| {name} | " + " | ".join(ms(r["parts"][name]) for r in results) + " |")
    # What the parts of a plain scrape (no gzip) leave of the exporter's CPU per scrape.
    plain = [n for n in names if not n.startswith("gzip")]
    lines.append(
        "| HTTP, sockets and the rest: the exporter's CPU per scrape less the parts above but "
        "gzip (derived) | "
        + " | ".join(ms(r["cpu"] - sum(r["parts"][n] for n in plain)) for r in results)
        + " |"
    )
    lines.append(
        "| the exporter's CPU per scrape, 1 scraper (measured) | "
        + " | ".join(ms(r["cpu"]) for r in results)
        + " |"
    )
    big = results[-1]
    per_hour = big["cpu"] * 3600 / INTERVAL + big["idle"] * 3600
    share = per_hour / 3600
    verdict = "met" if share < TARGET_CORE_SHARE else "**missed**"
    lines += [
        "",
        f"- CPU per hour at {big['cards']} cards, one scrape every {INTERVAL:g} s: "
        f"{3600 / INTERVAL:.0f} scrapes x {ms(big['cpu'])} ms + idle "
        f"{big['idle'] * 1e3:.2f} ms/s x 3600 s = {per_hour:.2f} s, "
        f"{share * 100:.3f} % of one core ({verdict}: target < {TARGET_CORE_SHARE * 100:g} %)",
        f"- {verdict_line(big)}",
    ]
    return "\n".join(lines)


def verdict_line(r):
    ratio = r["p50"] / r["floor"]
    state = "met" if ratio <= TARGET_RATIO else "**missed**"
    return (
        f"{state}: {r['cards']}-card scrape p50 {ms(r['p50'])} ms / floor {ms(r['floor'])} ms "
        f"= {ratio:.2f}x (target <= {TARGET_RATIO}x)"
    )


def machine():
    import prometheus_client

    version = getattr(prometheus_client, "__version__", None)
    if version is None:
        from importlib.metadata import version as dist_version

        version = dist_version("prometheus_client")
    return report.machine(f"prometheus_client {version}")


def write_results(path, text, mode, started, load_before, load_after):
    generated = "\n".join(
        [
            f"- Date: {started:%Y-%m-%d %H:%M} UTC",
            f"- Machine: {machine()}",
            f"- Load average (1, 5, 15 min): {load_before} before the run, {load_after} after",
            f"- Mode: {mode}",
            "- Command: `python bench/scrape.py " + " ".join(sys.argv[1:]) + "`",
            "",
            text,
        ]
    )
    report.write_section(path, BEGIN, END, generated, "\n## Scrapes\n\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="briefly; the figures mean nothing")
    parser.add_argument("--results", metavar="FILE", help="also write the figures into FILE")
    parser.add_argument("--floor", type=int, metavar="CARDS", help=argparse.SUPPRESS)
    parser.add_argument("--repeats", type=int, default=100, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.floor is not None:
        print(json.dumps(floor(args.floor, args.repeats)))
        return
    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = report.loadavg()
    results = run(args.quick)
    load_after = report.loadavg()
    text = tables(results)
    print(text)
    mode = (
        "quick (a check that everything runs, not a measurement)"
        if args.quick
        else (
            "default: 5 rounds, each of 30 floor repetitions (in a fresh interpreter) then 60 "
            "scrapes by 1 scraper; then 30 gzip scrapes and 60 by each of 8 scrapers; medians"
        )
    )
    print(f"\nmode: {mode}; load average before {load_before}, after {load_after}")
    if args.results:
        write_results(args.results, text, mode, started, load_before, load_after)


if __name__ == "__main__":
    main()
