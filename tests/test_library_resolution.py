"""Which libcorvane_smi serves: the vendor's wherever the system's loader would find it, the
bundled simulator only when asked, and a clear failure otherwise.

Each case runs a fresh interpreter in a private mount namespace whose /etc/ld.so.cache is one
built for the case, so stand-in vendor libraries are visible to the loader without touching the
machine's configuration. The suite runs this against the installed package (tests/run_all.sh) and
against the build tree (tools/sanitized_pytest.sh); the wheel builds run it against each wheel.
"""

import json
import os
import shutil
import subprocess
import sys

import pytest
import standin
from standin import NAME, STANDIN_DRIVER

SIMULATOR = "CORVANE_SMI_SIMULATOR"
LIBRARY = "CORVANE_SMI_LIBRARY"

# Prints what init() and driver_info() gave and which library serves, as JSON. init() is called
# again twice, as a program that retries would: the library writes no line twice.
PROBE = """
import json
import corvane_smi_py as smi
from corvane_smi_tools.library import serving

out = {}
for step, call in (("init", smi.init), ("driver", smi.driver_info)):
    try:
        out[step] = str(call()) if step == "driver" else "ok" if call() is None else "?"
    except RuntimeError as error:
        out[step] = str(error)
for _ in range(2):
    try:
        smi.init()
    except RuntimeError:
        pass
found = serving(smi)
out["kind"], out["path"] = found.kind, found.path
print(json.dumps(out))
"""


def _why_not_hermetic():
    if not sys.platform.startswith("linux"):
        return "needs Linux"
    if os.geteuid() != 0:
        return "needs root, for a private mount namespace with its own loader cache"
    for tool in ("unshare", "mount"):
        if shutil.which(tool) is None:
            return f"needs {tool}"
    if _ldconfig() is None:
        return "needs ldconfig"
    if standin.why_not_buildable() is not None:
        return standin.why_not_buildable()
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"cannot make a mount namespace here: {probe.stderr.strip()}"
    return None


def _ldconfig():
    return shutil.which("ldconfig") or next(
        (p for p in ("/sbin/ldconfig", "/usr/sbin/ldconfig") if os.path.exists(p)), None
    )


pytestmark = pytest.mark.skipif(_why_not_hermetic() is not None, reason=str(_why_not_hermetic()))


@pytest.fixture(scope="module")
def host(tmp_path_factory, smi):
    """Stand-in vendor libraries (a complete one, one lacking a function) and loader caches that
    list the complete one, the incomplete one, or only the system's own directories."""
    root = tmp_path_factory.mktemp("host")
    paths = {
        "bundled": os.path.realpath(
            os.path.join(os.path.dirname(smi.__file__), "corvane_smi_py.libs", NAME)
        )
    }
    for kind, defines in (("vendor", []), ("broken", ["STANDIN_LACKS_TEMPERATURE"])):
        directory = root / kind
        directory.mkdir()
        paths[kind] = standin.build(directory, *defines)
        paths[f"{kind}_dir"] = str(directory)
    for name, directories in (("plain", []), ("vendor", ["vendor"]), ("broken", ["broken"])):
        conf = root / f"{name}.conf"
        conf.write_text("".join(f"{root / d}\n" for d in directories))
        cache = root / f"{name}.cache"
        subprocess.run([_ldconfig(), "-X", "-C", str(cache), "-f", str(conf)], check=True)
        paths[f"{name}.cache"] = str(cache)
    return paths


def probe(host, cache, **settings):
    """Runs PROBE in a namespace where /etc/ld.so.cache is `cache`; returns (result, stderr)."""
    env = {k: v for k, v in os.environ.items() if k not in (SIMULATOR, LIBRARY, "LD_LIBRARY_PATH")}
    for key, value in settings.items():
        value = value.format(**host)
        # Preloads of the environment (sanitizer runtimes) stay first.
        env[key] = f"{env[key]}:{value}" if key == "LD_PRELOAD" and env.get(key) else value
    command = [
        "unshare",
        "--mount",
        "--",
        "sh",
        "-c",
        'mount --bind "$0" /etc/ld.so.cache && exec "$@"',
        host[f"{cache}.cache"],
        sys.executable,
        "-c",
        PROBE,
    ]
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout), done.stderr


SERVED = [
    # (case, cache, settings, kind and path that serve)
    ("vendor in the loader cache", "vendor", {}, ("vendor", "vendor")),
    ("vendor named outright", "plain", {LIBRARY: "{vendor}"}, ("vendor", "vendor")),
    (
        "the named library comes before the cache",
        "broken",
        {LIBRARY: "{vendor}"},
        ("vendor", "vendor"),
    ),
    ("simulator asked, no vendor", "plain", {SIMULATOR: "1"}, ("simulator", "bundled")),
    ("simulator asked wins over the cache", "vendor", {SIMULATOR: "1"}, ("simulator", "bundled")),
    (
        "simulator asked wins over the named library",
        "plain",
        {SIMULATOR: "1", LIBRARY: "{vendor}"},
        ("simulator", "bundled"),
    ),
    ("simulator setting 0 asks for nothing", "vendor", {SIMULATOR: "0"}, ("vendor", "vendor")),
    (
        "LD_LIBRARY_PATH binds a vendor library directly",
        "plain",
        {"LD_LIBRARY_PATH": "{vendor_dir}", SIMULATOR: "1"},
        ("vendor", "vendor"),
    ),
    (
        "a preloaded double takes over",
        "plain",
        {"LD_PRELOAD": "{vendor}", SIMULATOR: "1"},
        ("vendor", "vendor"),
    ),
]


