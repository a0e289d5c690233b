"""The deployment helpers as an operator runs them: the systemd unit's installer and the CDI file
writer, on device nodes made in a temporary folder (never the machine's own /dev), and the two
DaemonSet variants, which must differ only in how they reach the cards."""

import copy
import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

import pytest
import yaml

ROOT = Path(__file__).resolve().parent.parent
DEPLOY = ROOT / "deploy"
INSTALL = DEPLOY / "systemd" / "install.sh"
WRITE_CDI = DEPLOY / "kubernetes" / "write-cdi-file.sh"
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


@root_only
def test_cdi_file_gives_the_exporter_user_every_card_node_and_the_library(tmp_path):
    devices = _cards(tmp_path / "dev")
    library = tmp_path / "vendor" / "lib"
    library.mkdir(parents=True)
    output = tmp_path / "cdi" / "corvane-npu-monitor.yaml"
    args = ["--devices", devices, "--library", library, "--output", output, "--uid", 2000]
    result = _run(WRITE_CDI, *args)
    assert result.returncode == 0, result.stderr
    spec = yaml.safe_load(output.read_text())
    assert spec["kind"] == "corvane.com/npu-monitor"
    [device] = spec["devices"]
    assert device["name"] == "all"
    edits = device["containerEdits"]
    assert edits["deviceNodes"] == [
        {"path": str(devices / name), "permissions": "rw", "uid": 2000, "gid": 10001}
        for name in sorted(NODES)
    ]
    assert edits["mounts"] == [
        {
            "hostPath": str(library),
            "containerPath": str(library),
            "options": ["ro", "nosuid", "nodev", "rbind"],
        }
    ]
    # What the DaemonSet's annotation asks for is what the file defines.
    manifest = yaml.safe_load((DEPLOY / "kubernetes" / "daemonset.yaml").read_text())
    annotations = manifest["spec"]["template"]["metadata"]["annotations"]
    requested = [v for k, v in annotations.items() if k.startswith("cdi.k8s.io/")]
    assert requested == [f"{spec['kind']}={device['name']}"]


@root_only
@pytest.mark.parametrize(
    "prepare, message",
    [
        (lambda dev, out: None, "no such folder"),
        (lambda dev, out: dev.mkdir(), "no character device in"),
        (
            lambda dev, out: (
                _cards(dev),
                os.mknod(dev / "npu0" / "a b", stat.S_IFCHR | 0o600, os.makedev(1, 3)),
            ),
            "a path with such characters is not written",
        ),
        (
            lambda dev, out: (_cards(dev), out.write_text("cdiVersion: mine\n")),
            "is not one this script wrote",
        ),
    ],
    ids=["no folder", "no node", "odd path", "foreign file"],
)
def test_cdi_file_writer_refuses(tmp_path, prepare, message):
    devices, output = tmp_path / "dev", tmp_path / "out.yaml"
    prepare(devices, output)
    before = output.read_text() if output.exists() else None
    result = _run(WRITE_CDI, "--devices", devices, "--library", tmp_path, "--output", output)
    assert result.returncode == 1 and message in result.stderr, result.stderr
    assert (output.read_text() if output.exists() else None) == before


def test_daemonset_variants_differ_only_in_how_they_reach_the_cards():
    unprivileged, privileged = (
        yaml.safe_load((DEPLOY / "kubernetes" / name).read_text())
        for name in ("daemonset.yaml", "daemonset-privileged.yaml")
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
