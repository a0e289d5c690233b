"""Profiles of the simulator: shipped hosts, errors, topology, telemetry models, faults, governor
state and the host's time shared across processes, and the capture/replay round trip. Driven
through the module as a user would, steered with the corvane_smi_sim kit."""

from __future__ import annotations

import json
import os
import stat
import subprocess
import sys
import textwrap

import pytest

from corvane_smi_sim import Controls, NotSimulated, SimulatedHost, commands

# The environment the kit's fixture gives SimulatedHost: changes undone at the test's end.
from corvane_smi_sim.pytest_plugin import _Environ

SHIPPED = {"workstation": 2, "server8": 8, "rack64": 64, "overheat": 2, "fleet-faults": 6}


@pytest.fixture
def host(smi, monkeypatch, tmp_path):
    """Starts a simulated host from a profile given by name or as a dict (written to a file)."""
    started = []

    def start(profile="workstation"):
        if isinstance(profile, dict):
            path = tmp_path / "profile.json"
            path.write_text(json.dumps(profile))
            profile = str(path)
        started.append(
            SimulatedHost.start(
                profile, state=str(tmp_path / "state"), environ=_Environ(monkeypatch)
            )
        )
        return started[-1]

    yield start
    if started:
        started[-1].stop()


def cards(smi):
    return smi.list_devices()


# ---- shipped profiles ----


