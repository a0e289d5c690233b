"""The simulated card library, driven through ctypes: what the module's tests rely on."""

import ctypes
import os
import re
import threading
import time

import native_lists
import pytest

from simulator import (
    LIBRARY_VARIABLE,
    OUTPUT_TYPES,
    SCRIBBLE,
    CoreFrequency,
    CoreUtilization,
    DeviceInfo,
    DevicePerformanceCounter,
    Simulator,
    full_name,
    load_library,
)

if not os.environ.get(LIBRARY_VARIABLE):
    # Importing the module loads the simulator, which the tests then find by its soname.
    pytest.importorskip("corvane_smi_py", reason=f"{LIBRARY_VARIABLE} is not set")

DEVICES_VARIABLE = "CORVANE_SMI_SIM_DEVICES"

_STATUS = native_lists.enumeration("CORVANE_SMI_STATUSES")
OK, INVALID_ARGUMENT, NULL_POINTER, DEVICE_NOT_FOUND, UNINITIALIZED = (
    _STATUS[name]
    for name in ("SUCCESS", "INVALID_ARGUMENT", "NULL_POINTER", "DEVICE_NOT_FOUND", "UNINITIALIZED")
)
_LINK = native_lists.enumeration("CORVANE_SMI_LINK_TYPES")
NOC, INTERCONNECT, CPU, BRIDGE = (_LINK[name] for name in ("NOC", "INTERCONNECT", "CPU", "BRIDGE"))
_GOVERNOR = native_lists.enumeration("CORVANE_SMI_GOVERNOR_PROFILES")
PERFORMANCE, POWER_SAVE = _GOVERNOR["PERFORMANCE"], _GOVERNOR["POWER_SAVE"]

# Arguments of each native function besides its output, in order, as the function list names
# them; a pointer to an observer is "observer_ref".
SIGNATURES = {
    f.full_name: tuple(
        f"{name}_ref" if c_type.endswith("*") else name
        for c_type, name in f.parameters
        if name != "out"
    )
    for f in native_lists.functions()
}

ALL = list(SIGNATURES)
WITH_OUTPUT = [f for f in ALL if OUTPUT_TYPES[f] is not None]
QUERIES = [f for f in ALL if f not in ("corvane_smi_init", "corvane_smi_destroy_observer")]
TAKE_HANDLE = [f for f in ALL if "handle" in SIGNATURES[f]]
TAKE_PEER = [f for f in ALL if "peer" in SIGNATURES[f]]


def short(function):
    return function[len("corvane_smi_") :]


class Native:
    """Calls the native functions with fresh zeroed outputs, or with one the test passes."""

    NULL = object()

    def __init__(self, lib):
        self.lib = lib
        for name, args in SIGNATURES.items():
            fn = getattr(lib, name)
            fn.restype = ctypes.c_uint32
            types = [ctypes.c_void_p if a.startswith("observer") else ctypes.c_uint32 for a in args]
            fn.argtypes = types + ([ctypes.c_void_p] if OUTPUT_TYPES[name] else [])

    def __call__(self, function, handle=0, peer=0, observer=None, profile=0, out=None):
        """Returns (status, output)."""
        name = full_name(function)
        values = {"handle": handle, "peer": peer, "observer": observer, "profile": profile}
        args = []
        for arg in SIGNATURES[name]:
            if arg == "observer_ref":
                if observer is not self.NULL and not isinstance(observer, ctypes.c_void_p):
                    observer = ctypes.c_void_p(observer)
                args.append(None if observer is self.NULL else ctypes.addressof(observer))
            else:
                args.append(values[arg])
        if OUTPUT_TYPES[name] is not None:
            if out is None:
                out = OUTPUT_TYPES[name]()
            args.append(None if out is self.NULL else ctypes.addressof(out))
        return getattr(self.lib, name)(*args), out


def raw(obj):
    return ctypes.string_at(ctypes.addressof(obj), ctypes.sizeof(obj))


class BaselineSimulator(Simulator):
    """Counts alive observers from the last reset on: an observer that another test leaked on
    purpose (a device released on a foreign thread) stays alive for the rest of the process."""

    def reset(self):
        super().reset()
        self.alive_before = super().observers().alive

    def observers(self):
        counts = super().observers()
        return counts._replace(alive=counts.alive - self.alive_before)


@pytest.fixture(scope="module")
def sim():
    simulator = BaselineSimulator(load_library())
    simulator.reset()
    return simulator


