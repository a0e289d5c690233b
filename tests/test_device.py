"""list_devices() and Device: every method, errors, arguments, observers and threads."""

import gc
import re
import threading

import pytest

import corvane_smi_py as smi
import simulator as records
from simulator import ERROR_TEXTS

# Error statuses each method is tried with: the first and last kinds and some in between.
STATUSES = [1, 4, 5, 13, 14, 16]

# (method, arguments, native function, type of the result)
METHODS = [
    ("device_info", lambda d: (), "get_device_info", smi.DeviceInfo),
    ("device_files", lambda d: (), "get_device_files", list),
    ("core_status", lambda d: (), "get_device_core_status", smi.CoreStatuses),
    ("liveness", lambda d: (), "get_device_liveness", bool),
    ("core_frequency", lambda d: (), "get_core_frequency", smi.CoreFrequency),
    ("memory_frequency", lambda d: (), "get_memory_frequency", smi.MemoryFrequency),
    (
        "device_performance_counter",
        lambda d: (),
        "get_device_performance_counter",
        smi.DevicePerformanceCounter,
    ),
    ("core_utilization", lambda d: (), "get_core_utilization", smi.CoreUtilization),
    ("power_consumption", lambda d: (), "get_device_power_consumption", float),
    ("device_temperature", lambda d: (), "get_device_temperature", smi.DeviceTemperature),
    ("device_to_device_link_type", lambda d: (d,), "get_device_to_device_link_type", smi.LinkType),
    ("p2p_accessible", lambda d: (d,), "get_p2p_accessible", bool),
    ("governor_profile", lambda d: (), "get_governor_profile", smi.GovernorProfile),
    (
        "set_governor_profile",
        lambda d: (smi.GovernorProfile.Performance,),
        "set_governor_profile",
        type(None),
    ),
]
METHOD_IDS = [m[0] for m in METHODS]


def call(dev, method, args):
    return getattr(dev, method)(*args(dev))


def test_methods_in_order():
    names = [n for n, v in vars(smi.Device).items() if type(v).__name__ == "method_descriptor"]
    assert names == METHOD_IDS


@pytest.mark.parametrize("method, args, function, result_type", METHODS, ids=METHOD_IDS)
def test_each_method_calls_its_function_once(dev, sim, method, args, function, result_type):
    before = sim.calls(function)
    result = call(dev, method, args)
    assert type(result) is result_type
    assert sim.calls(function) == before + 1
    assert sim.last_handle() == sim.device_handle(0)
    if result is not None and not isinstance(result, (bool, float)):
        assert call(dev, method, args) is not result


@pytest.mark.parametrize("status", STATUSES)
@pytest.mark.parametrize("method, args, function, result_type", METHODS, ids=METHOD_IDS)
def test_errors_raise_runtime_error(dev, sim, status, method, args, function, result_type):
    sim.force(function, status)
    with pytest.raises(RuntimeError) as raised:
        call(dev, method, args)
    assert type(raised.value) is RuntimeError
    assert str(raised.value) == ERROR_TEXTS[status]
    sim.force(function, 0)
    assert type(call(dev, method, args)) is result_type  # the device stays usable


@pytest.mark.parametrize("method, args, function, result_type", METHODS, ids=METHOD_IDS)
def test_broken_status_is_the_internal_failure(
    dev, sim, NativeFailure, method, args, function, result_type
):
    sim.force(function, 17)
    with pytest.raises(NativeFailure, match="^unknown error code$"):
        call(dev, method, args)


def test_defaults(smi, devices, sim):
    assert len(devices) == 2
    infos = [d.device_info() for d in devices]
    assert [i.index() for i in infos] == [0, 1]
    assert len({i.serial() for i in infos}) == len({i.uuid() for i in infos}) == 2
    for dev, info in zip(devices, infos):
        assert info.core_num() == 8
        assert dev.liveness() is True
        assert len(dev.core_status().pe_status()) == 8
        assert len(dev.core_utilization().pe_utilization()) == 8
        assert all(
            0 <= u.pe_usage_percentage() <= 100 for u in dev.core_utilization().pe_utilization()
        )
        assert dev.device_temperature().soc_peak() >= dev.device_temperature().ambient()
        assert all(f.cores() for f in dev.device_files())
    assert devices[0].device_to_device_link_type(devices[0]) == smi.LinkType.Noc


def test_power_consumption_is_always_a_float(dev, sim):
    sim.craft("get_device_power_consumption", 40.0)
    assert type(dev.power_consumption()) is float and dev.power_consumption() == 40.0


def test_two_device_queries_pass_both_handles(devices, sim):
    a, b = devices
    a.device_to_device_link_type(b)
    assert (sim.last_handle(), sim.last_peer_handle()) == (
        sim.device_handle(0),
        sim.device_handle(1),
    )
    b.p2p_accessible(target=a)
    assert (sim.last_handle(), sim.last_peer_handle()) == (
        sim.device_handle(1),
        sim.device_handle(0),
    )
    a.device_to_device_link_type(a)
    assert sim.last_handle() == sim.last_peer_handle() == sim.device_handle(0)


