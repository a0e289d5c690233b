"""Leak checks of corvane_smi_py: one table of workloads (WORKLOADS: every function, method and
enumeration operation, and the paths that raise) and one harness (measure) that every check uses.

    python tools/leak_check.py                  # every workload and error scenario a few times:
                                                # what tools/valgrind_leaks.sh runs under memcheck
    python tools/leak_check.py --flat           # each workload 10**6 times (--calls): the resident
                                                # set must stay flat (--traced: and tracemalloc's)
    python tools/leak_check.py --planted-leak   # also releases devices on a foreign thread,
                                                # which leaks them on purpose (a positive control)

`python bench/run.py --memory` prints the same table for 10**6 calls under RSS and tracemalloc,
and tests/test_memory.py runs the workloads with fewer calls. The module must be importable
(PYTHONPATH=<build>) with the simulator loaded with it. The scenarios add library error statuses
for every native function, broken statuses, records out of contract (counts past capacity,
unknown codes, huge timestamps and core ranges, invalid UTF-8), argument and receiver errors,
devices used on a foreign thread, the missing datetime C API and a refused sub-interpreter;
after each the simulator must hold no observer of ours.
"""

import argparse
import contextlib
import ctypes
import functools
import gc
import operator
import os
import sys
import threading
import time
import tracemalloc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
os.environ["CORVANE_SMI_SIMULATOR"] = "1"

import corvane_smi_py as smi  # noqa: E402 - after the simulator is asked for
import simulator  # noqa: E402 - from tests/, put on the path above

sim = simulator.Simulator()
NativeFailure = None  # the internal-failure class, found by main() before any check runs

LIMIT = 1 << 20  # bytes of growth allowed per workload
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


def native_failure_class(smi, sim):
    """The internal-failure exception class, taken from a fatal error of one query."""
    sim.force("get_driver_info", 17)
    try:
        with quiet_stderr():
            smi.driver_info()
    except BaseException as error:  # noqa: BLE001 - the class is what we are after
        return type(error)
    finally:
        sim.force("get_driver_info", 0)
    raise AssertionError("status 17 did not raise")


class Context:
    """The objects the workloads call, on an initialised simulator with at least two cards."""

    def __init__(self, smi, sim):
        self.smi, self.sim = smi, sim
        self.NativeFailure = native_failure_class(smi, sim)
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
        # Texts that need repair allocate on every read. They are short: a leak shows per read
        # whatever the length, and repair is slow in the sanitizers' debug build.
        sim.craft(
            "get_device_info", simulator.DeviceInfo(name=b"npu\xff\xe0\x80", serial=b"\xc3" * 8)
        )
        self.repaired_info = self.dev.device_info()
        sim.clear_craft("get_device_info")
        # A count past the record's capacity: pe_status() is a fatal error.
        sim.craft("get_device_core_status", simulator.CoreStatus(count=129))
        self.overfull_statuses = self.dev.core_status()
        sim.clear_craft("get_device_core_status")


def _raises(call, exception):
    def run():
        try:
            call()
        except exception:
            pass
        else:
            raise AssertionError(f"{call} did not raise {exception.__name__}")

    return run


