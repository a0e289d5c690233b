"""corvane-smi run as a separate process against the simulated cards."""

import datetime
import json
import os
import pty
import re
import shutil
import subprocess
import sys

import pytest
from cli_support import VERSION, ok_json, strict_json

NO_CARDS = "No Corvane NPU cards found."


def check_envelope(document, view, smi):
    assert document["schema"] == 3
    assert document["view"] == view
    assert document["version"] == smi.__version__
    driver = smi.driver_info()
    assert document["driver"] == {
        "major": driver.major(),
        "minor": driver.minor(),
        "patch": driver.patch(),
        "metadata": driver.metadata(),
        "text": str(driver),
    }
    when = datetime.datetime.fromisoformat(document["time"])
    assert when.tzinfo is not None
    assert abs(datetime.datetime.now(datetime.timezone.utc) - when) < datetime.timedelta(minutes=5)


def version_of(v):
    return {
        "major": v.major(),
        "minor": v.minor(),
        "patch": v.patch(),
        "metadata": v.metadata(),
        "text": str(v),
    }


# ---- JSON views against what the module reports in this process ----


def test_overview_json_matches_the_module(run_cli, smi, devices):
    document = ok_json(run_cli("--json"))
    check_envelope(document, "overview", smi)
    assert len(document["devices"]) == len(devices) == 2
    for position, (card, dev) in enumerate(zip(document["devices"], devices)):
        info = dev.device_info()
        assert card["index"] == position
        assert card["name"] == info.name()
        assert card["arch"] == str(info.arch())
        assert card["bdf"] == info.bdf()
        assert card["alive"] is dev.liveness()
        assert card["governor"] == str(dev.governor_profile()) == "Performance"
        assert [pe["core"] for pe in card["pe_status"]] == [
            pe.core() for pe in dev.core_status().pe_status()
        ]
        assert {pe["status"] for pe in card["pe_status"]} <= {"available", "occupied"}
        assert [pe["core"] for pe in card["pe_frequency"]] == [
            pe.core() for pe in dev.core_frequency().pe_frequency()
        ]
        assert [pe["core"] for pe in card["pe_utilization"]] == [
            pe.core() for pe in dev.core_utilization().pe_utilization()
        ]
        # The summaries are computed from the per-PE lists of the same reading.
        percents = [pe["percent"] for pe in card["pe_utilization"]]
        assert card["utilization_percent"] == pytest.approx(sum(percents) / len(percents))
        clocks = [pe["mhz"] for pe in card["pe_frequency"]]
        assert card["core_frequency_mhz"] == pytest.approx(sum(clocks) / len(clocks))
        statuses = [pe["status"] for pe in card["pe_status"]]
        assert card["cores"] == {
            "available": statuses.count("available"),
            "occupied": statuses.count("occupied"),
        }
        assert isinstance(card["memory_frequency_mhz"], int)
        assert set(card["temperature_c"]) == {"soc_peak", "ambient"}
        assert isinstance(card["power_w"], float)
        counters = card["pe_performance_counters"]
        assert [pe["core"] for pe in counters] == [
            pe.core() for pe in dev.device_performance_counter().pe_performance_counters()
        ]
        for pe in counters:
            stamp = datetime.datetime.fromisoformat(pe["timestamp"])
            assert stamp.tzinfo is not None
            assert pe["cycle_count"] >= pe["task_execution_cycle"] >= 0
    totals = document["totals"]
    assert totals["cards"] == 2
    assert totals["cores_available"] == sum(c["cores"]["available"] for c in document["devices"])
    assert totals["cores_occupied"] == sum(c["cores"]["occupied"] for c in document["devices"])


def test_every_value_the_tools_read_is_in_the_json(run_cli):
    """What the reading table lists reaches the documents: a value added to it is not left out."""
    from corvane_smi_tools.reading import QUERIES

    overview = ok_json(run_cli("--json"))["devices"][0]
    info = ok_json(run_cli("info", "--json"))["devices"][0]
    link = ok_json(run_cli("topo", "--json"))["links"][0]
    for query in QUERIES.values():
        for value in query.values:
            if query.pair:
                document = link
            elif query.pe:
                document = overview[query.key][0]
            elif query.method in ("device_info", "device_files"):
                document = info
            else:
                document = overview
            for key in value.field.split("."):
                document = document[key]
            assert document is not None, value