@pytest.mark.parametrize(
    "code, expected", [(0, "Performance"), (1, "PowerSave"), (2, "Performance")]
)
def test_governor_profile_decoding(dev, sim, code, expected):
    sim.craft("get_governor_profile", code)
    assert dev.governor_profile() == getattr(smi.GovernorProfile, expected)


def test_set_governor_profile(devices, sim):
    a, b = devices
    assert a.set_governor_profile(smi.GovernorProfile.PowerSave) is None
    assert sim.last_profile() == 1
    assert a.governor_profile() == smi.GovernorProfile.PowerSave
    assert b.governor_profile() == smi.GovernorProfile.Performance
    assert a.set_governor_profile(profile=smi.GovernorProfile.Performance) is None
    assert sim.last_profile() == 0
    assert a.governor_profile() == smi.GovernorProfile.Performance


def test_results_survive_their_device(smi, sim):
    devices = smi.list_devices()
    info, files = devices[0].device_info(), devices[0].device_files()
    name = info.name()
    del devices
    assert sim.observers().destroyed == 1
    assert info.name() == name and files[0].path()


# ---- arguments ----------------------------------------------------------------------------

ARGUMENT_ERRORS = [
    (
        lambda d, info: d.set_governor_profile(),
        "Device.set_governor_profile() missing 1 required positional argument: 'profile'",
    ),
    (
        lambda d, info: d.p2p_accessible(),
        "Device.p2p_accessible() missing 1 required positional argument: 'target'",
    ),
    (
        lambda d, info: d.p2p_accessible(d, d),
        "Device.p2p_accessible() takes 1 positional arguments but 2 were given",
    ),
    (
        lambda d, info: d.device_to_device_link_type(d, d, d),
        "Device.device_to_device_link_type() takes 1 positional arguments but 3 were given",
    ),
    (
        lambda d, info: d.p2p_accessible(d, target=d),
        "Device.p2p_accessible() got multiple values for argument 'target'",
    ),
    (
        lambda d, info: d.p2p_accessible(other=d),
        "Device.p2p_accessible() got an unexpected keyword argument 'other'",
    ),
    (
        lambda d, info: d.p2p_accessible(d, other=d),
        "Device.p2p_accessible() got an unexpected keyword argument 'other'",
    ),
    (
        lambda d, info: d.p2p_accessible(5),
        "argument 'target': 'int' object cannot be converted to 'Device'",
    ),
    (
        lambda d, info: d.device_to_device_link_type(target=info),
        "argument 'target': 'DeviceInfo' object cannot be converted to 'Device'",
    ),
    (
        lambda d, info: d.set_governor_profile(1),
        "argument 'profile': 'int' object cannot be converted to 'GovernorProfile'",
    ),
    (
        lambda d, info: d.set_governor_profile(profile="PowerSave"),
        "argument 'profile': 'str' object cannot be converted to 'GovernorProfile'",
    ),
    (
        lambda d, info: d.set_governor_profile(smi.Arch.Kivo),
        "argument 'profile': 'Arch' object cannot be converted to 'GovernorProfile'",
    ),
    (
        lambda d, info: d.set_governor_profile(None),
        "argument 'profile': 'NoneType' object cannot be converted to 'GovernorProfile'",
    ),
    (
        lambda d, info: smi.Device.p2p_accessible(info, d),
        None,
    ),  # refused by the interpreter's method descriptor, with its own message
]


@pytest.mark.parametrize("bad_call, message", ARGUMENT_ERRORS)
def test_argument_errors_before_any_native_call(dev, sim, bad_call, message):
    info = dev.device_info()
    calls = {f: sim.calls(f) for f in records.OUTPUT_TYPES}
    with pytest.raises(TypeError) as raised:
        bad_call(dev, info)
    if message is not None:
        assert str(raised.value) == message
    assert raised.value.__cause__ is None
    assert {f: sim.calls(f) for f in records.OUTPUT_TYPES} == calls


def test_qualified_name_of_a_nested_class_in_the_message(dev):
    class Outer:
        class Inner:
            pass

    with pytest.raises(
        TypeError,
        match=r"^argument 'target': 'test_qualified_name_of_a_nested_class_"
        r"in_the_message.<locals>.Outer.Inner' object cannot be converted to 'Device'$",
    ):
        dev.p2p_accessible(Outer.Inner())


# ---- enumeration and observers ------------------------------------------------------------


def test_no_cards(smi, sim, monkeypatch):
    monkeypatch.setenv("CORVANE_SMI_SIM_DEVICES", "0")
    smi.init()
    assert smi.list_devices() == []
    assert sim.observers()[:2] == (1, 1)


