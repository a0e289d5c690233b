"""corvane-smi's fields for scripts (--query, CSV, log), its labels, its start without a library,
and its behaviour when output or the user stops it."""

import csv
import io
import os
import re
import signal
import subprocess
import sys
import time

import pytest
from cli_support import VERSION, ok_json, strict_json

SETTING = "CORVANE_SMI_SIMULATOR"
# ---- which library serves, and saying so ----


@pytest.mark.parametrize(
    "env, library_line",
    [
        ({SETTING: None}, "no vendor libcorvane_smi.so found"),
        ({SETTING: "yes"}, 'CORVANE_SMI_SIMULATOR="yes" is not 0 or 1'),
        (
            {SETTING: None, "CORVANE_SMI_LIBRARY": "libcorvane_smi.so"},
            'CORVANE_SMI_LIBRARY="libcorvane_smi.so" is not a path',
        ),
        (
            {SETTING: None, "CORVANE_SMI_LIBRARY": "/nonexistent/libcorvane_smi.so"},
            'CORVANE_SMI_LIBRARY="/nonexistent/libcorvane_smi.so" names no file',
        ),
    ],
)
@pytest.mark.parametrize("args", [[], ["info", "--json"], ["set-governor", "0", "powersave"]])
def test_without_a_library_its_own_line_alone_and_exit_1(run_cli, env, library_line, args):
    result = run_cli(*args, env=env)
    assert result.returncode == 1
    # The library says why, with its hint, once; the command does not say it again.
    (line,) = result.stderr.splitlines()
    assert line.startswith(f"corvane_smi: {library_line}")
    if "--json" in args:
        document = strict_json(result.stdout)
        assert document["error"] == {"message": line[len("corvane_smi: ") :], "exit_status": 1}
    else:
        assert result.stdout == ""


@pytest.mark.parametrize(
    "args",
    [
        ["--simulator", "--json"],
        ["info", "--json", "--simulator"],
        ["--json", "topo", "--simulator"],
    ],
)
def test_simulator_option_asks_for_the_simulator_before_or_after_the_command(run_cli, args):
    document = ok_json(run_cli(*args, env={SETTING: None}))
    assert document["simulated"] is True
    assert len(document["devices"]) == 2


def test_header_and_json_say_simulated(run_cli):
    text = run_cli()
    assert text.stdout.splitlines()[0].startswith(f"corvane-smi {VERSION}  SIMULATED cards  driver")
    for args in (["--json"], ["info", "--json"], ["topo", "--json"], ["version", "--json"]):
        assert ok_json(run_cli(*args))["simulated"] is True
    for args in (["info"], ["topo"], ["--query", "name"]):
        assert "SIMULATED cards" in run_cli(*args).stdout.splitlines()[0]


CSV_NOTE = "corvane-smi: SIMULATED cards: these values come from the bundled simulator"


@pytest.mark.parametrize(
    "args, stream, first_line",
    [
        (["log", "--count", "1"], "stdout", "# SIMULATED cards"),
        (["dmon", "--count", "1", "--format", "csv,noheader"], "stderr", CSV_NOTE),
        (["--format", "csv"], "stderr", CSV_NOTE),
        (["--query", "name", "--format", "csv,nounits"], "stderr", CSV_NOTE),
        (
            ["set-governor", "0", "performance"],
            "stdout",
            "Card 0 (npu0, SIMULATED): governor profile Performance (was Performance)",
        ),
    ],
)
def test_forms_without_a_heading_say_simulated_too(run_cli, args, stream, first_line):
    result = run_cli(*args)
    assert result.returncode == 0, result.stderr
    assert getattr(result, stream).splitlines()[0] == first_line


