"""corvane-smi when things are wrong (no library, a selector that matches nothing), on several
cards at once (set-governor), in the formats scripts read, and its installed help."""

import os
import pty
import re
import subprocess
import sys

import pytest
from cli_support import VERSION, ok_json, strict_json

PROFILES_AFTER = "print([str(d.governor_profile()) for d in corvane_smi_py.list_devices()])"

# ---- no library ----

# Settings that make the bundled library find nothing, whatever the host has installed, with
# the start of the line it writes about each.
NO_LIBRARY = [
    (
        {"CORVANE_SMI_SIMULATOR": None, "CORVANE_SMI_LIBRARY": "/nonexistent/libcorvane_smi.so"},
        'CORVANE_SMI_LIBRARY="/nonexistent/libcorvane_smi.so" names no file',
    ),
    (
        {"CORVANE_SMI_SIMULATOR": None, "CORVANE_SMI_LIBRARY": "libcorvane_smi.so"},
        'CORVANE_SMI_LIBRARY="libcorvane_smi.so" is not a path',
    ),
    ({"CORVANE_SMI_SIMULATOR": "yes"}, 'CORVANE_SMI_SIMULATOR="yes" is not 0 or 1'),
]


SETTINGS = ("CORVANE_SMI_SIMULATOR", "CORVANE_SMI_LIBRARY", "LD_PRELOAD", "LD_LIBRARY_PATH")


def library_line(result):
    """The library's one line on standard error, without its prefix; the command adds none."""
    (line,) = result.stderr.splitlines()
    assert line.startswith("corvane_smi: ")
    return line[len("corvane_smi: ") :]


@pytest.mark.parametrize("env, why", NO_LIBRARY)
def test_version_without_a_library_tells_where_it_looked(run_cli, env, why):
    result = run_cli("version", env=env)
    assert result.returncode == 1
    said = library_line(result)
    assert said.startswith(why)
    lines = result.stdout.splitlines()
    import corvane_smi_py

    assert lines[0] == f"corvane-smi {VERSION} (corvane_smi_py {corvane_smi_py.__version__})"
    assert lines[1] == "library    none answers"
    bundled = lines[2].split(maxsplit=1)[1]
    assert os.path.basename(bundled) == "libcorvane_smi.so" and os.path.isfile(bundled)
    given = {name: env[name] if name in env else os.environ.get(name) for name in SETTINGS}
    settings = [line.split(maxsplit=1)[1] for line in lines if line.startswith("setting ")]
    assert settings == [
        f"{name} not set" if value is None else f"{name}={value}" for name, value in given.items()
    ]
    assert lines[-1] == f"why        {said}"

    document = strict_json(run_cli("version", "--json", env=env).stdout)
    assert document["error"] == {"message": said, "exit_status": 1}
    assert document["versions"] == {
        "corvane-smi": VERSION,
        "corvane_smi_py": corvane_smi_py.__version__,
    }
    assert document["library"] == {"kind": "none", "path": None}
    assert document["search"]["bundled"] == bundled
    assert document["search"]["why"] == said
    assert document["search"]["settings"] == given


def test_version_when_the_serving_library_fails_init(run_cli):
    result = run_cli("version", setup="sim.force('init', 4)")
    assert result.returncode == 1
    # The simulator wrote nothing: the command's own line says it.
    assert result.stderr == "corvane-smi: Device not found error\n"
    lines = result.stdout.splitlines()
    assert lines[1].startswith("library    the bundled simulator (")
    assert lines[1].endswith("libcorvane_smi.so), whose init() failed")
    assert lines[-1] == "why        Device not found error"


# ---- selectors that match nothing ----


