"""What the tools write where a person points them: a file named by `snapshot --profile` or the
exporter's `--textfile` is replaced whole or written in place as what it is (a device, a FIFO),
never replaced when it is not ours to replace; and a profile on standard output keeps every name
exactly.

Device nodes and other users' symlinks are made in a temporary directory (as root), and the
literal /dev paths in a private mount namespace with its own /dev: never on the machine's own."""

import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import threading

import pytest

ROOT = os.geteuid() == 0
NEEDS_ROOT = pytest.mark.skipif(not ROOT, reason="making device nodes and chown need root")
OTHER_USER = 4321


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _device(path, kind, major, minor):
    os.mknod(path, 0o666 | kind, os.makedev(major, minor))


def _sticky(tmp_path):
    """A world-writable sticky directory, as /tmp is."""
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    return shared


# Each setup makes the target in `tmp` and returns the path to name; the checks run afterwards.


def new_file(tmp):
    # Named as the exporter's --textfile must be; snapshot --profile takes any name.
    return tmp / "new.prom"


def existing_file(tmp):
    path = tmp / "old.json"
    path.write_text("old\n")
    path.chmod(0o640)
    os.link(path, tmp / "other-link")
    return path


def own_symlink(tmp):
    (tmp / "real.json").write_text("old\n")
    os.symlink("real.json", tmp / "link.json")
    return tmp / "link.json"


def own_symlink_in_sticky(tmp):
    shared = _sticky(tmp)
    (tmp / "real.json").write_text("old\n")
    os.symlink(tmp / "real.json", shared / "mine.json")
    return shared / "mine.json"


def null_device(tmp):
    _device(tmp / "null", stat.S_IFCHR, 1, 3)
    return tmp / "null"


def full_device(tmp):
    _device(tmp / "full", stat.S_IFCHR, 1, 7)
    return tmp / "full"


def block_device(tmp):
    # Never opened: a loop device number that need not exist.
    _device(tmp / "disk", stat.S_IFBLK, 7, 250)
    return tmp / "disk"


def fifo(tmp):
    os.mkfifo(tmp / "fifo")
    return tmp / "fifo"


def unix_socket(tmp):
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(tmp / "socket"))
    listener.close()
    return tmp / "socket"


def directory(tmp):
    (tmp / "folder").mkdir()
    return tmp / "folder"


def others_symlink(tmp):
    shared = _sticky(tmp)
    (tmp / "victim").write_text("precious\n")
    os.symlink(tmp / "victim", shared / "planted.json")
    os.chown(shared / "planted.json", OTHER_USER, OTHER_USER, follow_symlinks=False)
    return shared / "planted.json"


def through_others_directory_symlink(tmp):
    shared = _sticky(tmp)
    (tmp / "elsewhere").mkdir()
    os.symlink(tmp / "elsewhere", shared / "dir")
    os.chown(shared / "dir", OTHER_USER, OTHER_USER, follow_symlinks=False)
    return shared / "dir" / "p.json"


def others_file(tmp):
    shared = _sticky(tmp)
    (shared / "theirs.json").write_text("theirs\n")
    os.chown(shared / "theirs.json", OTHER_USER, OTHER_USER)
    return shared / "theirs.json"


def own_descriptor(tmp):
    return "/proc/self/fd/1"


def _profile(text):
    document = json.loads(text)
    assert len(document["cards"]) == 2 and document["captured"]["simulated"] is True
    return document


def _type(path):
    return stat.S_IFMT(os.lstat(path).st_mode)


CASES = [
    # (setup, exit status, what the one line says, needs root)
    (new_file, 0, None, False),
    (existing_file, 0, None, False),
    (own_symlink, 0, None, False),
    (own_symlink_in_sticky, 0, None, False),
    (own_descriptor, 0, None, False),
    (null_device, 0, None, True),
    (full_device, 1, "cannot write {path}: No space left on device", True),
    (fifo, 1, "cannot write {path}: it is a FIFO that no process is reading", False),
    (unix_socket, 2, "refusing to write {path}: it is a socket", False),
    (directory, 2, "refusing to write {path}: it is a directory", False),
    (block_device, 2, "refusing to write {path}: it is a block device", True),
    (others_symlink, 2, "refusing to write {path}: it goes through the symlink", True),
    (through_others_directory_symlink, 2, "it goes through the symlink {tmp}/shared/dir", True),
    (others_file, 2, f"refusing to write {{path}}: it belongs to user {OTHER_USER}", True),
]


