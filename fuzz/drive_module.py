"""Driver of the fuzz_module target, run in the interpreter that the target embeds.

`drive()` calls every function and method of corvane_smi_py once per fuzz input, with the
fuzzing double answering each native call from the input, and checks every result against its
own decoding of the bytes the double wrote (`fuzz_double.last`). Each call may give a value, the
RuntimeError of the status, or the NativeFailure, and only where status and bytes call for it. Any
other outcome raises, and the target aborts with the traceback.
"""

import datetime
import os
import struct
import sys

import fuzz_double

import corvane_smi_py as smi

# The tests' texts of the error statuses.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from simulator import ERROR_TEXTS

# Enumeration classes: code -> (member name, str()).
ENUMS = {
    smi.Arch: {
        0: ("Tavrin", "tavrin"),
        1: ("Kivo", "kivo"),
        2: ("KivoMax", "kivo_max"),
        3: ("KivoS", "kivo_s"),
    },
    smi.LinkType: {
        0: ("Unknown", "Unknown"),
        10: ("Interconnect", "Interconnect"),
        20: ("Cpu", "Cpu"),
        30: ("Bridge", "Bridge"),
        70: ("Noc", "Noc"),
    },
    smi.GovernorProfile: {0: ("Performance", "Performance"), 1: ("PowerSave", "PowerSave")},
    smi.CoreStatus: {0: ("Available", "available"), 1: ("Occupied", "occupied")},
}

# Every public method of every class, all called below; a new one must be added here.
METHODS = {
    smi.Device: {
        "device_info",
        "device_files",
        "core_status",
        "liveness",
        "device_to_device_link_type",
        "p2p_accessible",
        "governor_profile",
        "set_governor_profile",
        "core_frequency",
        "memory_frequency",
        "core_utilization",
        "device_performance_counter",
        "power_consumption",
        "device_temperature",
    },
    smi.VersionInfo: {"major", "minor", "patch", "metadata"},
    smi.DeviceInfo: {
        "index",
        "arch",
        "core_num",
        "numa_node",
        "name",
        "serial",
        "uuid",
        "bdf",
        "major",
        "minor",
        "firmware_version",
        "tolm_version",
    },
    smi.DeviceFile: {"cores", "path"},
    smi.CoreStatuses: {"pe_status"},
    smi.PeStatus: {"core", "status"},
    smi.CoreFrequency: {"pe_frequency"},
    smi.PeFrequency: {"core", "frequency"},
    smi.MemoryFrequency: {"frequency"},
    smi.CoreUtilization: {"pe_utilization"},
    smi.PeUtilization: {"core", "time_window_mill", "pe_usage_percentage"},
    smi.DevicePerformanceCounter: {"pe_performance_counters"},
    smi.PePerformanceCounter: {"timestamp", "core", "cycle_count", "task_execution_cycle"},
    smi.DeviceTemperature: {"soc_peak", "ambient"},
    **{cls: set() for cls in ENUMS},
}

# Peers for link type and P2P access: the first devices of the enumeration.
PAIRED = 4
MAX_TIMESTAMP = 2**63 - 1


class Wrong(AssertionError):
    """The module gave something its inputs do not call for."""


def expect(condition, what):
    if not condition:
        raise Wrong(what)


def is_native_failure(error):
    """The module's internal-failure exception; the module does not export its class."""
    cls = type(error)
    return (
        cls.__qualname__ == "NativeFailure"
        and cls.__module__ == "corvane_smi_py"
        and cls.__bases__ == (BaseException,)
    )


def check_coverage():
    for cls, names in METHODS.items():
        public = {name for name in dir(cls) if not name.startswith("_")}
        if cls in ENUMS:
            public -= {name for name, _ in ENUMS[cls].values()}
        expect(public == names, f"{cls.__name__} methods {sorted(public)} != {sorted(names)}")


def last(function):
    call = fuzz_double.last(function)
    expect(call is not None, f"{function} was called")
    return call


def u32(raw, offset):
    return struct.unpack_from("<I", raw, offset)[0]


def text(field):
    return field.split(b"\0", 1)[0].decode("utf-8", "replace")