def test_counter_timestamps_are_the_modules_local_times(run_cli, devices):
    document = ok_json(run_cli("--json", "-d", "0"))
    before = devices[0].device_performance_counter().pe_performance_counters()[0].timestamp()
    stamp = datetime.datetime.fromisoformat(
        document["devices"][0]["pe_performance_counters"][0]["timestamp"]
    )
    # Naive local time made aware: the same wall clock, give or take the two processes' gap.
    assert abs(stamp.replace(tzinfo=None) - before) < datetime.timedelta(seconds=30)
    assert stamp.utcoffset() == before.astimezone().utcoffset()


def test_info_json_matches_the_module(run_cli, smi, devices):
    document = ok_json(run_cli("info", "--json"))
    check_envelope(document, "info", smi)
    assert len(document["devices"]) == 2
    for position, (card, dev) in enumerate(zip(document["devices"], devices)):
        info = dev.device_info()
        assert card == {
            "index": position,
            "name": info.name(),
            "arch": str(info.arch()),
            "core_num": info.core_num(),
            "numa_node": info.numa_node(),
            "serial": info.serial(),
            "uuid": info.uuid(),
            "bdf": info.bdf(),
            "device_major": info.major(),
            "device_minor": info.minor(),
            "firmware_version": version_of(info.firmware_version()),
            "tolm_version": version_of(info.tolm_version()),
            "device_files": [{"path": f.path(), "cores": f.cores()} for f in dev.device_files()],
            "error": None,
        }


@pytest.mark.parametrize("cards", [6], indirect=True)
def test_topo_json_matches_the_module(run_cli, smi, cards):
    document = ok_json(run_cli("topo", "--json", cards=6))
    check_envelope(document, "topo", smi)
    assert document["devices"] == [
        {"index": i, "name": d.device_info().name(), "bdf": d.device_info().bdf()}
        for i, d in enumerate(cards)
    ]
    expected = [
        {
            "from": i,
            "to": j,
            "link_type": str(a.device_to_device_link_type(b)),
            "p2p_accessible": a.p2p_accessible(b),
        }
        for i, a in enumerate(cards)
        for j, b in enumerate(cards)
    ]
    assert document["links"] == expected
    # Six cards span two NUMA nodes, so every kind of link shows up.
    assert {link["link_type"] for link in expected} == {"Noc", "Interconnect", "Bridge", "Cpu"}


def matrix(lines, title, count):
    """The cells of the matrix under the line starting with `title`: {(row, column): cell}, its
    rows' labels and its lines (column headers included)."""
    start = next(i for i, line in enumerate(lines) if line.startswith(title))
    digits = len(str(count - 1))
    block = lines[start + 1 : start + 1 + digits + count]
    header, rows = block[:digits], block[digits:]
    # The cells start where the first header's digits do; every eighth is followed by a space.
    first = min(len(h) - len(h.lstrip()) for h in header)
    places = [k for k, ch in enumerate(rows[0]) if k >= first and ch != " "]
    assert len(places) == count, rows[0]
    cells, labels = {}, []
    for i, row in enumerate(rows):
        labels.append(row[:first].split())
        assert len(row) == places[-1] + 1, row
        cells.update({(i, j): row[k] for j, k in enumerate(places)})
    columns = ["".join(h[k] if k < len(h) else " " for h in header) for k in places]
    return cells, labels, columns, block


@pytest.mark.parametrize("cards", [6, 64], indirect=True)
def test_topo_text_matrix_holds_the_link_of_each_pair(run_cli, cards):
    count = len(cards)
    result = run_cli("topo", cards=count)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    # Readable on a 120-column terminal, 64 cards included.
    assert max(len(line) for line in lines) <= 120
    legend = next(line for line in lines if line.startswith("Link type"))
    letters = dict(item.split(" ", 1) for item in legend[legend.index("(") + 1 : -1].split(", "))
    # The legend spells each type as the module's str() does.
    assert set(letters.values()) == {"Noc", "Interconnect", "Bridge", "Cpu", "Unknown"}
    kinds, labels, columns, _ = matrix(lines, "Link type", count)
    access, _, _, _ = matrix(lines, "P2P accessible", count)
    assert [c.strip() for c in columns] == [str(i) for i in range(count)]
    for i, a in enumerate(cards):
        assert labels[i] == [str(i), a.device_info().name()]
        for j, b in enumerate(cards):
            assert letters[kinds[(i, j)]] == str(a.device_to_device_link_type(b))
            assert access[(i, j)] == ("y" if a.p2p_accessible(b) else "-")


