"""What all eighteen classes share: type objects, no constructor, docstrings, receivers; and the
table of the module's whole public API, checked against what the module has."""

import datetime
import inspect
import weakref

import pytest
from test_enums import MEMBERS

import corvane_smi_py as smi

CLASSES = [
    "Device",
    "CoreStatuses",
    "CoreStatus",
    "PeStatus",
    "DeviceFile",
    "DeviceInfo",
    "CoreUtilization",
    "PeUtilization",
    "Arch",
    "LinkType",
    "VersionInfo",
    "DeviceTemperature",
    "DevicePerformanceCounter",
    "PePerformanceCounter",
    "CoreFrequency",
    "PeFrequency",
    "MemoryFrequency",
    "GovernorProfile",
]

CLASS_DOCS = {
    "Device": "Abstraction for a single Corvane NPU device.",
    "VersionInfo": "A struct for version information",
    "DeviceInfo": "A struct for device information",
    "DeviceFile": "A struct for device file",
    "CoreStatuses": "A struct for core statuses",
    "PeStatus": "A struct for PE status",
    "CoreFrequency": "A struct for a core frequency information of the device",
    "PeFrequency": "A struct for PE frequency information",
    "MemoryFrequency": "A struct for memory frequency information of the device",
    "CoreUtilization": "A struct for device information",
    "PeUtilization": "A struct for device information",
    "DevicePerformanceCounter": None,
    "PePerformanceCounter": None,
    "DeviceTemperature": "A struct for a temperature information of the device",
    "Arch": "Represents a architecture type of device",
    "LinkType": "Represents a device link type",
    "GovernorProfile": "Represents a architecture type of device",
    "CoreStatus": "Represents a core status",
}

CIM = ":class:`~corvane_smi_py."

