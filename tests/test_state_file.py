"""The simulator's state file: a path that names anything but a state file of this user is left
exactly as it was, and the state lives in the process instead, after one line on stderr."""

from __future__ import annotations

import os
import stat
import subprocess
import sys
import sysconfig

import pytest

MAGIC = b"CVSIMST\n"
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
    from corvane_smi_sim import Controls

    path = tmp_path / "my.json"
    path.write_text(Controls().profile_text("server8"))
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
    ],
    ids=["cut short", "another version", "an impossible governor"],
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
