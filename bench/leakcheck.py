"""Memory check: many calls of each method must leave the process's RSS and the memory traced by
tracemalloc where they were (within 1 MiB).

`python bench/run.py --memory` runs 10^6 calls of each; tests/test_memory.py runs fewer. Both
use WORKLOADS below: every method of every class, the module functions, the enumerations'
operations, and the paths that raise.
"""

import contextlib
import gc
import os
import sys
import time
import tracemalloc

LIMIT = 1 << 20  # bytes
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


@contextlib.contextmanager
def quiet_stderr():
    """Fatal errors write a diagnostic line per call; a million of them go to /dev/null."""
    sys.stderr.flush()
    saved = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 2)
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(devnull)


class Context:
    """The objects the workloads call, on an initialised simulator (see common.start)."""

    def __init__(self, smi, sim):
        self.smi, self.sim = smi, sim
        self.devices = smi.list_devices()
        self.dev = self.devices[0]
        self.peer = self.devices[-1]
        self.info = self.dev.device_info()
        self.version = self.info.firmware_version()
        self.file = self.dev.device_files()[0]
        self.statuses = self.dev.core_status()
        self.pe_status = self.statuses.pe_status()[0]
        self.frequency = self.dev.core_frequency()
        self.pe_frequency = self.frequency.pe_frequency()[0]
        self.memory_frequency = self.dev.memory_frequency()
        self.utilization = self.dev.core_utilization()
        self.pe_utilization = self.utilization.pe_utilization()[0]
        self.counter = self.dev.device_performance_counter()
        self.pe_counter = self.counter.pe_performance_counters()[0]
        self.temperature = self.dev.device_temperature()
        # A record with an arch code the module cannot decode: arch() is a fatal error.
        sim.craft("get_device_info", bytes(4) + (99).to_bytes(4, "little"))
        self.bad_info = self.dev.device_info()
        sim.clear_craft("get_device_info")


def _raises(call, exception):
    def run():
        try:
            call()
        except exception:
            pass
        else:
            raise AssertionError(f"{call} did not raise {exception.__name__}")

    return run


def _native_failure(smi):
    return smi.NativeFailure if hasattr(smi, "NativeFailure") else BaseException


# (name, make(ctx) -> call, forced (function, status) or None, quiet)
WORKLOADS = [
    ("init()", lambda c: c.smi.init, None, False),
    ("list_devices()", lambda c: c.smi.list_devices, None, False),
    ("driver_info()", lambda c: c.smi.driver_info, None, False),
    ("Device.device_info()", lambda c: c.dev.device_info, None, False),
    ("Device.device_files()", lambda c: c.dev.device_files, None, False),
    ("Device.core_status()", lambda c: c.dev.core_status, None, False),
    ("Device.liveness()", lambda c: c.dev.liveness, None, False),
    ("Device.core_frequency()", lambda c: c.dev.core_frequency, None, False),
    ("Device.memory_frequency()", lambda c: c.dev.memory_frequency, None, False),
    ("Device.device_performance_counter()", lambda c: c.dev.device_performance_counter, None,
     False),
    ("Device.core_utilization()", lambda c: c.dev.core_utilization, None, False),
    ("Device.power_consumption()", lambda c: c.dev.power_consumption, None, False),
    ("Device.device_temperature()", lambda c: c.dev.device_temperature, None, False),
    ("Device.device_to_device_link_type()",
     lambda c: lambda: c.dev.device_to_device_link_type(c.peer), None, False),
    ("Device.p2p_accessible()", lambda c: lambda: c.dev.p2p_accessible(target=c.peer), None,
     False),
    ("Device.governor_profile()", lambda c: c.dev.governor_profile, None, False),
    ("Device.set_governor_profile()",
     lambda c: lambda: c.dev.set_governor_profile(c.smi.GovernorProfile.Performance), None,
     False),
    ("DeviceInfo.index()", lambda c: c.info.index, None, False),
    ("DeviceInfo.arch()", lambda c: c.info.arch, None, False),
    ("DeviceInfo.core_num()", lambda c: c.info.core_num, None, False),
    ("DeviceInfo.numa_node()", lambda c: c.info.numa_node, None, False),
    ("DeviceInfo.name()", lambda c: c.info.name, None, False),
    ("DeviceInfo.serial()", lambda c: c.info.serial, None, False),
    ("DeviceInfo.uuid()", lambda c: c.info.uuid, None, False),
    ("DeviceInfo.bdf()", lambda c: c.info.bdf, None, False),
    ("DeviceInfo.major()", lambda c: c.info.major, None, False),
    ("DeviceInfo.minor()", lambda c: c.info.minor, None, False),
    ("DeviceInfo.firmware_version()", lambda c: c.info.firmware_version, None, False),
    ("DeviceInfo.tolm_version()", lambda c: c.info.tolm_version, None, False),
    ("VersionInfo.major()", lambda c: c.version.major, None, False),
    ("VersionInfo.minor()", lambda c: c.version.minor, None, False),
    ("VersionInfo.patch()", lambda c: c.version.patch, None, False),
    ("VersionInfo.metadata()", lambda c: c.version.metadata, None, False),
    ("DeviceFile.cores()", lambda c: c.file.cores, None, False),
    ("DeviceFile.path()", lambda c: c.file.path, None, False),
    ("CoreStatuses.pe_status()", lambda c: c.statuses.pe_status, None, False),
    ("PeStatus.core()", lambda c: c.pe_status.core, None, False),
    ("PeStatus.status()", lambda c: c.pe_status.status, None, False),
    ("CoreFrequency.pe_frequency()", lambda c: c.frequency.pe_frequency, None, False),
    ("PeFrequency.core()", lambda c: c.pe_frequency.core, None, False),
    ("PeFrequency.frequency()", lambda c: c.pe_frequency.frequency, None, False),
    ("MemoryFrequency.frequency()", lambda c: c.memory_frequency.frequency, None, False),
    ("CoreUtilization.pe_utilization()", lambda c: c.utilization.pe_utilization, None, False),
    ("PeUtilization.core()", lambda c: c.pe_utilization.core, None, False),
    ("PeUtilization.time_window_mill()", lambda c: c.pe_utilization.time_window_mill, None,
     False),
    ("PeUtilization.pe_usage_percentage()", lambda c: c.pe_utilization.pe_usage_percentage,
     None, False),
    ("DevicePerformanceCounter.pe_performance_counters()",
     lambda c: c.counter.pe_performance_counters, None, False),
    ("PePerformanceCounter.timestamp()", lambda c: c.pe_counter.timestamp, None, False),
    ("PePerformanceCounter.core()", lambda c: c.pe_counter.core, None, False),
    ("PePerformanceCounter.cycle_count()", lambda c: c.pe_counter.cycle_count, None, False),
    ("PePerformanceCounter.task_execution_cycle()", lambda c: c.pe_counter.task_execution_cycle,
     None, False),
    ("DeviceTemperature.soc_peak()", lambda c: c.temperature.soc_peak, None, False),
    ("DeviceTemperature.ambient()", lambda c: c.temperature.ambient, None, False),
    ("Arch.Kivo == 1", lambda c: lambda: c.smi.Arch.Kivo == 1, None, False),
    ("Arch.Kivo != Arch.KivoS", lambda c: lambda: c.smi.Arch.Kivo != c.smi.Arch.KivoS, None,
     False),
    ("repr(LinkType.Noc)", lambda c: lambda: repr(c.smi.LinkType.Noc), None, False),
    ("str(CoreStatus.Occupied)", lambda c: lambda: str(c.smi.CoreStatus.Occupied), None, False),
    ("int(GovernorProfile.PowerSave)", lambda c: lambda: int(c.smi.GovernorProfile.PowerSave),
     None, False),
    # Paths that raise.
    ("Device.device_info() raising RuntimeError",
     lambda c: _raises(c.dev.device_info, RuntimeError), ("get_device_info", 4), False),
    ("list_devices() raising RuntimeError",
     lambda c: _raises(c.smi.list_devices, RuntimeError), ("get_device_handles", 5), False),
    ("Device.p2p_accessible(wrong type) raising TypeError",
     lambda c: _raises(lambda: c.dev.p2p_accessible(c.info), TypeError), None, False),
    ("DeviceInfo.arch() raising NativeFailure",
     lambda c: _raises(c.bad_info.arch, _native_failure(c.smi)), None, True),
]  # fmt: skip


