"""Leaks: many calls of each workload leave the process's RSS and the memory tracemalloc traces
where they were after a warm-up. The workloads and the harness are tools/leak_check.py's, which
also makes 10^6 calls of each (--flat, and `python bench/run.py --memory`) and runs them under
valgrind."""

import ctypes
import itertools
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

import leak_check

CALLS = 200_000
WARMUP = 20_000
# tracemalloc makes each allocation many times slower; 50,000 calls still turn a leak of the
# smallest object (16 bytes, 32 with its allocator's rounding) into more than the limit.
TRACED_CALLS = 50_000


@pytest.fixture
def context(smi, sim):
    # The simulator's own lists (8 cores, 3 device files): a leak shows per call, whatever the
    # length, and the 64-entry lists of the benchmark would only make the test slower.
    return leak_check.Context(smi, sim)


@pytest.mark.parametrize("workload", leak_check.WORKLOADS, ids=[w[0] for w in leak_check.WORKLOADS])
def test_no_growth(context, workload):
    rss_growth, traced_growth = leak_check.measure(context, workload, CALLS, WARMUP, TRACED_CALLS)
    assert rss_growth <= leak_check.LIMIT, f"RSS grew by {rss_growth:,} bytes"
    assert traced_growth <= leak_check.LIMIT, f"traced memory grew by {traced_growth:,} bytes"


def test_the_check_sees_a_leak(context):
    """A call that keeps what it makes is caught, by RSS and by tracemalloc alike."""
    kept = []
    workload = ("leaking", lambda c: lambda: kept.append(c.dev.device_info()), None, False)
    rss_growth, traced_growth = leak_check.measure(context, workload, CALLS // 20, WARMUP // 20)
    assert rss_growth > leak_check.LIMIT
    assert traced_growth > leak_check.LIMIT


def test_rss_sees_memory_python_does_not_trace():
    """Memory taken straight from the C allocator, as the binding's own allocations are, is
    invisible to tracemalloc but shows in RSS."""
    libc = ctypes.CDLL(None)
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.malloc.restype = ctypes.c_void_p
    libc.free.argtypes = [ctypes.c_void_p]
    blocks = (ctypes.c_void_p * (CALLS + WARMUP))()
    taken = itertools.count()

    def leak():
        blocks[next(taken)] = libc.malloc(64)

    try:
        rss_growth = leak_check.growth(leak, CALLS, WARMUP, traced=False)
    finally:
        for block in blocks:
            libc.free(block)
    assert rss_growth > leak_check.LIMIT


RACK64 = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "simulator", "profiles", "rack64.json"
)

# Gives the module a new profile file before each init, each a rack64 of its own; prints the RSS
# after a tenth of the rounds and at the end.
CHANGES = """
import os, sys
import corvane_smi_py as smi
path, source, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(source) as f:
    text = f.read()
page = os.sysconf("SC_PAGE_SIZE")
def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * page
for round in range(rounds):
    with open(path, "w") as f:
        f.write(text)
    os.utime(path, ns=(round, round))  # a change init() sees, however fast the rounds go
    smi.init()
    assert len(smi.list_devices()) == 64
    if round == rounds // 10:
        first = rss()
print(first, rss())
"""


def test_profile_changes_keep_memory_flat(tmp_path):
    # Each change builds a host of 64 cards (about 120 kB); the one it replaces is freed.
    import subprocess

    env = dict(
        os.environ,
        CORVANE_SMI_SIMULATOR="1",
        CORVANE_SMI_SIM_PROFILE=str(tmp_path / "rack.json"),
        CORVANE_SMI_SIM_STATE=str(tmp_path / "state"),
    )
    env.pop("CORVANE_SMI_SIM_DEVICES", None)
    out = subprocess.run(
        [sys.executable, "-c", CHANGES, env["CORVANE_SMI_SIM_PROFILE"], RACK64, "500"],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert out.returncode == 0, out.stderr
    first, last = map(int, out.stdout.split())
    assert last - first < 4 << 20, f"RSS grew by {last - first:,} bytes over 450 changes"
