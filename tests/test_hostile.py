"""Hostile callers: arbitrary Python objects thrown at every parameter, receiver and comparison.

Only the documented outcomes may come out: a TypeError for a wrong argument or receiver (before
any native call), and for comparisons of enumeration members True, False or NotImplemented from
the member's side, never an exception. Nothing may crash the interpreter or give a wrong value.
"""

import copy
import operator
import os
import pickle
import subprocess
import sys
import textwrap
import warnings

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import corvane_smi_py as smi
import simulator

# Examples per test case; CORVANE_HOSTILE_EXAMPLES raises it for a longer hunt.
SETTINGS = settings(
    max_examples=int(os.environ.get("CORVANE_HOSTILE_EXAMPLES", "100")),
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)
LONG_MIN, LONG_MAX = -(2**63), 2**63 - 1
ENUMS = (smi.Arch, smi.LinkType, smi.GovernorProfile, smi.CoreStatus)
NATIVE_FUNCTIONS = list(simulator.OUTPUT_TYPES)

# (Device method, parameter, class the argument must be) for the methods that take one.
WITH_ARGUMENT = [
    ("device_to_device_link_type", "target", smi.Device),
    ("p2p_accessible", "target", smi.Device),
    ("set_governor_profile", "profile", smi.GovernorProfile),
]


class Hostile(Exception):
    """Raised by the hooks of the objects below; it may only come out of their own calls."""


class HostileBase(BaseException):
    """Like Hostile, but not an Exception."""


def raiser(kind):
    def hook(*args):
        raise kind("hostile")

    return hook


class IntRaisingIndex(int):
    __index__ = raiser(Hostile)


class HugeInt(int):
    pass


class WithIndex:
    """__index__ gives `result`, or raises it when it is an exception class."""

    def __init__(self, result):
        self.result = result

    def __index__(self):
        if isinstance(self.result, type) and issubclass(self.result, BaseException):
            raise self.result("hostile")
        return self.result

    def __repr__(self):
        return f"WithIndex({self.result!r})"


class BadBool:
    __bool__ = raiser(Hostile)


class OddEq:
    """__eq__ and __ne__ give `result`, or raise it when it is an exception class."""

    def __init__(self, result):
        self.result = result

    def _answer(self, other):
        if isinstance(self.result, type) and issubclass(self.result, BaseException):
            raise self.result("hostile")
        return self.result

    __eq__ = __ne__ = __lt__ = __gt__ = _answer
    __hash__ = None

    def __repr__(self):
        return f"OddEq({self.result!r})"


class MisbehavingMeta(type):
    """A metaclass whose classes cannot say their own names."""

    def __getattribute__(cls, name):
        if name in ("__qualname__", "__name__", "__module__", "__repr__"):
            raise Hostile(name)
        return super().__getattribute__(name)


class NamelessClass(metaclass=MisbehavingMeta):
    pass


class StrWithHostileMethods(str):
    __str__ = __repr__ = __format__ = raiser(Hostile)


class OddlyNamed:
    pass


OddlyNamed.__qualname__ = StrWithHostileMethods("odd\x00ly.named \u00e9")


class Slotted:
    __slots__ = ("a",)


class ClassLiar:
    """isinstance() believes it is a DeviceInfo."""

    __class__ = property(lambda self: smi.DeviceInfo)


def qualname(cls):
    """The name the module's messages use: the type's own __qualname__, bypassing metaclasses
    (and, as a plain str, the hooks of a str subclass)."""
    return str.__str__(type.__dict__["__qualname__"].__get__(cls))


@pytest.fixture
def module_objects(smi, devices, one_of_each):
    """One object of every class the module makes, devices of two enumerations and every
    enumeration member."""
    members = [
        getattr(cls, name) for cls in ENUMS for name, v in vars(cls).items() if type(v) is cls
    ]
    return [*devices, *smi.list_devices(), *one_of_each.values(), *members]


EXCEPTIONS = st.sampled_from([Hostile, HostileBase, TypeError, OverflowError, SystemExit])
HUGE = st.one_of(st.integers(min_value=2**63), st.integers(max_value=-(2**63) - 1))


def pick(pool):
    """One of `pool`, drawn by index so that no repr of the strategy touches the objects."""
    pool = list(pool)
    return st.integers(0, len(pool) - 1).map(pool.__getitem__)