def test_sixty_four_cards(smi, sim, monkeypatch):
    monkeypatch.setenv("CORVANE_SMI_SIM_DEVICES", "64")
    smi.init()
    devices = smi.list_devices()
    assert [d.device_info().index() for d in devices] == list(range(64))
    assert sim.observers()[:2] == (1, 0)


def test_handle_count_past_capacity(smi, sim, NativeFailure):
    record = records.DeviceHandles()
    record.count = 65
    sim.craft("get_device_handles", record)
    with pytest.raises(NativeFailure, match="index out of range"):
        smi.list_devices()
    assert sim.observers()[:2] == (1, 1)


@pytest.mark.parametrize(
    "function, status, created, destroyed",
    [("create_observer", 5, 0, 0), ("get_device_handles", 7, 1, 1)],
)
def test_enumeration_errors(smi, sim, function, status, created, destroyed):
    sim.force(function, status)
    with pytest.raises(RuntimeError) as raised:
        smi.list_devices()
    assert str(raised.value) == ERROR_TEXTS[status]
    assert sim.observers()[:2] == (created, destroyed)


def test_observer_lives_until_the_last_device_goes(smi, sim):
    first = smi.list_devices()
    second = smi.list_devices()
    assert sim.observers()[:2] == (2, 0)
    first[0].core_utilization()
    observer_of_first = sim.last_observer()
    first[1].core_utilization()
    assert sim.last_observer() == observer_of_first
    second[0].core_utilization()
    assert sim.last_observer() != observer_of_first
    assert sim.observer_uses(observer_of_first) == 2

    del first[0]
    assert sim.observers()[:2] == (2, 0)
    del first
    assert sim.observers()[:2] == (2, 1)
    del second
    assert sim.observers()[:2] == (2, 2)


# ---- threads ------------------------------------------------------------------------------


def on_thread(fn):
    """Runs fn on a new thread; returns ("value", v) or ("error", exception)."""
    outcome = []

    def run():
        try:
            outcome.append(("value", fn()))
        except BaseException as error:  # noqa: BLE001 - the internal failure is what we look for
            outcome.append(("error", error))

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    kind, value = outcome[0]
    if kind == "error":
        # The traceback holds the thread's frames, and through them the devices they used.
        value = value.with_traceback(None)
    return kind, value


THREAD_MESSAGE = re.compile(
    r"^assertion `left == right` failed: corvane_smi_py::device::DevicePy is unsendable, but sent "
    r"to another thread\n  left: ThreadId\((\d+)\)\n right: ThreadId\((\d+)\)$"
)


@pytest.mark.parametrize("method, args, function, result_type", METHODS, ids=METHOD_IDS)
def test_device_used_on_another_thread(
    dev, sim, NativeFailure, method, args, function, result_type
):
    before = sim.calls(function)
    kind, error = on_thread(lambda: call(dev, method, args))
    assert kind == "error" and type(error) is NativeFailure
    left, right = THREAD_MESSAGE.match(str(error)).groups()
    assert left != right
    assert sim.calls(function) == before


def test_device_passed_as_target_to_another_thread(dev, smi, sim, NativeFailure):
    def use_as_target():
        local = smi.list_devices()[0]
        try:
            local.p2p_accessible(dev)
        finally:
            del local

    kind, error = on_thread(use_as_target)
    assert kind == "error" and type(error) is NativeFailure
    assert THREAD_MESSAGE.match(str(error))


def test_internal_failure_escapes_except_exception(dev, NativeFailure):
    def swallow():
        try:
            dev.liveness()
        except Exception:  # noqa: BLE001 - what the failure must escape
            return "swallowed"

    kind, error = on_thread(swallow)
    assert kind == "error" and type(error) is NativeFailure


def test_device_released_on_another_thread_is_leaked_with_a_warning(smi, sim, monkeypatch):
    reports = []
    monkeypatch.setattr("sys.unraisablehook", reports.append)
    kind, made = on_thread(smi.list_devices)
    assert kind == "value" and len(made) == 2
    assert sim.observers()[:2] == (1, 0)
    del made
    gc.collect()
    assert [(type(r.exc_value), str(r.exc_value)) for r in reports] == [
        (
            RuntimeError,
            "corvane_smi_py::device::DevicePy is unsendable, "
            "but is being dropped on another thread",
        ),
    ] * 2
    assert sim.observers()[:2] == (1, 0)  # never destroyed


def test_device_released_on_its_own_thread_after_use_elsewhere(smi, sim, monkeypatch):
    reports = []
    monkeypatch.setattr("sys.unraisablehook", reports.append)
    devices = smi.list_devices()
    on_thread(devices[0].liveness)
    del devices
    assert reports == []
    assert sim.observers()[:2] == (1, 1)