@pytest.mark.parametrize(
    "setup, status, line, root", CASES, ids=[case[0].__name__ for case in CASES]
)
def test_snapshot_writes_what_the_path_names_as_what_it_is(
    run_cli, tmp_path, setup, status, line, root
):
    if root and not ROOT:
        pytest.skip("making device nodes and chown need root")
    path = setup(tmp_path)
    before = {name: os.lstat(tmp_path / name) for name in os.listdir(tmp_path)}
    result = run_cli("--simulator", "snapshot", "--profile", str(path), timeout=60)
    assert result.returncode == status, result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    if line is not None:
        assert line.format(path=path, tmp=tmp_path) in lines[0]
    # Nothing is left behind, and what was there is still of its kind.
    assert set(os.listdir(tmp_path)) == set(before) | ({path.name} if setup is new_file else set())
    for name, was in before.items():
        assert _type(tmp_path / name) == stat.S_IFMT(was.st_mode), name
    if setup is new_file:
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o666 & ~_umask()
        _profile(path.read_text())
    elif setup is existing_file:
        # Replaced, not rewritten: the other name still holds the old file, and the mode stays.
        assert os.stat(path).st_ino != before["old.json"].st_ino
        assert (tmp_path / "other-link").read_text() == "old\n"
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
        _profile(path.read_text())
    elif setup in (own_symlink, own_symlink_in_sticky):
        assert os.path.islink(path)
        _profile((tmp_path / "real.json").read_text())
    elif setup is own_descriptor:
        _profile(result.stdout)
    elif setup in (null_device, full_device):
        assert os.lstat(path).st_rdev == before[path.name].st_rdev
    elif setup is others_symlink:
        assert (tmp_path / "victim").read_text() == "precious\n"
    elif setup is through_others_directory_symlink:
        assert os.listdir(tmp_path / "elsewhere") == []
    elif setup is others_file:
        assert path.read_text() == "theirs\n"
    if setup is not own_descriptor:
        assert result.stdout == ""


def test_a_fifo_that_is_read_gets_the_profile(run_cli, tmp_path):
    path = fifo(tmp_path)
    # Open for reading first, so the writer finds a reader; read until the writer is done.
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    os.set_blocking(reader, True)
    received = []

    def read():
        while True:
            chunk = os.read(reader, 65536)
            if chunk:
                received.append(chunk)
            elif received:
                return  # The writer closed it.
            else:
                threading.Event().wait(0.01)  # No writer yet.

    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    try:
        result = run_cli("--simulator", "snapshot", "--profile", str(path), timeout=60)
        thread.join(timeout=30)
    finally:
        os.close(reader)
    assert result.returncode == 0, result.stderr
    _profile(b"".join(received).decode())
    assert stat.S_ISFIFO(os.lstat(path).st_mode)


# Every command that writes a named file goes through the same writer.
WRITERS = {
    "corvane-smi snapshot": ["-m", "corvane_smi_cli", "--simulator", "snapshot", "--profile"],
    "python -m corvane_smi_sim snapshot": ["-m", "corvane_smi_sim", "snapshot", "--profile"],
    "corvane-smi exporter": [
        *("-m", "corvane_smi_cli", "exporter", "--simulator", "--once", "--textfile"),
    ],
    "python -m corvane_smi_exporter": [
        *("-m", "corvane_smi_exporter", "--simulator", "--once", "--textfile"),
    ],
}


@pytest.mark.parametrize(
    "setup, status, root",
    [(new_file, 0, False), (null_device, 0, True), (full_device, 1, True), (directory, 2, False)],
    ids=["new file", "null device", "full device", "directory"],
)
@pytest.mark.parametrize("command", list(WRITERS))
def test_every_command_writes_through_the_same_rules(
    child_env, tmp_path, command, setup, status, root
):
    if root and not ROOT:
        pytest.skip("making device nodes needs root")
    path = setup(tmp_path)
    kind = None if setup is new_file else _type(path)
    result = subprocess.run(
        [sys.executable, *WRITERS[command], str(path)],
        capture_output=True,
        text=True,
        env=child_env,
        timeout=60,
    )
    assert result.returncode == status, result.stderr
    if setup is new_file:
        assert path.stat().st_size > 0
    else:
        assert _type(path) == kind
    if status:
        assert str(path) in result.stderr.splitlines()[-1]
    assert [name for name in os.listdir(tmp_path) if name.endswith(".tmp")] == []


def test_a_file_that_appears_while_writing_is_left_alone(tmp_path, monkeypatch):
    """Where nothing stood, another program may create the file meanwhile: it is not replaced."""
    from corvane_smi_tools import files

    path = tmp_path / "corvane.prom"
    write_all = files._write_all

    def another_program_first(fd, data):
        path.write_text("theirs\n")
        write_all(fd, data)

    monkeypatch.setattr(files, "_write_all", another_program_first)
    with pytest.raises(files.WriteError, match="appeared at the path") as caught:
        files.write(str(path), b"ours\n")
    assert caught.value.status == 1
    assert path.read_text() == "theirs\n"
    assert os.listdir(tmp_path) == [path.name]


def _why_no_namespace():
    if not ROOT:
        return "a private mount namespace with its own /dev needs root"
    for tool in ("unshare", "mount", "mknod"):
        if shutil.which(tool) is None:
            return f"needs {tool}"
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"cannot make a mount namespace here: {probe.stderr.strip()}"
    return None


# A /dev of the namespace's own: a tmpfs with the nodes and links the commands name.
PRIVATE_DEV = """
mount -t tmpfs -o mode=755 tmpfs /dev
mknod -m 666 /dev/null c 1 3
mknod -m 666 /dev/full c 1 7
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/1 /dev/stdout
"$@"
status=$?
stat -c '%n %F %t:%T' /dev/null /dev/full /dev/stdout > "$TYPES"
exit $status
"""