ODD_OBJECTS = [
    smi,
    smi.Device,
    smi.Arch,
    smi.DeviceInfo,
    int,
    type,
    object,
    Slotted,
    NamelessClass,
    NamelessClass(),
    OddlyNamed(),
    Slotted(),
    BadBool(),
    ClassLiar(),
    NotImplemented,
    Ellipsis,
    smi.init,
    print,
]


def hostile(module_objects):
    """Arbitrary objects, the module's own among them."""
    index_results = st.one_of(
        st.integers(min_value=-(2**64), max_value=2**64),
        HUGE,
        st.builds(HugeInt, HUGE),
        st.builds(IntRaisingIndex, st.integers()),
        st.floats(),
        st.text(max_size=3),
        st.none(),
        EXCEPTIONS,
    )
    eq_results = st.one_of(
        st.sampled_from([None, [], "", NotImplemented, BadBool(), 0, True, False]), EXCEPTIONS
    )
    plain = st.one_of(
        st.integers(),
        HUGE,
        st.builds(HugeInt, st.one_of(HUGE, st.integers())),
        st.builds(IntRaisingIndex, st.integers()),
        st.floats(),
        st.complex_numbers(),
        st.booleans(),
        st.none(),
        st.text(max_size=5),
        st.binary(max_size=5),
        st.builds(WithIndex, index_results),
        st.builds(OddEq, eq_results),
        pick(module_objects),
        pick(ODD_OBJECTS),
    )
    return st.recursive(
        plain,
        lambda inner: st.one_of(st.lists(inner, max_size=3), st.tuples(inner, inner)),
        max_leaves=4,
    )


@pytest.fixture
def anything(module_objects):
    return hostile(module_objects)


def native_calls(sim):
    return {function: sim.calls(function) for function in NATIVE_FUNCTIONS}


# ---- arguments ------------------------------------------------------------------------------


def check_argument(dev, sim, method, parameter, wanted, argument, by_keyword):
    bound = getattr(dev, method)
    before = native_calls(sim)
    if type(argument) is wanted:
        result = bound(**{parameter: argument}) if by_keyword else bound(argument)
        assert result is None if wanted is smi.GovernorProfile else result is not None
        return
    with pytest.raises(TypeError) as raised:
        bound(**{parameter: argument}) if by_keyword else bound(argument)
    assert str(raised.value) == (
        "argument '" + parameter + "': '" + qualname(type(argument)) + "' object cannot be "
        "converted to '" + wanted.__name__ + "'"
    )
    assert native_calls(sim) == before


@pytest.mark.parametrize("method, parameter, wanted", WITH_ARGUMENT)
@given(data=st.data(), by_keyword=st.booleans())
@SETTINGS
def test_any_argument(module_objects, anything, sim, method, parameter, wanted, data, by_keyword):
    argument = data.draw(anything, label="argument")
    check_argument(module_objects[0], sim, method, parameter, wanted, argument, by_keyword)


@pytest.mark.parametrize("method, parameter, wanted", WITH_ARGUMENT)
def test_every_odd_object_as_argument(module_objects, sim, method, parameter, wanted):
    for argument in [*ODD_OBJECTS, *module_objects]:
        for by_keyword in (False, True):
            check_argument(module_objects[0], sim, method, parameter, wanted, argument, by_keyword)


NAMES = st.one_of(st.sampled_from(["target", "profile", "self", "other"]), st.text(max_size=4))


@given(data=st.data())
@SETTINGS
def test_any_argument_list(module_objects, anything, sim, data):
    """Any positional and keyword arguments to any Device method: the module's own parser for
    the methods with a parameter, the interpreter's for the others."""
    dev = module_objects[0]
    methods = [name for name in dir(dev) if not name.startswith("_")]
    method = data.draw(st.sampled_from(methods), label="method")
    positional = data.draw(st.lists(anything, max_size=3), label="args")
    keywords = data.draw(st.dictionaries(NAMES, anything, max_size=2), label="kwargs")
    takes = {m: (p, w) for m, p, w in WITH_ARGUMENT}.get(method)
    if takes is not None:
        parameter, wanted = takes
        values = positional + [v for k, v in keywords.items() if k == parameter]
        if len(positional) <= 1 and set(keywords) <= {parameter} and len(values) == 1:
            assume(type(values[0]) is not wanted)  # the argument itself: test_any_argument
    elif not positional and not keywords:
        return
    before = native_calls(sim)
    with pytest.raises(TypeError):
        getattr(dev, method)(*positional, **keywords)
    assert native_calls(sim) == before


