"""Benchmark of the Kubernetes device plugin on 64 simulated cards (the rack64 profile).

    python bench/deviceplugin.py                          # one minute, 5 s polls
    python bench/deviceplugin.py --quick                  # a few seconds (proves it runs)
    python bench/deviceplugin.py --results bench/RESULTS.md

The plugin runs as its own process (the installed `corvane-smi device-plugin --simulator`) and
registers with a stand-in kubelet (tests/kubelet_standin.py), which holds a ListAndWatch stream
open as a kubelet does. Measured:

- its CPU time (/proc/PID/stat) over the window, the stream open and the cards polled;
- for cards whose liveness the profile takes away at set moments of the host's simulated time
  (which follows the monotonic clock from the state file's creation, so this process knows when
  each fault becomes visible): the time from the fault becoming visible to the list that shows
  the card Unhealthy, and from the plugin's log line of the change (written by the poll that
  found it) to that list;
- GetPreferredAllocation among all 64 cards for several sizes: the search alone in this process,
  and the whole call over the plugin's socket.
Needs the plugin's extra (pip install ".[kubernetes]").
"""

import argparse
import datetime
import json
import os
import re
import statistics
import sys
import tempfile
import time
from pathlib import Path

import report

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests"))

from deviceplugin_support import (  # noqa: E402 - from tests/, put on the path above
    PluginProcess,
    child_environment,
    remove_directory,
    socket_directory,
)
from kubelet_standin import Kubelet, health  # noqa: E402 - from tests/

TICK = os.sysconf("SC_CLK_TCK")
TARGET_CORE_SHARE = 0.005
TARGET_UPDATE_S = 0.1
FAULTY_CARDS = (5, 17, 29, 41, 53)
SIZES = (1, 2, 4, 8, 16, 32, 48, 58)
BEGIN = "<!-- figures of bench/deviceplugin.py: begin -->"
END = "<!-- figures of bench/deviceplugin.py: end -->"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def profile_with_faults(path, moments):
    """rack64, with the liveness of FAULTY_CARDS lost at `moments` (simulated seconds)."""
    text = (ROOT / "simulator" / "profiles" / "rack64.json").read_text()
    profile = json.loads(re.sub(r"(?m)^\s*//.*$", "", text))
    for card, moment in zip(FAULTY_CARDS, moments):
        profile["cards"][card]["faults"] = [{"kind": "liveness_lost", "from_s": moment}]
    Path(path).write_text(json.dumps(profile))


def run(quick):
    scratch = tempfile.mkdtemp(prefix="dp-bench-")
    try:
        return measure(quick, scratch)
    finally:
        remove_directory(scratch)


def measure(quick, scratch):
    interval = 0.5 if quick else 5.0
    window = 6.0 if quick else 60.0
    moments = [4.0, 5.0] if quick else [12.0, 22.0, 32.0, 42.0, 52.0]
    repeats = 3 if quick else 50
    sockets = socket_directory()
    profile = os.path.join(scratch, "rack64-faults.json")
    profile_with_faults(profile, moments)
    settings = {
        "CORVANE_SMI_SIMULATOR": "1",
        "CORVANE_SMI_SIM_PROFILE": profile,
        "CORVANE_SMI_SIM_STATE": os.path.join(scratch, "state"),
    }
    os.environ.update(settings)
    import corvane_smi_py as smi
    from corvane_smi_deviceplugin.cards import Cards
    from corvane_smi_deviceplugin.topology import Topology, ranks_from_links
    from corvane_smi_sim._library import Controls

    # This init makes the state file: the host's time 0 is now, for the plugin too.
    smi.init()
    controls = Controls()
    offset = time.monotonic() - controls.time_ns() / 1e9
    kubelet = Kubelet(sockets).start()
    process = PluginProcess(
        ["--simulator", "--socket-dir", sockets, "--interval", str(interval)],
        child_environment(profile, **settings),
    )
    try:
        kubelet.next_registration(timeout=120)
        client = kubelet.plugin("corvane.com_npu.sock")
        watch = client.watch()
        _, first = watch.next(timeout=60)
        ids = [device["ID"] for device in first]
        assert len(ids) == 64, len(ids)
        started_cpu, started = cpu_seconds(process.process.pid), time.monotonic()

        faults = []
        for card, moment in zip(FAULTY_CARDS, moments):
            device_id = ids[card]
            at, _ = watch.until(lambda d, i=device_id: health(d)[i] == "Unhealthy", timeout=120)
            logged, _ = process.wait_for_line(re.escape(device_id) + r".*Healthy -> Unhealthy")
            faults.append((card, at - (offset + moment), at - logged))
        remaining = window - (time.monotonic() - started)
        if remaining > 0:
            time.sleep(remaining)
        cpu = cpu_seconds(process.process.pid) - started_cpu
        wall = time.monotonic() - started

        healthy = [ids[c] for c in range(64) if c not in FAULTY_CARDS[: len(moments)]]
        calls = {}
        for size in SIZES:
            times = []
            for _ in range(repeats):
                began = time.perf_counter()
                client.preferred(healthy, [], size)
                times.append(time.perf_counter() - began)
            calls[size] = statistics.median(times)
        watch.close()
        client.close()
    finally:
        process.stop()
        kubelet.stop()
        remove_directory(sockets)

    # The search alone, on the same topology read here.
    cards = Cards()
    observations = cards.poll()
    links = cards.links()
    found = Topology(
        [o.identity.numa_node for o in observations], ranks_from_links(links.types, links.p2p)
    )
    cards.close()
    free = [c for c in range(64) if c not in FAULTY_CARDS[: len(moments)]]
    searches = {}
    for size in SIZES:
        times = []
        for _ in range(repeats):
            began = time.perf_counter()
            found.preferred(free, [], size)
            times.append(time.perf_counter() - began)
        searches[size] = statistics.median(times)
    return {
        "interval": interval,
        "wall": wall,
        "cpu": cpu,
        "faults": faults,
        "calls": calls,
        "searches": searches,
        "exact": found.exact,
        "repeats": repeats,
    }


