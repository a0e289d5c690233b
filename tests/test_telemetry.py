"""Frequencies, utilization, performance counters and temperatures."""

import datetime
import math
import subprocess
import sys
import time

import pytest

import simulator as records

U64_MAX = 2**64 - 1


def list_record(record_type, entry_type, entries, count=None):
    record = record_type()
    record.count = len(entries) if count is None else count
    for i, fields in enumerate(entries):
        record.entries[i] = entry_type(*fields)
    return record


# (query, crafted function, record type, entry type, list method, entry fields, entry reader)
LISTS = [
    (
        "core_frequency",
        "get_core_frequency",
        records.CoreFrequency,
        records.PeFrequency,
        "pe_frequency",
        lambda i: (i, 1000 + i),
        lambda e: (e.core(), e.frequency()),
    ),
    (
        "core_utilization",
        "get_core_utilization",
        records.CoreUtilization,
        records.PeUtilization,
        "pe_utilization",
        lambda i: (i, 1000, i + 0.25),
        lambda e: (e.core(), e.time_window_mill(), e.pe_usage_percentage()),
    ),
    (
        "device_performance_counter",
        "get_device_performance_counter",
        records.DevicePerformanceCounter,
        records.PePerformanceCounter,
        "pe_performance_counters",
        lambda i: (i * 60, i, i * 7, i * 3),
        lambda e: (
            int(e.timestamp().timestamp()),
            e.core(),
            e.cycle_count(),
            e.task_execution_cycle(),
        ),
    ),
]
LIST_IDS = [case[0] for case in LISTS]


@pytest.mark.parametrize("count", [0, 1, 64])
@pytest.mark.parametrize(
    "query, function, record, entry, method, fields, read", LISTS, ids=LIST_IDS
)
def test_list_counts(dev, sim, count, query, function, record, entry, method, fields, read):
    sim.craft(function, list_record(record, entry, [fields(i) for i in range(count)]))
    value = getattr(dev, query)()
    items = getattr(value, method)()
    assert [read(e) for e in items] == [fields(i) for i in range(count)]
    again = getattr(value, method)()
    assert again is not items
    assert all(a is not b for a, b in zip(items, again))


@pytest.mark.parametrize(
    "query, function, record, entry, method, fields, read", LISTS, ids=LIST_IDS
)
def test_list_count_past_capacity(
    dev, sim, NativeFailure, query, function, record, entry, method, fields, read
):
    sim.craft(function, list_record(record, entry, [], count=65))
    value = getattr(dev, query)()
    with pytest.raises(NativeFailure, match="index out of range"):
        getattr(value, method)()


def test_extreme_values_pass_through(dev, sim):
    sim.craft(
        "get_device_performance_counter",
        list_record(
            records.DevicePerformanceCounter,
            records.PePerformanceCounter,
            [(0, 0xFFFFFFFF, U64_MAX, U64_MAX)],
        ),
    )
    (counter,) = dev.device_performance_counter().pe_performance_counters()
    assert counter.cycle_count() == U64_MAX
    assert counter.task_execution_cycle() == U64_MAX
    assert counter.core() == 4294967295

    sim.craft(
        "get_core_utilization",
        list_record(
            records.CoreUtilization,
            records.PeUtilization,
            [(0, 0xFFFFFFFF, math.nan), (1, 0, -math.inf), (2, 0, 33.333333333333336)],
        ),
    )
    nan, ninf, exact = dev.core_utilization().pe_utilization()
    assert math.isnan(nan.pe_usage_percentage()) and nan.time_window_mill() == 4294967295
    assert ninf.pe_usage_percentage() == -math.inf
    assert exact.pe_usage_percentage() == 33.333333333333336

    sim.craft("get_device_temperature", records.DeviceTemperature(math.nan, math.inf))
    temperature = dev.device_temperature()
    assert math.isnan(temperature.soc_peak()) and temperature.ambient() == math.inf

    sim.craft("get_memory_frequency", 0xFFFFFFFF)
    assert dev.memory_frequency().frequency() == 4294967295


@pytest.fixture
def local_zone(monkeypatch):
    """Sets the process's local time zone; restored afterwards."""

    def use(zone):
        monkeypatch.setenv("TZ", zone)
        time.tzset()

    yield use
    monkeypatch.undo()
    time.tzset()


def timestamp_of(dev, sim, seconds):
    sim.craft(
        "get_device_performance_counter",
        list_record(
            records.DevicePerformanceCounter, records.PePerformanceCounter, [(seconds, 0, 0, 0)]
        ),
    )
    (counter,) = dev.device_performance_counter().pe_performance_counters()
    return counter.timestamp()


@pytest.mark.parametrize(
    "zone, seconds, expected",
    [
        ("UTC", 0, datetime.datetime(1970, 1, 1, 0, 0)),
        ("UTC", 60, datetime.datetime(1970, 1, 1, 0, 1)),
        ("Asia/Tokyo", 0, datetime.datetime(1970, 1, 1, 9, 0)),
        ("America/New_York", 60, datetime.datetime(1969, 12, 31, 19, 1)),
        ("UTC", 1765800000, datetime.datetime(2025, 12, 15, 12, 0)),
    ],
)
def test_timestamp_is_naive_local_time(dev, sim, local_zone, zone, seconds, expected):
    local_zone(zone)
    stamp = timestamp_of(dev, sim, seconds)
    assert type(stamp) is datetime.datetime
    assert stamp == expected and stamp.tzinfo is None and stamp.microsecond == 0
    assert stamp == datetime.datetime.fromtimestamp(seconds, None)


def test_timestamp_beyond_the_year_range_raises_the_interpreters_error(dev, sim, local_zone):
    local_zone("UTC")
    seconds = 300_000_000_000  # about the year 11476
    with pytest.raises((ValueError, OverflowError, OSError)) as raised:
        timestamp_of(dev, sim, seconds)
    with pytest.raises(type(raised.value)):
        datetime.datetime.fromtimestamp(float(seconds), None)


def test_timestamp_past_two_to_the_63_is_fatal(dev, sim, NativeFailure):
    with pytest.raises(NativeFailure, match="timestamp overflow"):
        timestamp_of(dev, sim, 2**63)
    with pytest.raises((ValueError, OverflowError, OSError)):
        timestamp_of(dev, sim, 2**63 - 1)


def test_timestamp_without_the_datetime_c_api_is_a_clear_error():
    code = """
import sys
import corvane_smi_py as smi
smi.init()
counter = smi.list_devices()[0].device_performance_counter().pe_performance_counters()[0]
assert "datetime" not in sys.modules
sys.modules["datetime"] = None  # import datetime now fails
try:
    counter.timestamp()
except ImportError as error:
    print("ImportError", error)
del sys.modules["datetime"]
print(type(counter.timestamp()).__name__)  # a later call retries and succeeds
"""
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("ImportError cannot obtain the datetime C API"), result.stdout
    assert lines[1] == "datetime"


def test_live_telemetry_moves_with_time(dev):
    first = dev.device_performance_counter().pe_performance_counters()
    time.sleep(0.01)
    second = dev.device_performance_counter().pe_performance_counters()
    assert [c.core() for c in first] == [c.core() for c in second]
    assert all(b.cycle_count() > a.cycle_count() for a, b in zip(first, second))
    now = datetime.datetime.now().replace(microsecond=0)
    assert abs((second[0].timestamp() - now).total_seconds()) <= 2