@pytest.mark.parametrize("case, cache, settings, expected", SERVED, ids=[c[0] for c in SERVED])
def test_which_library_serves(host, case, cache, settings, expected):
    result, stderr = probe(host, cache, **settings)
    kind, path = expected
    assert (result["kind"], result["path"]) == (kind, host[path]), stderr
    assert result["init"] == "ok", stderr
    if kind == "vendor":
        assert result["driver"] == STANDIN_DRIVER
    else:
        assert result["driver"] != STANDIN_DRIVER
    assert stderr == ""


FAILED = [
    # (case, cache, settings, init's error, what the library's line must name)
    (
        "nothing found",
        "plain",
        {},
        "Device not found error",
        ["no vendor libcorvane_smi.so found", "/etc/ld.so.cache", "CORVANE_SMI_SIMULATOR=1"],
    ),
    (
        "simulator setting not 0 or 1",
        "vendor",
        {SIMULATOR: "yes"},
        "Invalid argument error",
        ['CORVANE_SMI_SIMULATOR="yes"'],
    ),
    (
        "library setting not a path",
        "vendor",
        {LIBRARY: NAME},
        "Invalid argument error",
        [f'CORVANE_SMI_LIBRARY="{NAME}"', "not a path"],
    ),
    (
        "library setting names no file",
        "vendor",
        {LIBRARY: "/nonexistent/" + NAME},
        "Invalid argument error",
        ['CORVANE_SMI_LIBRARY="/nonexistent/', "names no file"],
    ),
    (
        "library setting names the bundled library",
        "vendor",
        {LIBRARY: "{bundled}"},
        "Invalid argument error",
        ["the bundled library itself"],
    ),
    (
        "vendor in the cache lacks a function",
        "broken",
        {},
        "Invalid argument error",
        ["{broken}", "corvane_smi_get_device_temperature"],
    ),
    (
        "named vendor lacks a function",
        "plain",
        {LIBRARY: "{broken}"},
        "Invalid argument error",
        ['CORVANE_SMI_LIBRARY="{broken}"', "corvane_smi_get_device_temperature"],
    ),
]


@pytest.mark.parametrize("case, cache, settings, error, named", FAILED, ids=[c[0] for c in FAILED])
def test_failures_are_one_line_and_an_error(host, case, cache, settings, error, named):
    if case == "nothing found" and any(
        os.path.exists(os.path.join(d, NAME)) for d in ("/lib", "/usr/lib", "/lib64", "/usr/lib64")
    ):
        pytest.skip("this machine has a libcorvane_smi.so in a default directory")
    result, stderr = probe(host, cache, **settings)
    assert result == {"init": error, "driver": "Uninitialized error", "kind": "none", "path": None}
    lines = stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("corvane_smi: "), stderr
    for part in named:
        assert part.format(**host) in lines[0]


def test_a_process_keeps_the_library_it_started_with(host):
    """A later init() that would choose another library fails instead of mixing two libraries'
    handles and observers."""
    code = PROBE.replace(
        "found = serving(smi)",
        "import os\n"
        "os.environ.pop('CORVANE_SMI_SIMULATOR')\n"
        "try:\n    smi.init()\nexcept RuntimeError as error:\n    out['again'] = str(error)\n"
        "found = serving(smi)",
    )
    env = {k: v for k, v in os.environ.items() if k != LIBRARY}
    env[SIMULATOR] = "1"
    command = [
        "unshare",
        "--mount",
        "--",
        "sh",
        "-c",
        'mount --bind "$0" /etc/ld.so.cache && exec "$@"',
        host["vendor.cache"],
        sys.executable,
        "-c",
        code,
    ]
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=60)
    result = json.loads(done.stdout)
    assert result["again"] == "Invalid argument error"
    assert (result["kind"], result["path"]) == ("simulator", host["bundled"])
    assert "cannot take over" in done.stderr and host["vendor"] in done.stderr


@pytest.mark.parametrize(
    "args, heading",
    [
        ([], True),
        (["--json"], True),
        (["version", "--json"], True),
        (["log", "--count", "1"], False),
        (["--format", "csv"], False),
    ],
)
def test_the_command_on_a_vendor_library_claims_no_simulation(host, args, heading):
    env = {k: v for k, v in os.environ.items() if k not in (SIMULATOR, "LD_LIBRARY_PATH")}
    env[LIBRARY] = host["vendor"]
    done = subprocess.run(
        [sys.executable, "-m", "corvane_smi_cli", *args],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert "SIMULATED" not in done.stdout + done.stderr
    if heading:
        assert STANDIN_DRIVER in done.stdout
    if "--json" in args:
        assert json.loads(done.stdout)["simulated"] is False
