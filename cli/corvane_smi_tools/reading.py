"""What the tools read from a card, and the one way they read it.

QUERIES is the table: one entry per `Device` method the tools call, in the order a reading makes
them, each with the values it answers (name, unit, type and meaning). The command's fields and
JSON keys and the exporter's metric names are spelled from it (`Value.field`, `Value.metric`);
where a tool's established name does not follow the rule, the value carries that spelling itself,
so that every name of a value stays in its one row.

`read_card` reads chosen queries of a card into a `CardReading`, in which every value has either
its reading or the error of its own query: one query failing leaves the others' values alone.
Readings hold plain values only (no module objects, no exceptions and so no tracebacks), so any
thread may hold or drop them: a `Device` answers, and must be released, on the thread that listed
it, and an exception kept from a query would keep that thread's frames, devices included, alive.

Every call into the module happens on the calling thread. Plain classes with __slots__ and no
imports of typing or dataclasses: the command imports this on every start.
"""

from __future__ import annotations

import corvane_smi_py as smi

from .enums import members

TYPE_CHECKING = False
if TYPE_CHECKING:
    import datetime
    from collections.abc import Callable, Iterable, Sequence
    from typing import Any

# Unit -> (suffix of the command's field names, base unit of metric names, factor to that unit).
UNITS = {
    "": ("", "", 1.0),
    "C": ("c", "celsius", 1.0),
    "W": ("w", "watts", 1.0),
    "MHz": ("mhz", "hertz", 1e6),
    "%": ("percent", "ratio", 0.01),
    "ms": ("ms", "seconds", 0.001),
    # Counters: the exposition adds _total.
    "cycles": ("", "", 1.0),
}


class Value:
    """One value a query answers. `kind` is its type: "str", "int", "float", "bool", "version",
    "time" or "list". A dotted name is a member of a group (temperature.soc_peak). `pe`: one per
    PE core, at that place after the core in each PE's entry; otherwise `place` is its place in
    the query's result, -1 when the result is the value itself. `label`: for the identity, the
    metric label the value is told as (None: not a label); for a group, the label that tells
    its members apart."""

    __slots__ = (
        "name",
        "unit",
        "kind",
        "meaning",
        "query",
        "pe",
        "place",
        "label",
        "_field",
        "_metric",
    )

    def __init__(
        self,
        name: str,
        unit: str,
        kind: str,
        meaning: str,
        *,
        pe: bool = False,
        label: str | None = None,
        field: str | None = None,
        metric: str | None = None,
    ) -> None:
        self.name = name
        self.unit = unit
        self.kind = kind
        self.meaning = meaning
        self.pe = pe
        self.label = label
        self._field = field
        self._metric = metric
        # Set by the query that answers it.
        self.query = ""
        self.place = -1

    @property
    def field(self) -> str:
        """The command's name of the value (its JSON key; a group member's is dotted): the name,
        then the unit (power_w, temperature_c.soc_peak)."""
        if self._field is not None:
            return self._field
        group, dot, member = self.name.partition(".")
        suffix = UNITS[self.unit][0]
        return (f"{group}_{suffix}" if suffix else group) + dot + member

    @property
    def metric(self) -> str | None:
        """The exporter's metric name, without its prefix, in base units (power_watts); per-PE
        values start with pe_. None for values the exporter does not serve."""
        if self._metric is not None:
            return self._metric or None
        stem = ("pe_" if self.pe else "") + self.name.partition(".")[0]
        base = UNITS[self.unit][1]
        return f"{stem}_{base}" if base else stem

    @property
    def member(self) -> str:
        """The member's name within its group (soc_peak), or the whole name."""
        return self.name.rpartition(".")[2]

    @property
    def scale(self) -> float:
        """The factor from the value's unit to the base unit of its metric."""
        return UNITS[self.unit][2]

    def __repr__(self) -> str:
        return f"Value({self.name!r}, query={self.query!r})"


class Query:
    """A `Device` method and the values it answers. `pair` queries take a second device.
    `key`: the name of the list a per-PE query's entries form in the JSON documents."""

    __slots__ = ("method", "values", "read", "pair", "key")

    def __init__(
        self,
        method: str,
        read: Callable[..., object],
        values: Sequence[Value],
        *,
        pair: bool = False,
        key: str | None = None,
    ) -> None:
        self.method = method
        self.read = read
        self.values = tuple(values)
        self.pair = pair
        self.key = key
        pe = 1
        for place, value in enumerate(self.values):
            value.query = method
            if value.pe:
                value.place = pe
                pe += 1
            elif len(self.values) > 1:
                value.place = place

    @property
    def pe(self) -> bool:
        return any(value.pe for value in self.values)

    def __repr__(self) -> str:
        return f"Query({self.method!r})"