# (name, make(ctx) -> call, forced (function, status) or None, quiet)
WORKLOADS = [
    *[
        (
            f"Device.{f.method}()" if f.subject != "host" else f"{f.method}()",
            lambda c, f=f: (
                dict(device_calls(c.dev, c.peer, c.smi.GovernorProfile.Performance))[f.method]
                if f.subject != "host"
                else getattr(c.smi, f.method)
            ),
            None,
            False,
        )
        for f in sim.functions()
        if f.method
    ],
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
    ("PeUtilization.time_window_mill()", lambda c: c.pe_utilization.time_window_mill, None, False),
    (
        "PeUtilization.pe_usage_percentage()",
        lambda c: c.pe_utilization.pe_usage_percentage,
        None,
        False,
    ),
    (
        "DevicePerformanceCounter.pe_performance_counters()",
        lambda c: c.counter.pe_performance_counters,
        None,
        False,
    ),
    ("PePerformanceCounter.timestamp()", lambda c: c.pe_counter.timestamp, None, False),
    ("PePerformanceCounter.core()", lambda c: c.pe_counter.core, None, False),
    ("PePerformanceCounter.cycle_count()", lambda c: c.pe_counter.cycle_count, None, False),
    (
        "PePerformanceCounter.task_execution_cycle()",
        lambda c: c.pe_counter.task_execution_cycle,
        None,
        False,
    ),
    ("DeviceTemperature.soc_peak()", lambda c: c.temperature.soc_peak, None, False),
    ("DeviceTemperature.ambient()", lambda c: c.temperature.ambient, None, False),
    ("Arch.Kivo == 1", lambda c: lambda: c.smi.Arch.Kivo == 1, None, False),
    ("Arch.Kivo != Arch.KivoS", lambda c: lambda: c.smi.Arch.Kivo != c.smi.Arch.KivoS, None, False),
    # Paths that raise.
    (
        "Device.device_info() raising RuntimeError",
        lambda c: _raises(c.dev.device_info, RuntimeError),
        ("get_device_info", 4),
        False,
    ),
    (
        "list_devices() raising RuntimeError",
        lambda c: _raises(c.smi.list_devices, RuntimeError),
        ("get_device_handles", 5),
        False,
    ),
    (
        "Device.p2p_accessible(wrong type) raising TypeError",
        lambda c: _raises(lambda: c.dev.p2p_accessible(c.info), TypeError),
        None,
        False,
    ),
    (
        "Device.p2p_accessible(two arguments) raising TypeError",
        lambda c: _raises(lambda: c.dev.p2p_accessible(c.peer, c.peer), TypeError),
        None,
        False,
    ),
    (
        "Device.device_info() raising NativeFailure",
        lambda c: _raises(c.dev.device_info, c.NativeFailure),
        ("get_device_info", 17),
        True,
    ),
    (
        "DeviceInfo.arch() raising NativeFailure",
        lambda c: _raises(c.bad_info.arch, c.NativeFailure),
        None,
        True,
    ),
    (
        "CoreStatuses.pe_status() past capacity raising NativeFailure",
        lambda c: _raises(c.overfull_statuses.pe_status, c.NativeFailure),
        None,
        True,
    ),
    ("DeviceInfo.name() repairing its text", lambda c: c.repaired_info.name, None, False),
    ("DeviceInfo.serial() repairing its text", lambda c: c.repaired_info.serial, None, False),
    ("str(VersionInfo)", lambda c: lambda: str(c.version), None, False),
]

