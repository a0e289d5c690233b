"""What the benchmark and its memory mode share: the simulated host with 64 cards and 64-entry
records, the native library the module loaded, and the floor extension built from bench/floor.c."""

import importlib.util
import os
import pathlib
import shlex
import subprocess
import sys
import sysconfig

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
CARDS = 64
ENTRIES = 64
FLOOR_NAME = "_corvane_floor"

# The simulator's control helper lives with the tests.
if str(ROOT / "tests") not in sys.path:
    sys.path.insert(0, str(ROOT / "tests"))
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import ctypes_binding as cb  # noqa: E402 - from bench/, put on the path above


def native_library_path():
    """The libcorvane_smi the process loaded (import corvane_smi_py first)."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(None, 5)
            if len(fields) == 6 and os.path.basename(fields[5].strip()).startswith(
                "libcorvane_smi.so"
            ):
                return fields[5].strip()
    raise RuntimeError("libcorvane_smi.so is not loaded; import corvane_smi_py first")


def build_floor(directory, library_path):
    """Compiles floor.c into `directory` against the Python headers and `library_path`."""
    directory = pathlib.Path(directory)
    target = directory / (FLOOR_NAME + sysconfig.get_config_var("EXT_SUFFIX"))
    compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")
    library_dir = os.path.dirname(library_path)
    command = compiler + [
        "-O3",
        "-shared",
        "-fPIC",
        "-Wall",
        "-Wextra",
        "-Werror",
        "-I" + sysconfig.get_paths()["include"],
        "-I" + str(ROOT / "native" / "include"),
        "-I" + str(ROOT / "simulator" / "include"),
        str(HERE / "floor.c"),
        "-o",
        str(target),
        "-L" + library_dir,
        "-l:" + os.path.basename(library_path),
        "-Wl,-rpath," + library_dir,
    ]
    result = subprocess.run(command, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise RuntimeError(
            "building the floor extension failed:\n" + shlex.join(command) + "\n" + result.stderr
        )
    return target


def load_floor(directory):
    path = pathlib.Path(directory) / (FLOOR_NAME + sysconfig.get_config_var("EXT_SUFFIX"))
    location = importlib.util.spec_from_file_location(FLOOR_NAME, path)
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


def utilization_record(count=ENTRIES):
    record = cb.CoreUtilizationStruct()
    record.count = count
    for i in range(count):
        entry = record.entries[i]
        entry.core = i
        entry.time_window_mill = 1000
        entry.pe_usage_percentage = 1.5 * i
    return record


def files_record(count=ENTRIES):
    record = cb.DeviceFilesStruct()
    record.count = count
    for i in range(count):
        entry = record.entries[i]
        entry.core_start = i
        entry.core_end = i
        entry.path = f"/dev/corvane/npu0/core{i}".encode()
    return record


def craft_lists(sim):
    """Makes core_utilization() and device_files() answer with 64 entries."""
    sim.craft("get_core_utilization", utilization_record())
    sim.craft("get_device_files", files_record())


def clear_lists(sim):
    sim.clear_craft("get_core_utilization")
    sim.clear_craft("get_device_files")


# The host the benchmark runs on: the shipped 64-card rack. CORVANE_BENCH_PROFILE=none gives 64
# cards through the count shorthand instead, for a simulator that reads no profiles.
PROFILE = "rack64"


def start(cards=CARDS):
    """Imports the module and initialises a simulated host with `cards` cards (the 64-card rack
    profile when `cards` is 64) and 64-entry records; returns (module, simulator)."""
    os.environ["CORVANE_SMI_SIMULATOR"] = "1"
    profile = os.environ.get("CORVANE_BENCH_PROFILE", PROFILE)
    if cards == CARDS and profile != "none":
        os.environ["CORVANE_SMI_SIM_PROFILE"] = profile
        os.environ.pop("CORVANE_SMI_SIM_DEVICES", None)
    else:
        os.environ["CORVANE_SMI_SIM_DEVICES"] = str(cards)
    import corvane_smi_py as smi
    from simulator import Simulator

    sim = Simulator()
    sim.reset()
    smi.init()
    craft_lists(sim)
    return smi, sim