@pytest.fixture(scope="module")
def native(sim):
    return Native(sim.lib)


@pytest.fixture(autouse=True)
def fresh(sim, monkeypatch):
    monkeypatch.delenv(DEVICES_VARIABLE, raising=False)
    sim.reset()
    yield
    sim.reset()


@pytest.fixture
def cards(sim, native, monkeypatch, request):
    """Initialises the simulator with `request.param` cards (default 2); returns their handles."""
    count = getattr(request, "param", None)
    if count is not None:
        monkeypatch.setenv(DEVICES_VARIABLE, str(count))
    assert native("init")[0] == OK
    return sim.device_handles()


@pytest.fixture
def observer(sim, native, cards):
    status, out = native("create_observer")
    assert status == OK and out.value
    yield out.value
    sim.force("destroy_observer", 0)
    native("destroy_observer", observer=out.value)


def with_cards(count):
    return pytest.mark.parametrize("cards", [count], indirect=True)


@pytest.mark.parametrize("function", ALL, ids=short)
def test_records_match_the_library_output_sizes(sim, function):
    output = OUTPUT_TYPES[function]
    assert sim.output_size(function) == (ctypes.sizeof(output) if output else 0)


class TestInit:
    @pytest.mark.parametrize("after_reset", [False, True], ids=["never-initialised", "reset"])
    @pytest.mark.parametrize("function", QUERIES, ids=short)
    def test_queries_need_init(self, sim, native, function, after_reset):
        if after_reset:
            assert native("init")[0] == OK
            sim.reset()
        assert native(function, handle=0x1000)[0] == UNINITIALIZED

    def test_observer_is_destroyed_after_a_reset(self, sim, native, cards):
        _, out = native("create_observer")
        sim.reset()
        alive = sim.observers().alive
        assert native("destroy_observer", observer=out)[0] == OK
        assert out.value is None
        assert sim.observers() == (0, 1, alive - 1)

    @pytest.mark.parametrize(
        "value, count", [(None, 2), ("0", 0), ("1", 1), ("5", 5), ("64", 64), ("007", 7)]
    )
    def test_card_count_from_environment(self, sim, native, monkeypatch, capfd, value, count):
        if value is not None:
            monkeypatch.setenv(DEVICES_VARIABLE, value)
        assert native("init")[0] == OK
        status, handles = native("get_device_handles")
        assert status == OK
        assert (handles.count, sim.device_count()) == (count, count)
        assert capfd.readouterr().err == ""

    @pytest.mark.parametrize(
        "value", ["", "abc", "65", "-1", "3x", " 2", "2 ", "+2", "0x10", "99999999999999999999"]
    )
    def test_bad_card_count_fails_with_one_line(self, sim, native, monkeypatch, capfd, value):
        monkeypatch.setenv(DEVICES_VARIABLE, value)
        assert native("init")[0] == INVALID_ARGUMENT
        err = capfd.readouterr().err
        assert err.count("\n") == 1 and err.endswith("\n")
        assert DEVICES_VARIABLE in err and f'"{value}"' in err
        assert native("get_device_handles")[0] == UNINITIALIZED

    def test_control_characters_stay_on_one_line(self, native, monkeypatch, capfd):
        monkeypatch.setenv(DEVICES_VARIABLE, "2\n3")
        assert native("init")[0] == INVALID_ARGUMENT
        err = capfd.readouterr().err
        assert err.count("\n") == 1 and "2\\x0a3" in err

    def test_init_again_reads_the_variable_again(self, sim, native, monkeypatch):
        monkeypatch.setenv(DEVICES_VARIABLE, "3")
        assert native("init")[0] == OK
        monkeypatch.setenv(DEVICES_VARIABLE, "5")
        assert native("init")[0] == OK
        assert native("get_device_handles")[1].count == 5 == sim.device_count()


