"""Benchmark of corvane_smi_py against its baselines, on the bundled simulator.

    python bench/run.py                 # pyperf's default: 20 worker processes per benchmark
    python bench/run.py --rigorous      # more processes and values, for figures to publish
    python bench/run.py --quick         # everything once and briefly (proves it runs)
    python bench/run.py --memory        # 10^6 calls of each leak-check workload: RSS and
                                        # tracemalloc growth (tools/leak_check.py)
    python bench/run.py --results bench/RESULTS.md   # also write the table as markdown

Every operation is timed on the module, on a minimal C extension built here from floor.c (the
interpreter's own cost for the same shape of call, and the bare native call in a C loop), and on
a hand-written ctypes binding (ctypes_binding.py) of the same library, all in one run. Other
pyperf options (-o FILE, --affinity, -p, -n, ...) pass through.
"""

import argparse
import datetime
import importlib
import os
import re
import shutil
import sys
import tempfile
import time

import common
import ctypes_binding as cb
import pyperf
import report

# Calls per timed loop iteration, so the loop's own cost is a tenth of an iteration.
UNROLL = 10


# ---- What is measured ----
#
# Each operation names its statement on the module, its floor (a statement on the floor
# extension, possibly plus a bare native call) and the ctypes statement. Floors that several
# operations share are measured once.

FLOORS = {
    "int method": "rec.index()",
    "str method": "rec.name()",
    "new enum object": "rec.arch()",
    "enum == int": "FArch.Kivo == 1",
    "one object": "fdev.make_object()",
    "one float": "fdev.make_float()",
    "list of 64 objects": "fdev.make_list()",
    "one 636-byte object (620-byte copy)": "fdev.make_large()",
    "64 objects of 280 bytes (264-byte copy each)": "fdev.make_entry_list()",
}

# Floors of the same size as the module's objects, each filled by a copy of its record: what
# carrying the record costs by itself. Shown beside the operation they explain.
STRUCTURAL = {
    "device_info()": "one 636-byte object (620-byte copy)",
    "device_files() (64 entries)": "64 objects of 280 bytes (264-byte copy each)",
}

# kind: accessor (module vs floor), query (module minus native vs floor, ctypes vs module),
# list (module vs floor), enumeration (module vs floor of 64 objects plus native).
OPERATIONS = [
    ("DeviceInfo.index()", "accessor", "info.index()", "int method", "cinfo.index()", None),
    ("DeviceInfo.name()", "accessor", "info.name()", "str method", "cinfo.name()", None),
    ("DeviceInfo.arch()", "accessor", "info.arch()", "new enum object", "cinfo.arch()", None),
    ("Arch.Kivo == 1", "accessor", "Arch.Kivo == 1", "enum == int", "CArch.Kivo == 1", None),
    (
        "device_info()",
        "query",
        "dev.device_info()",
        "one object",
        "cdev.device_info()",
        "device_info",
    ),
    (
        "power_consumption()",
        "query",
        "dev.power_consumption()",
        "one float",
        "cdev.power_consumption()",
        "power_consumption",
    ),
    (
        "device_temperature()",
        "query",
        "dev.device_temperature()",
        "one object",
        "cdev.device_temperature()",
        "device_temperature",
    ),
    (
        "core_utilization() (64 entries)",
        "query",
        "dev.core_utilization()",
        "one object",
        "cdev.core_utilization()",
        "core_utilization",
    ),
    (
        "CoreUtilization.pe_utilization() (64)",
        "list",
        "cu.pe_utilization()",
        "list of 64 objects",
        "ccu.pe_utilization()",
        None,
    ),
    (
        "device_files() (64 entries)",
        "list query",
        "dev.device_files()",
        "list of 64 objects",
        "cdev.device_files()",
        "device_files",
    ),
    (
        "list_devices() (64 cards)",
        "enumeration",
        "list_devices()",
        "list of 64 objects",
        "clist_devices()",
        "list_devices",
    ),
]

# The bundled library forwards each native call to the library that serves; what that adds is
# measured on the power query, through the exported function and straight into the simulator.
DISPATCH_LABEL = "native call through the dispatcher (power query)"
DISPATCH_LIMIT = 2e-9


# The simulator's own cost for each native function of its list, called bare from C on the same
# host. destroy_observer is timed with create_observer, each observer made being destroyed.
def timed_functions(sim):
    return [f.short_name for f in sim.functions() if f.short_name != "destroy_observer"]


FUNCTION_LABELS = {"create_observer": "create_observer + destroy_observer"}