class Version:
    __slots__ = ("major", "minor", "patch", "metadata", "text")

    def __init__(self, major: int, minor: int, patch: int, metadata: str, text: str) -> None:
        self.major = major
        self.minor = minor
        self.patch = patch
        self.metadata = metadata
        self.text = text

    @classmethod
    def of(cls, version: smi.VersionInfo) -> Version:
        return cls(
            version.major(), version.minor(), version.patch(), version.metadata(), str(version)
        )


class Identity:
    """What device_info answers, as plain values."""

    __slots__ = (
        "name",
        "arch",
        "bdf",
        "uuid",
        "serial",
        "core_num",
        "numa_node",
        "device_major",
        "device_minor",
        "firmware_version",
        "tolm_version",
    )

    def __init__(self, info: smi.DeviceInfo) -> None:
        self.name = info.name()
        self.arch = str(info.arch())
        self.bdf = info.bdf()
        self.uuid = info.uuid()
        self.serial = info.serial()
        self.core_num = info.core_num()
        self.numa_node = info.numa_node()
        self.device_major = info.major()
        self.device_minor = info.minor()
        self.firmware_version = Version.of(info.firmware_version())
        self.tolm_version = Version.of(info.tolm_version())


# ---- how each query is read into plain values ----


def _identity(device: smi.Device) -> Identity:
    return Identity(device.device_info())


def _core_status(device: smi.Device) -> list[tuple[int, str]]:
    return [(pe.core(), str(pe.status())) for pe in device.core_status().pe_status()]


def _core_frequency(device: smi.Device) -> list[tuple[int, int]]:
    return [(pe.core(), pe.frequency()) for pe in device.core_frequency().pe_frequency()]


def _core_utilization(device: smi.Device) -> list[tuple[int, float, int]]:
    return [
        (pe.core(), pe.pe_usage_percentage(), pe.time_window_mill())
        for pe in device.core_utilization().pe_utilization()
    ]


def _counters(device: smi.Device) -> list[tuple[int, datetime.datetime, int, int]]:
    return [
        (pe.core(), pe.timestamp(), pe.cycle_count(), pe.task_execution_cycle())
        for pe in device.device_performance_counter().pe_performance_counters()
    ]


def _temperature(device: smi.Device) -> tuple[float, float]:
    temperature = device.device_temperature()
    return temperature.soc_peak(), temperature.ambient()


def _device_files(device: smi.Device) -> list[tuple[str, list[int]]]:
    return [(f.path(), f.cores()) for f in device.device_files()]


def _identity_values() -> list[Value]:
    described = [
        ("name", "str", "card name", "name"),
        ("arch", "str", "architecture: tavrin, kivo, kivo_max or kivo_s", "arch"),
        ("bdf", "str", "PCI address (domain:bus:device.function)", "pci_address"),
        ("uuid", "str", "card UUID", None),
        ("serial", "str", "serial number", "serial"),
        ("core_num", "int", "number of PE cores", None),
        ("numa_node", "int", "NUMA node the card is attached to", "numa_node"),
        ("device_major", "int", "major device number of the card's device files", None),
        ("device_minor", "int", "minor device number of the card's device files", None),
        ("firmware_version", "version", "firmware version", "firmware_version"),
        ("tolm_version", "version", "TOLM version", "tolm_version"),
    ]
    # The identity is served as labels of one info metric, not as metrics of its own.
    return [
        Value(name, "", kind, meaning, label=label, metric="")
        for name, kind, meaning, label in described
    ]