@pytest.mark.parametrize(
    "profile, args, said",
    [
        ("rack64", ["-d", "64"], "no card with index 64 (64 cards: 0 to 63)"),
        (
            "rack64",
            ["info", "-d", "rack-npu5"],
            "no card matches 'rack-npu5' as an index, UUID or prefix, PCI address or serial "
            "number; 'rack-npu5' is the name of card 5, which -d 5 selects",
        ),
        ("rack64", ["-d", "0,rack-npu77"], "nearest: rack-npu7 (card 7), rack-npu57 (card 57), "),
        ("rack64", ["set-governor", "99", "powersave"], "no card with index 99 (64 cards: 0 to"),
        ("workstation", ["-d", "7"], "no card with index 7 (2 cards: 0 to 1)"),
        ("workstation", ["topo", "-d", "e9fca054"], "; nearest: e9fca053 (card 0)"),
        ("workstation", ["-d", "3b:00.1"], "; nearest: 3b:00.0 (card 0)"),
        ("workstation", ["log", "-d", "CVN2410-03118"], "; nearest: CVN2410-03117 (card 0), "),
        ("workstation", ["-d", "zzz"], "serial number"),
    ],
)
def test_a_selector_that_matches_nothing_is_one_line(run_cli, profile, args, said):
    result = run_cli(*args, env={"CORVANE_SMI_SIM_PROFILE": profile})
    assert result.returncode == 2
    (line,) = result.stderr.splitlines()
    assert line.startswith("corvane-smi: no card ")
    assert said in line
    # At most a few cards named.
    assert line.count("(card ") <= 3
    assert result.stdout == ""
    document = strict_json(
        run_cli(*args, "--json", env={"CORVANE_SMI_SIM_PROFILE": profile}).stdout
    )
    assert document["error"] == {"message": line[len("corvane-smi: ") :], "exit_status": 2}


# ---- set-governor on several cards ----


@pytest.fixture
def three_cards(tmp_path):
    """Three cards of which card 1 refuses every governor profile."""
    profile = tmp_path / "refusing.json"
    profile.write_text(
        '{"format": 1, "cards": [{}, {"faults": [{"query": "set_governor_profile", '
        '"status": 4}]}, {}]}'
    )
    return {"CORVANE_SMI_SIM_PROFILE": str(profile)}


def report(index, now="PowerSave", was="Performance"):
    return f"Card {index} (npu{index}, SIMULATED): governor profile {now} (was {was})"


REFUSED = "Card 1 (npu1, SIMULATED): failed: set_governor_profile: Device not found error"


@pytest.mark.parametrize(
    "args, status, lines, profiles",
    [
        (["0,2", "powersave", "--yes"], 0, [report(0), report(2)], ["PowerSave", "Performance"]),
        (["-d", "0", "-d", "2", "-y", "powersave"], 0, [report(0), report(2)], None),
        (["powersave", "-d", "all", "--yes"], 1, [report(0), REFUSED, report(2)], None),
        (["all", "powersave", "--yes"], 1, [report(0), REFUSED, report(2)], None),
        (["1", "powersave"], 1, [REFUSED], ["Performance"] * 3),
        (["2", "powersave"], 0, [report(2)], ["Performance", "Performance", "PowerSave"]),
    ],
)
def test_set_governor_sets_each_card_and_reports_each(
    run_cli, three_cards, args, status, lines, profiles
):
    result = run_cli("set-governor", *args, env=three_cards, setup="", after=PROFILES_AFTER)
    assert result.returncode == status, result.stderr
    *shown, after = result.stdout.splitlines()
    assert shown == lines
    # The refusing card does not keep the others from being set.
    set_now = [line.split()[1] for line in lines if line.endswith("(was Performance)")]
    expected = ["PowerSave" if str(i) in set_now else "Performance" for i in range(3)]
    assert after == str(expected)
    if profiles is not None and len(profiles) == 3:
        assert after == str(profiles)
    if status:
        assert result.stderr == (
            "corvane-smi: could not set governor profile PowerSave on card 1 "
            "(set_governor_profile: Device not found error)\n"
        )
    else:
        assert result.stderr == ""


def test_set_governor_json_has_one_object_per_card(run_cli, three_cards):
    result = run_cli("set-governor", "all", "powersave", "--yes", "--json", env=three_cards)
    assert result.returncode == 1
    document = strict_json(result.stdout)
    assert document["schema"] == 3 and document["view"] == "set-governor"
    assert document["simulated"] is True and document["requested"] == "PowerSave"
    devices = document["devices"]
    assert [d["index"] for d in devices] == [0, 1, 2]
    assert [(d["previous"], d["governor"], d["applied"]) for d in devices] == [
        ("Performance", "PowerSave", True),
        ("Performance", None, False),
        ("Performance", "PowerSave", True),
    ]
    assert devices[1]["error"] == {
        "query": "set_governor_profile",
        "kind": "Device not found error",
        "internal": False,
    }
    assert devices[0]["error"] is None and devices[0]["name"] == "npu0"


@pytest.mark.parametrize("args", [["0,1", "powersave"], ["-d", "all", "powersave", "--json"]])
def test_several_cards_without_a_terminal_need_yes(run_cli, args):
    result = run_cli("set-governor", *args, setup="", after=PROFILES_AFTER)
    assert result.returncode == 2
    *shown, after = result.stdout.splitlines()
    assert result.stderr == (
        "corvane-smi: set-governor would set the governor profile of 2 cards (0-1) to "
        "PowerSave: give --yes to do so without a terminal; nothing was changed\n"
    )
    assert after == "['Performance', 'Performance']"
    if "--json" in args:
        assert strict_json("\n".join(shown))["error"]["exit_status"] == 2
    else:
        assert shown == []


