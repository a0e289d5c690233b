"""Memory and CPU of the exporter as a deployment sees it: the installed `corvane-smi exporter`
serving the simulator's `rack64` host (64 cards), scraped at a fixed interval like Prometheus
does, for a while. Prints the figures the DaemonSet's resources are set from.

    python tools/exporter_footprint.py                     # 64 cards, every 15 s, 10 minutes
    python tools/exporter_footprint.py --duration 60 --scrapers 2

The simulated host's state lives in a temporary file, never the user's own."""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def cpu_seconds(pid: int) -> float:
    # utime and stime: fields 14 and 15, counted after the command's closing parenthesis.
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def memory_mib(pid: int) -> tuple[float, float]:
    """Resident set now and its peak, in MiB."""
    status = Path(f"/proc/{pid}/status").read_text()
    rss, peak = (
        int(re.search(rf"^{key}:\s+(\d+) kB", status, re.M)[1]) for key in ("VmRSS", "VmHWM")
    )
    return rss / 1024, peak / 1024


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--profile", default="rack64", help="simulator profile (default rack64)")
    parser.add_argument("--interval", type=float, default=15.0, help="seconds between scrapes")
    parser.add_argument("--duration", type=float, default=600.0, help="seconds to measure")
    parser.add_argument("--scrapers", type=int, default=1, help="scrapers at each interval")
    args = parser.parse_args()

    command = shutil.which("corvane-smi") or sys.exit("corvane-smi is not installed")
    state = tempfile.mkdtemp(prefix="corvane-footprint-")
    env = dict(
        os.environ,
        CORVANE_SMI_SIM_PROFILE=args.profile,
        CORVANE_SMI_SIM_STATE=os.path.join(state, "simulator-state"),
        PYTHONDONTWRITEBYTECODE="1",
    )
    process = subprocess.Popen(
        [command, "exporter", "--simulator", "--listen", "127.0.0.1:0"],
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert process.stderr is not None
        for line in process.stderr:
            match = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", line)
            if match:
                url = f"http://127.0.0.1:{match[1]}/metrics"
                break
        else:
            sys.exit("the exporter did not start")
        threading.Thread(target=process.stderr.read, daemon=True).start()

        cards = []

        def scrape() -> None:
            with urllib.request.urlopen(url, timeout=60) as answer:
                body = answer.read()
            cards.append(body.count(b"\ncorvane_smi_card_info{"))

        def scrape_all() -> None:
            threads = [threading.Thread(target=scrape) for _ in range(args.scrapers)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()

        scrape_all()  # the first reading lists the cards and loads what stays loaded
        started, cpu_start = time.monotonic(), cpu_seconds(process.pid)
        rss_first, _ = memory_mib(process.pid)
        scrapes = 0
        while time.monotonic() - started < args.duration:
            time.sleep(max(0.0, started + scrapes * args.interval - time.monotonic()))
            scrape_all()
            scrapes += 1
        elapsed = time.monotonic() - started
        cpu = cpu_seconds(process.pid) - cpu_start
        rss, peak = memory_mib(process.pid)
    finally:
        process.terminate()
        process.wait(timeout=60)
        shutil.rmtree(state, ignore_errors=True)

    if min(cards) != max(cards) or not cards[0]:
        sys.exit(f"cards per scrape varied or were missing: {sorted(set(cards))}")
    print(f"{cards[0]} cards (profile {args.profile}), {scrapes} x {args.scrapers} scrapes")
    print(f"every {args.interval:g} s over {elapsed:.0f} s")
    print(f"RSS after the first scrape {rss_first:.1f} MiB, at the end {rss:.1f} MiB")
    print(f"RSS peak {peak:.1f} MiB")
    print(f"CPU {cpu:.2f} s: {1000 * cpu / elapsed:.1f} millicores on average")
    print(f"CPU per scrape interval {1000 * cpu / scrapes:.0f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