@pytest.mark.parametrize(
    "args, shown",
    [
        (["--json", "-d", "1"], [1]),
        (["--json", "-d", "2", "-d", "0"], [0, 2]),
        (["--json", "-d", "0,2,0"], [0, 2]),
        (["info", "--json", "--device", "1"], [1]),
        (["-d", "2", "info", "--json"], [2]),
        (["--json", "topo", "-d", "0", "-d", "2"], [0, 2]),
        (["--json", "-d", "all"], [0, 1, 2, 3]),
        (["info", "--json", "-d", "3,ALL"], [0, 1, 2, 3]),
    ],
)
def test_device_option_limits_the_view(run_cli, args, shown):
    document = ok_json(run_cli(*args, cards=4))
    assert [card["index"] for card in document["devices"]] == shown
    assert [card["name"] for card in document["devices"]] == [f"npu{i}" for i in shown]
    if "links" in document:
        assert [(link["from"], link["to"]) for link in document["links"]] == [
            (a, b) for a in shown for b in shown
        ]


# ---- the overview table ----


def table_of(stdout):
    """Header, rule and card rows of the overview, with the summary line after them."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("IDX"))
    end = next(i for i, line in enumerate(lines) if line.startswith("PE cores:"))
    return lines[start:end], lines[end]


def check_aligned(table):
    """Same width everywhere, within 120 columns, and every cell inside its column's rule."""
    header, rule = table[0], table[1]
    assert len({len(line) for line in table}) == 1, [len(line) for line in table]
    assert len(header) <= 120
    assert set(rule) == {"-", " "}
    gaps = [i for i, ch in enumerate(rule) if ch == " "]
    for line in table:
        assert all(line[i] == " " for i in gaps), line


@pytest.mark.parametrize("cards", [64], indirect=True)
def test_table_of_64_cards_is_aligned(run_cli, cards):
    result = run_cli(cards=64)
    assert result.returncode == 0, result.stderr
    table, summary = table_of(result.stdout)
    check_aligned(table)
    rows = table[2:]
    assert len(rows) == 64
    for i, (row, dev) in enumerate(zip(rows, cards)):
        info = dev.device_info()
        index, name, arch, bdf, alive, governor = row.split()[:6]
        assert (index, name, arch, bdf, governor) == (
            str(i),
            info.name(),
            str(info.arch()),
            info.bdf(),
            "Performance",
        )
        assert alive == ("yes" if dev.liveness() else "no")
    match = re.fullmatch(
        r"PE cores: (\d+) available, (\d+) occupied \((\d+) on 64 cards\)", summary
    )
    assert match, summary
    available, occupied, total = map(int, match.groups())
    assert available + occupied == total == sum(len(d.core_status().pe_status()) for d in cards)


# A card whose text is as long as its record allows, with a control sequence in its name, and
# readings that are not numbers or absurdly large.
WILD_CARD = """
from simulator import DeviceInfo, DeviceTemperature
info = DeviceInfo(index=0, arch=2, core_num=8, numa_node=0, major=239, minor=128)
info.name = b"\\x1b[2J" + b"n" * 91
info.serial = b"S" * 95
info.uuid = b"U" * 95
info.bdf = b"B" * 95
sim.craft("get_device_info", info)
sim.craft("get_device_temperature", DeviceTemperature(float("nan"), float("-inf")))
sim.craft("get_device_power_consumption", 1e300)
sim.craft("get_memory_frequency", 4294967295)
"""


def test_table_stays_within_120_columns_with_long_text_and_wild_readings(run_cli):
    result = run_cli(setup=WILD_CARD)
    assert result.returncode == 0, result.stderr
    assert "\x1b" not in result.stdout
    table, _ = table_of(result.stdout)
    check_aligned(table)
    cells = table[2].split()
    assert cells[1].endswith("~") and cells[3].endswith("~")
    assert cells[6:10] == ["n/a", "-inf", "1e+300", cells[9]]
    assert cells[-1] == "4294967295"


