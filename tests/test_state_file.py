"""The simulator's state file: a path that names anything but a state file of this user is left
exactly as it was, and the state lives in the process instead, after one line on stderr."""

from __future__ import annotations

import os
import shutil
import stat
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

MAGIC = b"CVSIMST\n"
PROFILES = Path(__file__).resolve().parent.parent / "simulator" / "profiles"
NOBODY = 65534


def corvane_smi():
    """The command installed with this interpreter, else the same code run as a module."""
    script = os.path.join(sysconfig.get_path("scripts"), "corvane-smi")
    return [script] if os.path.exists(script) else [sys.executable, "-m", "corvane_smi_cli"]


def set_governor(state, timeout=60):
    """A command that writes the state: card 0 to PowerSave, with the state file `state`."""
    env = dict(
        os.environ,
        CORVANE_SMI_SIMULATOR="1",
        CORVANE_SMI_SIM_PROFILE="workstation",
        CORVANE_SMI_SIM_STATE=str(state),
    )
    env.pop("CORVANE_SMI_SIM_DEVICES", None)
    return subprocess.run(
        [*corvane_smi(), "set-governor", "0", "powersave"],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def snapshot(path):
    """What a file is: its type, its inode, and its bytes, link target or entries."""
    st = os.lstat(path)
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            content = f.read()
    elif stat.S_ISLNK(st.st_mode):
        content = os.readlink(path)
    elif stat.S_ISDIR(st.st_mode):
        content = sorted(os.listdir(path))
    else:
        content = None
    return stat.S_IFMT(st.st_mode), st.st_ino, st.st_uid, content


def state_file_of(tmp_path):
    """A genuine state file, made by the simulator."""
    made = tmp_path / "made-state"
    assert set_governor(made).returncode == 0
    return made


def need_root(what):
    if os.geteuid() != 0:
        pytest.skip(f"needs root, to {what}")


def character_device(tmp_path):
    # The numbers of /dev/null, in a temporary directory: the machine's /dev is never touched.
    path = tmp_path / "null"
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("needs the right to make device nodes")
    return path, path, "a character device"


def json_profile(tmp_path):
    path = tmp_path / "my.json"
    shutil.copy(PROFILES / "server8.json", path)
    return path, path, "not a simulator state file"


def damaged_state_of_another_user(tmp_path):
    # Ours by its header, and damaged: only whose it is keeps it from being replaced.
    need_root("give a file to another user")
    path = state_file_of(tmp_path)
    with open(path, "r+b") as f:
        f.truncate(100)
    os.chown(path, NOBODY, NOBODY)
    return path, path, f"belongs to user {NOBODY}"


def fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return path, path, "a FIFO"


def directory(tmp_path):
    path = tmp_path / "dir"
    path.mkdir()
    (path / "inside").write_text("kept")
    return path, path, "a directory"


def final_symlink(tmp_path):
    # Even to a state file of this user: the link is what the path names.
    target = state_file_of(tmp_path)
    link = tmp_path / "link"
    link.symlink_to(target)
    return link, target, "a symbolic link"


def planted_symlink(tmp_path):
    # Another user's link in a shared sticky directory, pointing root's file into a directory of
    # the link owner's choosing.
    need_root("plant another user's symbolic link")
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    chosen = tmp_path / "chosen"
    chosen.mkdir()
    link = shared / "corvane"
    link.symlink_to(chosen)
    os.lchown(link, NOBODY, NOBODY)
    return link / "state", chosen, f"symbolic link {link} of user {NOBODY}"


REFUSED = [
    character_device,
    json_profile,
    damaged_state_of_another_user,
    fifo,
    directory,
    final_symlink,
    planted_symlink,
]


@pytest.mark.parametrize("make", REFUSED, ids=lambda make: make.__name__)
def test_what_is_not_ours_is_left_as_it_was(tmp_path, make):
    setting, target, why = make(tmp_path)
    before = snapshot(target)
    result = set_governor(setting)
    assert result.returncode == 0, result.stderr
    assert result.stderr.count("\n") == 1, result.stderr
    assert f'"{setting}"' in result.stderr and why in result.stderr, result.stderr
    assert "for this process only" in result.stderr
    assert snapshot(target) == before
    if make is planted_symlink:
        assert os.lstat(os.path.dirname(setting)).st_uid == NOBODY


def test_a_symlink_of_the_directory_owner_is_followed(tmp_path):
    # The rule refuses strangers' links only: this user's own link in a shared directory serves.
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    mine = tmp_path / "mine"
    mine.mkdir()
    (shared / "corvane").symlink_to(mine)
    result = set_governor(shared / "corvane" / "state")
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert (mine / "state").read_bytes().startswith(MAGIC)


def test_a_missing_file_and_its_directories_are_made(tmp_path):
    state = tmp_path / "a" / "b" / "state"
    result = set_governor(state)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert state.read_bytes().startswith(MAGIC)
    assert stat.S_IMODE(os.stat(state).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(tmp_path / "a").st_mode) == 0o700
    assert sorted(os.listdir(state.parent)) == ["state"]


@pytest.mark.parametrize(
    "damage, why",
    [
        (lambda data: data[:100], "damaged"),
        (lambda data: data[:8] + b"\x07" + data[9:], "of format version 7"),
        (lambda data: data[:-4] + b"\xff\xff\xff\xff", "damaged"),
        (lambda data: data[:8] + b"\x02" + data[9:], "of format version 2"),
        # The first word of what tests steer: a flag is 0 or its tag, never 5.
        (lambda data: data[:88] + b"\x05\0\0\0" + data[92:], "damaged"),
    ],
    ids=[
        "cut short",
        "another version",
        "an impossible governor",
        "the format before steering",
        "an impossible steering flag",
    ],
)
def test_a_damaged_file_of_ours_is_replaced(tmp_path, damage, why):
    state = state_file_of(tmp_path)
    damaged = damage(state.read_bytes())
    state.write_bytes(damaged)
    result = set_governor(state)
    assert result.returncode == 0, result.stderr
    assert result.stderr.count("\n") == 1 and why in result.stderr, result.stderr
    data = state.read_bytes()
    assert data.startswith(MAGIC) and data != damaged and len(data) > 100


# ---- a state file changed under a running process ----

# Reads and writes the state through the module until the file `stop` appears, then once more
# (after which no process writes the file); with "init", initialises again every 20 rounds.
READER = """
import os, sys
import corvane_smi_py as smi
mode, stop = sys.argv[1:]
allowed = (smi.GovernorProfile.Performance, smi.GovernorProfile.PowerSave)
smi.init()
devices = smi.list_devices()
print("ready", flush=True)
rounds = 0
while True:
    last = os.path.exists(stop)
    for device in devices:
        assert device.governor_profile() in allowed
        device.device_performance_counter()
        device.device_temperature()
    devices[rounds % len(devices)].set_governor_profile(allowed[rounds % 2])
    rounds += 1
    if mode == "init" and rounds % 20 == 0:
        smi.init()
        devices = smi.list_devices()
    if last:
        break
print("rounds", rounds)
"""

LOST = "was cut short by another process"


def reader(state, mode, stop):
    env = dict(
        os.environ,
        CORVANE_SMI_SIMULATOR="1",
        CORVANE_SMI_SIM_PROFILE="server8",
        CORVANE_SMI_SIM_STATE=str(state),
    )
    env.pop("CORVANE_SMI_SIM_DEVICES", None)
    child = subprocess.Popen(
        [sys.executable, "-c", READER, mode, str(stop)],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert child.stdout.readline() == "ready\n"
    return child


def scribble(tmp_path, mode, rounds=400):
    """Truncates, rewrites with junk (ours by its header, and not), deletes and restores the
    state file under a process that reads it, `rounds` times; then cuts it short for good."""
    import random
    import time

    state, stop = tmp_path / "state", tmp_path / "stop"
    good = state_file_of(tmp_path).read_bytes()
    state.write_bytes(good)
    child = reader(state, mode, stop)
    # A second name for the file the reader mapped, to reach it after the first is deleted.
    kept = tmp_path / "kept"
    os.link(state, kept)
    draw = random.Random(19)

    def some_file():
        return state if state.exists() else kept

    def in_place(data):
        with open(some_file(), "r+b") as f:
            f.write(data)

    operations = [
        lambda: os.truncate(some_file(), 0),
        lambda: in_place(good),
        lambda: in_place(MAGIC + draw.randbytes(len(good) - len(MAGIC))),
        lambda: some_file().write_bytes(draw.randbytes(len(good))),
        lambda: state.unlink(missing_ok=True),
        lambda: state.exists() or os.link(kept, state),
    ]
    try:
        # Junk first, while the reader still maps the file: what it reads there must make sense.
        operations[2]()
        time.sleep(0.1)
        for _ in range(rounds):
            draw.choice(operations)()
            time.sleep(draw.random() / 500)
        os.truncate(kept, 0)
        stop.touch()
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    return child.returncode, out, err


@pytest.mark.parametrize("mode", ["queries", "init"])
def test_a_file_changed_underneath_crashes_no_reader(tmp_path, mode):
    status, out, err = scribble(tmp_path, mode)
    assert status == 0, err
    assert int(out.split()[-1]) > 0
    if mode == "queries":
        # The reader's file was cut short at the end, and it read it after: it saw that once.
        assert err.count(LOST) == 1, err
    else:
        assert err.count(LOST) <= 1, err


# Maps the state file, waits for a line on stdin (the file is cut short meanwhile), then reads
# the host's time twice, 0.1 s apart.
CLOCK_AFTER_LOSS = """
import sys, time
import corvane_smi_py as smi
from corvane_smi_sim import Controls
smi.init()
device = smi.list_devices()[0]
print(Controls().time_ns(), flush=True)
sys.stdin.readline()
device.governor_profile()
first = Controls().time_ns()
time.sleep(0.1)
print(first, Controls().time_ns())
"""


def test_after_a_loss_the_host_time_runs_on_from_the_checked_clock(tmp_path):
    # A time 0 ahead of the clock is replaced when the file is mapped; the copy that stands in
    # for the file once it is cut short holds the replaced one, so the time still runs.
    import struct
    import time

    state = state_file_of(tmp_path)
    data = bytearray(state.read_bytes())
    with open("/proc/sys/kernel/random/boot_id", "rb") as f:
        clock = data.index(f.read().strip()) + 48  # the host's time 0 follows the boot's identity
    data[clock : clock + 8] = struct.pack("<q", time.monotonic_ns() + 10**12)
    state.write_bytes(bytes(data))
    env = dict(os.environ, CORVANE_SMI_SIMULATOR="1", CORVANE_SMI_SIM_STATE=str(state))
    child = subprocess.Popen(
        [sys.executable, "-c", CLOCK_AFTER_LOSS],
        env=env,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    mapped = int(child.stdout.readline())
    os.truncate(state, 0)
    out, err = child.communicate("go\n", timeout=60)
    first, second = map(int, out.split())
    assert child.returncode == 0 and err.count(LOST) == 1, err
    assert mapped <= first < 60 * 10**9 and second - first >= 10**8


@pytest.mark.parametrize("fill", [0x7F, 0x80, 0xFF])
def test_junk_in_the_mapped_file_reads_as_sound_values(smi, sim, monkeypatch, tmp_path, fill):
    # Governors no card can have, and origins of time ahead of the clock or negative: the native
    # calls still answer Performance and a simulated time that did not jump.
    import ctypes

    state = tmp_path / "state"
    monkeypatch.setenv("CORVANE_SMI_SIM_STATE", str(state))
    smi.init()
    size = state.stat().st_size
    with open(state, "r+b") as f:
        f.seek(len(MAGIC))
        f.write(bytes([fill]) * (size - len(MAGIC)))
    get = sim.lib.corvane_smi_get_governor_profile
    get.argtypes, get.restype = [ctypes.c_uint32, ctypes.c_void_p], ctypes.c_uint32
    code = ctypes.c_uint32(7)
    for handle in sim.device_handles():
        assert get(handle, ctypes.byref(code)) == 0 and code.value == 0
    assert 0 <= sim.time_ns() < 10**9
    pe = smi.list_devices()[0].device_performance_counter().pe_performance_counters()[0]
    assert 0 <= pe.cycle_count() < 1.5e9 and pe.timestamp().year < 2100


# Dies of a SIGBUS that is not about the state file, after the simulator mapped one.
FOREIGN = """
import faulthandler, mmap, os, signal, sys, tempfile
import corvane_smi_py as smi
how = sys.argv[1]
if how == "fault after faulthandler":
    faulthandler.enable()
smi.init()
smi.list_devices()[0].governor_profile()
if how == "sent":
    os.kill(os.getpid(), signal.SIGBUS)
else:
    with tempfile.TemporaryFile() as f:
        f.truncate(mmap.PAGESIZE)
        m = mmap.mmap(f.fileno(), mmap.PAGESIZE)
        f.truncate(0)
        m[0]
print("survived")
"""


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer's own SIGBUS handler comes first and reports the signal",
)
@pytest.mark.parametrize("how", ["sent", "fault", "fault after faulthandler"])
def test_any_other_sigbus_is_passed_on(tmp_path, how):
    import signal

    env = dict(os.environ, CORVANE_SMI_SIMULATOR="1", CORVANE_SMI_SIM_STATE=str(tmp_path / "s"))
    result = subprocess.run(
        [sys.executable, "-c", FOREIGN, how], env=env, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == -signal.SIGBUS, result.stderr
    assert "survived" not in result.stdout
    assert LOST not in result.stderr
    if how == "fault after faulthandler":
        assert "Fatal Python error: Bus error" in result.stderr