# Every public function and method of the module: (owner, name, text signature, documentation,
# the type of what it returns), in each class's method order. With CLASSES and the enumerations'
# members (test_enums.MEMBERS), the table of the whole public API.
METHODS = [
    (None, "init", "()", "Initialize Corvane SMI library.", "None"),
    (
        None,
        "list_devices",
        "()",
        f":return: Return a list of Corvane NPU devices in the system.\n:rtype: List[{CIM}Device`]",
        "list[Device]",
    ),
    (
        None,
        "driver_info",
        "()",
        f":return: Return a driver information of the device.\n:rtype: {CIM}VersionInfo`",
        "VersionInfo",
    ),
    (
        "Device",
        "device_info",
        "($self)",
        ":return: Returns `DeviceInfo` which contains information about NPU device. "
        f"(e.g. arch, serial, ...)\n:rtype: {CIM}DeviceInfo`",
        "DeviceInfo",
    ),
    (
        "Device",
        "device_files",
        "($self)",
        ":return: Return a list of device files under this device.\n"
        f":rtype: List[{CIM}DeviceFile`]",
        "list[DeviceFile]",
    ),
    (
        "Device",
        "core_status",
        "($self)",
        ":return: Return status of each core, whether it is available or not.\n"
        f":rtype: {CIM}CoreStatuses`",
        "CoreStatuses",
    ),
    (
        "Device",
        "liveness",
        "($self)",
        ":return: Returns a liveness state of the device.\n:rtype: bool",
        "bool",
    ),
    (
        "Device",
        "core_frequency",
        "($self)",
        f":return: Returns a core frequency of the device (MHz).\n:rtype: {CIM}CoreFrequency`",
        "CoreFrequency",
    ),
    (
        "Device",
        "memory_frequency",
        "($self)",
        f":return: Returns a memory frequency of the device (MHz).\n:rtype: {CIM}MemoryFrequency`",
        "MemoryFrequency",
    ),
    (
        "Device",
        "device_performance_counter",
        "($self)",
        ":return: Returns a performance counter of the device.\n"
        f":rtype: {CIM}DevicePerformanceCounter`",
        "DevicePerformanceCounter",
    ),
    (
        "Device",
        "core_utilization",
        "($self)",
        f":return: Returns a utilization of the device.\n:rtype: {CIM}CoreUtilization`",
        "CoreUtilization",
    ),
    (
        "Device",
        "power_consumption",
        "($self)",
        ":return: Returns a power consumption of the device.\n:rtype: float",
        "float",
    ),
    (
        "Device",
        "device_temperature",
        "($self)",
        ":return: Returns a temperature of the device in Celsius.\n"
        f":rtype: {CIM}DeviceTemperature`",
        "DeviceTemperature",
    ),
    (
        "Device",
        "device_to_device_link_type",
        "($self, target)",
        f":return: Returns a device link type between two devices.\n:rtype: {CIM}LinkType`",
        "LinkType",
    ),
    (
        "Device",
        "p2p_accessible",
        "($self, target)",
        ":return: Returns a P2P accessibility between two devices.\n:rtype: bool",
        "bool",
    ),
    (
        "Device",
        "governor_profile",
        "($self)",
        f":return: Returns a governor profile of the device.\n:rtype: {CIM}GovernorProfile`",
        "GovernorProfile",
    ),
    (
        "Device",
        "set_governor_profile",
        "($self, profile)",
        f":param: Governor profile to set on the device.\n:type: {CIM}GovernorProfile`\n"
        ":return: None\n:rtype: None",
        "None",
    ),
    (
        "VersionInfo",
        "major",
        "($self)",
        ":return: Return a major part of version\n:rtype: int",
        "int",
    ),
    (
        "VersionInfo",
        "minor",
        "($self)",
        ":return: Return a minor part of version\n:rtype: int",
        "int",
    ),
    (
        "VersionInfo",
        "patch",
        "($self)",
        ":return: Return a patch part of version\n:rtype: int",
        "int",
    ),
    (
        "VersionInfo",
        "metadata",
        "($self)",
        ":return: Return a metadata of version\n:rtype: str",
        "str",
    ),
    ("DeviceInfo", "index", "($self)", ":return: Return an index of device\n:rtype: int", "int"),
    (
        "DeviceInfo",
        "arch",
        "($self)",
        f":return: Return a architecture of device\n:rtype: {CIM}Arch`",
        "Arch",
    ),
    ("DeviceInfo", "core_num", "($self)", ":return: Return a number of cores\n:rtype: int", "int"),
    (
        "DeviceInfo",
        "numa_node",
        "($self)",
        ":return: Return  a numa node of device\n:rtype: int",
        "int",
    ),
    ("DeviceInfo", "name", "($self)", ":return: Return a name of device\n:rtype: str", "str"),
    ("DeviceInfo", "serial", "($self)", ":return: Return a serial of device\n:rtype: str", "str"),
    ("DeviceInfo", "uuid", "($self)", ":return: Return a uuid of device\n:rtype: str", "str"),
    ("DeviceInfo", "bdf", "($self)", ":return: Return a bdf of device\n:rtype: str", "str"),
    (
        "DeviceInfo",
        "major",
        "($self)",
        "Get a major part of pci device\n:return:\n:rtype: int",
        "int",
    ),
    (
        "DeviceInfo",
        "minor",
        "($self)",
        ":return: Return a minor part of pci device\n:rtype: int",
        "int",
    ),
    (
        "DeviceInfo",
        "firmware_version",
        "($self)",
        f":return: Return a firmware version of device\n:rtype: {CIM}VersionInfo`",
        "VersionInfo",
    ),
    (
        "DeviceInfo",
        "tolm_version",
        "($self)",
        f":return: Return a TOLM version of device\n:rtype: {CIM}VersionInfo`",
        "VersionInfo",
    ),
    (
        "DeviceFile",
        "cores",
        "($self)",
        ":return: Return a list of core for device file\n:rtype: List[int]",
        "list[int]",
    ),
    ("DeviceFile", "path", "($self)", ":return: Return a device file path\n:rtype: str", "str"),
    (
        "CoreStatuses",
        "pe_status",
        "($self)",
        f":return: Return a status of each core\n:rtype: List[{CIM}PeStatus`]",
        "list[PeStatus]",
    ),
    (
        "PeStatus",
        "core",
        "($self)",
        ":return: Return a core ID of the PE status\n:rtype: int",
        "int",
    ),
    (
        "PeStatus",
        "status",
        "($self)",
        f":return: Return a status of the PE status\n:rtype: {CIM}CoreStatus`",
        "CoreStatus",
    ),
    (
        "CoreFrequency",
        "pe_frequency",
        "($self)",
        f":return: Returns a frequency of PE cores of the device.\n:rtype: List[{CIM}PeFrequency`]",
        "list[PeFrequency]",
    ),
    ("PeFrequency", "core", "($self)", ":return: Returns PE core index.\n:rtype: int", "int"),
    ("PeFrequency", "frequency", "($self)", ":return: Returns PE frequency.\n:rtype: int", "int"),
    (
        "MemoryFrequency",
        "frequency",
        "($self)",
        ":return: Returns memory frequency.\n:rtype: int",
        "int",
    ),
    (
        "CoreUtilization",
        "pe_utilization",
        "($self)",
        ":return: Returns a utilization of PE cores of the device.\n"
        f":rtype: List[{CIM}PeUtilization`]",
        "list[PeUtilization]",
    ),
    (
        "PeUtilization",
        "core",
        "($self)",
        ":return: Returns list of PE core index.\n:rtype: int",
        "int",
    ),
    (
        "PeUtilization",
        "time_window_mill",
        "($self)",
        ":return: Returns time window for utilization.\n:rtype: int",
        "int",
    ),
    (
        "PeUtilization",
        "pe_usage_percentage",
        "($self)",
        ":return: Returns PE usage percentage.\n:rtype: float",
        "float",
    ),
    (
        "DevicePerformanceCounter",
        "pe_performance_counters",
        "($self)",
        ":return: Returns a utilization of PE cores of the device.\n"
        f":rtype: List[{CIM}PePerformanceCounter`]",
        "list[PePerformanceCounter]",
    ),
    (
        "PePerformanceCounter",
        "timestamp",
        "($self)",
        ":return: Returns a timestamp of the performance counter.\n:rtype: datetime.datetime",
        "datetime.datetime",
    ),
    (
        "PePerformanceCounter",
        "core",
        "($self)",
        ":return: Returns a core index of the performance counter.\n:rtype: int",
        "int",
    ),
    (
        "PePerformanceCounter",
        "cycle_count",
        "($self)",
        ":return: Returns a cycle count of the performance counter.\n:rtype: int",
        "int",
    ),
    (
        "PePerformanceCounter",
        "task_execution_cycle",
        "($self)",
        ":return: Returns a task execution cycle of the performance counter.\n:rtype: int",
        "int",
    ),
    (
        "DeviceTemperature",
        "soc_peak",
        "($self)",
        ":return: Returns the highest temperature observed from SoC sensors.\n:rtype: float",
        "float",
    ),
    (
        "DeviceTemperature",
        "ambient",
        "($self)",
        ":return: Returns the temperature observed from sensors attached to the board\n"
        ":rtype: float",
        "float",
    ),
]