def same_float(value, raw):
    expect(type(value) is float, f"float, not {type(value).__name__}")
    expect(struct.pack("<d", value) == raw, f"float bits of {value!r} differ from {raw.hex()}")


def same_int(value, expected):
    expect(type(value) is int and value == expected, f"{value!r} != {expected!r}")


def outcome(function, call, *args, fatal_value=None):
    """Runs `call(*args)` whose native call is `function`; (True, value) or (False, None)."""
    try:
        value = call(*args)
    except RuntimeError as error:
        status, _ = last(function)
        expect(type(error) is RuntimeError, f"{function}: {type(error).__name__}")
        expect(1 <= status <= 16, f"{function}: RuntimeError for status {status}")
        expect(error.args == (ERROR_TEXTS[status],), f"{function}: {error.args}")
        return False, None
    except BaseException as error:
        if not is_native_failure(error):
            raise
        status, raw = last(function)
        broken = status > 16 or (status == 0 and fatal_value is not None and fatal_value(raw))
        expect(broken, f"{function}: NativeFailure {error.args} for status {status}")
        if status > 16:
            expect(error.args == ("unknown error code",), f"{function}: {error.args}")
        return False, None
    status, raw = last(function)
    expect(status == 0, f"{function}: a value for status {status}")
    expect(fatal_value is None or not fatal_value(raw), f"{function}: a value for a broken record")
    return True, value


def accessor(obj, name, fatal=False):
    """Calls obj.name(): NativeFailure exactly when `fatal`; (True, value) or (False, None)."""
    try:
        value = getattr(obj, name)()
    except BaseException as error:
        if not is_native_failure(error):
            raise
        expect(fatal, f"{type(obj).__name__}.{name}(): NativeFailure {error.args}")
        expect(len(error.args) == 1 and isinstance(error.args[0], str) and error.args[0], "message")
        return False, None
    expect(not fatal, f"{type(obj).__name__}.{name}(): a value for a broken field")
    return True, value


def check_type(obj, cls):
    expect(type(obj) is cls, f"{cls.__name__}, not {type(obj).__name__}")
    repr(obj)


def check_enum(member, cls, code):
    check_type(member, cls)
    name, string = ENUMS[cls][code]
    same_int(int(member), code)
    expect(member == code and code == member, f"{member!r} == {code}")
    expect((member != code) is False, f"{member!r} != {code}")
    expect(member != code + 1 and member == getattr(cls, name), f"{member!r} identity")
    expect(repr(member) == f"{cls.__name__}.{name}", repr(member))
    expect(str(member) == string, str(member))


def check_text(value, field):
    expect(type(value) is str and value == text(field), f"{value!r} != {text(field)!r}")
    value.encode("utf-8")  # no lone surrogates


def check_version(version, raw):
    check_type(version, smi.VersionInfo)
    major, minor, patch = struct.unpack_from("<III", raw)
    same_int(version.major(), major)
    same_int(version.minor(), minor)
    same_int(version.patch(), patch)
    check_text(version.metadata(), raw[12:108])
    expect(str(version) == f"{major}.{minor}.{patch}+{text(raw[12:108])}", str(version))


def check_device_info(info, raw):
    check_type(info, smi.DeviceInfo)
    index, arch, core_num, numa_node = struct.unpack_from("<IIII", raw)
    same_int(info.index(), index)
    ok, member = accessor(info, "arch", fatal=arch not in ENUMS[smi.Arch])
    if ok:
        check_enum(member, smi.Arch, arch)
    same_int(info.core_num(), core_num)
    same_int(info.numa_node(), numa_node)
    for offset, name in ((16, "name"), (112, "serial"), (208, "uuid"), (304, "bdf")):
        check_text(getattr(info, name)(), raw[offset : offset + 96])
    major, minor = struct.unpack_from("<HH", raw, 400)
    same_int(info.major(), major)
    same_int(info.minor(), minor)
    check_version(info.firmware_version(), raw[404:512])
    check_version(info.tolm_version(), raw[512:620])