TARGETS = {"accessor": 1.25, "query": 1.5, "list": 1.5, "list query": 1.5, "enumeration": 1.5}
CTYPES_TARGET = 5.0  # whole device query, ctypes time / module time
NATIVE_LIMIT = 250e-9  # "a small fraction of a microsecond"


class Workbench:
    """The objects the statements run on, made the same way in every process."""

    def __init__(self, floor_dir):
        self.smi, self.sim = common.start()
        library = common.native_library_path()
        cb.load(library)
        self.floor = common.load_floor(floor_dir)
        smi, floor = self.smi, self.floor

        self.devices = smi.list_devices()
        dev = self.devices[0]
        info = dev.device_info()
        self.cdevices = cb.list_devices()
        cdev = self.cdevices[0]
        self.handle, self.peer = self.floor.handles()[:2]
        self.namespaces = {
            "module": {
                "dev": dev,
                "info": info,
                "cu": dev.core_utilization(),
                "Arch": smi.Arch,
                "list_devices": smi.list_devices,
            },
            "floor": {
                "rec": floor.Record(info.index(), info.name(), int(info.arch())),
                "fdev": floor.Device(common.ENTRIES),
                "FArch": floor.Enum,
            },
            "ctypes": {
                "cdev": cdev,
                "cinfo": cdev.device_info(),
                "ccu": cdev.core_utilization(),
                "CArch": cb.Arch,
                "clist_devices": cb.list_devices,
            },
        }

    def check(self):
        """The three implementations do the same work: same values, same list lengths."""
        m, f, c = (self.namespaces[k] for k in ("module", "floor", "ctypes"))
        dev, cdev = m["dev"], c["cdev"]
        expect = [
            (len(self.devices), common.CARDS),
            (len(self.cdevices), common.CARDS),
            (m["info"].index(), c["cinfo"].index()),
            (m["info"].name(), c["cinfo"].name()),
            (f["rec"].name(), m["info"].name()),
            (int(m["info"].arch()), int(c["cinfo"].arch())),
            (len(m["cu"].pe_utilization()), common.ENTRIES),
            (len(c["ccu"].pe_utilization()), common.ENTRIES),
            (len(dev.device_files()), common.ENTRIES),
            (len(cdev.device_files()), common.ENTRIES),
            ([e.path() for e in dev.device_files()], [e.path() for e in cdev.device_files()]),
            (len(f["fdev"].make_list()), common.ENTRIES),
            (self.floor.native("core_utilization", self.handle, 1), common.ENTRIES),
            (self.floor.native("device_files", self.handle, 1), common.ENTRIES),
            (self.floor.native("list_devices", self.handle, 1), common.CARDS),
            (m["Arch"].Kivo == 1, f["FArch"].Kivo == 1),
            (c["CArch"].Kivo == 1, True),
        ]
        for number, (got, wanted) in enumerate(expect):
            if got != wanted:
                raise SystemExit(f"setup check {number} failed: {got!r} != {wanted!r}")


def statement_timer(statement, namespace):
    """A pyperf time function running `statement` UNROLL times per loop on `namespace`'s
    objects, held in local variables as timeit does."""
    names = sorted(namespace)
    body = "\n".join("        " + statement for _ in range(UNROLL))
    source = (
        f"def inner(loops, timer, {', '.join(names)}):\n"
        "    iterations = range(loops)\n"
        "    t0 = timer()\n"
        "    for _ in iterations:\n"
        f"{body}\n"
        "    return timer() - t0\n"
    )
    scope = {}
    exec(compile(source, f"<bench {statement}>", "exec"), scope)
    inner = scope["inner"]
    values = [namespace[name] for name in names]
    timer = time.perf_counter
    return lambda loops: inner(loops, timer, *values)


def native_timer(floor, kind, handle):
    native = floor.native
    timer = time.perf_counter

    def inner(loops):
        t0 = timer()
        native(kind, handle, loops)
        return timer() - t0

    return inner


def dispatch_timer(floor, handle, direct):
    dispatch = floor.dispatch

    def inner(loops):
        t0 = time.perf_counter()
        dispatch(handle, loops, direct)
        return time.perf_counter() - t0

    return inner


def function_timer(bench, name):
    """Times `name` on the simulator's own answers: the lists crafted for the module's rows are
    cleared while it runs."""
    function = bench.floor.function
    handle, peer = bench.handle, bench.peer
    timer = time.perf_counter

    def inner(loops):
        common.clear_lists(bench.sim)
        try:
            t0 = timer()
            function(name, handle, peer, loops)
            return timer() - t0
        finally:
            common.craft_lists(bench.sim)

    return inner


