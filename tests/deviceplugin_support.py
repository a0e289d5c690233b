"""What the device plugin's tests and benchmark share: the plugin as its own process, a short
socket directory, and an oracle for the score of a set of cards written from the documented
rule, apart from the plugin's code."""

from __future__ import annotations

import itertools
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

RESOURCE = "corvane.com/npu"
ENDPOINT = "corvane.com_npu.sock"
SPEED = ("Noc", "Interconnect", "Bridge", "Cpu", "Unknown")  # fastest first


def socket_directory():
    """A fresh directory with a short path: a Unix socket's path must fit in 108 bytes, and
    pytest's temporary paths can be longer."""
    return tempfile.mkdtemp(prefix="dp-", dir="/tmp")


def plugin_command():
    """The installed corvane-smi launcher, or the package run by this interpreter from a source
    tree."""
    from importlib import metadata

    try:
        files = metadata.distribution("corvane-smi-py").files or []
    except metadata.PackageNotFoundError:
        files = []
    for file in files:
        if file.name == "corvane-smi":
            return [str(file.locate())]
    return [sys.executable, "-m", "corvane_smi_cli"]


def child_environment(profile=None, simulator=True, **settings):
    """This process's environment without its simulator settings, then `profile` on the run's
    state file and `settings` (None removes one)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_SMI_")}
    env["CORVANE_SMI_SIM_STATE"] = os.environ.get("CORVANE_SMI_SIM_STATE", "off")
    if simulator:
        env["CORVANE_SMI_SIMULATOR"] = "1"
    if profile is not None:
        env["CORVANE_SMI_SIM_PROFILE"] = profile
    for key, value in settings.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


class PluginProcess:
    """`corvane-smi device-plugin ARGS` as its own process; its log lines are kept with the time
    each arrived."""

    def __init__(self, args, env):
        self.process = subprocess.Popen(
            [*plugin_command(), "device-plugin", *args],
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.lines = []
        self._new = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stderr:
            item = (time.monotonic(), line.rstrip("\n"))
            self.lines.append(item)
            self._new.put(item)
        self._new.put(None)

    def wait_for_line(self, pattern, timeout=30):
        """The (time, line) of the next line matching `pattern`."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                item = self._new.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no line matching {pattern!r}: {self.log()}") from None
            if item is None:
                self._new.put(None)
                raise AssertionError(f"the plugin ended before {pattern!r}: {self.log()}")
            if re.search(pattern, item[1]):
                return item

    def log(self):
        return "\n".join(line for _, line in self.lines)

    def wait(self, timeout=30):
        status = self.process.wait(timeout)
        self._reader.join(10)
        return status

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(30)
        self._reader.join(10)


def remove_directory(path):
    shutil.rmtree(path, ignore_errors=True)


# ---- the score of a set of cards, from its definition ----


class Oracle:
    """Scores sets of cards from the link types and P2P access read for every ordered pair and
    each card's NUMA node (None: none)."""

    def __init__(self, types, p2p, numa):
        self.types = types
        self.p2p = p2p
        self.numa = numa

    def rank(self, a, b):
        one_way = [
            SPEED.index(self.types[x][y] if self.types[x][y] in SPEED else "Unknown")
            + (0 if self.p2p[x][y] else len(SPEED))
            for x, y in ((a, b), (b, a))
        ]
        return max(one_way)

    def score(self, cards):
        cards = sorted(cards)
        ranks = [self.rank(a, b) for a, b in itertools.combinations(cards, 2)]
        return (
            max(ranks, default=-1),
            sum(ranks),
            len({self.numa[c] for c in cards}),
            tuple(cards),
        )

    def best(self, available, must, size):
        """The best score over every set: the brute force."""
        rest = [card for card in available if card not in must]
        return min(
            self.score([*must, *extra]) for extra in itertools.combinations(rest, size - len(must))
        )


def read_host(smi):
    """(UUIDs, NUMA nodes, device files, Oracle) of the cards serving this process, read on
    this thread."""
    devices = smi.list_devices()
    infos = [device.device_info() for device in devices]
    numa = [None if info.numa_node() == 0xFFFFFFFF else info.numa_node() for info in infos]
    types = [[str(a.device_to_device_link_type(b)) for b in devices] for a in devices]
    p2p = [[a.p2p_accessible(b) for b in devices] for a in devices]
    files = [[f.path() for f in device.device_files()] for device in devices]
    return [info.uuid() for info in infos], numa, files, Oracle(types, p2p, numa)