def test_json_turns_non_finite_readings_into_null(run_cli):
    result = run_cli("--json", setup=WILD_CARD)
    document = ok_json(result)
    card = document["devices"][0]
    assert card["name"] == "\x1b[2J" + "n" * 91
    assert card["temperature_c"] == {"soc_peak": None, "ambient": None}
    assert card["power_w"] == 1e300
    assert card["memory_frequency_mhz"] == 4294967295


# ---- errors ----


@pytest.mark.parametrize(
    "args, function",
    [
        ([], "init"),
        (["info"], "get_driver_info"),
        (["topo"], "create_observer"),
        (["watch", "--count", "2"], "get_device_handles"),
    ],
)
def test_whole_command_failure_is_one_line_and_exit_1(run_cli, args, function):
    result = run_cli(*args, setup=f"sim.force({function!r}, 4)")
    assert result.returncode == 1
    assert result.stderr == "corvane-smi: Device not found error\n"
    assert result.stdout == ""


@pytest.mark.parametrize(
    "args",
    [
        ["--json"],
        ["info", "--json"],
        ["set-governor", "1", "PowerSave", "--json"],
        ["--json", "-d", "7"],
    ],
)
def test_whole_command_failure_with_json_prints_an_error_document(run_cli, args):
    forced = "sim.force('init', 4)" if "-d" not in args else ""
    result = run_cli(*args, setup=forced)
    document = strict_json(result.stdout)
    status = 2 if "-d" in args else 1
    assert result.returncode == status
    assert document["schema"] == 3
    assert document["view"] == (
        "set-governor" if "set-governor" in args else "info" if "info" in args else "overview"
    )
    assert document["error"]["exit_status"] == status
    message = document["error"]["message"]
    assert message in result.stderr
    assert message == ("Device not found error" if status == 1 else document["error"]["message"])
    if status == 2:
        assert message == "no card with index 7 (2 cards: 0 to 1)"


# Each card query, the native function behind it, the --query field it feeds (None: none), the
# overview's columns that show its values (None: the overview does not read it) and the keys of a
# card's JSON object that hold them, dotted where nested.
QUERIES = [
    ("device_info", "get_device_info", "name", None, None),
    ("liveness", "get_device_liveness", "alive", ["ALIVE"], ["alive"]),
    ("governor_profile", "get_governor_profile", "governor", ["GOVERNOR"], ["governor"]),
    (
        "device_temperature",
        "get_device_temperature",
        "temperature_c.soc_peak",
        ["SOC(C)", "AMB(C)"],
        ["temperature_c.soc_peak", "temperature_c.ambient"],
    ),
    ("power_consumption", "get_device_power_consumption", "power_w", ["POWER(W)"], ["power_w"]),
    (
        "core_utilization",
        "get_core_utilization",
        "utilization_percent",
        ["UTIL(%)"],
        ["utilization_percent", "pe_utilization"],
    ),
    (
        "core_frequency",
        "get_core_frequency",
        "core_frequency_mhz",
        ["CORE(MHz)"],
        ["core_frequency_mhz", "pe_frequency"],
    ),
    (
        "memory_frequency",
        "get_memory_frequency",
        "memory_frequency_mhz",
        ["MEM(MHz)"],
        ["memory_frequency_mhz"],
    ),
    (
        "core_status",
        "get_device_core_status",
        "cores.available",
        [],
        ["cores.available", "cores.occupied", "pe_status"],
    ),
    (
        "device_performance_counter",
        "get_device_performance_counter",
        None,
        None,
        ["pe_performance_counters"],
    ),
]


def flat(card, prefix=""):
    """{dotted key: value} of a card's JSON object, down to values and error objects."""
    found = {}
    for key, value in card.items():
        if isinstance(value, dict) and "error" not in value:
            found.update(flat(value, f"{prefix}{key}."))
        else:
            found[prefix + key] = value
    return found


def cells(line):
    return re.split(r"\s{2,}", line.strip())