# ---- receivers ------------------------------------------------------------------------------


def callables_of(cls):
    """(name, descriptor, arguments) for every method and special method the module defines."""
    out = []
    for name, descriptor in vars(cls).items():
        kind = type(descriptor).__name__
        if kind == "method_descriptor":
            takes = {m: True for m, _, _ in WITH_ARGUMENT}.get(name, False)
            out.append((name, descriptor, (smi.GovernorProfile.Performance,) if takes else ()))
        elif kind == "wrapper_descriptor" and name in (
            "__repr__",
            "__str__",
            "__int__",
            "__eq__",
            "__ne__",
            "__lt__",
        ):
            out.append((name, descriptor, (1,) if name in ("__eq__", "__ne__", "__lt__") else ()))
    return out


CLASSES = [getattr(smi, name) for name in smi.__all__ if isinstance(getattr(smi, name), type)]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
@given(data=st.data())
@SETTINGS
def test_unbound_methods_refuse_foreign_receivers(anything, sim, cls, data):
    receiver = data.draw(anything, label="receiver")
    assume(type(receiver) is not cls)  # the classes cannot be subclassed
    before = native_calls(sim)
    for name, descriptor, args in callables_of(cls):
        for function in (descriptor, getattr(cls, name)):
            with pytest.raises(TypeError):
                function(receiver, *args)
        with pytest.raises(TypeError):
            descriptor.__get__(receiver, cls)(*args)
    assert native_calls(sim) == before


# ---- comparisons ----------------------------------------------------------------------------


def expected_equality(member, other):
    """What EQ of the member's own comparison gives: via __index__ (a C long), else the same
    class, else NotImplemented. Runs `other`'s hooks exactly as the module does."""
    try:
        index = operator.index(other)
    except BaseException:  # noqa: BLE001 - the module swallows whatever __index__ raises
        index = None
    if index is not None and LONG_MIN <= index <= LONG_MAX:
        return int(member) == index
    if type(other) is type(member):
        return int(member) == int(other)
    return NotImplemented


def members(cls):
    return [v for v in vars(cls).values() if type(v) is cls]