def entries(raw, first, size, capacity):
    """The entry slices of a list record, or None for a count past the capacity."""
    count = u32(raw, 0)
    if count > capacity:
        return None
    return [raw[first + i * size : first + (i + 1) * size] for i in range(count)]


def check_list(record, method, raw, first, size, capacity, item_class, check_item):
    slices = entries(raw, first, size, capacity)
    ok, items = accessor(record, method, fatal=slices is None)
    if not ok:
        return
    expect(type(items) is list and len(items) == len(slices), f"{method}: {len(items)} items")
    for item, entry in zip(items, slices):
        check_type(item, item_class)
        check_item(item, entry)


def check_device_file(file, entry):
    start, end = struct.unpack_from("<II", entry)
    too_long = end >= start and end - start + 1 > 65536
    ok, cores = accessor(file, "cores", fatal=too_long)
    if ok:
        expect(cores == list(range(start, end + 1)), f"cores {start}..{end}")
        expect(all(type(core) is int for core in cores), "int cores")
    check_text(file.path(), entry[8:264])


def check_pe_status(pe, entry):
    core, code = struct.unpack_from("<II", entry)
    same_int(pe.core(), core)
    ok, member = accessor(pe, "status", fatal=code > 1)
    if ok:
        check_enum(member, smi.CoreStatus, code)


def check_pe_frequency(pe, entry):
    core, frequency = struct.unpack_from("<II", entry)
    same_int(pe.core(), core)
    same_int(pe.frequency(), frequency)


def check_pe_utilization(pe, entry):
    core, window = struct.unpack_from("<II", entry)
    same_int(pe.core(), core)
    same_int(pe.time_window_mill(), window)
    same_float(pe.pe_usage_percentage(), entry[8:16])


def check_pe_counter(pe, entry):
    timestamp, core, cycles, task = struct.unpack_from("<QI4xQQ", entry)
    overflow = timestamp > MAX_TIMESTAMP
    if overflow:
        accessor(pe, "timestamp", fatal=True)
    else:
        # The module's contract: datetime.fromtimestamp's value, or its own exception.
        try:
            expected = datetime.datetime.fromtimestamp(float(timestamp), None)
        except (OverflowError, ValueError, OSError) as error:
            kind = type(error)
            try:
                pe.timestamp()
            except kind:
                pass
            else:
                raise Wrong(f"timestamp {timestamp}: no {kind.__name__}")
        else:
            value = pe.timestamp()
            expect(type(value) is datetime.datetime and value == expected, f"{value!r}")
            expect(value.tzinfo is None, "naive datetime")
    same_int(pe.core(), core)
    same_int(pe.cycle_count(), cycles)
    same_int(pe.task_execution_cycle(), task)


def enumerate_devices():
    try:
        devices = smi.list_devices()
    except RuntimeError as error:
        created, _ = last("create_observer")
        status = created if created != 0 else last("get_device_handles")[0]
        expect(type(error) is RuntimeError and 1 <= status <= 16, f"list_devices: {status}")
        expect(error.args == (ERROR_TEXTS[status],), f"list_devices: {error.args}")
        expect(fuzz_double.observers_alive() == 0, "observer of a failed enumeration destroyed")
        return []
    except BaseException as error:
        if not is_native_failure(error):
            raise
        created, _ = last("create_observer")
        handles = fuzz_double.last("get_device_handles") if created == 0 else None
        expect(
            created > 16
            or (
                handles is not None
                and (handles[0] > 16 or (handles[0] == 0 and u32(handles[1], 0) > 64))
            ),
            "list_devices: NativeFailure",
        )
        expect(fuzz_double.observers_alive() == 0, "observer of a failed enumeration destroyed")
        return []
    created, _ = last("create_observer")
    status, raw = last("get_device_handles")
    expect(created == 0 and status == 0, "list_devices: devices for a failed call")
    expect(type(devices) is list and len(devices) == u32(raw, 0), f"{len(devices)} devices")
    for device in devices:
        check_type(device, smi.Device)
    expect(fuzz_double.observers_alive() == (1 if devices else 0), "one observer per enumeration")
    return devices