def public(names):
    return {name for name in names if not name.startswith("_")}


def test_every_public_name_is_in_the_table():
    """A class, function, method or member the module grows without an entry in METHODS,
    CLASSES or test_enums.MEMBERS fails here; so does an entry for a name it no longer has."""
    tabled = {(None, cls) for cls in CLASSES}
    tabled |= {(owner, name) for owner, name, *_ in METHODS}
    tabled |= {(cls, name) for cls, name, *_ in MEMBERS}
    found = {(None, name) for name in public(dir(smi))}
    for cls in CLASSES:
        found |= {(cls, name) for name in public(dir(getattr(smi, cls)))}
    assert found == tabled


# What a method is given, by the name of its parameter.
ARGUMENTS = {
    "target": lambda objects: objects["Device"],
    "profile": lambda objects: smi.GovernorProfile.Performance,
}
PLAIN = {"None": type(None), "bool": bool, "int": int, "float": float, "str": str}
PLAIN["datetime.datetime"] = datetime.datetime


@pytest.mark.parametrize("owner, name, signature, doc, returns", METHODS)
def test_every_entry_answers_on_a_simulated_card_with_its_type(
    one_of_each, owner, name, signature, doc, returns
):
    function = getattr(smi if owner is None else one_of_each[owner], name)
    parameters = [p for p in inspect.signature(function).parameters]
    result = function(*(ARGUMENTS[p](one_of_each) for p in parameters))
    listed = returns.startswith("list[")
    kind = returns[len("list[") : -1] if listed else returns
    expected = PLAIN.get(kind) or getattr(smi, kind)
    if listed:
        assert type(result) is list and result
        assert {type(item) for item in result} == {expected}
    else:
        assert type(result) is expected


