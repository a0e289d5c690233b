"""Drives every function, method and error path of corvane_smi_py, for leak hunting.

    python tools/leak_check.py                  # every path a few times (what valgrind runs)
    python tools/leak_check.py --flat           # each path 10**6 times; memory must stay flat
    python tools/leak_check.py --planted-leak   # also releases devices on a foreign thread,
                                                # which leaks them on purpose (a positive control)

The module must be importable (PYTHONPATH=<build>) and the simulator loaded with it. Paths:
every query and accessor, library error statuses for every native function, broken statuses,
records out of contract (counts past capacity, unknown codes, huge timestamps and core ranges,
invalid UTF-8), argument and receiver errors, devices used on a foreign thread, the missing
datetime C API and a refused sub-interpreter. After each scenario the simulator must hold no
observer of ours. --flat measures the resident set of the process after a warm-up and after
10**6 calls (--calls) of each path and fails on growth past --limit-kib.
"""

import argparse
import ctypes
import gc
import itertools
import operator
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
os.environ["CORVANE_SMI_SIMULATOR"] = "1"

import corvane_smi_py as smi  # noqa: E402
import simulator  # noqa: E402

sim = simulator.Simulator()


class Failure(AssertionError):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


def native_failure_class():
    sim.reset()
    sim.force("init", 17)
    try:
        smi.init()
    except BaseException as error:  # noqa: B036 - the class is what we want
        return type(error)
    finally:
        sim.reset()
    raise Failure("status 17 did not raise")


NativeFailure = native_failure_class()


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


def device_calls(dev, peer):
    """Every query of a device, as (name, call) pairs."""
    return [
        ("device_info", dev.device_info),
        ("device_files", dev.device_files),
        ("core_status", dev.core_status),
        ("liveness", dev.liveness),
        ("device_to_device_link_type", lambda: dev.device_to_device_link_type(peer)),
        ("p2p_accessible", lambda: dev.p2p_accessible(target=peer)),
        ("governor_profile", dev.governor_profile),
        ("set_governor_profile", lambda: dev.set_governor_profile(smi.GovernorProfile.PowerSave)),
        ("core_frequency", dev.core_frequency),
        ("memory_frequency", dev.memory_frequency),
        ("core_utilization", dev.core_utilization),
        ("device_performance_counter", dev.device_performance_counter),
        ("power_consumption", dev.power_consumption),
        ("device_temperature", dev.device_temperature),
    ]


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

# The Python call that reaches each native function.
def reach(function, dev, peer):
    calls = dict(device_calls(dev, peer))
    return {
        "get_device_info": calls["device_info"],
        "get_device_files": calls["device_files"],
        "get_device_core_status": calls["core_status"],
        "get_device_liveness": calls["liveness"],
        "get_device_to_device_link_type": calls["device_to_device_link_type"],
        "get_p2p_accessible": calls["p2p_accessible"],
        "get_governor_profile": calls["governor_profile"],
        "set_governor_profile": calls["set_governor_profile"],
        "get_core_frequency": calls["core_frequency"],
        "get_memory_frequency": calls["memory_frequency"],
        "get_core_utilization": calls["core_utilization"],
        "get_device_performance_counter": calls["device_performance_counter"],
        "get_device_power_consumption": calls["power_consumption"],
        "get_device_temperature": calls["device_temperature"],
        "init": smi.init,
        "get_driver_info": smi.driver_info,
        "create_observer": smi.list_devices,
        "get_device_handles": smi.list_devices,
    }[function]


FORCEABLE = [f for f in simulator.OUTPUT_TYPES if f != "corvane_smi_destroy_observer"]


def scenario_statuses():
    for function in FORCEABLE:
        name = function[len("corvane_smi_"):]
        for status, kind in ((4, RuntimeError), (16, RuntimeError), (17, NativeFailure),
                             (0xFFFFFFFF, NativeFailure)):  # fmt: skip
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
        ("get_device_core_status", counted(R.CoreStatus, 129), lambda d: d.core_status().pe_status()),
        ("get_core_frequency", counted(R.CoreFrequency, 65), lambda d: d.core_frequency().pe_frequency()),
        ("get_core_utilization", counted(R.CoreUtilization, 65),
         lambda d: d.core_utilization().pe_utilization()),
        ("get_device_performance_counter", counted(R.DevicePerformanceCounter, 65),
         lambda d: d.device_performance_counter().pe_performance_counters()),
        ("get_device_to_device_link_type", ctypes.c_uint32(5), lambda d: d.device_to_device_link_type(d)),
    ]:  # fmt: skip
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
        except BaseException as error:  # noqa: B036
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


def exercise(rounds, planted_leak):
    baseline = sim.observers().alive
    for _ in range(rounds):
        for scenario in SCENARIOS:
            baseline += scenario() or 0  # observers the library itself kept
            sim.reset()
            no_observers_left(baseline, scenario.__name__)
    if planted_leak:
        scenario_foreign_release()
        sim.reset()
        gc.collect()
        expect(sim.observers().alive > baseline, "the planted leak kept its observers")
    print(f"leak_check: {len(SCENARIOS)} scenarios x {rounds} round(s) ran"
          + (", plus a planted leak" if planted_leak else ""))