@pytest.mark.parametrize("query, function, field, columns, keys", QUERIES)
def test_a_failing_query_hides_only_its_own_values(
    run_cli, tmp_path, query, function, field, columns, keys
):
    """Card 1's query fails with Io error: its values say so in every form, card 1's other values
    and the other cards read as usual, and standard error names the query and the card."""
    profile = tmp_path / "fault.json"
    fault = {"query": function, "status": 6}
    profile.write_text(json.dumps({"format": 1, "cards": [{}, {"faults": [fault]}, {}]}))
    env = {"CORVANE_SMI_SIM_PROFILE": str(profile), "CORVANE_SMI_SIM_DEVICES": None}
    named = f"corvane-smi: could not read {query} on card 1 (Io error)"
    whole = query == "device_info"

    result = run_cli("--json", env=env)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [named]
    document = strict_json(result.stdout)
    error = {"query": query, "kind": "Io error", "internal": False}
    first, failed, last = document["devices"]
    if whole:
        assert failed == {"index": 1, "error": error}
    else:
        values = flat(failed)
        assert {key for key, value in values.items() if value == {"error": error}} == set(keys)
        for key, value in flat(first).items():
            if key not in keys:
                assert type(values[key]) is type(value), key
    for card in (first, last):
        assert card["error"] is None and {"error": error} not in flat(card).values()

    result = run_cli(env=env)
    assert result.returncode == (1 if columns is not None or whole else 0)
    assert result.stderr.splitlines() == ([named] if result.returncode else [])
    table, summary = table_of(result.stdout)
    titles = cells(table[0])
    ours, theirs = cells(table[3]), cells(table[2])
    if whole:
        assert ours == ["1", "failed: Io error"]
    else:
        assert len(ours) == len(titles)
        for title, cell, other in zip(titles, ours, theirs):
            shown = "Io error" if title in (columns or ()) else other
            assert (cell == "Io error") == (shown == "Io error"), title
        assert all(cell != "Io error" for cell in theirs + cells(table[4]))
    assert summary.endswith("; 1 could not be read") == (query in ("core_status", "device_info"))
    if field is None:
        return

    others = [name for name in ("name", "power_w", "governor") if name != field][:2]
    chosen = ",".join(["index", *others, field])
    for args in (
        ["--query", chosen, "--format", "csv,noheader,nounits"],
        ["log", "--count", "1", "--query", chosen, "--format", "csv,noheader,nounits"],
    ):
        result = run_cli(*args, env=env)
        rows = [row.split(",")[-4:] for row in result.stdout.splitlines()]
        assert [row[0] for row in rows] == ["0", "1", "2"]
        marked = [[cell == "[Io error]" for cell in row[1:]] for row in rows]
        assert marked == [[False] * 3, [whole, whole, True], [False] * 3], rows
        assert named in result.stderr.splitlines()

    result = run_cli("log", "--count", "1", "--query", chosen, env=env)
    titles, _, *lines = result.stdout.splitlines()[-5:]
    if whole:
        assert lines[1].split()[1:] == ["1", "failed:", "Io", "error"]
    else:
        # The value's marker where the value would stand (the failing field is the last column,
        # its title the header's last), then what failed after the columns.
        cells_before, note = lines[1].rsplit("  ! ", 1)
        assert note == f"{query}: Io error"
        assert cells_before.split()[1:] == ["1", *cells_before.split()[2:4], "!"]
        assert "!" not in cells_before.split()[2:4]
        assert len(cells_before) in (len(titles), titles.rindex(" ") + 2)
    assert "!" not in lines[0] + lines[2]
    assert result.stderr.splitlines()[-1] == named


@pytest.mark.parametrize(
    "args, function, shown",
    [
        (["info"], "get_device_files", "Device files   failed: Device not found error"),
        (["topo"], "get_p2p_accessible", "! could not be read:"),
        (["topo", "--json"], "get_device_to_device_link_type", '"kind": "Device not found error"'),
        (["--json"], "get_device_temperature", '"kind": "Device not found error"'),
    ],
)
def test_every_card_failing_still_shows_the_view(run_cli, args, function, shown):
    result = run_cli(*args, setup=f"sim.force({function!r}, 4)")
    assert result.returncode == 1
    assert shown in result.stdout
    assert len(result.stderr.splitlines()) == 1
    assert result.stderr.startswith(f"corvane-smi: could not read {function.partition('get_')[2]}")


def test_watch_keeps_going_when_cards_fail(run_cli):
    result = run_cli(
        "watch", "--count", "2", "--interval", "0.05", setup="sim.force('get_core_utilization', 4)"
    )
    assert result.returncode == 0
    frames = result.stdout.split("\n\n")
    assert len(frames) == 2
    for frame in frames:
        table, _ = table_of(frame)
        util = cells(table[0]).index("UTIL(%)")
        # Cut to fit 120 columns.
        assert [cells(row)[util] for row in table[2:]] == ["Device not found ~"] * 2
    # Said once, not on every frame.
    assert result.stderr.splitlines() == [
        "corvane-smi: could not read core_utilization on cards 0-1 (Device not found error)"
    ]