# Every special method of every enumeration: each class has its own instances of them.
for _enum, _member in (
    ("Arch", "KivoS"),
    ("LinkType", "Noc"),
    ("GovernorProfile", "PowerSave"),
    ("CoreStatus", "Occupied"),
):
    WORKLOADS += [
        (
            f"repr({_enum}.{_member})",
            lambda c, e=_enum, m=_member: lambda: repr(getattr(getattr(c.smi, e), m)),
            None,
            False,
        ),
        (
            f"str({_enum}.{_member})",
            lambda c, e=_enum, m=_member: lambda: str(getattr(getattr(c.smi, e), m)),
            None,
            False,
        ),
        (
            f"int({_enum}.{_member})",
            lambda c, e=_enum, m=_member: lambda: int(getattr(getattr(c.smi, e), m)),
            None,
            False,
        ),
        (
            f"{_enum}.{_member} == 'x'",
            lambda c, e=_enum, m=_member: lambda: getattr(getattr(c.smi, e), m) == "x",
            None,
            False,
        ),
    ]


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
    `traced_calls` (default `calls`) under tracemalloc, which is many times slower; with
    `traced_calls` 0 the traced growth is None."""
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
        if traced_calls == 0:
            return rss_growth, None
        traced_warmup = max(1, warmup * traced_calls // calls // 10)
        return rss_growth, growth(call, traced_calls, traced_warmup, traced=True)


class Failure(AssertionError):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


def raises(kinds, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except kinds:
        return
    raise Failure(f"{getattr(call, '__name__', call)} did not raise {kinds}")


def fresh(cards=2):
    sim.reset()
    os.environ["CORVANE_SMI_SIM_DEVICES"] = str(cards)
    smi.init()


def no_observers_left(baseline, after):
    gc.collect()
    alive = sim.observers().alive
    expect(alive == baseline, f"{alive - baseline} observer(s) left alive after {after}")


# ---- every method of every result ------------------------------------------------------------


def walk(value):
    """Calls every method of a result, and of the results those give."""
    if isinstance(value, list):
        for item in value:
            walk(item)
        return
    cls = type(value)
    if cls.__module__ != "builtins" or not hasattr(smi, cls.__name__):
        return
    repr(value), str(value)
    if cls in (smi.Arch, smi.LinkType, smi.GovernorProfile, smi.CoreStatus):
        int(value), value == int(value), operator.ne(value, value), value == "x"
        return
    for name in dir(cls):
        if not name.startswith("_") and cls is not smi.Device:
            walk(getattr(value, name)())


def device_calls(dev, peer, profile=smi.GovernorProfile.PowerSave):
    """A call of each Device method, as (name, call) pairs: one for each native function about a
    card in the simulator's list. A pair's peer is `peer`, by keyword to p2p_accessible so that
    that path is taken too; set_governor_profile sets `profile`."""
    calls = []
    for function in sim.functions():
        if function.subject == "host":
            continue
        args, kwargs = (), {}
        if function.method == "p2p_accessible":
            kwargs = {"target": peer}
        elif function.subject == "pair":
            args = (peer,)
        elif function.method == "set_governor_profile":
            args = (profile,)
        calls.append(
            (function.method, functools.partial(getattr(dev, function.method), *args, **kwargs))
        )
    return calls


def scenario_happy_path():
    fresh(cards=3)
    expect(smi.init() is None, "init")
    walk(smi.driver_info())
    devices = smi.list_devices()
    for dev in devices:
        for _, call in device_calls(dev, devices[-1]):
            walk(call())
    dev.set_governor_profile(smi.GovernorProfile.Performance)


# ---- library errors and broken statuses --------------------------------------------------------


def reach(function, dev, peer):
    """The Python call that reaches the native `function`: the Device method or module function
    that calls it; list_devices for create_observer."""
    found = sim.function(function)
    if found.subject != "host":
        return dict(device_calls(dev, peer))[found.method]
    return getattr(smi, found.method or "list_devices")


FORCEABLE = [f for f in simulator.OUTPUT_TYPES if f != "corvane_smi_destroy_observer"]


def scenario_statuses():
    for function in FORCEABLE:
        name = function[len("corvane_smi_") :]
        for status, kind in (
            (4, RuntimeError),
            (16, RuntimeError),
            (17, NativeFailure),
            (0xFFFFFFFF, NativeFailure),
        ):
            fresh()
            devices = smi.list_devices()
            sim.force(name, status)
            raises(kind, reach(name, devices[0], devices[1]))
            sim.force(name, 0)
    # A destroy that fails leaves the observer with the library (nothing the module can do);
    # the module itself must still free its side, and call destroy exactly once.
    fresh()
    devices = smi.list_devices()
    sim.force("destroy_observer", 4)
    before = sim.calls("destroy_observer")
    del devices
    gc.collect()
    sim.force("destroy_observer", 0)
    expect(sim.calls("destroy_observer") == before + 1, "one destroy per observer")
    return 1  # kept by the library


# ---- records out of contract -------------------------------------------------------------------


def counted(record_type, count):
    record = record_type()
    record.count = count
    return record


def scenario_broken_records():
    R = simulator
    for function, record, call in [
        ("get_device_handles", counted(R.DeviceHandles, 65), lambda d: smi.list_devices()),
        ("get_device_files", counted(R.DeviceFiles, 65), lambda d: d.device_files()),
        (
            "get_device_core_status",
            counted(R.CoreStatus, 129),
            lambda d: d.core_status().pe_status(),
        ),
        (
            "get_core_frequency",
            counted(R.CoreFrequency, 65),
            lambda d: d.core_frequency().pe_frequency(),
        ),
        (
            "get_core_utilization",
            counted(R.CoreUtilization, 65),
            lambda d: d.core_utilization().pe_utilization(),
        ),
        (
            "get_device_performance_counter",
            counted(R.DevicePerformanceCounter, 65),
            lambda d: d.device_performance_counter().pe_performance_counters(),
        ),
        (
            "get_device_to_device_link_type",
            ctypes.c_uint32(5),
            lambda d: d.device_to_device_link_type(d),
        ),
    ]:
        fresh()
        dev = smi.list_devices()[0]
        sim.craft(function, record)
        raises(NativeFailure, call, dev)

    fresh()
    dev = smi.list_devices()[0]
    info = R.DeviceInfo(arch=9, name=b"\xff\xfe" * 48, serial=b"ok\xe0\x80", uuid=b"\xed\xa0\x80x")
    sim.craft("get_device_info", info)
    got = dev.device_info()
    raises(NativeFailure, got.arch)
    expect(got.name() == "\ufffd" * 96, "repaired name")
    got.serial(), got.uuid(), got.bdf(), str(got.firmware_version())

    statuses = R.CoreStatus(count=2)
    statuses.entries[1].status = 2
    sim.craft("get_device_core_status", statuses)
    pe = dev.core_status().pe_status()
    pe[0].status()
    raises(NativeFailure, pe[1].status)

    files = R.DeviceFiles(count=3)
    files.entries[0].core_start, files.entries[0].core_end = 0, 0xFFFFFFFF
    files.entries[1].core_start, files.entries[1].core_end = 9, 3
    files.entries[2].core_start, files.entries[2].core_end = 0, 65535
    files.entries[2].path = b"\xc3" * 255
    sim.craft("get_device_files", files)
    entries = dev.device_files()
    raises(NativeFailure, entries[0].cores)
    expect(entries[1].cores() == [], "empty range")
    expect(len(entries[2].cores()) == 65536, "longest range")
    entries[2].path()

    counters = R.DevicePerformanceCounter(count=3)
    counters.entries[0].timestamp = 2**63
    counters.entries[1].timestamp = 2**63 - 1  # past what datetime can hold
    counters.entries[2].timestamp = 1_700_000_000
    sim.craft("get_device_performance_counter", counters)
    pe = dev.device_performance_counter().pe_performance_counters()
    raises(NativeFailure, pe[0].timestamp)
    raises((OverflowError, ValueError, OSError), pe[1].timestamp)
    pe[2].timestamp()

    sim.craft("get_governor_profile", ctypes.c_uint32(7))
    expect(dev.governor_profile() == smi.GovernorProfile.Performance, "odd governor code")
    driver = R.VersionInfo(major=1, metadata=b"\xf4\x90\x80\x80" * 24)
    sim.craft("get_driver_info", driver)
    str(smi.driver_info())


# ---- arguments, receivers, threads -------------------------------------------------------------


def scenario_arguments():
    fresh()
    devices = smi.list_devices()
    dev, info = devices[0], devices[0].device_info()

    class Nested:
        pass

    for bad in [
        lambda: dev.p2p_accessible(5),
        lambda: dev.p2p_accessible(Nested()),
        lambda: dev.device_to_device_link_type(target=info),
        lambda: dev.device_to_device_link_type(dev, dev),
        lambda: dev.p2p_accessible(other=dev),
        lambda: dev.p2p_accessible(dev, target=dev),
        lambda: dev.p2p_accessible(),
        lambda: dev.set_governor_profile(1),
        lambda: dev.set_governor_profile(smi.Arch.Kivo),
        lambda: dev.liveness(1),
        lambda: info.index(x=1),
        lambda: smi.init(1),
        lambda: smi.DeviceInfo.index(dev),
        lambda: smi.Device.liveness(info),
        lambda: smi.VersionInfo.__str__(info),
        lambda: smi.Arch.__repr__(smi.LinkType.Noc),
        lambda: smi.DeviceInfo(),
        lambda: hash(smi.Arch.Kivo),
    ]:
        raises(TypeError, bad)

    class RaisingIndex:
        def __index__(self):
            raise ValueError("no")

    expect((smi.Arch.Kivo == RaisingIndex()) is False, "raising __index__")
    expect((smi.Arch.Kivo == 2**70) is False, "huge int")
    expect((smi.Arch.Kivo == smi.LinkType.Noc) is False, "other enumeration")


def on_thread(call):
    outcome = []

    def run():
        try:
            outcome.append(("value", call()))
        except BaseException as error:  # noqa: BLE001 - the failure's class is the outcome
            outcome.append(("error", type(error)))

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return outcome[0]


def scenario_threads():
    fresh()
    devices = smi.list_devices()
    dev = devices[0]
    expect(on_thread(dev.liveness) == ("error", NativeFailure), "use on a foreign thread")
    peer = devices[1]
    theirs = on_thread(lambda: smi.list_devices()[0].p2p_accessible(peer))
    expect(theirs == ("error", NativeFailure), "foreign target")
    # Values that are not thread-bound are fine anywhere, and released anywhere.
    info = dev.device_info()
    expect(on_thread(info.name) == ("value", "npu0"), "value on a foreign thread")
    expect(on_thread(lambda: smi.list_devices()[1].device_info().index()) == ("value", 1), "own")


def scenario_foreign_release(count=3):
    """Devices made on a worker thread and released here: leaked on purpose, reported to
    sys.unraisablehook. Only for --planted-leak: valgrind must see these."""
    fresh()
    hook, sys.unraisablehook = sys.unraisablehook, lambda unraisable: None
    try:
        for _ in range(count):
            kind, devices = on_thread(smi.list_devices)
            expect(kind == "value", "devices made on a worker")
            del devices
            gc.collect()
    finally:
        sys.unraisablehook = hook


def scenario_datetime_api_missing():
    if "datetime" in sys.modules:
        return  # the module has the API already; only a first use can fail
    fresh()
    counter = smi.list_devices()[0].device_performance_counter().pe_performance_counters()[0]
    sys.modules["datetime"] = None
    try:
        raises(ImportError, counter.timestamp)
    finally:
        del sys.modules["datetime"]
    counter.timestamp()


def scenario_sub_interpreter():
    try:
        import _xxsubinterpreters as interpreters
    except ImportError:
        return
    sub = interpreters.create()
    try:
        interpreters.run_string(sub, "import corvane_smi_py")
    except Exception:  # noqa: BLE001 - the refusal is what we expect
        pass
    else:
        raise Failure("a sub-interpreter imported the module")
    finally:
        interpreters.destroy(sub)


SCENARIOS = [
    scenario_datetime_api_missing,  # first: before anything imports datetime
    scenario_happy_path,
    scenario_statuses,
    scenario_broken_records,
    scenario_arguments,
    scenario_threads,
    scenario_sub_interpreter,
]


# ---- the checks ---------------------------------------------------------------------------------


def report(context, calls, traced, limit=LIMIT):
    """Runs every workload `calls` times after a warm-up of a fiftieth of that, printing a line
    each; returns the lines of those that grew past `limit` bytes."""
    warmup = max(1, calls // 50)
    print(f"{calls:,} calls of each workload after {warmup:,} warm-up calls; limit {limit:,} bytes")
    print(f"{'workload':62s} {'RSS growth':>12s} {'traced growth':>14s} {'time':>7s}")
    failures = []
    for workload in WORKLOADS:
        started = time.perf_counter()
        rss_growth, traced_growth = measure(
            context, workload, calls, warmup, calls if traced else 0
        )
        over = rss_growth > limit or (traced_growth or 0) > limit
        traced_text = "" if traced_growth is None else f"{traced_growth:,d}"
        line = f"{workload[0]:62s} {rss_growth:>12,d} {traced_text:>14s}"
        print(
            f"{line} {time.perf_counter() - started:6.1f}s{'  OVER THE LIMIT' if over else ''}",
            flush=True,
        )
        if over:
            failures.append(line)
    print(f"{len(WORKLOADS) - len(failures)} within the limit, {len(failures)} over it")
    return failures


def foreign_use_growth(dev, calls):
    """Growth of the resident set over `calls` uses of a device on a foreign thread, each the
    internal failure."""
    before = rss()

    def foreign():
        for _ in range(calls):
            try:
                dev.liveness()
            except NativeFailure:
                pass

    with quiet_stderr():
        on_thread(foreign)
    gc.collect()
    return rss() - before


def flat(calls, limit, traced):
    fresh()
    baseline = sim.observers().alive
    context = Context(smi, sim)
    started = time.monotonic()
    failures = report(context, calls, traced, limit)
    growth_bytes = foreign_use_growth(context.dev, calls // 10)
    if growth_bytes > limit:
        failures.append(f"foreign thread: +{growth_bytes:,} bytes over {calls // 10} calls")
    del context
    gc.collect()
    alive = sim.observers().alive - baseline
    print(
        f"leak_check --flat: {calls} calls of each of {len(WORKLOADS)} workloads "
        f"in {time.monotonic() - started:.0f}s"
    )
    for failure in failures:
        print("  " + failure)
    expect(not failures, "memory grew")
    expect(alive == 0, f"{alive} observer(s) left alive")


def exercise(rounds, planted_leak):
    baseline = sim.observers().alive
    for _ in range(rounds):
        for scenario in SCENARIOS:
            baseline += scenario() or 0  # observers the library itself kept
            sim.reset()
            no_observers_left(baseline, scenario.__name__)
        fresh()
        context = Context(smi, sim)
        for workload in WORKLOADS:
            measure(context, workload, 2, 1, traced_calls=0)
        del context
        sim.reset()
        no_observers_left(baseline, "the workloads")
    if planted_leak:
        scenario_foreign_release()
        sim.reset()
        gc.collect()
        expect(sim.observers().alive > baseline, "the planted leak kept its observers")
    print(
        f"leak_check: {len(SCENARIOS)} scenarios and {len(WORKLOADS)} workloads x {rounds} "
        f"round(s) ran" + (", plus a planted leak" if planted_leak else "")
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--flat", action="store_true", help="call each workload --calls times")
    parser.add_argument("--calls", type=int, default=10**6)
    parser.add_argument("--traced", action="store_true", help="with --flat: tracemalloc too")
    parser.add_argument(
        "--limit-kib", type=int, default=LIMIT // 1024, help="allowed growth per workload"
    )
    parser.add_argument("--rounds", type=int, default=2, help="rounds of the scenarios")
    parser.add_argument("--planted-leak", action="store_true")
    args = parser.parse_args()
    global NativeFailure
    fresh()
    NativeFailure = native_failure_class(smi, sim)
    if args.flat:
        flat(args.calls, args.limit_kib * 1024, args.traced)
    else:
        exercise(args.rounds, args.planted_leak)
    sim.reset()


if __name__ == "__main__":
    main()