def profile_load_timer(bench):
    """Loads the 64-card rack profile afresh: its file read, parsed, checked and built."""
    import ctypes

    check = bench.sim.lib.corvane_sim_check_profile
    check.argtypes = [ctypes.c_char_p, ctypes.c_int]
    check.restype = ctypes.c_int
    name = common.PROFILE.encode()
    timer = time.perf_counter

    def inner(loops):
        t0 = timer()
        for _ in range(loops):
            if check(name, -1) != 0:
                raise SystemExit(f"profile {common.PROFILE} does not load")
        return timer() - t0

    return inner


def plan(operations, dispatch=True):
    """(pyperf name, implementation, statement or native kind) in run order; each operation's
    benchmarks run next to each other."""
    tasks, seen = [], set()
    if dispatch:
        tasks += [("dispatch: exported", "dispatch", False), ("dispatch: direct", "dispatch", True)]
    for label, _kind, statement, floor, cstatement, native in operations:
        tasks.append((f"module: {label}", "module", statement))
        if floor not in seen:
            seen.add(floor)
            tasks.append((f"floor: {floor}", "floor", FLOORS[floor]))
        if native is not None:
            tasks.append((f"native: {native}", "native", native))
        tasks.append((f"ctypes: {label}", "ctypes", cstatement))
    for label, floor in STRUCTURAL.items():
        if any(op[0] == label for op in operations):
            tasks.append((f"floor: {floor}", "floor", FLOORS[floor]))
    return tasks


PROFILE_LOAD = f"profile load: {common.PROFILE}"
PROFILE_LOAD_LIMIT = 10e-3


def function_plan(sim, only):
    tasks = [
        (f"function: {name}", "function", name)
        for name in timed_functions(sim)
        if only is None or re.search(only, f"native {name}")
    ]
    if os.environ.get("CORVANE_BENCH_PROFILE") != "none" and (
        only is None or re.search(only, PROFILE_LOAD)
    ):
        tasks.append((PROFILE_LOAD, "profile", None))
    return tasks


# ---- Report ----


def ns(seconds):
    return f"{seconds * 1e9:,.1f}"


def rows(medians, operations):
    """Table rows and a list of (operation, what, met) verdicts."""
    table, verdicts = [], []
    for label, kind, _s, floor_label, _c, native in operations:
        module = medians[f"module: {label}"]
        ctypes_time = medians[f"ctypes: {label}"]
        floor = medians[f"floor: {floor_label}"]
        native_time = medians.get(f"native: {native}") if native else None
        target = TARGETS[kind]
        if kind in ("query", "list query"):
            measured = module - native_time
            ratio = measured / floor
            shown_floor = f"{ns(floor)} ({floor_label})"
            how = f"own {ns(measured)} / floor"
        elif kind == "enumeration":
            measured = module
            ratio = module / (floor + native_time)
            shown_floor = f"{ns(floor + native_time)} ({floor_label} + native)"
            how = "module / (floor + native)"
        else:
            measured = module
            ratio = module / floor
            shown_floor = f"{ns(floor)} ({floor_label})"
            how = "module / floor"
        speedup = ctypes_time / module
        met = ratio <= target
        verdicts.append((label, f"{how} = {ratio:.2f}x (target <= {target}x)", met))
        ctypes_target = ""
        if kind in ("query", "list query"):
            ctypes_met = speedup >= CTYPES_TARGET
            ctypes_target = f">= {CTYPES_TARGET:g}x"
            verdicts.append(
                (
                    label,
                    f"ctypes / module = {speedup:.1f}x (target >= {CTYPES_TARGET:g}x)",
                    ctypes_met,
                )
            )
            met = met and ctypes_met
        if native_time is not None:
            verdicts.append(
                (
                    label,
                    f"native call {ns(native_time)} ns (limit {ns(NATIVE_LIMIT)} ns)",
                    native_time <= NATIVE_LIMIT,
                )
            )
        table.append(
            [
                label,
                ns(module),
                ns(native_time) if native_time is not None else "",
                shown_floor,
                f"{ratio:.2f}x",
                f"<= {target}x",
                ns(ctypes_time),
                f"{speedup:.1f}x",
                ctypes_target,
                "yes" if met else "**no**",
            ]
        )
    if "dispatch: exported" in medians:
        exported, direct = medians["dispatch: exported"], medians["dispatch: direct"]
        added = exported - direct
        met = added <= DISPATCH_LIMIT
        verdicts.append(
            (DISPATCH_LABEL, f"adds {ns(added)} ns (limit {ns(DISPATCH_LIMIT)} ns)", met)
        )
        table.append(
            [
                DISPATCH_LABEL,
                ns(exported),
                ns(direct),
                f"{ns(direct)} (the simulator's own call)",
                f"{added * 1e9:+,.1f} ns",
                f"<= +{ns(DISPATCH_LIMIT)} ns",
                "",
                "",
                "",
                "yes" if met else "**no**",
            ]
        )
    for label, floor_label in STRUCTURAL.items():
        name = f"floor: {floor_label}"
        if name not in medians:
            continue
        op = next(op for op in operations if op[0] == label)
        own = medians[f"module: {label}"] - medians[f"native: {op[5]}"]
        table.append(
            [
                f"{label}, own cost against objects of its size",
                ns(own),
                "",
                f"{ns(medians[name])} ({floor_label})",
                f"{own / medians[name]:.2f}x",
                "(no target)",
                "",
                "",
                "",
                "",
            ]
        )
    return table, verdicts