def test_version_names_the_serving_library(run_cli, smi, sim):
    from corvane_smi_tools.library import serving

    expected = serving(smi)
    assert expected.kind == "simulator"
    document = ok_json(run_cli("version", "--json"))
    assert document["view"] == "version"
    assert document["version"] == smi.__version__
    assert document["library"] == {"kind": "simulator", "path": expected.path}
    assert os.path.isfile(document["library"]["path"])
    assert document["driver"]["text"] == str(smi.driver_info())
    result = run_cli("version")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"corvane-smi {smi.__version__} (corvane_smi_py {smi.__version__})",
        f"library    {expected.path}",
        "serving    simulator  (SIMULATED cards)",
        f"driver     {smi.driver_info()}",
        "simulated  yes",
    ]


# ---- options before or after the command ----


@pytest.mark.parametrize(
    "before, after",
    [
        (["--json", "-d", "1", "info"], ["info", "-d", "1", "--json"]),
        (["-d", "0", "topo", "--json", "-d", "2"], ["topo", "--json", "--device", "0,2"]),
        (["--count", "1", "--json", "-d", "2", "log"], ["log", "--json", "-d2", "--count", "1"]),
        (
            ["-d", "1", "--json", "set-governor", "PowerSave"],
            ["set-governor", "1", "powersave", "--json"],
        ),
        (["--json", "version"], ["version", "--json"]),
    ],
)
def test_options_mean_the_same_before_and_after_the_command(run_cli, before, after):
    first, second = (ok_json(run_cli(*args, cards=3)) for args in (before, after))
    for document in (first, second):
        document.pop("time")
        for card in document.get("devices", []):
            # Readings move between the two runs; which cards and which keys must not.
            for key in list(card):
                if key not in ("index", "name", "bdf", "uuid", "serial", "error"):
                    card[key] = type(card[key]).__name__
    assert first == second


@pytest.mark.parametrize(
    "selector",
    [
        "1d3abd75-4f99-4b67-8c07-b82fbfda5075",
        "1D3A",
        "0000:3e:00.0",
        "3e:00.0",
        "cvn2411-03248",
        "1",
    ],
)
def test_every_kind_of_selector_chooses_the_card(run_cli, selector):
    assert [c["index"] for c in ok_json(run_cli("info", "--json", "-d", selector))["devices"]] == [
        1
    ]
    result = run_cli("set-governor", selector, "POWERSAVE")
    assert (
        result.stdout == "Card 1 (npu1, SIMULATED): governor profile PowerSave (was Performance)\n"
    )


# ---- fields ----


def test_help_query_lists_each_field_once_under_its_json_key(run_cli):
    result = run_cli("--help-query", env={SETTING: None})
    assert result.returncode == 0
    lines = result.stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("FIELD"))
    names = []
    for line in lines[start + 1 :]:
        if not line:
            break
        name, unit, meaning = line.split(None, 2)
        names.append(name)
        assert meaning
    assert len(names) == len(set(names))
    # Each field is a key of the JSON documents (nested keys dotted), so one name per value.
    overview = ok_json(run_cli("--json"))["devices"][0]
    info = ok_json(run_cli("info", "--json"))["devices"][0]

    def lookup(document, dotted):
        for part in dotted.split("."):
            document = document[part]
        return document

    for name in names:
        source = info if name in info or name.split(".")[0] in info else overview
        lookup(source, name)
    assert {
        "index",
        "uuid",
        "serial",
        "bdf",
        "power_w",
        "temperature_c.soc_peak",
        "utilization_percent",
        "cores.available",
    } <= set(names)


def module_values(dev):
    info = dev.device_info()
    temperature = dev.device_temperature()
    percents = [pe.pe_usage_percentage() for pe in dev.core_utilization().pe_utilization()]
    statuses = [str(pe.status()) for pe in dev.core_status().pe_status()]
    return {
        "name": info.name(),
        "uuid": info.uuid(),
        "serial": info.serial(),
        "bdf": info.bdf(),
        "arch": str(info.arch()),
        "core_num": info.core_num(),
        "numa_node": info.numa_node(),
        "device_major": info.major(),
        "firmware_version.text": str(info.firmware_version()),
        "governor": str(dev.governor_profile()),
        "alive": dev.liveness(),
        "temperature_c.ambient": temperature.ambient(),
        "power_w": dev.power_consumption(),
        "utilization_percent": sum(percents) / len(percents),
        "memory_frequency_mhz": dev.memory_frequency().frequency(),
        "cores.occupied": statuses.count("occupied"),
    }