def own_methods(cls):
    return [
        name for name, value in vars(cls).items() if type(value).__name__ == "method_descriptor"
    ]


@pytest.mark.parametrize("owner, name, signature, doc, returns", METHODS)
def test_docstring_and_signature(owner, name, signature, doc, returns):
    holder = smi if owner is None else getattr(smi, owner)
    function = getattr(holder, name)
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc
    expected = [p.strip().lstrip("$") for p in signature.strip("()").split(",") if p.strip()]
    assert list(inspect.signature(function).parameters) == expected


@pytest.mark.parametrize("cls", CLASSES)
def test_methods_are_exactly_the_documented_ones_in_order(cls):
    documented = [name for owner, name, *_ in METHODS if owner == cls]
    assert own_methods(getattr(smi, cls)) == documented


@pytest.mark.parametrize("cls", CLASSES)
def test_type_object(cls):
    klass = getattr(smi, cls)
    assert klass.__module__ == "builtins"
    assert klass.__name__ == klass.__qualname__ == cls
    assert repr(klass) == f"<class 'builtins.{cls}'>"
    assert klass.__bases__ == (object,)
    assert klass.__doc__ == CLASS_DOCS[cls]
    assert klass.__text_signature__ is None


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("args, kwargs", [((), {}), ((0,), {}), ((), {"value": 1})])
def test_no_constructor(cls, args, kwargs):
    with pytest.raises(TypeError, match="^No constructor defined$"):
        getattr(smi, cls)(*args, **kwargs)


@pytest.mark.parametrize("cls", CLASSES)
def test_no_subclassing(cls):
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (getattr(smi, cls),), {})


@pytest.mark.parametrize("cls", CLASSES)
def test_class_attributes_can_be_set(cls):
    klass = getattr(smi, cls)
    klass.annotation = 1  # the classes are not immutable types
    try:
        assert klass.annotation == 1
    finally:
        del klass.annotation


def test_objects_take_no_attributes_or_weak_references(one_of_each):
    assert sorted(one_of_each) == sorted(CLASSES)
    for cls, obj in one_of_each.items():
        assert type(obj) is getattr(smi, cls)
        with pytest.raises(AttributeError):
            obj.extra = 1
        with pytest.raises(AttributeError):
            obj.index = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)
        assert not hasattr(obj, "__dict__")


def test_plain_objects_compare_and_hash_by_identity(devices):
    a, b = devices[0].device_info(), devices[0].device_info()
    assert a.name() == b.name()
    assert a != b and not a == b
    assert hash(a) != hash(b) and hash(a) == hash(a)
    assert repr(a).startswith("<builtins.DeviceInfo object at ")


def test_methods_are_bound_methods_taking_no_arguments(dev):
    info = dev.device_info()
    assert callable(info.index) and not isinstance(info.index, int)
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        info.index(1)
    with pytest.raises(TypeError):
        dev.liveness(1)
    with pytest.raises(TypeError):
        dev.liveness(x=1)


@pytest.mark.parametrize(
    "call",
    [
        lambda objs: smi.VersionInfo.major(objs["DeviceInfo"]),
        lambda objs: smi.DeviceInfo.name(objs["VersionInfo"]),
        lambda objs: smi.Device.liveness(objs["DeviceInfo"]),
        lambda objs: smi.Device.p2p_accessible(5, objs["Device"]),
        lambda objs: smi.VersionInfo.__str__(objs["DeviceInfo"]),
        lambda objs: smi.Arch.__repr__(objs["LinkType"]),
    ],
)
def test_wrong_receiver_is_a_type_error(one_of_each, call):
    with pytest.raises(TypeError):
        call(one_of_each)