# ---- flat memory over 10**6 calls ---------------------------------------------------------------


def rss_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def flat_paths():
    """(name, call) for every function, method and a set of error paths."""
    fresh()
    devices = smi.list_devices()
    dev, peer = devices[0], devices[1]
    info = dev.device_info()
    version = info.firmware_version()
    file = dev.device_files()[0]
    statuses = dev.core_status()
    pe_status = statuses.pe_status()[0]
    frequency = dev.core_frequency()
    utilization = dev.core_utilization()
    counters = dev.device_performance_counter()
    paths = [("init", smi.init), ("driver_info", smi.driver_info), ("list_devices", smi.list_devices)]
    paths += [(f"Device.{name}", call) for name, call in device_calls(dev, peer)]
    for obj in (info, version, file, statuses, pe_status, frequency, frequency.pe_frequency()[0],
                dev.memory_frequency(), utilization, utilization.pe_utilization()[0], counters,
                counters.pe_performance_counters()[0], dev.device_temperature()):  # fmt: skip
        cls = type(obj).__name__
        paths += [(f"{cls}.{n}", getattr(obj, n)) for n in dir(obj) if not n.startswith("_")]
    paths.append(("VersionInfo.__str__", version.__str__))
    for member in (smi.Arch.KivoS, smi.LinkType.Noc, smi.GovernorProfile.PowerSave,
                   smi.CoreStatus.Occupied):  # fmt: skip
        cls = type(member).__name__
        paths += [(f"{cls}.__repr__", member.__repr__), (f"{cls}.__str__", member.__str__),
                  (f"{cls}.__int__", member.__int__),
                  (f"{cls}.__eq__", lambda m=member: m == 1 and m == "x" and operator.eq(m, m))]  # fmt: skip

    def failing(function, status, call, kind):
        def run():
            sim.force(function, status)
            try:
                call()
            except kind:
                pass
            finally:
                sim.force(function, 0)
        return run

    def crafted(function, record, call, kind):
        def run():
            sim.craft(function, record)
            try:
                call()
            except kind:
                pass
            finally:
                sim.clear_craft(function)
        return run

    # Texts that need repair allocate on every read.
    sim.craft("get_device_info", simulator.DeviceInfo(name=b"npu\xff\xe0\x80", serial=b"\xc3" * 96))
    broken_info = dev.device_info()
    sim.clear_craft("get_device_info")
    paths += [("repaired text: name", broken_info.name), ("repaired text: serial", broken_info.serial)]
    too_many = counted(simulator.CoreStatus, 129)
    paths += [
        ("error: status 4", failing("get_device_info", 4, dev.device_info, RuntimeError)),
        ("error: status 17", failing("get_device_info", 17, dev.device_info, NativeFailure)),
        ("error: list_devices status 13", failing("get_device_handles", 13, smi.list_devices, RuntimeError)),
        ("error: count past capacity", crafted("get_device_core_status", too_many,
                                               lambda: dev.core_status().pe_status(), NativeFailure)),
        ("error: wrong argument", lambda: raises(TypeError, dev.p2p_accessible, info)),
        ("error: argument count", lambda: raises(TypeError, dev.p2p_accessible, peer, peer)),
    ]  # fmt: skip
    return devices, paths


def foreign_use_growth(dev, calls):
    """Growth of the resident set over `calls` uses of a device on a foreign thread, each the
    internal failure."""
    before = rss_kib()

    def foreign():
        for _ in range(calls):
            try:
                dev.liveness()
            except NativeFailure:
                pass

    on_thread(foreign)
    gc.collect()
    return rss_kib() - before


def flat(calls, limit_kib):
    sim.reset()
    baseline = sim.observers().alive
    devices, paths = flat_paths()
    warmup = max(1, calls // 50)
    failures = []
    started = time.monotonic()
    for name, call in paths:
        for _ in itertools.repeat(None, warmup):
            call()
        gc.collect()
        before = rss_kib()
        for _ in itertools.repeat(None, calls):
            call()
        gc.collect()
        growth = rss_kib() - before
        if growth > limit_kib:
            failures.append(f"{name}: +{growth} KiB over {calls} calls")
    growth = foreign_use_growth(devices[0], calls // 10)
    if growth > limit_kib:
        failures.append(f"foreign thread: +{growth} KiB over {calls // 10} calls")
    count = len(paths)
    del devices, paths, call
    gc.collect()
    alive = sim.observers().alive - baseline
    print(f"leak_check --flat: {calls} calls of each of {count} paths "
          f"in {time.monotonic() - started:.0f}s")
    for failure in failures:
        print("  " + failure)
    expect(not failures, "memory grew")
    expect(alive == 0, f"{alive} observer(s) left alive")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--flat", action="store_true", help="call each path --calls times")
    parser.add_argument("--calls", type=int, default=10**6)
    parser.add_argument("--limit-kib", type=int, default=1024, help="allowed growth per path")
    parser.add_argument("--rounds", type=int, default=2, help="rounds of the scenarios")
    parser.add_argument("--planted-leak", action="store_true")
    args = parser.parse_args()
    if args.flat:
        flat(args.calls, args.limit_kib)
    else:
        exercise(args.rounds, args.planted_leak)
    sim.reset()


if __name__ == "__main__":
    main()