QUERY = [
    "name",
    "uuid",
    "serial",
    "bdf",
    "arch",
    "core_num",
    "numa_node",
    "device_major",
    "firmware_version.text",
    "governor",
    "alive",
    "temperature_c.ambient",
    "power_w",
    "utilization_percent",
    "memory_frequency_mhz",
    "cores.occupied",
]
# Readings that move with time are compared within these distances.
MOVING = {
    "temperature_c.ambient": 3.0,
    "power_w": 40.0,
    "utilization_percent": 40.0,
    "memory_frequency_mhz": 32,
    "cores.occupied": 1,
}


def test_query_json_and_csv_give_the_modules_values(run_cli, devices):
    # On this process's simulated host, so that both read the host's time.
    host = {"CORVANE_SMI_SIM_STATE": os.environ["CORVANE_SMI_SIM_STATE"]}
    fields = ",".join(["index", *QUERY])
    document = ok_json(run_cli("--query", fields, "--json", env=host))
    assert document["view"] == "query"
    rows = list(
        csv.reader(
            io.StringIO(run_cli("--query", fields, "--format", "csv,nounits", env=host).stdout)
        )
    )
    assert rows[0] == ["index", *QUERY]
    assert len(rows) == 1 + len(devices) == 1 + len(document["devices"])
    for position, (dev, card, row) in enumerate(zip(devices, document["devices"], rows[1:])):
        expected = module_values(dev)
        assert card["index"] == int(row[0]) == position
        assert card["error"] is None
        for name, cell in zip(QUERY, row[1:]):
            # Dotted names are nested keys, as in every document.
            value = card
            for key in name.split("."):
                value = value[key]
            if name in MOVING:
                assert value == pytest.approx(expected[name], abs=MOVING[name])
                assert float(cell) == pytest.approx(value, abs=MOVING[name])
            elif name == "alive":
                assert value is expected[name] and cell == ("yes" if value else "no")
            else:
                assert value == expected[name] and cell == str(value)