@pytest.mark.parametrize("cls", ENUMS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("warning_filter", ["ignore", "error"])
@given(data=st.data())
@SETTINGS
def test_member_comparisons_never_raise(anything, cls, warning_filter, data):
    member = data.draw(st.sampled_from(members(cls)))
    other = data.draw(anything, label="other")
    check_comparisons(member, other, warning_filter)


ODD_COMPARANDS = [
    *ODD_OBJECTS,
    True,
    2**63,
    -(2**63) - 1,
    2**63 - 1,
    HugeInt(2**80),
    IntRaisingIndex(1),
    float("nan"),
    WithIndex(2**64),
    WithIndex(HugeInt(1)),
    WithIndex(1.0),
    WithIndex(None),
    WithIndex(Hostile),
    WithIndex(HostileBase),
    WithIndex(SystemExit),
    OddEq(Hostile),
    OddEq(BadBool()),
    OddEq(NotImplemented),
    [smi.Arch.Kivo],
    (1,),
]


@pytest.mark.parametrize("warning_filter", ["ignore", "error"])
def test_every_odd_object_in_comparisons(module_objects, warning_filter):
    for cls in ENUMS:
        for member in members(cls):
            for other in [*ODD_COMPARANDS, *module_objects]:
                check_comparisons(member, other, warning_filter)


def check_comparisons(member, other, warning_filter):
    cls = type(member)
    # An __index__ returning an int subclass warns; as an error it makes the index unusable.
    with warnings.catch_warnings():
        warnings.simplefilter(warning_filter)
        expected = expected_equality(member, other)
        equal = cls.__eq__(member, other)
        unequal = cls.__ne__(member, other)
        ordered = [
            getattr(cls, op)(member, other) for op in ("__lt__", "__le__", "__gt__", "__ge__")
        ]
    assert equal is expected
    assert unequal is (NotImplemented if expected is NotImplemented else not expected)
    assert ordered == [NotImplemented] * 4

    # The operators: whatever is not ours comes from `other`'s own hooks, and from nowhere else.
    for op in (operator.eq, operator.ne):
        for left, right in ((member, other), (other, member)):
            with warnings.catch_warnings():
                warnings.simplefilter(warning_filter)
                try:
                    result = op(left, right)
                except (Hostile, HostileBase, TypeError, OverflowError, SystemExit):
                    assert isinstance(other, OddEq)
                    continue
            if expected is not NotImplemented and not isinstance(other, OddEq):
                assert result is (expected if op is operator.eq else not expected)


@given(data=st.data())
@SETTINGS
def test_index_hooks_that_reenter_the_module(module_objects, data):
    """An __index__ that calls back into the module, even with the member being compared."""
    dev = module_objects[0]
    member = data.draw(st.sampled_from([smi.Arch.Kivo, smi.CoreStatus.Occupied]))
    calls = data.draw(st.lists(st.sampled_from(["info", "compare", "enumerate"]), max_size=3))

    class Reentrant:
        def __init__(self, calls):
            self.calls = calls

        def __index__(self):
            for call in self.calls:
                if call == "info":
                    assert dev.device_info().name() == "npu0"
                elif call == "compare":
                    assert (member == Reentrant([])) is (int(member) == 1)
                else:
                    assert len(smi.list_devices()) == 2
            return 1

    assert (member == Reentrant(calls)) is (int(member) == 1)


# ---- objects the module never made ----------------------------------------------------------


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_no_way_around_the_missing_constructor(cls, module_objects):
    with pytest.raises(TypeError):
        object.__new__(cls)
    with pytest.raises(TypeError):
        cls.__new__(cls)
    obj = next(o for o in module_objects if type(o) is cls)
    for make in (copy.copy, copy.deepcopy, pickle.dumps, lambda o: o.__reduce_ex__(2)):
        with pytest.raises(TypeError):
            make(obj)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_reassignment_is_refused(cls, module_objects):
    """A record read through another class's accessors would be read past its end."""
    obj = next(o for o in module_objects if type(o) is cls)
    for other in [*CLASSES, Slotted, OddlyNamed, int]:
        if other is cls:
            continue
        with pytest.raises(TypeError):
            obj.__class__ = other
    for foreign in (Slotted(), OddlyNamed()):
        with pytest.raises(TypeError):
            foreign.__class__ = cls
    assert type(obj) is cls


def test_objects_forged_through_a_patched_new(tmp_path):
    """A caller who patches __new__ gets zero-filled objects: they read as empty records, and a
    forged Device belongs to no thread, so using it is the internal failure."""
    script = textwrap.dedent(
        """
        import gc, sys
        import corvane_smi_py as smi
        unraisable = []
        sys.unraisablehook = lambda hook: unraisable.append(str(hook.exc_value))
        outcomes = {}
        for name in smi.__all__:
            cls = getattr(smi, name)
            if not isinstance(cls, type):
                continue
            cls.__new__ = staticmethod(lambda c, *a, **k: object.__new__(c))
            forged = cls()
            for method in [m for m in dir(cls) if not m.startswith("_")]:
                if type(getattr(cls, method)) is cls:
                    continue  # an enumeration member
                try:
                    value = getattr(forged, method)()
                    kind = "value"
                except TypeError:
                    kind = "TypeError"
                except BaseException as error:
                    kind = type(error).__name__
                outcomes.setdefault(kind, set()).add(name)
            repr(forged), str(forged)
            del forged
            gc.collect()
        print(sorted(outcomes.get("NativeFailure", ())), sorted(outcomes.get("TypeError", ())))
        print(len(unraisable), "unsendable" in "".join(unraisable))
        print(smi.DeviceInfo.__new__(smi.DeviceInfo).name() == "", int(smi.Arch.__new__(smi.Arch)))
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", script],
        capture_output=True,
        text=True,
        timeout=60,
        cwd=tmp_path,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "['Device'] ['Device']",  # thread check; the three methods that need an argument
        "1 True",
        "True 0",
    ]
