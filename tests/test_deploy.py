"""The deployment helpers as an operator runs them: the systemd unit's installer, on device nodes
made in a temporary folder (never the machine's own /dev); the exporter's CDI file that
`corvane-smi cdi --monitor` writes, from simulated cards; and the two DaemonSet variants, which
must differ only in how they reach the cards."""

import copy
import json
import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

import pytest
import yaml
from deviceplugin_support import child_environment, plugin_command, read_host

ROOT = Path(__file__).resolve().parent.parent
DEPLOY = ROOT / "deploy"
INSTALL = DEPLOY / "systemd" / "install.sh"
CONTAINERFILE = DEPLOY / "container" / "Containerfile"
UNIT = "corvane-smi-exporter.service"
# /dev/null's and /dev/zero's numbers: harmless nodes in character device group 1 ("mem").
NODES = {"npu0/cores0-3": 3, "npu0/cores4-7": 5, "npu1/cores0-7": 3}

root_only = pytest.mark.skipif(os.geteuid() != 0, reason="making device nodes needs root")


def _run(script, *args):
    return subprocess.run(
        ["sh", str(script), *map(str, args)], capture_output=True, text=True, timeout=60
    )


def _cards(folder, group=0, mode=0o600):
    """A device folder like the driver's, with a regular file that is not a node among them."""
    for name, minor in NODES.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        os.mknod(path, stat.S_IFCHR | mode, os.makedev(1, minor))
        os.chown(path, 0, group)
        os.chmod(path, mode)
    (folder / "npu0" / "README").write_text("not a device\n")
    return folder


BINDIR = "/opt/corvane-smi/bin"


def _stage(root, interpreter=f"{BINDIR}/python3"):
    """The exporter's command staged below ROOT, as a package stages it for BINDIR."""
    command = root / BINDIR.lstrip("/") / "corvane-smi"
    command.parent.mkdir(parents=True, exist_ok=True)
    command.write_text(f"#!{interpreter}\n")
    command.chmod(0o755)
    return root


def _group_name(gid):
    import grp

    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return str(gid)