QUERIES: dict[str, Query] = {
    query.method: query
    for query in (
        Query("device_info", _identity, _identity_values()),
        Query(
            "liveness",
            lambda d: d.liveness(),
            [Value("alive", "", "bool", "liveness: yes or no", metric="card_alive")],
        ),
        Query(
            "governor_profile",
            lambda d: str(d.governor_profile()),
            [
                Value(
                    "governor",
                    "",
                    "str",
                    "governor profile: Performance or PowerSave",
                    metric="governor_profile",
                )
            ],
        ),
        Query(
            "device_temperature",
            _temperature,
            [
                Value("temperature.soc_peak", "C", "float", "SoC peak temperature", label="sensor"),
                Value(
                    "temperature.ambient", "C", "float", "board ambient temperature", label="sensor"
                ),
            ],
        ),
        Query(
            "power_consumption",
            lambda d: d.power_consumption(),
            [Value("power", "W", "float", "power draw")],
        ),
        Query(
            "core_utilization",
            _core_utilization,
            [
                Value(
                    "utilization",
                    "%",
                    "float",
                    "PE core utilization over the library's latest measuring window",
                    pe=True,
                    field="percent",
                ),
                Value(
                    "utilization_window",
                    "ms",
                    "int",
                    "length of that window",
                    pe=True,
                    field="time_window_ms",
                ),
            ],
            key="pe_utilization",
        ),
        Query(
            "core_frequency",
            _core_frequency,
            [Value("frequency", "MHz", "int", "PE core frequency", pe=True, field="mhz")],
            key="pe_frequency",
        ),
        Query(
            "memory_frequency",
            lambda d: d.memory_frequency().frequency(),
            [Value("memory_frequency", "MHz", "int", "memory frequency")],
        ),
        Query(
            "core_status",
            _core_status,
            [
                Value(
                    "status",
                    "",
                    "str",
                    "PE core status: available or occupied",
                    pe=True,
                    field="status",
                    metric="pe_cores",
                )
            ],
            key="pe_status",
        ),
        Query(
            "device_performance_counter",
            _counters,
            [
                Value("timestamp", "", "time", "when the counters were read", pe=True, metric=""),
                Value(
                    "cycles",
                    "cycles",
                    "int",
                    "PE core cycles counted",
                    pe=True,
                    field="cycle_count",
                ),
                Value(
                    "task_execution_cycles",
                    "cycles",
                    "int",
                    "PE core cycles spent executing tasks",
                    pe=True,
                    field="task_execution_cycle",
                ),
            ],
            key="pe_performance_counters",
        ),
        Query(
            "device_files",
            _device_files,
            [
                Value(
                    "device_files",
                    "",
                    "list",
                    "the card's device files and their PE cores",
                    metric="",
                )
            ],
        ),
        Query(
            "device_to_device_link_type",
            lambda d, peer: str(d.device_to_device_link_type(peer)),
            [Value("link_type", "", "str", "link type from the card to the other", metric="")],
            pair=True,
        ),
        Query(
            "p2p_accessible",
            lambda d, peer: d.p2p_accessible(peer),
            [
                Value(
                    "p2p_accessible",
                    "",
                    "bool",
                    "whether the card reaches the other peer to peer",
                    metric="",
                )
            ],
            pair=True,
        ),
    )
}

# Every value by its name.
VALUES: dict[str, Value] = {value.name: value for q in QUERIES.values() for value in q.values}
# What a reading of a card's state reads: every query about one card but its device files.
CARD_QUERIES = tuple(
    method for method, query in QUERIES.items() if not query.pair and method != "device_files"
)
IDENTITY = ("device_info",)
PAIR_QUERIES = tuple(method for method, query in QUERIES.items() if query.pair)

# One spelling per governor profile: the module's str() of each.
GOVERNORS = {str(profile): profile for profile in members(smi.GovernorProfile)}
AVAILABLE = str(smi.CoreStatus.Available)


def governor_named(text: str) -> smi.GovernorProfile | None:
    """The profile spelled `text`, in any case."""
    for name, profile in GOVERNORS.items():
        if name.lower() == text.strip().lower():
            return profile
    return None


# ---- errors ----


def is_internal_failure(error: BaseException) -> bool:
    """The module's internal failure (the library broke its contract) derives from
    BaseException; Python's own such classes (SystemExit, KeyboardInterrupt, ...) are not it."""
    return not isinstance(error, Exception) and type(error).__module__.split(".")[0] == (
        "corvane_smi_py"
    )


class QueryError:
    """Why a query failed: `kind` is the library's error text (for the internal failure, the
    module's message); `internal` tells the internal failure."""

    __slots__ = ("query", "kind", "internal")

    def __init__(self, query: str, kind: str, internal: bool) -> None:
        self.query = query
        self.kind = kind
        self.internal = internal

    @property
    def text(self) -> str:
        """The error as one line: the library's text, or `internal failure: ...`."""
        if self.internal:
            return f"internal failure: {self.kind}" if self.kind else "internal failure"
        return self.kind

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, QueryError):
            return NotImplemented
        return (self.query, self.kind, self.internal) == (other.query, other.kind, other.internal)

    def __hash__(self) -> int:
        return hash((self.query, self.kind, self.internal))

    def __repr__(self) -> str:
        return f"QueryError({self.query!r}, {self.kind!r}, internal={self.internal!r})"


def query_error(query: str, error: BaseException) -> QueryError | None:
    """The QueryError of `error` raised by `query`: a library error (the module raises plain
    RuntimeErrors for them) or the internal failure. None for anything else, such as Python's
    own RuntimeError subclasses, which the caller lets pass."""
    if type(error) is RuntimeError:
        return QueryError(query, " ".join(str(error).split()) or "unknown error", False)
    if is_internal_failure(error):
        return QueryError(query, " ".join(str(error).split()), True)
    return None