class TestIdentity:
    @with_cards(8)
    def test_cards_are_distinct_and_plausible(self, native, cards):
        infos = []
        for i, handle in enumerate(cards):
            status, info = native("get_device_info", handle=handle)
            assert status == OK
            assert (info.index, info.core_num) == (i, 8)
            assert re.fullmatch(
                rb"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", info.uuid
            )
            assert re.fullmatch(rb"[0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-7]", info.bdf)
            assert info.firmware_version.metadata and info.tolm_version.metadata
            infos.append(info)
        for field in ("name", "serial", "uuid", "bdf", "minor"):
            assert len({getattr(info, field) for info in infos}) == len(cards), field
        assert {info.arch for info in infos} == {0, 1, 2, 3}
        assert {info.numa_node for info in infos} == {0, 1}

    def test_identity_is_stable_between_calls(self, native, cards):
        assert raw(native("get_device_info", handle=cards[1])[1]) == raw(
            native("get_device_info", handle=cards[1])[1]
        )

    def test_driver_info(self, native, cards):
        status, version = native("get_driver_info")
        assert status == OK
        assert (version.major, version.minor, version.patch) != (0, 0, 0) and version.metadata

    @with_cards(5)
    def test_handles_are_distinct_and_not_indices(self, sim, native, cards):
        status, out = native("get_device_handles")
        assert status == OK
        handles = list(out.handles[: out.count])
        assert handles == cards and len(set(handles)) == 5
        assert not set(handles) & set(range(64))
        assert sim.device_handle(5) == 0

    @with_cards(3)
    def test_device_files_and_core_status(self, native, cards):
        statuses = []
        for i, handle in enumerate(cards):
            files = native("get_device_files", handle=handle)[1]
            assert files.count >= 1
            for entry in files.entries[: files.count]:
                assert 0 <= entry.core_start <= entry.core_end <= 7
                assert entry.path.startswith(b"/dev/") and str(i).encode() in entry.path
            status = native("get_device_core_status", handle=handle)[1]
            assert status.count == 8
            assert [e.core for e in status.entries[:8]] == list(range(8))
            assert {e.status for e in status.entries[:8]} <= {0, 1}
            statuses.append([e.status for e in status.entries[:8]])
        assert statuses[0] != statuses[1]


class TestHandles:
    @pytest.mark.parametrize("bad", ["index", "past-last", "max"])
    @pytest.mark.parametrize("function", TAKE_HANDLE, ids=short)
    def test_unknown_handle(self, native, cards, observer, function, bad):
        handle = {"index": 0, "past-last": cards[-1] + 7, "max": 0xFFFFFFFF}[bad]
        status, _ = native(function, handle=handle, peer=cards[0], observer=observer)
        assert status == DEVICE_NOT_FOUND

    @pytest.mark.parametrize("function", TAKE_PEER, ids=short)
    def test_unknown_peer(self, native, cards, function):
        assert native(function, handle=cards[0], peer=1)[0] == DEVICE_NOT_FOUND

    @with_cards(3)
    def test_fewer_cards_after_init_again(self, native, cards, monkeypatch):
        monkeypatch.setenv(DEVICES_VARIABLE, "2")
        assert native("init")[0] == OK
        assert native("get_device_info", handle=cards[2])[0] == DEVICE_NOT_FOUND

    @with_cards(8)
    @pytest.mark.parametrize(
        "a, b, link",
        [
            (0, 0, NOC),
            (0, 1, INTERCONNECT),
            (7, 6, INTERCONNECT),
            (0, 2, BRIDGE),
            (5, 7, BRIDGE),
            (0, 5, CPU),
            (3, 4, CPU),
        ],
    )
    def test_link_type_and_p2p(self, native, cards, a, b, link):
        for x, y in ((a, b), (b, a)):
            status, out = native("get_device_to_device_link_type", handle=cards[x], peer=cards[y])
            assert (status, out.value) == (OK, link)
            status, out = native("get_p2p_accessible", handle=cards[x], peer=cards[y])
            assert (status, out.value) == (OK, link != CPU)

    @pytest.mark.parametrize("function", WITH_OUTPUT, ids=short)
    def test_null_output(self, native, cards, observer, function):
        status, _ = native(
            function, handle=cards[0], peer=cards[1], observer=observer, out=Native.NULL
        )
        assert status == NULL_POINTER


class TestForcedStatus:
    @pytest.mark.parametrize("function", WITH_OUTPUT, ids=short)
    def test_scribbles_the_whole_output(self, sim, native, cards, observer, function):
        sim.force(short(function), 6)
        status, out = native(function, handle=cards[0], peer=cards[1], observer=observer)
        assert status == 6
        assert raw(out) == bytes([SCRIBBLE]) * ctypes.sizeof(out)
        assert sim.observers().created == 1

    def test_applies_before_init_and_clears_with_zero(self, sim, native):
        sim.force("init", 9)
        assert native("init")[0] == 9
        assert native("get_device_handles")[0] == UNINITIALIZED
        sim.force("corvane_smi_init", 0)
        assert native("init")[0] == OK

    def test_failing_set_and_destroy_change_nothing(self, sim, native, cards, observer):
        sim.force("set_governor_profile", 5)
        sim.force("destroy_observer", 6)
        assert native("set_governor_profile", handle=cards[0], profile=POWER_SAVE)[0] == 5
        assert native("destroy_observer", observer=observer)[0] == 6
        assert native("get_governor_profile", handle=cards[0])[1].value == PERFORMANCE
        assert sim.observers().alive == 1