@pytest.mark.parametrize(
    "answer, status, after",
    [
        ("y\n", 0, "['PowerSave', 'PowerSave']"),
        ("YES\n", 0, "['PowerSave', 'PowerSave']"),
        ("n\n", 1, "['Performance', 'Performance']"),
        ("\n", 1, "['Performance', 'Performance']"),
    ],
)
def test_several_cards_on_a_terminal_ask_first(child_env, answer, status, after):
    from cli_support import CHILD

    controller, terminal = pty.openpty()
    try:
        os.write(controller, answer.encode())
        result = subprocess.run(
            [
                sys.executable,
                "-c",
                CHILD.format(setup="", after=PROFILES_AFTER),
                "set-governor",
                "all",
                "powersave",
            ],
            stdin=terminal,
            capture_output=True,
            text=True,
            env=child_env,
            timeout=60,
            check=False,
        )
    finally:
        os.close(terminal)
        os.close(controller)
    assert result.returncode == status
    assert result.stderr.startswith(
        "Set the governor profile of 2 cards (0-1) to PowerSave (SIMULATED cards)? [y/N] "
    )
    *shown, profiles = result.stdout.splitlines()
    assert profiles == after
    if status:
        assert shown == [] and result.stderr.endswith("corvane-smi: nothing was changed\n")
    else:
        assert shown == [report(0), report(1)]


# ---- formats ----


def without_time(document):
    return {key: value for key, value in document.items() if key != "time"}


@pytest.mark.parametrize(
    "args",
    [
        ["--format", "json"],
        ["--format=JSON", "-d", "1"],
        ["info", "--format", "json"],
        ["topo", "--format", "json"],
        ["version", "--format", "json"],
        ["--query", "index,governor", "--format", "json"],
    ],
)
def test_format_json_is_json(run_cli, args):
    as_format = ok_json(run_cli(*args))
    plain = [a for a in args if a.lower() not in ("--format", "json", "--format=json")]
    as_option = ok_json(run_cli(*plain, "--json"))
    if as_format["view"] == "overview":
        # Readings move between two runs; what is there does not.
        assert as_format.keys() == as_option.keys()
        assert [d["index"] for d in as_format["devices"]] == [
            d["index"] for d in as_option["devices"]
        ]
    else:
        assert without_time(as_format) == without_time(as_option)


@pytest.mark.parametrize(
    "args, message",
    [
        (["--json", "--format", "csv"], "give --json or --format csv, not both"),
        (["version", "--format", "csv"], "version has no csv output (text or json)"),
        (["set-governor", "0", "powersave", "--format", "csv"], "set-governor has no csv output"),
        (["info", "--format", "json,noheader"], "unknown format 'json,noheader'"),
        (["watch", "--format", "json"], "argument --format: not an option of watch"),
    ],
)
def test_formats_a_command_does_not_have_are_usage_errors(run_cli, args, message):
    result = run_cli(*args)
    assert result.returncode == 2
    assert message in result.stderr.splitlines()[1]


def test_version_option_with_json_prints_json(run_cli):
    import corvane_smi_py

    document = ok_json(run_cli("--version", "--json"))
    assert document == {"schema": 3, "view": "version", "version": corvane_smi_py.__version__}


@pytest.mark.parametrize("header", [True, False])
def test_info_csv_holds_what_info_json_holds(run_cli, header):
    form = "csv" if header else "csv,noheader"
    result = run_cli("info", "--format", form, "-d", "1")
    assert result.returncode == 0
    assert result.stderr == (
        "corvane-smi: SIMULATED cards: these values come from the bundled simulator\n"
    )
    (card,) = ok_json(run_cli("info", "--json", "-d", "1"))["devices"]
    lines = result.stdout.splitlines()
    names = (
        "index,name,arch,bdf,uuid,serial,core_num,numa_node,device_major,device_minor,"
        "firmware_version.text,tolm_version.text,device_files"
    )
    assert lines[:-1] == ([names] if header else [])
    import csv

    (row,) = csv.reader([lines[-1]])
    values = dict(zip(names.split(","), row))
    for key in ("name", "arch", "bdf", "uuid", "serial"):
        assert values[key] == card[key]
    for key in ("index", "core_num", "numa_node", "device_major", "device_minor"):
        assert int(values[key]) == card[key]
    assert values["firmware_version.text"] == card["firmware_version"]["text"]
    files = [entry.rsplit(":", 1) for entry in values["device_files"].split(";")]
    assert [path for path, _ in files] == [f["path"] for f in card["device_files"]]
    assert files[0][1] == "0-3"