def drive_device(device, peers):
    ok, info = outcome("get_device_info", device.device_info)
    if ok:
        check_device_info(info, last("get_device_info")[1])

    ok, files = outcome(
        "get_device_files", device.device_files, fatal_value=lambda raw: u32(raw, 0) > 64
    )
    if ok:
        slices = entries(last("get_device_files")[1], 4, 264, 64)
        expect(type(files) is list and len(files) == len(slices), "device files")
        for file, entry in zip(files, slices):
            check_type(file, smi.DeviceFile)
            check_device_file(file, entry)

    ok, statuses = outcome("get_device_core_status", device.core_status)
    if ok:
        check_type(statuses, smi.CoreStatuses)
        raw = last("get_device_core_status")[1]
        check_list(statuses, "pe_status", raw, 4, 8, 128, smi.PeStatus, check_pe_status)

    ok, alive = outcome("get_device_liveness", device.liveness)
    if ok:
        expect(alive is (last("get_device_liveness")[1][0] != 0), "liveness")

    for peer in peers[:PAIRED]:
        ok, link = outcome(
            "get_device_to_device_link_type",
            device.device_to_device_link_type,
            peer,
            fatal_value=lambda raw: u32(raw, 0) not in ENUMS[smi.LinkType],
        )
        if ok:
            check_enum(link, smi.LinkType, u32(last("get_device_to_device_link_type")[1], 0))
        ok, p2p = outcome("get_p2p_accessible", device.p2p_accessible, peer)
        if ok:
            expect(p2p is (last("get_p2p_accessible")[1][0] != 0), "p2p")

    ok, profile = outcome("get_governor_profile", device.governor_profile)
    if ok:
        code = u32(last("get_governor_profile")[1], 0)
        check_enum(profile, smi.GovernorProfile, 1 if code == 1 else 0)
    for member in (smi.GovernorProfile.Performance, smi.GovernorProfile.PowerSave):
        ok, nothing = outcome("set_governor_profile", device.set_governor_profile, member)
        expect(not ok or nothing is None, "set_governor_profile returns None")

    ok, frequency = outcome("get_core_frequency", device.core_frequency)
    if ok:
        check_type(frequency, smi.CoreFrequency)
        raw = last("get_core_frequency")[1]
        check_list(frequency, "pe_frequency", raw, 4, 8, 64, smi.PeFrequency, check_pe_frequency)

    ok, memory = outcome("get_memory_frequency", device.memory_frequency)
    if ok:
        check_type(memory, smi.MemoryFrequency)
        same_int(memory.frequency(), u32(last("get_memory_frequency")[1], 0))

    ok, utilization = outcome("get_core_utilization", device.core_utilization)
    if ok:
        check_type(utilization, smi.CoreUtilization)
        raw = last("get_core_utilization")[1]
        check_list(
            utilization, "pe_utilization", raw, 8, 16, 64, smi.PeUtilization, check_pe_utilization
        )

    ok, counter = outcome("get_device_performance_counter", device.device_performance_counter)
    if ok:
        check_type(counter, smi.DevicePerformanceCounter)
        raw = last("get_device_performance_counter")[1]
        check_list(
            counter,
            "pe_performance_counters",
            raw,
            8,
            32,
            64,
            smi.PePerformanceCounter,
            check_pe_counter,
        )

    ok, power = outcome("get_device_power_consumption", device.power_consumption)
    if ok:
        same_float(power, last("get_device_power_consumption")[1])

    ok, temperature = outcome("get_device_temperature", device.device_temperature)
    if ok:
        check_type(temperature, smi.DeviceTemperature)
        raw = last("get_device_temperature")[1]
        same_float(temperature.soc_peak(), raw[0:8])
        same_float(temperature.ambient(), raw[8:16])


def drive():
    ok, nothing = outcome("init", smi.init)
    expect(not ok or nothing is None, "init returns None")
    ok, driver = outcome("get_driver_info", smi.driver_info)
    if ok:
        check_version(driver, last("get_driver_info")[1])
    devices = enumerate_devices()
    for device in devices:
        drive_device(device, devices)


check_coverage()