class TestCraftedOutput:
    def test_record(self, sim, native, cards):
        crafted = DeviceInfo(index=3, arch=99, name=b"crafted")
        sim.craft("get_device_info", crafted)
        status, out = native("get_device_info", handle=cards[0])
        assert status == OK and raw(out) == raw(crafted)
        sim.clear_craft("get_device_info")
        assert native("get_device_info", handle=cards[0])[1].name == b"npu0"

    def test_prefix_leaves_the_rest_untouched(self, sim, native, cards):
        sim.craft("get_core_frequency", (1).to_bytes(4, "little"))
        out = CoreFrequency.from_buffer_copy(b"\x11" * ctypes.sizeof(CoreFrequency))
        assert native("get_core_frequency", handle=cards[0], out=out)[0] == OK
        assert raw(out) == (1).to_bytes(4, "little") + b"\x11" * (ctypes.sizeof(out) - 4)

    @pytest.mark.parametrize(
        "function, value",
        [
            ("get_device_liveness", False),
            ("get_p2p_accessible", False),
            ("get_device_to_device_link_type", 0),
            ("get_governor_profile", 7),
            ("get_memory_frequency", 1234),
            ("get_device_power_consumption", 12.5),
        ],
    )
    def test_scalar(self, sim, native, cards, function, value):
        sim.craft(function, value)
        status, out = native(function, handle=cards[0], peer=cards[1])
        assert (status, out.value) == (OK, value)

    def test_observer_handle_creates_no_observer(self, sim, native, cards):
        sim.craft("create_observer", 0)
        status, out = native("create_observer")
        assert (status, out.value) == (OK, None)
        assert sim.observers() == (0, 0, 0)

    def test_forced_status_wins(self, sim, native, cards):
        sim.craft("get_memory_frequency", 1)
        sim.force("get_memory_frequency", 12)
        status, out = native("get_memory_frequency", handle=cards[0])
        assert (status, raw(out)) == (12, bytes([SCRIBBLE]) * 4)

    def test_reset_clears(self, sim, native, cards):
        sim.craft("get_memory_frequency", 1)
        sim.reset()
        assert native("init")[0] == OK
        assert native("get_memory_frequency", handle=cards[0])[1].value > 1

    @pytest.mark.parametrize(
        "function, data",
        [
            ("get_memory_frequency", b"12345"),
            ("get_memory_frequency", -1),
            ("set_governor_profile", b"\x01"),
            ("init", b"\x01"),
            ("no_such_function", b"\x01"),
        ],
    )
    def test_refused(self, sim, function, data):
        with pytest.raises(ValueError):
            sim.craft(function, data)


class TestCounters:
    def test_every_call_counts(self, sim, native):
        native("get_device_info", handle=0)
        native("init")
        native("get_device_info", handle=sim.device_handle(0))
        native("get_device_info", handle=0)
        native("destroy_observer", observer=None)
        assert sim.calls("get_device_info") == 3 == sim.calls("corvane_smi_get_device_info")
        assert sim.calls("destroy_observer") == 1 and sim.calls("init") == 1
        assert sim.calls("get_device_files") == 0
        sim.reset()
        assert sim.calls("get_device_info") == 0

    def test_unknown_name(self, sim):
        for call in (sim.calls, sim.output_size, sim.output_was_zeroed, sim.clear_craft):
            with pytest.raises(ValueError):
                call("get_device_infos")
        with pytest.raises(ValueError):
            sim.force("get_device_infos", 1)

    def test_arguments_are_recorded_even_on_failure(self, sim, native, cards, observer):
        native("get_device_to_device_link_type", handle=cards[1], peer=cards[0])
        assert (sim.last_handle(), sim.last_peer_handle()) == (cards[1], cards[0])
        native("set_governor_profile", handle=0x77, profile=9)
        assert (sim.last_handle(), sim.last_profile()) == (0x77, 9)
        native("get_core_utilization", handle=cards[0], observer=observer)
        assert sim.last_observer() == observer
        sim.reset()
        assert (sim.last_handle(), sim.last_peer_handle(), sim.last_profile()) == (0, 0, 0)
        assert sim.last_observer() is None