HEADER = [
    "Operation",
    "Module (ns)",
    "Native call (ns)",
    "Floor (ns)",
    "Ratio",
    "Target",
    "ctypes (ns)",
    "ctypes ÷ module",
    "Target",
    "Met",
]


FUNCTION_HEADER = ["Native function", "Simulator (ns)", "Limit (ns)", "Met"]
FUNCTION_LIMIT = 1e-6


def function_rows(sim, medians):
    table, verdicts = [], []
    for name in timed_functions(sim):
        measured = medians.get(f"function: {name}")
        if measured is None:
            continue
        label = FUNCTION_LABELS.get(name, name)
        met = measured < FUNCTION_LIMIT
        table.append([label, ns(measured), ns(FUNCTION_LIMIT), "yes" if met else "**no**"])
        verdicts.append(
            (f"native {label}", f"{ns(measured)} ns (limit {ns(FUNCTION_LIMIT)} ns)", met)
        )
    load = medians.get(PROFILE_LOAD)
    if load is not None:
        met = load < PROFILE_LOAD_LIMIT
        table.append(
            [
                f"loading the {common.PROFILE} profile (64 cards)",
                ns(load),
                ns(PROFILE_LOAD_LIMIT),
                "yes" if met else "**no**",
            ]
        )
        verdicts.append((PROFILE_LOAD, f"{load * 1e3:.3f} ms (limit 10 ms)", met))
    return table, verdicts


def markdown_table(table, header=None):
    header = header or HEADER
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in table]
    return "\n".join(lines)


def text_table(table, header=None):
    header = header or HEADER
    widths = [max(len(str(r[i])) for r in [header] + table) for i in range(len(header))]
    out = ["  ".join(h.ljust(w) for h, w in zip(header, widths))]
    out += ["  ".join(str(c).ljust(w) for c, w in zip(r, widths)) for r in table]
    return "\n".join(out)


# ---- Entry ----


COMMAND_LINE = sys.argv[1:]


def parse_own_options():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--memory", action="store_true")
    parser.add_argument("--results", metavar="FILE")
    parser.add_argument("--only", metavar="REGEX", help="operations whose name matches")
    parser.add_argument("--floor-dir")
    own, rest = parser.parse_known_args()
    sys.argv[1:] = rest
    return own


def main():
    own = parse_own_options()
    if own.memory:
        # The leak checks' workloads and harness, on the benchmark's host of 64 cards.
        sys.path.insert(0, str(common.ROOT / "tools"))
        import leak_check

        smi, sim = common.start()
        calls = 10_000 if own.quick else 1_000_000
        sys.exit(1 if leak_check.report(leak_check.Context(smi, sim), calls, traced=True) else 0)

    worker = "--worker" in sys.argv
    if own.quick and not worker:
        # One process, one value, a fixed number of loops: proves every benchmark runs. Such
        # values are too short to be stable; pyperf's warning about it is said once, here.
        sys.argv[1:1] = [
            "--processes",
            "1",
            "--values",
            "1",
            "--warmups",
            "1",
            "--loops",
            "20",
            "--quiet",
        ]
        print(
            "quick mode: one short value per benchmark, too short to be stable; pyperf's "
            "stability warnings are left out"
        )

    if own.floor_dir is not None:
        run(own, own.floor_dir)
        return
    floor_dir = tempfile.mkdtemp(prefix="corvane-bench-")
    try:
        # Loads the native library the floor links to.
        importlib.import_module("corvane_smi_py")
        common.build_floor(floor_dir, common.native_library_path())
        run(own, floor_dir)
    finally:
        shutil.rmtree(floor_dir, ignore_errors=True)


