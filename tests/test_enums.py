"""Arch, LinkType, GovernorProfile and CoreStatus."""

import operator

import pytest

import corvane_smi_py as smi

# (class, member, value, repr, str), in creation order.
MEMBERS = [
    ("Arch", "Tavrin", 0, "Arch.Tavrin", "tavrin"),
    ("Arch", "Kivo", 1, "Arch.Kivo", "kivo"),
    ("Arch", "KivoMax", 2, "Arch.KivoMax", "kivo_max"),
    ("Arch", "KivoS", 3, "Arch.KivoS", "kivo_s"),
    ("LinkType", "Unknown", 0, "LinkType.Unknown", "Unknown"),
    ("LinkType", "Interconnect", 10, "LinkType.Interconnect", "Interconnect"),
    ("LinkType", "Cpu", 20, "LinkType.Cpu", "Cpu"),
    ("LinkType", "Bridge", 30, "LinkType.Bridge", "Bridge"),
    ("LinkType", "Noc", 70, "LinkType.Noc", "Noc"),
    ("GovernorProfile", "Performance", 0, "GovernorProfile.Performance", "Performance"),
    ("GovernorProfile", "PowerSave", 1, "GovernorProfile.PowerSave", "PowerSave"),
    ("CoreStatus", "Available", 0, "CoreStatus.Available", "available"),
    ("CoreStatus", "Occupied", 1, "CoreStatus.Occupied", "occupied"),
]
ENUMS = ["Arch", "LinkType", "GovernorProfile", "CoreStatus"]


@pytest.mark.parametrize("cls, name, value, rep, text", MEMBERS)
def test_member(cls, name, value, rep, text):
    member = getattr(getattr(smi, cls), name)
    assert type(member) is getattr(smi, cls)
    assert member is getattr(getattr(smi, cls), name)
    assert int(member) == value and type(int(member)) is int
    assert repr(member) == rep
    assert str(member) == text
    assert bool(member) is True  # also for value 0: there is no truth slot


@pytest.mark.parametrize("cls", ENUMS)
def test_members_are_the_only_class_attributes(cls):
    names = [n for n, v in vars(getattr(smi, cls)).items() if type(v) is getattr(smi, cls)]
    assert names == [m[1] for m in MEMBERS if m[0] == cls]


class RaisingIndex:
    def __index__(self):
        raise ValueError("no")


class IntWithRaisingIndex(int):
    def __index__(self):
        raise RuntimeError("no")


A, L = smi.Arch, smi.LinkType

EQUALITY = [
    (lambda: A.Kivo == 1, True),
    (lambda: 1 == A.Kivo, True),
    (lambda: A.Kivo == True, True),  # noqa: E712 - bool has __index__
    (lambda: A.Tavrin == False, True),  # noqa: E712 - the comparison under test
    (lambda: A.Tavrin != 0, False),
    (lambda: A.KivoS != 2, True),
    (lambda: L.Noc == 70, True),
    (lambda: A.Kivo == A.Kivo, True),
    (lambda: A.Kivo == A.KivoMax, False),
    (lambda: A.Kivo != A.KivoMax, True),
    (lambda: A.Tavrin == 0.0, False),
    (lambda: A.Tavrin == "tavrin", False),
    (lambda: A.Tavrin == 2**70, False),
    (lambda: A.Tavrin != 2**70, True),
    (lambda: A.Tavrin == -(2**70), False),
    (lambda: A.Tavrin == None, False),  # noqa: E711 - the comparison under test
    (lambda: A.Tavrin == L.Unknown, False),
    (lambda: A.Tavrin != L.Unknown, True),
    (lambda: A.Kivo == RaisingIndex(), False),
    (lambda: A.Kivo == IntWithRaisingIndex(1), True),
    (lambda: smi.GovernorProfile.PowerSave == 1, True),
    (lambda: smi.CoreStatus.Occupied == smi.GovernorProfile.PowerSave, False),
]


@pytest.mark.parametrize("comparison, expected", EQUALITY)
def test_equality(comparison, expected):
    assert comparison() is expected


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge])
@pytest.mark.parametrize("other", [smi.CoreStatus.Occupied, 1])
def test_ordering_is_refused(op, other):
    with pytest.raises(TypeError):
        op(smi.CoreStatus.Available, other)


@pytest.mark.parametrize("cls", ENUMS)
def test_unhashable_not_an_index_not_iterable(cls):
    klass = getattr(smi, cls)
    member = next(v for v in vars(klass).values() if type(v) is klass)
    assert klass.__hash__ is None
    with pytest.raises(TypeError):
        hash(member)
    with pytest.raises(TypeError):
        _ = {member: 1}
    with pytest.raises(TypeError):
        operator.index(member)
    with pytest.raises(TypeError):
        [1, 2][member]
    with pytest.raises(TypeError):
        member + 1
    with pytest.raises(TypeError):
        list(klass)
    for attribute in ("name", "value"):
        assert not hasattr(member, attribute)


def test_results_are_new_objects_equal_to_members(dev):
    profile = dev.governor_profile()
    assert profile == smi.GovernorProfile.Performance
    assert profile is not smi.GovernorProfile.Performance
    assert dev.governor_profile() is not profile
    arch = dev.device_info().arch()
    assert arch == getattr(smi.Arch, repr(arch).split(".")[1])