def ms(seconds):
    return f"{seconds * 1e3:.2f}"


def tables(r):
    share = r["cpu"] / r["wall"]
    cpu_verdict = "met" if share < TARGET_CORE_SHARE else "**missed**"
    worst_update = max(update for _, _, update in r["faults"])
    update_verdict = "met" if worst_update < TARGET_UPDATE_S else "**missed**"
    lines = [
        f"- CPU of the plugin over {r['wall']:.1f} s at 64 cards, a poll every "
        f"{r['interval']:g} s, one ListAndWatch stream open, {len(r['faults'])} health changes: "
        f"{r['cpu']:.2f} s, {share * 100:.3f} % of one core ({cpu_verdict}: target < "
        f"{TARGET_CORE_SHARE * 100:g} %)",
        f"- From the poll that found a change (its log line) to the list at the stand-in kubelet: "
        f"at most {ms(worst_update)} ms ({update_verdict}: target < {ms(TARGET_UPDATE_S)} ms)",
        "",
        "| Card | Fault visible -> Unhealthy in the list (s) | Poll's log line -> list (ms) |",
        "|---|---|---|",
    ]
    for card, visible, update in r["faults"]:
        lines.append(f"| {card} | {visible:.3f} | {ms(update)} |")
    lines += [
        "",
        f"The damping is 2 polls: a fault is first seen by the next poll (0 to {r['interval']:g} "
        f"s after it appears) and turns the card Unhealthy at the poll after, so the time from "
        f"visible to listed lies between {r['interval']:g} and {2 * r['interval']:g} s.",
        "",
        f"GetPreferredAllocation among the 64 cards less the faulty ones (medians of "
        f"{r['repeats']}; the topology {'is' if r['exact'] else 'is not'} made of groups, so the "
        "search is exact):",
        "",
        "| Size | Search (ms) | Call over the socket (ms) |",
        "|---|---|---|",
    ]
    for size in SIZES:
        lines.append(f"| {size} | {ms(r['searches'][size])} | {ms(r['calls'][size])} |")
    return "\n".join(lines)


def write_results(path, text, mode, started, load_before, load_after):
    generated = "\n".join(
        [
            f"- Date: {started:%Y-%m-%d %H:%M} UTC",
            f"- Machine: {report.machine()}",
            f"- Load average (1, 5, 15 min): {load_before} before the run, {load_after} after",
            f"- Mode: {mode}",
            "- Command: `python bench/deviceplugin.py " + " ".join(sys.argv[1:]) + "`",
            "",
            text,
        ]
    )
    report.write_section(path, BEGIN, END, generated, "\n## Device plugin\n\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="briefly; the figures mean nothing")
    parser.add_argument("--results", metavar="FILE", help="also write the figures into FILE")
    args = parser.parse_args()
    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = report.loadavg()
    results = run(args.quick)
    load_after = report.loadavg()
    text = tables(results)
    print(text)
    mode = (
        "quick (a check that everything runs, not a measurement)"
        if args.quick
        else "default: one minute at 64 cards, a poll every 5 s, 5 health changes"
    )
    print(f"\nmode: {mode}; load average before {load_before}, after {load_after}")
    if args.results:
        write_results(args.results, text, mode, started, load_before, load_after)


if __name__ == "__main__":
    main()