def test_failing_init_from_a_bad_card_count_exits_1(run_cli):
    result = run_cli(cards="bad")
    assert result.returncode == 1
    # The simulator's own line says why; the command adds none.
    assert result.stderr == (
        'corvane_smi: CORVANE_SMI_SIM_DEVICES="bad" is not a card count from 0 to 64\n'
    )
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize(
    "args, function",
    [
        ([], "get_device_info"),
        (["info", "--json"], "get_device_info"),
        (["set-governor", "1", "performance"], "get_governor_profile"),
        # Whatever query breaks the contract, the command ends as a whole.
        ([], "get_device_temperature"),
        (["info"], "get_device_files"),
        (["topo"], "get_p2p_accessible"),
        (["log", "--count", "2"], "get_device_power_consumption"),
    ],
)
def test_native_failure_is_one_line_of_ours_and_exit_1(run_cli, args, function):
    # Status 99 is no status the library defines: the module's fatal path, not a RuntimeError.
    result = run_cli(*args, setup=f"sim.force({function!r}, 99)")
    assert result.returncode == 1
    assert "Traceback" not in result.stderr
    ours = [line for line in result.stderr.splitlines() if line.startswith("corvane-smi:")]
    assert ours == ["corvane-smi: fatal error in the native library: unknown error code"]


TOP = "corvane-smi"


@pytest.mark.parametrize(
    "args, command, message",
    [
        (["set-governor", "0", "turbo"], "set-governor", "invalid choice: 'turbo'"),
        (["set-governor", "0"], "set-governor", "the following arguments are required: CARD"),
        (["set-governor"], "set-governor", "the following arguments are required: PROFILE"),
        (
            ["set-governor", "0", "powersave", "-d", "1"],
            "set-governor",
            "either as CARD or with -d",
        ),
        (["help", "selectors", "json"], "help", "unrecognized arguments: json"),
        (["help", "-d", "0"], "help", "argument --device: not an option of help"),
        (["set-governor", "0", "powersave", "x"], "set-governor", "unrecognized arguments: x"),
        (["watch", "--interval", "0"], "watch", "must be a positive number of seconds"),
        (["--interval", "nan", "watch"], "watch", "must be a positive number of seconds"),
        (["watch", "--count", "0"], "watch", "argument --count: must be at least 1"),
        (["dmon", "--count", "x"], "log", "argument --count: not a count: 'x'"),
        (["frobnicate"], TOP, "invalid choice: 'frobnicate'"),
        (["info", "--interval", "1"], "info", "argument --interval: not an option of info"),
        (["--interval", "1", "info"], "info", "argument --interval: not an option of info"),
        (["--count", "2"], TOP, "argument --count: not an option of the overview"),
        (["topo", "--query", "name"], "topo", "argument --query: not an option of topo"),
        (["-d", "0", "version"], "version", "argument --device: not an option of version"),
        (["info", "--version"], "info", "argument --version: not an option of info"),
        (["info", "extra"], "info", "unrecognized arguments: extra"),
        (["--bogus", "topo"], "topo", "unrecognized arguments: --bogus"),
        (["info", "-d"], "info", "argument -d/--device: expected one argument"),
        (["--json=yes"], TOP, "argument --json: ignored explicit argument 'yes'"),
        (["log", "--format", "xml"], "log", "argument --format: unknown format 'xml'"),
        (["--format", "csv,header"], TOP, "unknown csv option 'header'"),
        (["--json", "--format", "csv"], TOP, "give --json or --format csv, not both"),
        (["--query", "power,name,Uuid,x"], TOP, "unknown field 'power', 'x'; --help-query"),
    ],
)
def test_usage_errors_exit_2_with_the_commands_own_usage_line(run_cli, args, command, message):
    result = run_cli(*args)
    assert result.returncode == 2
    usage, error, *rest = result.stderr.splitlines()
    prog = TOP if command == TOP else f"{TOP} {command}"
    assert usage.startswith(f"usage: {prog} [-h]")
    assert error.startswith(f"{prog}: error: ")
    assert message in error
    assert "Traceback" not in result.stderr
    if "--json" in args:
        assert strict_json(result.stdout)["error"] == {
            "message": error.split(": error: ")[1],
            "exit_status": 2,
        }
    else:
        assert result.stdout == ""
    assert rest == []