@root_only
@pytest.mark.parametrize(
    "group, mode, dropin",
    [
        # The driver's group ("mem" here) does not match char-corvane*; the nodes' group may
        # open them.
        (5, 0o660, ["DeviceAllow=char-mem rw", "SupplementaryGroups={group}"]),
        # Only root may open them: no group to add, and a warning that says what to do.
        (0, 0o600, ["DeviceAllow=char-mem rw"]),
        (5, 0o640, ["DeviceAllow=char-mem rw"]),
    ],
)
def test_installer_fills_in_the_path_and_the_devices_drop_in(tmp_path, group, mode, dropin):
    devices = _cards(tmp_path / "dev", group, mode)
    root = _stage(tmp_path / "root")
    result = _run(INSTALL, "--bindir", BINDIR, "--root", root, "--devices", devices)
    assert result.returncode == 0, result.stderr
    units = root / "etc" / "systemd" / "system"
    unit = (units / UNIT).read_text()
    assert "@BINDIR@" not in unit
    assert f"ExecStart={BINDIR}/corvane-smi exporter " in unit
    lines = (units / f"{UNIT}.d" / "devices.conf").read_text().splitlines()
    assert lines[1:] == ["[Service]"] + [d.format(group=_group_name(group)) for d in dropin]
    assert ("only root may open" in result.stderr) == ("SupplementaryGroups" not in lines[-1])

    if shutil.which("systemd-analyze"):
        # systemd reads the drop-in as it is; the command, staged only, is swapped for one that
        # exists here, since verify looks for it.
        (units / UNIT).write_text(re.sub(r"(?m)^ExecStart=\S+", "ExecStart=/bin/true", unit))
        verify = subprocess.run(
            ["systemd-analyze", "verify", str(units / UNIT)],
            env={**os.environ, "SYSTEMD_UNIT_PATH": f"{units}:"},
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert verify.returncode == 0 and verify.stdout + verify.stderr == "", verify


@root_only
def test_installer_without_cards_leaves_the_unit_alone_and_removes_only_its_own_drop_in(
    tmp_path,
):
    root = _stage(tmp_path / "root")
    units = root / "etc" / "systemd" / "system"
    args = ["--bindir", BINDIR, "--root", root, "--devices"]
    assert _run(INSTALL, *args, _cards(tmp_path / "dev", 5, 0o660)).returncode == 0
    dropin = units / f"{UNIT}.d" / "devices.conf"
    assert dropin.exists()

    result = _run(INSTALL, *args, tmp_path / "gone")
    assert result.returncode == 0, result.stderr
    assert "run this again once the driver is loaded" in result.stdout
    assert (units / UNIT).exists() and not dropin.exists()

    # A drop-in of that name that the user wrote is neither replaced nor removed.
    dropin.write_text("[Service]\nSupplementaryGroups=mine\n")
    assert _run(INSTALL, *args, tmp_path / "gone").returncode == 0
    result = _run(INSTALL, *args, tmp_path / "dev")
    assert result.returncode == 1 and "is not one this script wrote" in result.stderr
    assert dropin.read_text() == "[Service]\nSupplementaryGroups=mine\n"


@pytest.mark.parametrize(
    "args, interpreter, message",
    [
        (["--bindir", "/root/venv/bin"], None, "the service cannot see /root/venv/bin"),
        (["--bindir", "/home/ann/.local/bin"], None, "cannot see /home/ann/.local/bin"),
        (["--bindir", "/tmp/venv/bin"], None, "the service cannot see /tmp/venv/bin"),
        (["--bindir", "opt/bin"], None, "--bindir must be an absolute path"),
        (["--bindir", "/srv/corvane smi"], None, "would need quoted"),
        ([], None, "with --root, name the command's folder with --bindir"),
        (["--bindir", "/usr/share"], None, "/usr/share/corvane-smi does not exist"),
        # A virtual environment made by a Python in a home directory runs that Python.
        (
            ["--bindir", BINDIR],
            "/root/.pyenv/versions/3.11.7/bin/python3",
            "the service cannot see /root/.pyenv/versions/3.11.7/bin/python3",
        ),
    ],
)
def test_installer_refuses_a_command_the_unit_cannot_run(tmp_path, args, interpreter, message):
    root = _stage(tmp_path / "root", interpreter) if interpreter else tmp_path / "root"
    result = _run(INSTALL, *args, "--root", root)
    assert result.returncode == 1
    assert message in result.stderr
    assert not (root / "etc").exists()


def test_installer_without_root_checks_the_command_where_it_is():
    # Refused before anything is written, so the machine's own /etc is never touched.
    result = _run(INSTALL, "--bindir", "/nonexistent/bin")
    assert result.returncode == 1 and "no such folder: /nonexistent/bin" in result.stderr


def _daemonset(name="daemonset.yaml"):
    return yaml.safe_load((DEPLOY / "kubernetes" / name).read_text())


def _image_user():
    """The user and group the image runs as (its USER line)."""
    user = re.search(r"^USER (\d+):(\d+)$", CONTAINERFILE.read_text(), re.M)
    return int(user.group(1)), int(user.group(2))


def _cdi(*args, env):
    return subprocess.run(
        [*plugin_command(), "cdi", *map(str, args)],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )


@pytest.mark.corvane_sim_profile("server8")
@pytest.mark.parametrize("owner", [None, (2000, 3000)], ids=["default owner", "--owner"])
def test_monitor_cdi_file_gives_the_exporter_user_every_card_file_and_the_library(
    tmp_path, smi, simulated_host, owner
):
    _, _, files, _ = read_host(smi)
    library = tmp_path / "vendor" / "lib"
    library.mkdir(parents=True)
    output = tmp_path / "cdi" / "monitor.json"
    args = ["--monitor", "--simulator", "--library-dir", library, "--output", output]
    if owner is not None:
        args += ["--owner", "{}:{}".format(*owner)]
    result = _cdi(*args, env=child_environment("server8"))
    assert result.returncode == 0, result.stderr
    assert "8 SIMULATED cards" in result.stderr
    spec = json.loads(output.read_text())
    assert spec["kind"] == "corvane.com/npu-monitor"
    # Simulated cards say so to the container, as the device plugin's file does.
    assert spec["containerEdits"] == {"env": ["CORVANE_SMI_SIMULATED=1"]}
    [device] = spec["devices"]
    assert device["name"] == "all"
    edits = device["containerEdits"]
    manifest = _daemonset()
    pod = manifest["spec"]["template"]["spec"]["securityContext"]
    # By default the nodes belong to the user the DaemonSet and the image run as.
    uid, gid = owner or (pod["runAsUser"], pod["runAsGroup"])
    assert owner is not None or (uid, gid) == _image_user()
    assert edits["deviceNodes"] == [
        {"path": path, "permissions": "rw", "uid": uid, "gid": gid}
        for paths in files
        for path in paths
    ]
    assert edits["mounts"] == [
        {
            "hostPath": str(library),
            "containerPath": str(library),
            "options": ["ro", "nosuid", "nodev", "rbind"],
        }
    ]
    # What the DaemonSet's annotation asks for is what the file defines.
    annotations = manifest["spec"]["template"]["metadata"]["annotations"]
    requested = [v for k, v in annotations.items() if k.startswith("cdi.k8s.io/")]
    assert requested == [f"{spec['kind']}={device['name']}"]


# Every card's library call answers with the same two files, as a driver's shared control node
# would be named for each card.
SHARED_FILES = """
import simulator as records
shared = records.DeviceFiles()
shared.count = 2
shared.entries[0] = records.DeviceFile(0, 3, b"/dev/corvane/ctl")
shared.entries[1] = records.DeviceFile(0, 3, b"/dev/corvane/npu")
sim.craft("get_device_files", shared)
"""


def test_monitor_cdi_file_lists_a_file_shared_by_cards_once(run_cli, tmp_path):
    output = tmp_path / "monitor.json"
    args = ["--monitor", "--simulator", "--library-dir", tmp_path, "--output", output]
    result = run_cli("cdi", *map(str, args), cards=3, setup=SHARED_FILES)
    assert result.returncode == 0, result.stderr
    [device] = json.loads(output.read_text())["devices"]
    paths = [node["path"] for node in device["containerEdits"]["deviceNodes"]]
    assert paths == ["/dev/corvane/ctl", "/dev/corvane/npu"]


PLUGIN_FILE = '{"cdiVersion": "0.6.0", "kind": "corvane.com/npu", "devices": []}\n'


@pytest.mark.parametrize(
    "args, existing, setup, status, message",
    [
        (["--monitor", "--library-dir", "{tmp}/gone"], None, "", 2, "no such directory"),
        (["--monitor", "--library-dir", "lib"], None, "", 2, "not an absolute path"),
        (["--monitor", "--owner", "10001"], None, "", 2, "expected UID:GID"),
        (["--owner", "1:1"], None, "", 2, "--owner and --library-dir go with --monitor"),
        (
            ["--monitor"],
            None,
            "sim.force('get_device_files', 4)",
            1,
            "no card's device files could be read: nothing written",
        ),
        # Neither a file of another program nor the device plugin's CDI file is replaced.
        (["--monitor"], "cdiVersion: mine\n", "", 1, "is not a CDI file of kind"),
        (["--monitor"], PLUGIN_FILE, "", 1, "not a CDI file of kind corvane.com/npu-monitor"),
        (
            [],
            '{"kind": "corvane.com/npu-monitor"}',
            "",
            1,
            "not a CDI file of kind corvane.com/npu;",
        ),
    ],
    ids=[
        "no library folder",
        "relative library folder",
        "bad owner",
        "owner without --monitor",
        "no device file",
        "another program's file",
        "the plugin's file",
        "the monitor's file for the plugin",
    ],
)
def test_cdi_file_writer_refuses(run_cli, tmp_path, args, existing, setup, status, message):
    output = tmp_path / "out.json"
    if existing is not None:
        output.write_text(existing)
    if "--library-dir" not in args:
        args = [*args, "--library-dir", str(tmp_path)] if "--monitor" in args else args
    args = [arg.format(tmp=tmp_path) for arg in args]
    result = run_cli("cdi", "--simulator", *args, "--output", str(output), setup=setup)
    assert result.returncode == status, result.stderr
    assert message in result.stderr
    assert (output.read_text() if output.exists() else None) == existing


def test_daemonset_variants_differ_only_in_how_they_reach_the_cards():
    unprivileged, privileged = (
        _daemonset(name) for name in ("daemonset.yaml", "daemonset-privileged.yaml")
    )
    version = re.search(r'^version = "([^"]+)"', (ROOT / "pyproject.toml").read_text(), re.M).group(
        1
    )
    for manifest in (unprivileged, privileged):
        pod = manifest["spec"]["template"]["spec"]
        [container] = pod["containers"]
        assert container["image"].endswith(f":{version}")
        assert pod["securityContext"]["runAsNonRoot"] is True
        assert container["securityContext"]["capabilities"] == {"drop": ["ALL"]}
        # Never the host's whole /dev.
        assert all(v["hostPath"]["path"] != "/dev" for v in pod.get("volumes", []))
        assert all(m["mountPath"] != "/dev" for m in container.get("volumeMounts", []))

    # Take the privileged variant's access to the node away: what is left is the other variant,
    # which gets the cards and the library through its CDI annotation instead.
    expected = copy.deepcopy(privileged)
    template = expected["spec"]["template"]
    [container] = template["spec"]["containers"]
    assert container["securityContext"].pop("privileged") is True
    container["securityContext"]["allowPrivilegeEscalation"] = False
    library = str(Path(container_env(container)["CORVANE_SMI_LIBRARY"]).parent)
    mounts = {m["mountPath"]: m["name"] for m in container.pop("volumeMounts")}
    volumes = {v["name"]: v for v in template["spec"].pop("volumes")}
    assert {path: volumes[name]["hostPath"]["path"] for path, name in mounts.items()} == {
        "/dev/corvane": "/dev/corvane",
        library: library,
    }
    annotations = unprivileged["spec"]["template"]["metadata"]["annotations"]
    template["metadata"]["annotations"].update(
        {k: v for k, v in annotations.items() if k.startswith("cdi.k8s.io/")}
    )
    assert expected == unprivileged


def container_env(container):
    return {e["name"]: e["value"] for e in container["env"]}
