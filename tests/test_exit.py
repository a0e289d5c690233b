"""Interpreter exit while a daemon thread is inside a module call.

Finalization ends such a thread when it next waits for the interpreter lock, by unwinding its
stack from inside the C API call (a forced unwind). That unwind must pass through the module's
frames: no abort, no crash, and the process exits with the main thread's status. Each scenario
runs many times, since whether the thread is inside the module at that moment is a race.
"""

import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

RUNS = int(os.environ.get("CORVANE_EXIT_RUNS", "16"))
STATUS = 7  # the main thread's exit status, distinct from an abort's or a crash's

SCENARIOS = {
    # The process's first timestamp() imports datetime inside the call.
    "first timestamp() imports datetime": """
        smi.init()
        counter = smi.list_devices()[0].device_performance_counter().pe_performance_counters()[0]
        def work():
            while True:
                counter.timestamp()
        threading.Thread(target=work, daemon=True).start()
        """,
    # A comparison calls back into Python code that releases the lock.
    "__index__ that sleeps, called by a comparison": """
        class Slow:
            def __index__(self):
                time.sleep(0.05)
                return 1
        def work():
            slow = Slow()
            while True:
                smi.Arch.Kivo == slow
        threading.Thread(target=work, daemon=True).start()
        time.sleep(0.2)
        """,
    # Devices released on a foreign thread report through the unraisable hook, Python code.
    "devices of the main thread released by a daemon thread": """
        smi.init()
        batches = [smi.list_devices() for _ in range(2000)]
        def work():
            while batches:
                batches.pop()
        threading.Thread(target=work, daemon=True).start()
        time.sleep(0.01)
        """,
}

# What a process that did not end cleanly leaves on standard error.
ABORT_MARKS = (
    "terminate called",
    "FATAL: exception not rethrown",
    "Fatal Python error",
    "Segmentation fault",
    "Aborted",
    "core dumped",
    "corvane_smi: fatal error",
)


def run_once(body):
    code = "import sys, threading, time\nimport corvane_smi_py as smi\n"
    code += textwrap.dedent(body) + f"sys.exit({STATUS})\n"
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_daemon_thread_inside_a_call_at_exit(scenario):
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(run_once, [SCENARIOS[scenario]] * RUNS))
    bad = [r for r in results if r.returncode != STATUS or any(m in r.stderr for m in ABORT_MARKS)]
    assert not bad, (
        f"{len(bad)} of {RUNS} runs ended abnormally; first: exit {bad[0].returncode}\n"
        + bad[0].stderr[-2000:]
    )