@pytest.mark.parametrize(
    "args, said",
    [
        (["-d", "2"], "no card with index 2 (2 cards: 0 to 1)"),
        (["-d", "0", "-d", "7"], "no card with index 7"),
        (["info", "-d", "2"], "no card with index 2"),
        (["-d", "2", "info"], "no card with index 2"),
        (["topo", "--device", "0,5"], "no card with index 5"),
        (["watch", "-d", "3", "--count", "1"], "no card with index 3"),
        (["log", "-d", "npu1"], "'npu1' is the name of card 1, which -d 1 selects"),
        (["set-governor", "2", "performance"], "no card with index 2"),
    ],
)
def test_a_selector_naming_no_card_is_one_line_and_exit_2(run_cli, args, said):
    result = run_cli(*args)
    assert result.returncode == 2
    (line,) = result.stderr.splitlines()
    assert line.startswith("corvane-smi: no card ") and said in line
    assert result.stdout == ""


@pytest.mark.parametrize("view", [[], ["info"], ["topo"], ["watch", "--count", "3"]])
def test_no_cards_says_so_and_exits_0(run_cli, view):
    result = run_cli(*view, cards=0)
    assert result.returncode == 0, result.stderr
    assert result.stdout.count(NO_CARDS) == 1
    document = ok_json(run_cli(*view, "--json", cards=0))
    assert document["devices"] == []


def test_no_cards_with_a_device_index_is_a_usage_error(run_cli):
    result = run_cli("-d", "0", cards=0)
    assert result.returncode == 2
    assert result.stderr == "corvane-smi: no card with index 0 (no cards found)\n"


# ---- watch ----


def test_watch_prints_count_frames_one_after_another(run_cli):
    result = run_cli("watch", "--count", "2", "--interval", "0.05")
    assert result.returncode == 0, result.stderr
    assert "\x1b" not in result.stdout
    frames = result.stdout.split("\n\n")
    assert len(frames) == 2
    for frame in frames:
        table, _ = table_of(frame)
        assert len(table) == 2 + 2
        check_aligned(table)


def test_watch_json_prints_one_document_per_line(run_cli):
    result = run_cli("watch", "--count", "3", "--interval", "0.05", "--json", "-d", "1")
    assert result.returncode == 0, result.stderr
    documents = [strict_json(line) for line in result.stdout.splitlines()]
    assert len(documents) == 3
    assert [d["view"] for d in documents] == ["overview"] * 3
    assert all([c["index"] for c in d["devices"]] == [1] for d in documents)
    times = [datetime.datetime.fromisoformat(d["time"]) for d in documents]
    assert times == sorted(times) and times[0] < times[-1]


def test_watch_on_a_terminal_redraws_in_place(child_env):
    controller, terminal = pty.openpty()
    try:
        process = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "corvane_smi_cli",
                "watch",
                "--count",
                "2",
                "--interval",
                "0.05",
            ],
            stdout=terminal,
            stderr=subprocess.PIPE,
            env=child_env,
        )
        os.close(terminal)
        terminal = None
        output = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # EIO once the child has closed its end
                break
            if not chunk:
                break
            output += chunk
        assert process.wait(timeout=60) == 0, process.stderr.read()
    finally:
        os.close(controller)
        if terminal is not None:
            os.close(terminal)
    text = output.decode()
    assert text.startswith("\x1b[2J\x1b[H")
    assert text.count("\x1b[H") == 2 and text.count("\x1b[2J") == 1
    assert text.count(f"corvane-smi {VERSION}") == text.count("SIMULATED cards") == 2
    assert text.count("UTIL [") == 4


def test_closed_pipe_ends_watch_without_traceback(child_env):
    process = subprocess.Popen(
        [sys.executable, "-m", "corvane_smi_cli", "watch", "--interval", "0.01"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**child_env, "CORVANE_SMI_SIM_DEVICES": "64"},
    )
    try:
        process.stdout.readline()
        process.stdout.close()
        stderr = process.stderr.read()
        assert process.wait(timeout=60) == 1
    finally:
        process.kill()
    assert stderr == ""


# ---- set-governor ----