@pytest.mark.skipif(_why_no_namespace() is not None, reason=str(_why_no_namespace()))
@pytest.mark.parametrize(
    "args, status, said",
    [
        (["exporter", "--simulator", "--textfile", "/dev/full", "--once"], 1, "No space left"),
        (["--simulator", "snapshot", "--profile", "/dev/null"], 0, "wrote a profile"),
        (["--simulator", "snapshot", "--profile", "/dev/stdout"], 0, "wrote a profile"),
        (["--simulator", "snapshot", "--profile", "/dev/full"], 1, "No space left"),
    ],
)
def test_the_system_devices_stay_devices(child_env, tmp_path, args, status, said):
    types = tmp_path / "types"
    result = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c", PRIVATE_DEV, "sh"]
        + [sys.executable, "-m", "corvane_smi_cli", *args],
        capture_output=True,
        text=True,
        env={**child_env, "TYPES": str(types)},
        timeout=60,
    )
    assert result.returncode == status, result.stderr
    assert said in result.stderr
    assert types.read_text().splitlines() == [
        "/dev/null character special file 1:3",
        "/dev/full character special file 1:7",
        "/dev/stdout symbolic link 0:0",
    ]
    if "/dev/stdout" in args:
        _profile(result.stdout)
    else:
        assert result.stdout == ""


# A small file system of its own, filled up, with the file already there.
FULL_DISK = """
mount -t tmpfs -o size=64k tmpfs "$DISK"
echo old > "$DISK/target.prom"
{ yes > "$DISK/filler"; } 2> "$REPORT" || true
"$@"
status=$?
cat "$DISK/target.prom" > "$REPORT"
ls -A "$DISK" >> "$REPORT"
exit $status
"""


@pytest.mark.skipif(_why_no_namespace() is not None, reason=str(_why_no_namespace()))
@pytest.mark.parametrize("command", ["snapshot", "exporter"])
def test_a_full_disk_leaves_the_file_as_it_was(child_env, tmp_path, command):
    disk, report = tmp_path / "disk", tmp_path / "report"
    disk.mkdir()
    target = str(disk / "target.prom")
    if command == "snapshot":
        args = ["--simulator", "snapshot", "--profile", target]
    else:
        args = ["exporter", "--simulator", "--once", "--textfile", target]
    result = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c", FULL_DISK, "sh"]
        + [sys.executable, "-m", "corvane_smi_cli", *args],
        capture_output=True,
        text=True,
        env={**child_env, "DISK": str(disk), "REPORT": str(report)},
        timeout=60,
    )
    assert result.returncode == 1, result.stderr
    assert result.stderr.splitlines()[-1].endswith(
        f"cannot write {target}: No space left on device"
    )
    # The old content whole, and no temporary file left behind.
    assert report.read_text().splitlines() == ["old", "filler", "target.prom"]


# ---- standard output ----

NAMES = ["Ünïcødé-npu-0", "加速卡-1"]


@pytest.fixture
def named_profile(tmp_path):
    path = tmp_path / "named.json"
    path.write_text(
        json.dumps({"format": 1, "cards": [{"name": name} for name in NAMES]}), encoding="utf-8"
    )
    return path


@pytest.mark.parametrize(
    "settings",
    [
        {"PYTHONIOENCODING": "ascii"},
        {"PYTHONIOENCODING": "latin-1"},
        {"LC_ALL": "C", "PYTHONIOENCODING": None},
        # The C locale as it is, without Python's coercion to UTF-8.
        {"LC_ALL": "C", "PYTHONIOENCODING": None, "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"},
    ],
    ids=["ascii", "latin-1", "C locale", "C locale uncoerced"],
)
@pytest.mark.parametrize(
    "command", [["-m", "corvane_smi_cli", "snapshot"], ["-m", "corvane_smi_sim", "snapshot"]]
)
def test_a_profile_on_standard_output_keeps_every_name(
    child_env, tmp_path, named_profile, command, settings
):
    env = {**child_env, "CORVANE_SMI_SIM_PROFILE": str(named_profile)}
    for name, value in settings.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    result = subprocess.run(
        [sys.executable, *command, "--profile", "-"], capture_output=True, env=env, timeout=60
    )
    assert result.returncode == 0, result.stderr
    captured = json.loads(result.stdout.decode("utf-8"))
    assert [card["name"] for card in captured["cards"]] == NAMES
    # Replayed, the cards carry the same names.
    replay = tmp_path / "replay.json"
    replay.write_bytes(result.stdout)
    shown = subprocess.run(
        [sys.executable, "-m", "corvane_smi_cli", "--simulator", "--json"],
        capture_output=True,
        env={**child_env, "CORVANE_SMI_SIM_PROFILE": str(replay)},
        timeout=60,
    )
    assert shown.returncode == 0, shown.stderr
    assert [card["name"] for card in json.loads(shown.stdout)["devices"]] == NAMES