class TestObservers:
    def test_lifecycle(self, sim, native, cards):
        first = native("create_observer")[1]
        second = native("create_observer")[1]
        assert first.value and second.value and first.value != second.value
        stale = first.value
        assert native("destroy_observer", observer=first)[0] == OK
        assert first.value is None
        assert sim.observers() == (2, 1, 1)
        # A stale, a null and a missing handle are refused without touching the live one.
        assert native("destroy_observer", observer=stale)[0] == INVALID_ARGUMENT
        assert native("destroy_observer", observer=None)[0] == OK
        assert native("destroy_observer", observer=Native.NULL)[0] == NULL_POINTER
        assert sim.observers() == (2, 1, 1)
        assert native("destroy_observer", observer=second)[0] == OK
        assert sim.observers() == (2, 2, 0)

    def test_core_utilization_checks_and_counts_the_observer(self, sim, native, cards, observer):
        for _ in range(3):
            assert native("get_core_utilization", handle=cards[0], observer=observer)[0] == OK
        assert sim.observer_uses(observer) == 3
        assert native("get_core_utilization", handle=cards[0], observer=None)[0] == NULL_POINTER
        gone = native("create_observer")[1]
        gone_address = gone.value
        native("destroy_observer", observer=gone)
        status, _ = native("get_core_utilization", handle=cards[0], observer=gone_address)
        assert status == INVALID_ARGUMENT
        assert sim.observer_uses(gone_address) == 0
        sim.reset()
        assert sim.observer_uses(observer) == 0

    def test_parallel_threads_are_all_counted(self, sim, native, cards):
        threads, rounds, queries = 8, 4000, 3
        failures, uses = [], []

        def worker():
            for _ in range(rounds):
                status, out = native("create_observer")
                if status != OK:
                    failures.append(("create", status))
                    continue
                for _ in range(queries):
                    status, _ = native("get_core_utilization", handle=cards[1], observer=out)
                    if status != OK:
                        failures.append(("query", status))
                uses.append(sim.observer_uses(out.value))
                status, _ = native("destroy_observer", observer=out)
                if status != OK:
                    failures.append(("destroy", status))

        pool = [threading.Thread(target=worker) for _ in range(threads)]
        for t in pool:
            t.start()
        for t in pool:
            t.join()
        assert failures == []
        assert set(uses) == {queries}
        assert sim.observers() == (threads * rounds, threads * rounds, 0)
        assert sim.calls("get_core_utilization") == threads * rounds * queries


class TestGovernor:
    def test_set_and_get(self, sim, native, cards):
        assert native("set_governor_profile", handle=cards[1], profile=POWER_SAVE)[0] == OK
        profiles = [native("get_governor_profile", handle=h)[1].value for h in cards]
        assert profiles == [PERFORMANCE, POWER_SAVE]
        assert native("init")[0] == OK
        assert native("get_governor_profile", handle=cards[1])[1].value == POWER_SAVE
        sim.reset()
        assert native("init")[0] == OK
        assert native("get_governor_profile", handle=cards[1])[1].value == PERFORMANCE

    @pytest.mark.parametrize("profile", [2, 0xFFFFFFFF])
    def test_bad_profile(self, native, cards, profile):
        native("set_governor_profile", handle=cards[0], profile=POWER_SAVE)
        assert native("set_governor_profile", handle=cards[0], profile=profile)[0] == 1
        assert native("get_governor_profile", handle=cards[0])[1].value == POWER_SAVE

    def test_power_save_lowers_the_clocks(self, native, cards):
        def clocks():
            cores = native("get_core_frequency", handle=cards[0])[1]
            memory = native("get_memory_frequency", handle=cards[0])[1]
            return [e.frequency for e in cores.entries[: cores.count]], memory.value

        fast_cores, fast_memory = clocks()
        native("set_governor_profile", handle=cards[0], profile=POWER_SAVE)
        slow_cores, slow_memory = clocks()
        assert len(fast_cores) == len(slow_cores) == 8
        assert max(slow_cores) < min(fast_cores) and slow_memory < fast_memory