def test_topo_csv_holds_what_topo_json_holds(run_cli):
    result = run_cli("topo", "--format", "csv", cards=3)
    assert result.returncode == 0
    header, *rows = result.stdout.splitlines()
    assert header == "from,to,link_type,p2p_accessible"
    links = ok_json(run_cli("topo", "--json", cards=3))["links"]
    assert rows == [
        f"{link['from']},{link['to']},{link['link_type']},"
        f"{'yes' if link['p2p_accessible'] else 'no'}"
        for link in links
    ]
    assert len(rows) == 9


def test_topo_csv_shows_a_failing_query_in_its_cell(run_cli):
    result = run_cli("topo", "--format", "csv,noheader", setup="sim.force('get_p2p_accessible', 4)")
    assert result.returncode == 1
    assert [row.split(",")[3] for row in result.stdout.splitlines()] == [
        "[Device not found error]"
    ] * 4


LOG_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")


@pytest.mark.parametrize("form", ["text", "csv"])
def test_log_times_have_milliseconds(run_cli, form):
    result = run_cli("log", "--count", "3", "--interval", "0.2", "-d", "0", "--format", form)
    assert result.returncode == 0, result.stderr
    rows = [line for line in result.stdout.splitlines() if line[:1].isdigit()]
    stamps = [row.split(",")[0] if form == "csv" else row.split()[0] for row in rows]
    assert len(stamps) == 3
    assert all(LOG_TIME.match(stamp) for stamp in stamps), stamps
    # Readings 0.2 s apart no longer share a time.
    assert len(set(stamps)) == 3
    import datetime

    times = [datetime.datetime.fromisoformat(stamp) for stamp in stamps]
    gaps = [(b - a).total_seconds() for a, b in zip(times, times[1:])]
    assert all(0.15 < gap < 1.0 for gap in gaps), gaps


# ---- help that is installed ----


def topics():
    from corvane_smi_cli.commands import TOPICS

    return TOPICS


@pytest.mark.parametrize("topic", topics())
def test_every_help_topic_is_shipped_and_shown(run_cli, topic):
    result = run_cli("help", topic)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() and result.stderr == ""
    if topic == "fields":
        assert result.stdout == run_cli("--help-query").stdout
        return
    from importlib import metadata

    try:
        dist = metadata.distribution("corvane-smi-py")
    except metadata.PackageNotFoundError:
        pytest.skip("corvane-smi-py is not installed (pip install .)")
    (shipped,) = [f for f in dist.files if str(f) == f"corvane_smi_cli/topics/{topic}.txt"]
    assert shipped.read_text() == result.stdout


def test_help_points_at_installed_topics_and_installing_extras(run_cli, child_env):
    result = run_cli("--help")
    assert result.returncode == 0
    assert "docs/cli.md" not in result.stdout
    text = " ".join(result.stdout.split())
    assert "corvane-smi help TOPIC" in text
    for topic in topics():
        assert topic in text
    # The command that adds the extra, as this installation would take it.
    for extra, command in (("exporter", "exporter"), ("kubernetes", "device-plugin")):
        hint = subprocess.run(
            [
                sys.executable,
                "-c",
                f"from corvane_smi_tools.package import install_command as i; print(i({extra!r}))",
            ],
            capture_output=True,
            text=True,
            env=child_env,
            # Where run_cli runs the command: the hint depends on where the user is.
            cwd=os.path.dirname(os.path.abspath(__file__)),
            check=True,
        ).stdout.strip()
        assert f"  {command}: {hint}" in result.stdout.splitlines()
    assert "pip install corvane-smi-py[" not in result.stdout


@pytest.mark.parametrize(
    "args, start",
    [
        (["help"], "usage: corvane-smi [-h]"),
        (["help", "info"], "usage: corvane-smi info [-h]"),
        (["help", "dmon"], "usage: corvane-smi log [-h]"),
    ],
)
def test_help_of_a_command(run_cli, args, start):
    result = run_cli(*args)
    assert result.returncode == 0
    assert result.stdout.startswith(start)


def test_unknown_help_topic_is_a_usage_error(run_cli):
    result = run_cli("help", "nonsense")
    assert result.returncode == 2
    assert "unknown topic 'nonsense' (topics: selectors, fields" in result.stderr