@pytest.mark.parametrize(
    "form, header, row",
    [
        (
            "csv",
            "index,power_w [W],temperature_c.soc_peak [C],utilization_percent [%]",
            "0,83.9 W,50.0 C,34 %",
        ),
        (
            "CSV,NOUNITS",
            "index,power_w,temperature_c.soc_peak,utilization_percent",
            "0,83.9,50.0,34",
        ),
        ("csv,noheader,nounits", None, "0,83.9,50.0,34"),
        ("csv,nounits,noheader", None, "0,83.9,50.0,34"),
    ],
)
def test_csv_options_and_rounding(run_cli, form, header, row):
    result = run_cli(
        "-d",
        "0",
        "--query",
        "index,power_w,temperature_c.soc_peak,utilization_percent",
        "--format",
        form,
        setup=CRAFTED,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ([header] if header else []) + [row]


# Readings with more digits than text shows: 83.93599999999999 W, 49.96 C, and PEs averaging
# 33.5 %, on both cards.
CRAFTED = """
from simulator import CoreUtilization, DeviceTemperature
sim.craft("get_device_power_consumption", 83.93599999999999)
sim.craft("get_device_temperature", DeviceTemperature(49.96, 30.04))
usage = CoreUtilization()
usage.count = 2
for entry, (core, percent) in zip(usage.entries, [(0, 33.25), (1, 33.75)]):
    entry.core, entry.time_window_mill, entry.pe_usage_percentage = core, 100, percent
sim.craft("get_core_utilization", usage)
"""


def test_text_rounds_and_json_keeps_full_values(run_cli):
    result = run_cli("-d", "1", setup=CRAFTED)
    row = result.stdout.splitlines()[3].split()
    assert row[6:10] == ["50.0", "30.0", "83.9", "34"]
    card = ok_json(run_cli("-d", "1", "--json", setup=CRAFTED))["devices"][0]
    assert card["power_w"] == 83.93599999999999
    assert card["temperature_c"] == {"soc_peak": 49.96, "ambient": 30.04}
    assert card["utilization_percent"] == 33.5
    text = run_cli("-d", "1", "--query", "power_w,utilization_percent", setup=CRAFTED)
    assert text.stdout.splitlines()[3:] == ["   83.9                   34"]


# ---- log ----


def test_log_prints_a_header_with_units_then_one_line_per_card_per_interval(run_cli):
    result = run_cli("log", "--count", "3", "--interval", "0.05", cards=2)
    assert result.returncode == 0, result.stderr
    label, titles, units, *lines = result.stdout.splitlines()
    assert label == "# SIMULATED cards"
    assert titles.split() == [
        "#",
        "TIME",
        "IDX",
        "SOC",
        "AMB",
        "POWER",
        "UTIL",
        "CORE",
        "MEM",
        "GOVERNOR",
        "ALIVE",
    ]
    assert units.split()[-6:] == ["C", "C", "W", "%", "MHz", "MHz"]
    assert len(lines) == 3 * 2
    # Fixed columns: every value ends where its title does (text columns start there).
    for line in lines:
        cells = line.split()
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d", cells[0])
        assert len(line) == len(lines[0])
        assert line.index(cells[-1]) + len(cells[-1]) == titles.index("ALIVE") + len("ALIVE")
    assert [line.split()[1] for line in lines] == ["0", "1"] * 3


def test_log_csv_and_json(run_cli):
    result = run_cli(
        "dmon",
        "--count",
        "2",
        "--interval",
        "0.05",
        "--format",
        "csv",
        "--query",
        "power_w,governor",
        "-d",
        "1",
    )
    header, *rows = result.stdout.splitlines()
    assert header == "time,index,power_w [W],governor"
    assert len(rows) == 2 and all(re.fullmatch(r"[^,]+,1,\d+\.\d W,Performance", r) for r in rows)
    result = run_cli("log", "--count", "2", "--interval", "0.05", "--json", "--query", "power_w")
    documents = [strict_json(line) for line in result.stdout.splitlines()]
    assert [d["devices"][0]["index"] for d in documents] == [0, 1, 0, 1]
    assert all(
        d["view"] == "log" and set(d["devices"][0]) == {"index", "power_w", "error"}
        for d in documents
    )


def test_log_writes_each_line_as_it_is_read(child_env):
    """A reader of the pipe sees the first lines long before the second interval."""
    process = subprocess.Popen(
        [sys.executable, "-m", "corvane_smi_cli", "log", "--interval", "30", "--format", "csv"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=child_env,
    )
    try:
        lines = [process.stdout.readline() for _ in range(3)]
        assert process.poll() is None
    finally:
        process.kill()
        process.communicate()
    assert lines[0].startswith("time,index,")
    assert [line.split(",")[1] for line in lines[1:]] == ["0", "1"]


# ---- output that cannot be written, and Ctrl-C ----


@pytest.mark.parametrize(
    "args", [[], ["--json"], ["info"], ["log", "--count", "2", "--interval", "0.01"]]
)
def test_full_output_is_one_line_and_exit_1(run_cli, args):
    with open("/dev/full", "w") as full:
        result = run_cli(*args, cards=64, stdout=full)
    assert result.returncode == 1
    assert (
        result.stderr == "corvane-smi: cannot write to standard output: No space left on device\n"
    )


@pytest.mark.parametrize("args", [[], ["watch", "--count", "1"]])
def test_closed_output_is_one_line_and_exit_1(child_env, args):
    result = subprocess.run(
        [sys.executable, "-m", "corvane_smi_cli", *args],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        env=child_env,
        # Closes standard output in the child before it starts.
        preexec_fn=lambda: os.close(1),
    )
    assert result.returncode == 1
    assert result.stderr == "corvane-smi: standard output is closed\n"


@pytest.mark.parametrize("args", [[], ["--json"], ["topo"], ["log", "--interval", "0.01"]])
def test_reader_gone_ends_quietly_with_1(child_env, args):
    reader, writer = os.pipe()
    # The reader has gone before the tool writes anything, as after `| head -0`.
    os.close(reader)
    try:
        result = subprocess.run(
            [sys.executable, "-m", "corvane_smi_cli", *args],
            stdout=writer,
            stderr=subprocess.PIPE,
            text=True,
            env=child_env,
            timeout=60,
        )
    finally:
        os.close(writer)
    assert result.returncode == 1
    assert result.stderr == ""


# Moments at which Ctrl-C can strike, each reached deterministically: the child sends itself
# SIGINT from there.
INTERRUPT = "import os, signal; os.kill(os.getpid(), signal.SIGINT)"


@pytest.mark.parametrize(
    "args, setup, status",
    [
        # While the tool's own modules load (the entry point has just been imported).
        ([], f"import corvane_smi_cli.__main__\n{INTERRUPT}\nimport corvane_smi_cli.views", -2),
        # While the cards are read.
        (
            ["--json"],
            "import corvane_smi_tools.reading as r\nreal = r.Card.read\n"
            f"def hook(*a):\n    {INTERRUPT}\n    return real(*a)\nr.Card.read = hook",
            -2,
        ),
        # In the middle of a watch frame, where Ctrl-C is the way to stop: a normal end.
        (
            ["watch"],
            "import corvane_smi_tools.reading as r\nreal = r.Card.read\n"
            f"def hook(*a):\n    {INTERRUPT}\n    return real(*a)\nr.Card.read = hook",
            0,
        ),
        (
            ["log"],
            "import corvane_smi_tools.reading as r\nreal = r.Card.read\n"
            f"def hook(*a):\n    {INTERRUPT}\n    return real(*a)\nr.Card.read = hook",
            0,
        ),
    ],
)
def test_ctrl_c_at_any_moment_leaves_no_traceback(run_cli, args, setup, status):
    result = run_cli(*args, setup=setup, cards=4)
    assert result.returncode == status
    assert result.stderr == ""


@pytest.mark.parametrize("args", [["log", "--interval", "0.05"], ["watch", "--interval", "0.05"]])
# Right after the first line, and while waiting between frames.
@pytest.mark.parametrize(("lines", "pause"), [(1, 0), (3, 0.1)])
def test_ctrl_c_from_outside_ends_the_repeating_views_with_0(child_env, args, lines, pause):
    process = subprocess.Popen(
        [sys.executable, "-m", "corvane_smi_cli", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=child_env,
        # A shell without job control starts background jobs with SIGINT ignored.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        for _ in range(lines):
            assert process.stdout.readline()
        time.sleep(pause)
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == 0
    assert stderr == ""


# ---- a command added to the table ----

DELEGATED = """
import os, sys
sys.path.insert(0, {path!r})
from corvane_smi_cli import commands
commands.COMMANDS.append(commands.Command(
    "fake", "a delegated command", (), delegate="fake_exporter"))
"""
FAKE_EXPORTER = """
import os
def main(argv):
    print(argv, os.environ.get("CORVANE_SMI_SIMULATOR"))
    return 3
"""


@pytest.mark.parametrize(
    "args, status, out, err",
    [
        # Options before the command are its own too, as they stand.
        (
            ["--simulator", "fake", "--port", "9", "-d", "x", "--json"],
            3,
            "['--port', '9', '-d', 'x', '--json'] 1\n",
            "",
        ),
        (["fake", "--port", "9", "--simulator"], 3, "['--port', '9'] 1\n", ""),
        (["fake"], 3, "[] None\n", ""),
        (["-d", "0", "--json", "fake", "-d1"], 3, "['-d', '0', '--json', '-d1'] None\n", ""),
        (["--bogus", "fake", "--", "x"], 3, "['--bogus', '--', 'x'] None\n", ""),
    ],
)
def test_a_delegated_command_hands_its_arguments_to_its_package(
    run_cli, tmp_path, args, status, out, err
):
    (tmp_path / "fake_exporter.py").write_text(FAKE_EXPORTER)
    result = run_cli(*args, setup=DELEGATED.format(path=str(tmp_path)), env={SETTING: None})
    assert (result.returncode, result.stdout, result.stderr) == (status, out, err)


@pytest.mark.parametrize(
    "args, expected",
    [
        (["profiles"], ["workstation", "server8", "rack64", "overheat"]),
        (["snapshot", "--simulator", "--profile", "-"], ['"simulated": true']),
        (["--simulator", "reset-state"], ["simulated host state reset"]),
    ],
)
def test_simulator_commands_are_commands_of_corvane_smi(run_cli, tmp_path, args, expected):
    result = run_cli(*args, env={"CORVANE_SMI_SIM_STATE": str(tmp_path / "state")})
    assert result.returncode == 0, result.stderr
    for text in expected:
        assert text in result.stdout


@pytest.mark.parametrize(
    "args, usage, options",
    [
        (
            ["--help"],
            "usage: corvane-smi [-h] [--version] [--json]",
            [
                "-h, --help",
                "--version",
                "--json",
                "--simulator",
                "-d CARD, --device CARD",
                "--query FIELD,...",
                "--format FORMAT",
                "--help-query",
            ],
        ),
        (
            ["info", "-h"],
            "usage: corvane-smi info [-h] [--json]",
            ["-h, --help", "--json", "--simulator", "-d CARD, --device CARD", "--format FORMAT"],
        ),
        (
            ["-h", "dmon"],
            "usage: corvane-smi log [-h] [--json]",
            [
                "-h, --help",
                "--json",
                "--simulator",
                "-d CARD, --device CARD",
                "--interval S",
                "--count N",
                "--query FIELD,...",
                "--format FORMAT",
            ],
        ),
        (
            ["version", "--help", "-d", "x"],
            "usage: corvane-smi version [-h] [--json]",
            ["-h, --help", "--json", "--simulator", "--format FORMAT"],
        ),
    ],
)
def test_help_shows_the_commands_own_usage_and_options(run_cli, args, usage, options):
    result = run_cli(*args, env={SETTING: None})
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith(usage)
    start = lines.index("options:")
    heads = [line[2:].split("  ")[0] for line in lines[start + 1 :] if line.startswith("  -")]
    assert heads == options
    if args == ["--help"]:
        commands = lines[lines.index("commands:") + 1 : lines.index("options:") - 1]
        assert [line.split()[0] for line in commands] == [
            "info",
            "topo",
            "watch",
            "log",
            "set-governor",
            "version",
            "help",
            "exporter",
            "device-plugin",
            "cdi",
            "profiles",
            "snapshot",
            "reset-state",
        ]


def test_csv_quotes_a_value_with_a_comma_or_a_quote(run_cli):
    setup = """
    from simulator import DeviceInfo
    info = DeviceInfo(index=0, arch=2, core_num=8, numa_node=0, major=239, minor=128)
    info.name = b'rack 3, slot "A"'
    info.bdf = b"0000:3b:00.0"
    sim.craft("get_device_info", info)
    """
    result = run_cli("--query", "index,name,bdf", "--format", "csv,noheader", setup=setup)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        '0,"rack 3, slot ""A""",0000:3b:00.0',
        '1,"rack 3, slot ""A""",0000:3b:00.0',
    ]
    assert list(csv.reader(io.StringIO(result.stdout)))[0][1] == 'rack 3, slot "A"'