class TestTelemetry:
    def test_performance_counters_move(self, native, cards):
        first = native("get_device_performance_counter", handle=cards[0])[1]
        time.sleep(0.02)
        second = native("get_device_performance_counter", handle=cards[0])[1]
        assert first.count == second.count == 8
        for a, b in zip(first.entries[:8], second.entries[:8]):
            assert a.core == b.core
            assert b.cycle_count > a.cycle_count and b.task_execution_cycle > a.task_execution_cycle
            assert b.task_execution_cycle <= b.cycle_count
            assert abs(b.timestamp - time.time()) < 5

    def test_utilization_moves(self, native, cards, observer):
        def read():
            out = native("get_core_utilization", handle=cards[0], observer=observer)[1]
            assert out.count == 8
            assert [(e.core, e.time_window_mill) for e in out.entries[:8]] == [
                (c, 1000) for c in range(8)
            ]
            return [e.pe_usage_percentage for e in out.entries[:8]]

        first = read()
        time.sleep(0.05)
        second = read()
        assert all(0.0 <= u <= 100.0 for u in first + second)
        assert first != second
        assert any(u != int(u) for u in first + second)

    def test_power_and_temperature(self, native, cards):
        for handle in cards:
            status, power = native("get_device_power_consumption", handle=handle)
            assert status == OK and 1.0 < power.value < 500.0
            status, temp = native("get_device_temperature", handle=handle)
            assert status == OK and 10.0 < temp.ambient <= temp.soc_peak < 120.0
            assert native("get_device_liveness", handle=handle)[1].value is True


class TestZeroFill:
    def test_off_by_default(self, sim, native, cards):
        native("get_device_info", handle=cards[0])
        assert sim.output_was_zeroed("get_device_info") is None

    @pytest.mark.parametrize(
        "record, function, offset, zeroed",
        [
            (DeviceInfo, "get_device_info", None, True),
            (DeviceInfo, "get_device_info", 4, False),
            (DeviceInfo, "get_device_info", 619, False),
            (CoreUtilization, "get_core_utilization", 5, True),
            (CoreUtilization, "get_core_utilization", 8, False),
            (CoreUtilization, "get_core_utilization", 0, False),
            (DevicePerformanceCounter, "get_device_performance_counter", 4, True),
            (DevicePerformanceCounter, "get_device_performance_counter", 8 + 12, True),
            (DevicePerformanceCounter, "get_device_performance_counter", 8 + 11, False),
            (DevicePerformanceCounter, "get_device_performance_counter", 2055, False),
        ],
    )
    def test_reports_what_arrived(
        self, sim, native, cards, observer, record, function, offset, zeroed
    ):
        sim.track_zero_fill(True)
        out = record()
        if offset is not None:
            ctypes.memmove(ctypes.addressof(out) + offset, b"\x01", 1)
        native(function, handle=cards[0], observer=observer, out=out)
        assert sim.output_was_zeroed(function) is zeroed

    def test_recorded_on_failing_calls_and_cleared_by_reset(self, sim, native, cards):
        sim.track_zero_fill(True)
        sim.force("get_memory_frequency", 6)
        out = ctypes.c_uint32(0)
        native("get_memory_frequency", handle=cards[0], out=out)
        assert sim.output_was_zeroed("get_memory_frequency") is True
        native("get_memory_frequency", handle=cards[0], out=out)
        assert sim.output_was_zeroed("get_memory_frequency") is False
        sim.reset()
        assert sim.output_was_zeroed("get_memory_frequency") is None


# ---- the simulator's settings: one list ----

SIMULATOR_SOURCES = native_lists.INCLUDE.parent.parent / "simulator" / "src"


def test_every_setting_the_simulator_reads_comes_from_its_one_list():
    """init() keys its cache on the settings list: a variable read anywhere else, by name, would
    change the host without init() noticing."""
    listed = re.findall(r'X\(\w+, "(\w+)"\)', (SIMULATOR_SOURCES / "settings_list.hpp").read_text())
    assert "CORVANE_SMI_SIM_PROFILE" in listed and "CORVANE_SMI_SIM_STATE" in listed
    # The dispatcher's own settings choose the library, not the host.
    sources = [p for p in SIMULATOR_SOURCES.glob("*.[ch]pp") if p.name != "dispatch.cpp"]
    for path in sources:
        text = path.read_text()
        for call in re.findall(r"getenv\(([^)]*\)?)", text):
            assert call.startswith("variable(Setting::"), f"{path.name}: getenv({call}"
        if path.name != "settings_list.hpp":
            for name in listed:
                assert f'"{name}"' not in text, f"{path.name} names {name} itself"