def attempt(query: str, call: Callable[[], object]) -> tuple[object, QueryError | None]:
    """call()'s result, or the QueryError of what it raised; anything but a library error or
    the internal failure passes. The exception itself is not kept."""
    try:
        return call(), None
    except BaseException as error:
        failed = query_error(query, error)
        if failed is None:
            raise
    return None, failed


# ---- readings ----


class CardReading:
    """What one card answered: `results` by query for those that answered, `errors` by query for
    those that failed; a query that was not asked has neither."""

    __slots__ = ("index", "results", "errors")

    def __init__(self, index: int) -> None:
        self.index = index
        # Each query's result is the plain value its reader made (see QUERIES).
        self.results: dict[str, Any] = {}
        self.errors: dict[str, QueryError] = {}

    @property
    def identity(self) -> Identity | None:
        identity: Identity | None = self.results.get("device_info")
        return identity

    @property
    def failed(self) -> QueryError | None:
        """Why the card as a whole could not be read: its identity query failed."""
        return self.errors.get("device_info")

    def get(self, value: Value) -> Any:
        """The reading of `value`; None when its query failed or was not asked (a per-PE value:
        the query's whole list)."""
        result = self.results.get(value.query)
        if result is None or value.place < 0 or value.pe:
            return result
        if value.query == "device_info":
            return getattr(result, value.name)
        return result[value.place]

    def error(self, value: Value) -> QueryError | None:
        return self.errors.get(value.query)


def read_card(
    index: int, device: smi.Device, queries: Iterable[str], base: CardReading | None = None
) -> CardReading:
    """Reads `queries` (method names of QUERIES) of the card; a query that fails keeps its error
    and leaves the others alone. `base`: an earlier reading of the card whose answers are kept
    and not asked again; a card whose identity could not be read is not asked anything else."""
    card = CardReading(index)
    results = card.results
    errors = card.errors
    if base is not None:
        results.update(base.results)
        errors.update(base.errors)
        if "device_info" in errors:
            return card
    for method in queries:
        if method in results or method in errors:
            continue
        try:
            results[method] = QUERIES[method].read(device)
        except BaseException as error:
            failed = query_error(method, error)
            if failed is None:
                raise
            errors[method] = failed
    return card


class Card:
    """A listed device, its place in list_devices() (the index users select it by) and its
    identity, read once when the cards are listed."""

    __slots__ = ("index", "device", "reading")

    def __init__(self, index: int, device: smi.Device, reading: CardReading) -> None:
        self.index = index
        self.device = device
        self.reading = reading

    @property
    def identity(self) -> Identity | None:
        return self.reading.identity

    @property
    def name(self) -> str | None:
        identity = self.reading.identity
        return identity.name if identity is not None else None

    @property
    def bdf(self) -> str | None:
        identity = self.reading.identity
        return identity.bdf if identity is not None else None

    def read(self, queries: Iterable[str]) -> CardReading:
        return read_card(self.index, self.device, queries, self.reading)


class Host:
    __slots__ = ("driver", "cards")

    def __init__(self, driver: Version, cards: list[Card]) -> None:
        self.driver = driver
        self.cards = cards


def open_host() -> Host:
    """init(), the driver's version and the cards with their identities. A failure of init(),
    driver_info() or list_devices() is raised: without them there is nothing to read."""
    smi.init()
    driver = Version.of(smi.driver_info())
    return Host(
        driver,
        [
            Card(index, device, read_card(index, device, IDENTITY))
            for index, device in enumerate(smi.list_devices())
        ],
    )


class PairReading:
    """What a card answered about itself and another (`source` to `target`, by index)."""

    __slots__ = ("source", "target", "results", "errors")

    def __init__(self, source: int, target: int) -> None:
        self.source = source
        self.target = target
        self.results: dict[str, Any] = {}
        self.errors: dict[str, QueryError] = {}

    def get(self, value: Value) -> Any:
        return self.results.get(value.query)

    def error(self, value: Value) -> QueryError | None:
        return self.errors.get(value.query)


def read_pairs(cards: Sequence[tuple[int, smi.Device]]) -> list[PairReading]:
    """Every ordered pair of the cards, given as (index, device), rows first, the diagonal
    included: the library answers for a card and itself too."""
    pairs = []
    for source, device in cards:
        for target, peer in cards:
            pair = PairReading(source, target)
            for method in PAIR_QUERIES:
                try:
                    pair.results[method] = QUERIES[method].read(device, peer)
                except BaseException as error:
                    failed = query_error(method, error)
                    if failed is None:
                        raise
                    pair.errors[method] = failed
            pairs.append(pair)
    return pairs