def run(own, floor_dir):
    worker = "--worker" in sys.argv

    def add_cmdline_args(cmd, _args):
        # Workers count the benchmarks as the parent does, so they get the same selection.
        cmd.extend(["--floor-dir", floor_dir])
        if own.only:
            cmd.extend(["--only", own.only])

    # The module may have been pointed at another library; workers must load the same one.
    inherit = [
        v
        for v in ("LD_LIBRARY_PATH", "LD_PRELOAD", "CORVANE_BENCH_PROFILE", "CORVANE_SMI_SIM_STATE")
        if v in os.environ
    ]
    if inherit and not worker and "--inherit-environ" not in sys.argv:
        sys.argv[1:1] = ["--inherit-environ", ",".join(inherit)]

    runner = pyperf.Runner(add_cmdline_args=add_cmdline_args)
    runner.metadata["description"] = "corvane_smi_py against a C floor and a ctypes binding"
    # Shown by --help; parse_own_options() has already taken them out of the command line.
    options = runner.argparser.add_argument_group("corvane_smi_py benchmark")
    options.add_argument("--quick", action="store_true", help="everything once and briefly")
    options.add_argument(
        "--memory",
        action="store_true",
        help="10^6 calls of each method: RSS and tracemalloc growth",
    )
    options.add_argument("--results", metavar="FILE", help="also write the table as markdown")
    options.add_argument("--only", metavar="REGEX", help="only the operations that match")
    args = runner.parse_args()

    bench = Workbench(floor_dir)
    if not args.worker:
        bench.check()
        load_before = report.loadavg()
        started = datetime.datetime.now(datetime.timezone.utc)

    operations = OPERATIONS
    dispatch = True
    if own.only:
        operations = [op for op in OPERATIONS if re.search(own.only, op[0])]
        dispatch = re.search(own.only, DISPATCH_LABEL) is not None
    results = {}
    tasks = plan(operations, dispatch) + function_plan(bench.sim, own.only)
    for name, implementation, what in tasks:
        if implementation == "function":
            result = runner.bench_time_func(name, function_timer(bench, what))
        elif implementation == "profile":
            result = runner.bench_time_func(name, profile_load_timer(bench))
        elif implementation == "native":
            timer = native_timer(bench.floor, what, bench.handle)
            result = runner.bench_time_func(name, timer)
        elif implementation == "dispatch":
            timer = dispatch_timer(bench.floor, bench.handle, what)
            result = runner.bench_time_func(name, timer)
        else:
            timer = statement_timer(what, bench.namespaces[implementation])
            result = runner.bench_time_func(name, timer, inner_loops=UNROLL)
        results[name] = result

    if args.worker:
        return
    medians = {name: result.median() for name, result in results.items()}
    table, verdicts = rows(medians, operations)
    ftable, fverdicts = function_rows(bench.sim, medians)
    verdicts += fverdicts
    load_after = report.loadavg()
    print()
    print(text_table(table))
    print()
    print(text_table(ftable, FUNCTION_HEADER))
    print()
    for label, what, met in verdicts:
        print(f"{'met   ' if met else 'MISSED'}  {label}: {what}")
    if own.quick:
        mode = "quick (a check that everything runs, not a measurement)"
    else:
        mode = "rigorous" if args.rigorous else "default"
    print(f"\nmode: {mode}; load average before {load_before}, after {load_after}")
    if own.results:
        write_results(
            own.results, table, ftable, verdicts, mode, started, load_before, load_after, args
        )


def write_results(path, table, ftable, verdicts, mode, started, load_before, load_after, args):
    processes, values = args.processes, args.values
    text = [
        "# Benchmark results",
        "",
        f"- Date: {started:%Y-%m-%d %H:%M} UTC",
        f"- Machine: {report.machine(f'pyperf {pyperf.__version__}')}",
        f"- Load average (1, 5, 15 min): {load_before} before the run, {load_after} after",
        (
            f"- Mode: {mode}; {processes} worker processes x {values} values per benchmark, "
            f"{UNROLL} calls per timed loop iteration; figures are medians"
        ),
        "- Command: `python bench/run.py " + " ".join(COMMAND_LINE) + "`",
        "",
        markdown_table(table),
        "",
        "The simulator alone, each native function called bare from C on the 64-card rack "
        "profile, and the time to load that profile:",
        "",
        markdown_table(ftable, FUNCTION_HEADER),
        "",
        "## Targets",
        "",
    ]
    text += [
        f"- {'met' if met else '**missed**'}: {label}: {what}" for label, what, met in verdicts
    ]
    # Text around the markers (the analysis) survives a new run.
    report.write_section(path, BEGIN, END, "\n".join(text[2:]), "\n".join(text[:2]) + "\n")


BEGIN = "<!-- figures of bench/run.py: begin -->"
END = "<!-- figures of bench/run.py: end -->"


if __name__ == "__main__":
    main()