PROFILES_AFTER = "print([str(d.governor_profile()) for d in corvane_smi_py.list_devices()])"


@pytest.mark.parametrize(
    "card, choice, before, now",
    [
        (1, "powersave", "Performance", "PowerSave"),
        (0, "PowerSave", "Performance", "PowerSave"),
        (1, "performance", "PowerSave", "Performance"),
    ],
)
def test_set_governor_round_trip(run_cli, card, choice, before, now):
    # Profiles live as long as the process, so the child starts from `before` on that card.
    setup = f"""
    corvane_smi_py.init()
    if {before!r} == "PowerSave":
        corvane_smi_py.list_devices()[{card}].set_governor_profile(
            corvane_smi_py.GovernorProfile.PowerSave)
    """
    result = run_cli("set-governor", str(card), choice, setup=setup, after=PROFILES_AFTER)
    assert result.returncode == 0, result.stderr
    report, profiles = result.stdout.splitlines()
    assert report == f"Card {card} (npu{card}, SIMULATED): governor profile {now} (was {before})"
    expected = ["Performance", "Performance"]
    expected[card] = now
    assert profiles == str(expected)


def test_set_governor_json(run_cli):
    result = run_cli("set-governor", "1", "powersave", "--json", setup="", after=PROFILES_AFTER)
    assert result.returncode == 0, result.stderr
    *document_lines, profiles = result.stdout.splitlines()
    document = strict_json("\n".join(document_lines))
    assert document["schema"] == 3 and document["view"] == "set-governor"
    assert document["requested"] == "PowerSave"
    assert document["devices"] == [
        {
            "index": 1,
            "name": "npu1",
            "bdf": "0000:3e:00.0",
            "previous": "Performance",
            "governor": "PowerSave",
            "applied": True,
            "error": None,
        }
    ]
    assert profiles == "['Performance', 'PowerSave']"


@pytest.mark.parametrize("as_json", [False, True])
def test_set_governor_that_does_not_take_exits_1(run_cli, as_json):
    # The card keeps answering Performance whatever is set.
    args = ["set-governor", "0", "powersave"] + (["--json"] if as_json else [])
    result = run_cli(*args, setup="sim.craft('get_governor_profile', 0)")
    assert result.returncode == 1
    assert result.stderr == (
        "corvane-smi: card 0 reports governor profile Performance after PowerSave was set\n"
    )
    if as_json:
        document = strict_json(result.stdout)
        (card,) = document["devices"]
        assert (document["requested"], card["governor"], card["applied"]) == (
            "PowerSave",
            "Performance",
            False,
        )
    else:
        assert (
            result.stdout
            == "Card 0 (npu0, SIMULATED): governor profile Performance (was Performance)\n"
        )


# ---- the installed package ----


def test_installed_package_carries_the_cli_and_the_stubs(smi):
    from importlib import metadata

    try:
        dist = metadata.distribution("corvane-smi-py")
    except metadata.PackageNotFoundError:
        pytest.skip("corvane-smi-py is not installed (pip install .)")
    files = {str(f) for f in dist.files or []}
    assert {
        "corvane_smi_cli/__main__.py",
        "corvane_smi_py-stubs/__init__.pyi",
        "corvane_smi_py.libs/libcorvane_smi.so",
    } <= files
    # corvane-smi is the package's own launcher, its shebang pointed at the interpreter that
    # installed it, and no generated one beside it.
    assert [ep.name for ep in dist.entry_points if ep.group == "console_scripts"] == []
    (script,) = [f for f in dist.files if f.name == "corvane-smi"]
    with open(script.locate()) as launcher:
        first, *rest = launcher.read().splitlines()
    assert first.startswith("#!/") and "python" in first
    assert "import re" not in rest


def test_console_script_runs(child_env, smi):
    script = shutil.which("corvane-smi")
    if script is None:
        pytest.skip("corvane-smi is not on PATH (pip install .)")
    result = subprocess.run(
        [script, "--version"],
        check=False,
        capture_output=True,
        text=True,
        env=child_env,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"corvane-smi {smi.__version__}\n"
    result = subprocess.run(
        [script, "info", "--json"],
        check=False,
        capture_output=True,
        text=True,
        env=child_env,
        timeout=60,
    )
    assert [card["name"] for card in ok_json(result)["devices"]] == ["npu0", "npu1"]