def growth(call, calls, warmup, traced):
    """Bytes the process grew by over `calls` calls, after `warmup` calls: resident set size, or
    with `traced` the memory tracemalloc traces."""
    if traced:
        tracemalloc.start()
    try:
        for _ in range(warmup):
            call()
        gc.collect()
        before = tracemalloc.get_traced_memory()[0] if traced else rss()
        for _ in range(calls):
            call()
        gc.collect()
        after = tracemalloc.get_traced_memory()[0] if traced else rss()
    finally:
        if traced:
            tracemalloc.stop()
    return after - before


def measure(context, workload, calls, warmup, traced_calls=None):
    """(RSS growth, traced growth) in bytes for one workload: `calls` calls for RSS and
    `traced_calls` (default `calls`) under tracemalloc, which is many times slower."""
    traced_calls = calls if traced_calls is None else traced_calls
    _name, make, forced, quiet = workload
    call = make(context)
    sim = context.sim
    with contextlib.ExitStack() as stack:
        if quiet:
            stack.enter_context(quiet_stderr())
        if forced is not None:
            sim.force(*forced)
            stack.callback(sim.force, forced[0], 0)
        rss_growth = growth(call, calls, warmup, traced=False)
        traced_warmup = max(1, warmup * traced_calls // calls // 10)
        return rss_growth, growth(call, traced_calls, traced_warmup, traced=True)


def main(quick=False):
    """The --memory mode of bench/run.py; returns the exit status."""
    import common

    calls = 10_000 if quick else 1_000_000
    warmup = calls // 10
    smi, sim = common.start()
    context = Context(smi, sim)
    print(f"{calls:,} calls of each method after {warmup:,} warm-up calls; limit {LIMIT:,} bytes")
    print(f"{'method':55s} {'RSS growth':>12s} {'traced growth':>14s} {'time':>7s}")
    failed = 0
    for workload in WORKLOADS:
        started = time.perf_counter()
        rss_growth, traced_growth = measure(context, workload, calls, warmup)
        ok = rss_growth <= LIMIT and traced_growth <= LIMIT
        failed += not ok
        print(
            f"{workload[0]:55s} {rss_growth:>12,d} {traced_growth:>14,d} "
            f"{time.perf_counter() - started:6.1f}s{'' if ok else '  OVER THE LIMIT'}",
            flush=True,
        )
    print(f"\n{len(WORKLOADS) - failed} within the limit, {failed} over it")
    return 1 if failed else 0