class TestShipped:
    @pytest.mark.parametrize("name, count", SHIPPED.items())
    def test_loads_by_name(self, smi, host, name, count):
        host(name)
        devices = cards(smi)
        assert len(devices) == count
        assert len({d.device_info().uuid() for d in devices}) == count

    def test_each_has_one_line_of_description(self, smi):
        controls = Controls()
        assert controls.profile_names() == list(SHIPPED)
        for name in SHIPPED:
            description = controls.profile_description(name)
            assert description and "\n" not in description

    def test_list_command_labels_them_simulated(self, capsys):
        assert commands.profiles_main([]) == 0
        out = capsys.readouterr().out
        assert "Simulator profiles (simulated hosts" in out.splitlines()[0]
        assert all(name in out for name in SHIPPED)
        assert commands.profiles_main(["--json"]) == 0
        document = json.loads(capsys.readouterr().out)
        assert document["simulated"] is True
        assert [p["name"] for p in document["profiles"]] == list(SHIPPED)

    def test_devices_shorthand_cuts_a_profile(self, smi, host, monkeypatch):
        host("server8")
        monkeypatch.setenv("CORVANE_SMI_SIM_DEVICES", "3")
        smi.init()
        names = [d.device_info().name() for d in cards(smi)]
        assert names == ["srv-npu0", "srv-npu1", "srv-npu2"]

    def test_a_profile_alone_does_not_switch_to_the_simulator(self, tmp_path):
        # No CORVANE_SMI_SIMULATOR: the profile shapes nothing and no simulated card appears.
        env = {k: v for k, v in os.environ.items() if k != "CORVANE_SMI_SIMULATOR"}
        env.update(CORVANE_SMI_SIM_PROFILE="rack64", CORVANE_SMI_LIBRARY="")
        code = (
            "import corvane_smi_py as smi\n"
            "try:\n    smi.init()\nexcept RuntimeError as e:\n    print('refused', e)\n"
            "else:\n    print('served', len(smi.list_devices()))\n"
        )
        out = subprocess.run(
            [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60
        )
        assert out.stdout.startswith("refused"), out.stdout + out.stderr


# ---- errors ----

GOOD = {"format": 1, "cards": 2}


def broken(tmp_path, kind):
    """(profile setting, words the message must hold) for one kind of mistake."""
    path = tmp_path / "bad.json"
    if kind == "missing file":
        return str(tmp_path / "absent.json"), ["absent.json", "No such file"]
    if kind == "not a file":
        return str(tmp_path), ["not a file"]
    if kind == "unknown name":
        return "rack65", ["rack65", "names no shipped profile"]
    text = {
        "syntax error": '{"format": 1,\n  "cards": [\n    {"name": "a"},,\n  ]\n}',
        "number too large": '{"format": 1,\n  "seed": 8e888\n}',
        "unknown key": '{"format": 1,\n  "cards": [{"nmae": "x"}]\n}',
        "out of range": '{"format": 1,\n  "cards": [{}, {"numa_node": -1}]\n}',
        "too many cards": '{"format": 1,\n  "cards": 65\n}',
        "newer format": '{"format": 3}',
        "wrong type": '{"format": 1,\n  "defaults": {"telemetry": {"model": "warm"}}}',
        "status breaking the contract": ('{"format": 1, "defaults": {"faults": [{"status": 17}]}}'),
    }[kind]
    path.write_text(text)
    words = {
        "syntax error": ["line 3", "syntax error"],
        "number too large": ["line 2", "syntax error", "number overflow", "8e888"],
        "unknown key": ["line 2", "/cards/0/nmae", "unknown key"],
        "out of range": ["line 2", "/cards/1/numa_node", "out of range"],
        "too many cards": ["line 2", "/cards", "65", "out of range"],
        "newer format": ["/format", "newer"],
        "wrong type": ["/defaults/telemetry/model", "warm", "not a telemetry model"],
        "status breaking the contract": ["/defaults/faults/0/status", "out of range"],
    }[kind]
    return str(path), ["bad.json"] + words


ERRORS = [
    "missing file",
    "not a file",
    "unknown name",
    "syntax error",
    "number too large",
    "unknown key",
    "out of range",
    "too many cards",
    "newer format",
    "wrong type",
    "status breaking the contract",
]


class TestErrors:
    @pytest.mark.parametrize("kind", ERRORS)
    def test_init_fails_with_one_line(self, smi, host, monkeypatch, capfd, tmp_path, kind):
        host("server8")
        capfd.readouterr()
        setting, words = broken(tmp_path, kind)
        monkeypatch.setenv("CORVANE_SMI_SIM_PROFILE", setting)
        with pytest.raises(RuntimeError, match="Invalid argument"):
            smi.init()
        err = capfd.readouterr().err
        assert err.count("\n") == 1 and err.startswith("corvane_smi: "), err
        for word in words:
            assert word in err, (word, err)
        # Nothing of it applied: the host before it still answers, whole.
        assert [d.device_info().name() for d in cards(smi)] == [f"srv-npu{i}" for i in range(8)]

    def test_each_line_once_and_the_latest_readable(self, smi, host, monkeypatch, capfd, tmp_path):
        # A program that retries init() on a bad profile writes its line once; the kit still
        # reads why each init failed.
        host("server8")
        controls = Controls()
        capfd.readouterr()
        bad, other = tmp_path / "bad.json", tmp_path / "other.json"
        bad.write_text('{"format": 1, "cards": 65}')
        other.write_text('{"format": 1, "seed": -1}')
        for setting, why in ((bad, "65 is out of range"), (other, "-1 is out of range")) * 2:
            monkeypatch.setenv("CORVANE_SMI_SIM_PROFILE", str(setting))
            with pytest.raises(RuntimeError, match="Invalid argument"):
                smi.init()
            assert f'"{setting}"' in controls.last_message() and why in controls.last_message()
        err = capfd.readouterr().err.splitlines()
        assert [line.split('"')[1] for line in err] == [str(bad), str(other)]
        controls.reset()
        assert controls.last_message() is None

    def test_sixty_four_cards_listed_are_the_limit(self, smi, host):
        host({"format": 1, "cards": [{} for _ in range(64)]})
        assert len(cards(smi)) == 64

    def test_a_list_of_sixty_five_is_refused(self, smi, host, capfd, monkeypatch, tmp_path):
        host("workstation")
        path = tmp_path / "big.json"
        path.write_text(json.dumps({"format": 1, "cards": [{} for _ in range(65)]}))
        monkeypatch.setenv("CORVANE_SMI_SIM_PROFILE", str(path))
        with pytest.raises(RuntimeError, match="Invalid argument"):
            smi.init()
        assert "65 cards: at most 64" in capfd.readouterr().err

    def test_comments_are_allowed(self, smi, host, tmp_path):
        path = tmp_path / "commented.json"
        path.write_text('// a host\n{"format": 1, /* three */ "cards": 3}\n')
        host(str(path))
        assert len(cards(smi)) == 3


# Initialises the module in a fresh process: a profile that blocked it would hold it until the
# timeout.
INIT = """
import corvane_smi_py as smi
try:
    smi.init()
except RuntimeError as error:
    print(error)
"""


def special_file(tmp_path, kind):
    path = tmp_path / kind.replace(" ", "-")
    if kind == "FIFO":
        os.mkfifo(path)
    elif kind == "socket":
        import socket

        with socket.socket(socket.AF_UNIX) as listening:
            listening.bind(str(path))
    elif kind == "character device":
        # The numbers of /dev/null, in a temporary directory: the machine's /dev is not touched.
        try:
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            pytest.skip("needs the right to make device nodes")
    else:
        path.mkdir()
    return path


@pytest.mark.parametrize("kind", ["FIFO", "socket", "character device", "directory"])
def test_only_a_regular_file_is_read(tmp_path, kind):
    path = special_file(tmp_path, kind)
    env = dict(
        os.environ,
        CORVANE_SMI_SIMULATOR="1",
        CORVANE_SMI_SIM_PROFILE=str(path),
        CORVANE_SMI_SIM_STATE="off",
    )
    out = subprocess.run(
        [sys.executable, "-c", INIT], env=env, capture_output=True, text=True, timeout=60
    )
    assert "Invalid argument" in out.stdout
    assert (
        out.stderr == f'corvane_smi: profile "{path}": cannot be read: it is a {kind}, not a file\n'
    )


# Has a fresh process refuse the profile argv[1] (the kit's check, which reads it as init()
# does), from a parent that is small itself: the kernel counts a child's memory from before it
# runs its program, when it still shares its parent's.
PEAK = """
import json, resource, subprocess, sys
worker = (
    "import sys; from corvane_smi_sim import Controls; "
    "print(Controls().check_profile(sys.argv[1]))"
)
out = subprocess.run(
    [sys.executable, "-c", worker, sys.argv[1]], capture_output=True, text=True
)
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
print(json.dumps(dict(loads=out.stdout.strip(), peak=peak, stderr=out.stderr)))
"""

MiB = 1 << 20
SIZE = 16 * MiB  # the largest profile that is read at all
MOST_VALUES = 1 << 17


def most_strings():
    # As many strings as allowed, as long as the size allows: the costliest tree to refuse.
    n = MOST_VALUES - 6
    each = "s" * ((SIZE - 60) // n - 3)
    return '{"format": 1, "x": [' + ",".join(['"' + each + '"'] * n) + "]}"


WORST = {
    "deep lists": (lambda: "[" * SIZE, "nested more than 32 levels deep"),
    "deep objects": (lambda: '{"a":' * (SIZE // 5), "nested more than 32 levels deep"),
    "a long string": (
        lambda: '{"format": 1, "description": "' + "x" * (SIZE - 40) + '"}',
        "a string longer than 65536 bytes",
    ),
    "many numbers": (
        lambda: '{"format": 1, "seed": [' + "0," * (SIZE // 2 - 20) + "0]}",
        "more than 131072 values",
    ),
    "space": (lambda: '{"format": 1' + " " * (SIZE - 13) + "}", "1048576 bytes of space"),
    "the most strings allowed": (most_strings, '/x: unknown key "x"'),
}


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer's shadow memory and quarantine make the peak meaningless",
)
@pytest.mark.parametrize("case", WORST)
def test_refusing_any_profile_peaks_under_64_mib(tmp_path, case):
    make, why = WORST[case]
    path = tmp_path / "huge.json"
    path.write_text(make())
    assert path.stat().st_size <= SIZE
    env = dict(os.environ, CORVANE_SMI_SIMULATOR="1", CORVANE_SMI_SIM_STATE="off")
    out = subprocess.run(
        [sys.executable, "-c", PEAK, str(path)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    result = json.loads(out.stdout)
    assert result["loads"] == "False" and why in result["stderr"], result["stderr"]
    assert result["stderr"].count("\n") == 1 and len(result["stderr"]) < 500
    assert result["peak"] < 64 * MiB, f"{result['peak'] / MiB:.1f} MiB"


# ---- identity and topology ----


class TestIdentity:
    def test_defaults_and_overrides(self, smi, host):
        host(
            {
                "format": 1,
                "driver": {"major": 3, "minor": 1, "patch": 4, "metadata": "sim"},
                "defaults": {
                    "name": "gpu-{index}",
                    "arch": "tavrin",
                    "pe_count": 16,
                    "firmware": {"major": 9},
                },
                "cards": [
                    {},
                    {
                        "name": "special",
                        "serial": "S-1",
                        "uuid": "u-1",
                        "bdf": "0000:99:00.0",
                        "numa_node": 3,
                        "arch": "kivo_s",
                        "tolm": {"metadata": "t"},
                        "device_files": [{"path": "/dev/x{index}", "cores": [2, 5]}],
                    },
                ],
            }
        )
        driver = smi.driver_info()
        assert (driver.major(), driver.minor(), driver.patch(), driver.metadata()) == (
            3,
            1,
            4,
            "sim",
        )
        first, second = (d.device_info() for d in cards(smi))
        assert (first.name(), str(first.arch()), first.core_num()) == ("gpu-0", "tavrin", 16)
        assert first.firmware_version().major() == 9
        assert (second.name(), second.serial(), second.uuid(), second.bdf()) == (
            "special",
            "S-1",
            "u-1",
            "0000:99:00.0",
        )
        assert (second.numa_node(), str(second.arch()), second.tolm_version().metadata()) == (
            3,
            "kivo_s",
            "t",
        )
        files = cards(smi)[1].device_files()
        assert [(f.path(), f.cores()) for f in files] == [("/dev/x1", [2, 3, 4, 5])]

    def test_server8_has_two_link_domains(self, smi, host):
        host("server8")
        devices = cards(smi)
        for i, a in enumerate(devices):
            for j, b in enumerate(devices):
                same = i // 4 == j // 4
                expected = "Noc" if i == j else ("Interconnect" if same else "Cpu")
                assert str(a.device_to_device_link_type(b)) == expected, (i, j)
                assert a.p2p_accessible(b) == same, (i, j)

    def test_topology_keys(self, smi, host):
        host(
            {
                "format": 1,
                "cards": 4,
                "topology": {
                    "default_link": "bridge",
                    "groups": [{"cards": [0, 1, 2], "link": "interconnect"}],
                    "links": [{"cards": [2, 3], "link": "unknown"}],
                    "p2p_groups": [[0, 3]],
                },
            }
        )
        d = cards(smi)
        links = {
            (i, j): str(d[i].device_to_device_link_type(d[j])) for i in range(4) for j in range(4)
        }
        assert links[0, 1] == links[1, 2] == "Interconnect"
        assert links[2, 3] == links[3, 2] == "Unknown"
        assert links[0, 3] == links[1, 3] == "Bridge"
        assert d[0].p2p_accessible(d[3]) and d[3].p2p_accessible(d[0])
        assert not d[0].p2p_accessible(d[1]) and d[1].p2p_accessible(d[1])


# ---- telemetry ----


def readings(smi, index):
    device = cards(smi)[index]
    utilization = [pe.pe_usage_percentage() for pe in device.core_utilization().pe_utilization()]
    temperature = device.device_temperature()
    return {
        "utilization": utilization,
        "power": device.power_consumption(),
        "soc_peak": temperature.soc_peak(),
        "ambient": temperature.ambient(),
        "occupied": sum(
            pe.status() == smi.CoreStatus.Occupied for pe in device.core_status().pe_status()
        ),
        "core_mhz": [pe.frequency() for pe in device.core_frequency().pe_frequency()],
        "memory_mhz": device.memory_frequency().frequency(),
    }


class TestTelemetry:
    @pytest.mark.parametrize("model", ["idle", "busy", "burst", "ramp", "constant"])
    def test_same_seed_and_time_same_readings(self, smi, host, model):
        profile = {
            "format": 1,
            "seed": 5,
            "cards": 2,
            "defaults": {"telemetry": {"model": model, "period_s": 10}},
        }
        sims = host(profile)
        sims.advance(17.25)
        first = readings(smi, 1)
        sims = host(profile)
        sims.advance(17.25)
        assert readings(smi, 1) == first
        sims = host(dict(profile, seed=6))
        sims.advance(17.25)
        moved = readings(smi, 1)
        if model == "constant":
            assert moved == first  # nothing for the seed to move
        else:
            assert moved != first

    @pytest.mark.parametrize(
        "model, range_, times, expected",
        [
            ("constant", 40, [0, 5, 50], [40, 40, 40]),
            ("ramp", [20, 100], [0, 30, 60, 90], [20, 60, 100, 100]),
            ("burst", [10, 90], [0, 2.9, 3.1, 9.9], [90, 90, 10, 10]),
            ("busy", [40, 80], [0, 5, 10], [40, 80, 40]),
        ],
    )
    def test_models_follow_their_shape(self, smi, host, model, range_, times, expected):
        telemetry = {
            "model": model,
            "utilization": range_,
            "period_s": 60 if model == "ramp" else 10,
            "phase_s": 0,
            "duty": 0.3,
        }
        sims = host({"format": 1, "cards": 1, "defaults": {"pe_count": 4, "telemetry": telemetry}})
        now = 0.0
        for t, value in zip(times, expected):
            sims.advance(t - now)
            now = t
            mean = sum(readings(smi, 0)["utilization"]) / 4
            assert mean == pytest.approx(value, abs=5.1), (t, mean)

    def test_utilization_drives_power_temperature_and_cores(self, smi, host):
        sims = host({"format": 1, "cards": 1, "defaults": {"telemetry": {"lag_s": 0}}})
        sims.set_utilization(0, 5)
        cool = readings(smi, 0)
        sims.set_utilization(0, 95)
        hot = readings(smi, 0)
        assert hot["power"] > cool["power"] + 20
        assert hot["soc_peak"] > cool["soc_peak"] + 20
        assert hot["occupied"] > cool["occupied"]
        assert (cool["occupied"], hot["occupied"]) == (0, 8)

    def test_power_save_lowers_clocks_and_power(self, smi, host):
        sims = host("workstation")
        sims.set_utilization(0, 80)
        fast = readings(smi, 0)
        cards(smi)[0].set_governor_profile(smi.GovernorProfile.PowerSave)
        slow = readings(smi, 0)
        assert max(slow["core_mhz"]) < min(fast["core_mhz"])
        assert slow["memory_mhz"] < fast["memory_mhz"]
        assert slow["power"] < fast["power"] and slow["soc_peak"] < fast["soc_peak"]

    def test_overheat_throttles_then_falls_off(self, smi, host):
        sims = host("overheat")
        start = readings(smi, 1)
        sims.advance(70)
        hot = readings(smi, 1)
        assert hot["soc_peak"] > 95 > start["soc_peak"]
        assert max(hot["core_mhz"]) < min(start["core_mhz"]) / 1.5
        sims.advance(60)
        with pytest.raises(RuntimeError, match="Device not found"):
            cards(smi)[1].device_temperature()
        assert readings(smi, 0)["soc_peak"] < 60

    def test_counters_follow_the_load(self, smi, host):
        sims = host(
            {
                "format": 1,
                "cards": 1,
                "defaults": {"telemetry": {"model": "constant", "utilization": 25}},
            }
        )
        sims.advance(1)
        a = cards(smi)[0].device_performance_counter().pe_performance_counters()[0]
        sims.advance(2)
        b = cards(smi)[0].device_performance_counter().pe_performance_counters()[0]
        busy = b.task_execution_cycle() - a.task_execution_cycle()
        total = b.cycle_count() - a.cycle_count()
        assert total == 3_000_000_000
        assert busy == pytest.approx(0.25 * 0.9 * total, rel=1e-3)


# ---- faults ----


def fault_profile(**fault):
    return {"format": 1, "seed": 3, "cards": [{}, {"faults": [fault]}]}


class TestFaults:
    def test_status_from_the_nth_call(self, smi, host):
        host(fault_profile(query="get_device_temperature", status=6, after_calls=3))
        device = cards(smi)[1]
        device.device_temperature()
        device.device_temperature()
        for _ in range(2):
            with pytest.raises(RuntimeError, match="Io error"):
                device.device_temperature()
        device.power_consumption()
        cards(smi)[0].device_temperature()

    def test_status_from_a_time(self, smi, host):
        sims = host(fault_profile(status=5, from_s=10))
        device = cards(smi)[1]
        device.device_info()
        sims.advance(10)
        with pytest.raises(RuntimeError, match="busy"):
            device.device_info()

    def test_status_with_a_seeded_probability(self, smi, host):
        def pattern():
            device = cards(smi)[1]
            outcome = []
            for _ in range(400):
                try:
                    device.memory_frequency()
                    outcome.append(0)
                except RuntimeError:
                    outcome.append(1)
            return outcome

        profile = fault_profile(query=["get_memory_frequency"], status=12, probability=0.25)
        host(profile)
        first = pattern()
        host(profile)
        assert pattern() == first
        assert 60 < sum(first) < 140

    def test_liveness_lost(self, smi, host):
        sims = host(fault_profile(kind="liveness_lost", from_s=5))
        device = cards(smi)[1]
        assert device.liveness()
        sims.advance(5)
        assert not device.liveness()
        device.device_temperature()

    def test_fall_off_answers_device_not_found_everywhere(self, smi, host):
        host(fault_profile(kind="fall_off", after_calls=2, query="get_device_power_consumption"))
        first, second = cards(smi)
        second.power_consumption()
        with pytest.raises(RuntimeError, match="Device not found"):
            second.power_consumption()
        for query in (second.device_info, second.liveness, lambda: first.p2p_accessible(second)):
            with pytest.raises(RuntimeError, match="Device not found"):
                query()
        first.device_info()

    def test_breaking_the_contract_only_when_asked(self, smi, host, NativeFailure):
        host(fault_profile(status=17, break_contract=True, query="get_device_info"))
        with pytest.raises(NativeFailure):
            cards(smi)[1].device_info()

    @pytest.mark.parametrize("kind", ["status", "liveness_lost", "fall_off"])
    def test_a_fault_holds_only_in_its_window(self, smi, host, kind):
        fault = {"kind": kind, "from_s": 10, "until_s": 20}
        if kind == "status":
            fault["status"] = 5
        sims = host({"format": 2, "cards": [{}, {"faults": [fault]}]})

        def faulty():
            device = cards(smi)[1]
            if kind == "liveness_lost":
                return not device.liveness()
            try:
                device.device_info()
            except RuntimeError as error:
                assert ("busy" if kind == "status" else "Device not found") in str(error)
                return True
            return False

        second = 1_000_000_000
        seen = []
        for t in (0, 10 * second - 1, 10 * second, 15 * second, 20 * second - 1, 20 * second):
            sims.controls.set_time(t)
            seen.append(faulty())
        sims.advance(100)
        seen.append(faulty())
        assert seen == [False, False, True, True, True, False, False]
        cards(smi)[0].device_info()

    @pytest.mark.parametrize("kind", ["liveness_lost", "fall_off"])
    def test_a_fault_by_call_count_ends_at_its_time(self, smi, host, kind):
        sims = host(
            {
                "format": 2,
                "cards": [
                    {},
                    {
                        "faults": [
                            {
                                "kind": kind,
                                "query": "get_device_power_consumption",
                                "after_calls": 2,
                                "until_s": 5,
                            }
                        ]
                    },
                ],
            }
        )
        second = cards(smi)[1]
        second.power_consumption()
        if kind == "fall_off":
            for query in (second.power_consumption, second.device_info):
                with pytest.raises(RuntimeError, match="Device not found"):
                    query()
        else:
            second.power_consumption()
            assert not second.liveness()
        sims.advance(5)
        second.device_info()
        second.power_consumption()
        assert second.liveness()

    def test_time_scale_runs_the_host_faster(self, smi, host):
        # Ten simulated seconds per real one: a ramp of 2 s is done, and a card falls off at 3 s,
        # in 0.3 s of real time; time and counters agree. Each reading of the simulated time is
        # bracketed by two of the monotonic clock, so the bounds hold however the test is slowed.
        import time

        ramp = {"model": "ramp", "utilization": [0, 100], "period_s": 2, "phase_s": 0}
        sims = host(
            {
                "format": 2,
                "time_scale": 10,
                "cards": [
                    {"pe_count": 4, "telemetry": ramp},
                    {"faults": [{"kind": "fall_off", "from_s": 3}]},
                ],
            }
        )
        device = cards(smi)[0]

        def sample():
            before = time.monotonic_ns()
            now = sims.controls.time_ns()
            cycles = device.device_performance_counter().pe_performance_counters()[0].cycle_count()
            after_cycles = sims.controls.time_ns()
            return before, now, cycles, after_cycles, time.monotonic_ns()

        assert (
            sum(pe.pe_usage_percentage() for pe in device.core_utilization().pe_utilization()) < 25
        )
        sims.run_clock()
        b1, t1, c1, u1, a1 = sample()
        time.sleep(0.3)
        b2, t2, c2, u2, a2 = sample()
        assert 10 * (b2 - a1) <= t2 - t1 <= 10 * (a2 - b1)
        assert 1.5 * (t2 - u1) - 2 <= c2 - c1 <= 1.5 * (u2 - t1) + 2
        assert t2 >= 3_000_000_000
        mean = sum(pe.pe_usage_percentage() for pe in device.core_utilization().pe_utilization())
        assert mean / 4 > 94
        with pytest.raises(RuntimeError, match="Device not found"):
            cards(smi)[1].device_info()

    def test_kit_forces_one_card_and_refuses_wrong_names(self, smi, host):
        sims = host("workstation")
        sims.force_status("get_device_temperature", 7, card=0)
        with pytest.raises(RuntimeError, match="Permission"):
            cards(smi)[0].device_temperature()
        cards(smi)[1].device_temperature()
        with pytest.raises(ValueError):
            sims.force_status("get_driver_info", 7, card=0)
        with pytest.raises(IndexError):
            sims.fall_off(2)


# A fault of format 2 on card 0, with these keys.
def windowed(**fault):
    return {"format": 2, "cards": [{"faults": [dict(kind="fall_off", **fault)]}]}


INVALID = {
    "until_s in format 1": (
        {"format": 1, "cards": [{"faults": [{"kind": "fall_off", "until_s": 5}]}]},
        '/cards/0/faults/0/until_s: needs "format": 2',
    ),
    "time_scale in format 1": ({"format": 1, "time_scale": 2}, '/time_scale: needs "format": 2'),
    "until_s at from_s": (
        windowed(from_s=5, until_s=5),
        "/cards/0/faults/0/until_s: 5 is not after from_s (5)",
    ),
    "until_s of 0": (windowed(until_s=0), "until_s: 0 is not after from_s (0)"),
    "until_s negative": (windowed(until_s=-1), "until_s: -1 is out of range"),
    "until_s beyond the limit": (windowed(until_s=1e8), "until_s: 100000000.0 is out of range"),
    "until_s a string": (windowed(until_s="5"), "until_s: expected a number"),
    "until_s with after_calls, at 0": (
        windowed(after_calls=3, until_s=0),
        "until_s: 0 is not after from_s (0)",
    ),
    "time_scale 0": ({"format": 2, "time_scale": 0}, "/time_scale: 0 is out of range"),
    "time_scale too large": ({"format": 2, "time_scale": 1001}, "/time_scale: 1001 is out of"),
    "time_scale a string": ({"format": 2, "time_scale": "fast"}, "/time_scale: expected a number"),
}


@pytest.mark.parametrize("case", INVALID)
def test_new_keys_are_checked_with_their_place(smi, tmp_path, case):
    profile, why = INVALID[case]
    path = tmp_path / "profile.json"
    path.write_text(json.dumps(profile, indent=1))
    controls = Controls()
    assert not controls.check_profile(str(path))
    message = controls.last_message()
    assert message.startswith(f'profile "{path}", line ') and why in message, message


# A native function named each way the kit takes, and the call of the module that reaches it.
NAMED = [
    ("device_temperature", lambda smi: cards(smi)[0].device_temperature()),
    ("get_device_temperature", lambda smi: cards(smi)[0].device_temperature()),
    ("corvane_smi_get_device_temperature", lambda smi: cards(smi)[0].device_temperature()),
    ("p2p_accessible", lambda smi: cards(smi)[0].p2p_accessible(cards(smi)[1])),
    ("driver_info", lambda smi: smi.driver_info()),
    ("list_devices", lambda smi: smi.list_devices()),
]
# Names of no function: a method's name made to look native, a method's name misspelt, a method
# the module does not have, and a method's name in another case.
NOT_NAMED = ["get_power_consumption", "device_temperatures", "reboot", "Device_Temperature"]


# ---- the kit itself ----


class TestKit:
    def test_plugin_imports_nothing_native_and_changes_nothing(self):
        code = textwrap.dedent("""
            import os, sys
            before = dict(os.environ)
            import corvane_smi_sim.pytest_plugin
            assert "corvane_smi_py" not in sys.modules, "module imported"
            with open("/proc/self/maps") as maps:
                assert "libcorvane_smi" not in maps.read(), "native library loaded"
            assert dict(os.environ) == before, "environment changed"
            print("ok")
        """)
        out = subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, timeout=60
        )
        assert out.stdout.strip() == "ok", out.stderr

    def test_plugin_is_registered_for_pytest(self):
        from importlib.metadata import entry_points

        found = entry_points()
        # Selecting by group came in 3.10; before, the groups are a dict.
        plugins = found.select(group="pytest11") if hasattr(found, "select") else found["pytest11"]
        assert "corvane_smi_sim.pytest_plugin" in [p.value for p in plugins]

    @pytest.mark.parametrize("name, call", NAMED, ids=[n for n, _ in NAMED])
    def test_names_a_function_by_its_method_or_its_native_name(self, smi, host, name, call):
        sims = host("workstation")
        controls = sims.controls
        before = controls.calls(name)
        call(smi)
        assert controls.calls(name) == before + 1
        sims.force_status(name, 7)
        with pytest.raises(RuntimeError, match="Permission"):
            call(smi)
        sims.force_status(name, 0)
        call(smi)
        assert controls.function(name).name.startswith("corvane_smi_")

    def test_forces_one_card_by_a_method_name(self, smi, host):
        sims = host("workstation")
        sims.force_status("power_consumption", 6, card=1)
        first, second = cards(smi)
        first.power_consumption()
        with pytest.raises(RuntimeError, match="Io"):
            second.power_consumption()
        sims.controls.craft("power_consumption", 42.5)
        assert first.power_consumption() == 42.5
        with pytest.raises(ValueError, match="not a query about a card"):
            sims.force_status("driver_info", 6, card=1)

    @pytest.mark.parametrize("name", NOT_NAMED)
    def test_refuses_a_name_of_no_function_listing_the_names(self, smi, host, name):
        sims = host("workstation")
        controls = sims.controls
        for call in (
            lambda: sims.force_status(name, 6),
            lambda: sims.force_status(name, 6, card=0),
            lambda: controls.force(name, 6),
            lambda: controls.force_card(name, 0, 6),
            lambda: controls.craft(name, b"x"),
            lambda: controls.calls(name),
            lambda: controls.output_was_zeroed(name),
        ):
            with pytest.raises(ValueError) as refused:
                call()
            message = str(refused.value)
            assert repr(name) in message
            for function in controls.functions():
                assert function.short_name in message
                assert function.method in message

    def test_refuses_a_library_without_controls(self):
        import ctypes.util

        from corvane_smi_sim._library import load_library

        with pytest.raises(NotSimulated, match="not the bundled simulator"):
            load_library(ctypes.util.find_library("c"))

    def test_refuses_when_another_library_serves(self, smi, monkeypatch, tmp_path):
        import corvane_smi_tools.library as library

        monkeypatch.setattr(
            library,
            "serving",
            lambda module=None: library.Serving("vendor", "/opt/x/libcorvane_smi.so"),
        )
        with pytest.raises(NotSimulated, match="/opt/x/libcorvane_smi.so"):
            SimulatedHost.start(
                "workstation", state=str(tmp_path / "s"), environ=_Environ(monkeypatch)
            )

    def test_time_is_frozen_and_advances_exactly(self, smi, host):
        sims = host("workstation")
        assert sims.time == 0.0
        sims.advance(2.5)
        assert sims.time == 2.5
        with pytest.raises(ValueError):
            sims.advance(-1)
        sims.run_clock()
        assert sims.time >= 2.5


# ---- state across processes ----


def run_cli(*args, env=None):
    return subprocess.run(
        [sys.executable, "-m", "corvane_smi_cli", *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )


class TestState:
    @pytest.fixture
    def env(self, tmp_path):
        env = dict(
            os.environ,
            CORVANE_SMI_SIMULATOR="1",
            CORVANE_SMI_SIM_PROFILE="workstation",
            CORVANE_SMI_SIM_STATE=str(tmp_path / "state"),
        )
        env.pop("CORVANE_SMI_SIM_DEVICES", None)
        return env

    def test_governor_lasts_across_processes_until_reset(self, env):
        assert run_cli("set-governor", "1", "powersave", env=env).returncode == 0
        shown = json.loads(run_cli("--json", env=env).stdout)
        governors = [card["governor"] for card in shown["devices"]]
        assert governors == ["Performance", "PowerSave"]
        out = run_cli("reset-state", env=env)
        assert out.returncode == 0 and "simulated host state reset" in out.stdout
        shown = json.loads(run_cli("--json", env=env).stdout)
        assert [card["governor"] for card in shown["devices"]] == ["Performance"] * 2

    def test_concurrent_processes_keep_every_change(self, env):
        env["CORVANE_SMI_SIM_PROFILE"] = "rack64"
        procs = [
            subprocess.Popen(
                [sys.executable, "-m", "corvane_smi_cli", "set-governor", str(card), "powersave"],
                env=env,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
            )
            for card in range(0, 64, 4)
        ]
        for proc in procs:
            assert proc.wait(timeout=120) == 0, proc.stderr.read()
        shown = json.loads(run_cli("--json", env=env).stdout)
        saving = [card["index"] for card in shown["devices"] if card["governor"] == "PowerSave"]
        assert saving == list(range(0, 64, 4))

    def test_damaged_file_is_ignored_with_a_warning(self, env, tmp_path):
        assert run_cli("set-governor", "0", "powersave", env=env).returncode == 0
        state = tmp_path / "state"
        data = bytearray(state.read_bytes())
        # Past the header, which says the file is ours: a governor no card can have.
        data[-4:] = b"\xff\xff\xff\xff"
        state.write_bytes(bytes(data))
        out = run_cli("--json", env=env)
        assert out.returncode == 0
        assert "is damaged; it is ignored and replaced" in out.stderr
        assert out.stderr.count("\n") == 1
        assert [c["governor"] for c in json.loads(out.stdout)["devices"]] == ["Performance"] * 2
        assert run_cli("--json", env=env).stderr == ""


# ---- the host's time across processes ----

# Reads, in a child, the simulated time and card 0's first cycle count between two readings of
# the monotonic clock, and whether card 1 has fallen off; "steer" first sets its own time to 0.
PROBE = textwrap.dedent("""
    import json, sys, time
    import corvane_smi_py as smi
    from corvane_smi_sim import Controls
    smi.init()
    controls, devices = Controls(), smi.list_devices()
    if sys.argv[1:] == ["steer"]:
        controls.freeze_time(True)
        controls.set_time(0)
    before = time.monotonic_ns()
    now = controls.time_ns()
    cycles = devices[0].device_performance_counter().pe_performance_counters()[0].cycle_count()
    after = time.monotonic_ns()
    try:
        devices[1].device_info()
        fallen = False
    except RuntimeError:
        fallen = True
    print(json.dumps(dict(before=before, after=after, time=now, cycles=cycles, fallen=fallen)))
""")


class Probe:
    def __init__(self, env, *args):
        out = subprocess.run(
            [sys.executable, "-c", PROBE, *args],
            env=env,
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert out.returncode == 0 and out.stderr == "", out.stderr
        self.__dict__.update(json.loads(out.stdout))
        # Time 0 of the simulated time, and of the cycle counters (1.5 per ns), on the monotonic
        # clock; both were read between `before` and `after`.
        self.origin = (self.before + self.after) // 2 - self.time
        self.counters = (self.before + self.after) // 2 - self.cycles * 2 // 3
        self.slack = self.after - self.before

    def same(self, mine, other, theirs):
        return abs(mine - theirs) <= self.slack + other.slack + 1_000_000


FALLS_AT = 3  # seconds of the host's time


class TestHostTime:
    @pytest.fixture
    def env(self, tmp_path):
        profile = tmp_path / "profile.json"
        profile.write_text(
            json.dumps(
                {"format": 1, "cards": [{}, {"faults": [{"kind": "fall_off", "from_s": FALLS_AT}]}]}
            )
        )
        env = dict(
            os.environ,
            CORVANE_SMI_SIMULATOR="1",
            CORVANE_SMI_SIM_PROFILE=str(profile),
            CORVANE_SMI_SIM_STATE=str(tmp_path / "state"),
        )
        env.pop("CORVANE_SMI_SIM_DEVICES", None)
        return env

    def test_processes_on_one_file_share_the_time_and_the_scenario(self, env):
        first = Probe(env)
        assert not first.fallen
        # Another process steering its own time leaves the host's alone.
        steered = Probe(env, "steer")
        assert steered.time == 0 and not steered.fallen
        import time

        time.sleep(max(0.0, (first.origin + (FALLS_AT + 0.2) * 1e9 - time.monotonic_ns()) / 1e9))
        second = Probe(env)
        assert second.fallen, "the card fell off for the first process only"
        assert first.same(first.origin, second, second.origin)
        assert first.same(first.counters, second, second.counters)
        assert second.cycles > first.cycles

    def test_reset_state_restarts_the_time_but_not_the_counters(self, env):
        import time

        first = Probe(env)
        time.sleep(0.3)
        mark = time.monotonic_ns()
        assert run_cli("reset-state", env=env).returncode == 0
        second = Probe(env)
        assert mark <= second.origin <= second.before
        assert first.same(first.counters, second, second.counters)
        assert second.cycles > first.cycles

    def test_off_keeps_the_time_per_process(self, env, tmp_path):
        import time

        env["CORVANE_SMI_SIM_STATE"] = "off"
        first = Probe(env)
        time.sleep(0.3)
        second = Probe(env)
        assert second.origin - first.origin >= 0.3e9
        assert not (tmp_path / "state").exists()

    @pytest.mark.parametrize("where", ["another boot", "ahead of the clock"])
    def test_a_time_0_the_clock_cannot_have_is_replaced(self, env, tmp_path, where):
        import struct
        import time

        Probe(env)
        state = tmp_path / "state"
        data = bytearray(state.read_bytes())
        with open("/proc/sys/kernel/random/boot_id", "rb") as f:
            boot = f.read().strip()
        at = data.index(boot)
        if where == "another boot":
            data[at : at + len(boot)] = bytes(reversed(boot))
        else:
            # The host's clock follows the boot's identity: time 0, then its wall-clock twin.
            clock = at + 48
            data[clock : clock + 8] = struct.pack("<q", time.monotonic_ns() + 10**12)
        state.write_bytes(bytes(data))
        mark = time.monotonic_ns()
        second = Probe(env)
        assert mark <= second.origin <= second.before
        if where == "another boot":
            assert mark <= second.counters <= second.before


# ---- capture and replay ----


def identities(smi):
    return [
        (
            i.name(),
            str(i.arch()),
            i.serial(),
            i.uuid(),
            i.bdf(),
            i.numa_node(),
            i.core_num(),
            i.major(),
            i.minor(),
            str(i.firmware_version()),
            str(i.tolm_version()),
        )
        for i in (d.device_info() for d in cards(smi))
    ]


def topology(smi):
    d = cards(smi)
    return [[(str(a.device_to_device_link_type(b)), a.p2p_accessible(b)) for b in d] for a in d]


class TestCaptureAndReplay:
    @pytest.mark.parametrize("name", ["server8", "rack64"])
    def test_round_trip(self, smi, host, tmp_path, name):
        host(name)
        want = (
            identities(smi),
            topology(smi),
            str(smi.driver_info()),
            [[(f.path(), f.cores()) for f in d.device_files()] for d in cards(smi)],
        )
        path = tmp_path / "captured.json"
        assert commands.snapshot_main(["--profile", str(path)]) == 0
        profile = json.loads(path.read_text())
        assert profile["captured"]["simulated"] is True
        assert "simulator" in profile["description"]
        host(str(path))
        got = (
            identities(smi),
            topology(smi),
            str(smi.driver_info()),
            [[(f.path(), f.cores()) for f in d.device_files()] for d in cards(smi)],
        )
        assert got == want

    def test_capture_needs_no_module_of_the_command(self, child_env):
        code = (
            "import sys\n"
            "from corvane_smi_sim.commands import snapshot_main\n"
            "status = snapshot_main(['--profile', '-'])\n"
            "print(sorted(m for m in sys.modules if m.startswith('corvane_smi_cli')))\n"
            "sys.exit(status)\n"
        )
        result = subprocess.run(
            [sys.executable, "-c", code], env=child_env, capture_output=True, text=True, timeout=60
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines()[-1] == "[]"
        assert '"cards": [' in result.stdout

    def test_readings_replay(self, smi, host, tmp_path):
        sims = host("server8")
        sims.set_utilization(2, 75)
        before = readings(smi, 2)
        path = tmp_path / "captured.json"
        assert commands.snapshot_main(["--profile", str(path)]) == 0
        host(str(path))
        after = readings(smi, 2)
        assert after["power"] == pytest.approx(before["power"], abs=0.01)
        assert after["soc_peak"] == pytest.approx(before["soc_peak"], abs=0.01)
        assert sum(after["utilization"]) / 16 == pytest.approx(75, abs=0.01)

    def test_anonymize_replaces_identifiers_with_stable_stand_ins(self, smi, host, tmp_path):
        host("server8")
        real = identities(smi)
        profiles = []
        for attempt in range(2):
            path = tmp_path / f"anon{attempt}.json"
            assert commands.snapshot_main(["--profile", str(path), "--anonymize"]) == 0
            profiles.append(json.loads(path.read_text()))
        assert profiles[0]["cards"] == profiles[1]["cards"]
        text = json.dumps(profiles[0])
        for _name, _, serial, uuid, bdf, *_ in real:
            assert serial not in text and uuid not in text and bdf not in text
        host(str(tmp_path / "anon0.json"))
        replayed = identities(smi)
        assert len({r[3] for r in replayed}) == 8 and len({r[4] for r in replayed}) == 8
        assert [r[0] for r in replayed] == [r[0] for r in real]
