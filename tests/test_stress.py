"""Threads hammering the module at once: each thread enumerates its own devices and calls every
method in a loop, while the value objects they make (device information, enumeration members,
lists of results) are handed to other threads, read there and released there.

Every result is checked against what the simulator defines, and once the devices are gone the
simulator's observer count is back where it started. CORVANE_STRESS_SECONDS sets how long the
threads run (default 2); CORVANE_STRESS_THREADS how many (default 4).
"""

import datetime
import gc
import os
import queue
import random
import threading
import time

import pytest

SECONDS = float(os.environ.get("CORVANE_STRESS_SECONDS", "2"))
THREADS = int(os.environ.get("CORVANE_STRESS_THREADS", "4"))
CARDS = 6
CORES = 8
ARCH_ORDER = ("KivoMax", "Tavrin", "KivoS", "Kivo")
FILE_RANGES = ((0, 3), (4, 7), (0, 7))


def numa_node(card):
    return 0 if card < (CARDS + 1) // 2 else 1


def link_name(card, peer):
    if card == peer:
        return "Noc"
    if card ^ peer == 1:
        return "Interconnect"
    return "Bridge" if numa_node(card) == numa_node(peer) else "Cpu"


def identity(card):
    """What the simulator's card `card` says about itself (all but the UUID)."""
    return {
        "index": card,
        "arch": ARCH_ORDER[card % 4],
        "core_num": CORES,
        "numa_node": numa_node(card),
        "name": f"npu{card}",
        "serial": f"CVN24{10 + card % 40:02d}-{3117 + 131 * card:05d}",
        "bdf": f"0000:{0x3B + 3 * card:02x}:00.0",
        "major": 239,
        "minor": 128 + card,
        "firmware": (4, 2, 7 + card % 2),
        "tolm": "1.9.3+tolm-2406.1",
    }


@pytest.fixture
def cards(smi, sim, monkeypatch):
    monkeypatch.setenv("CORVANE_SMI_SIM_DEVICES", str(CARDS))
    smi.init()
    return CARDS


class Shared:
    """Values one thread made, for other threads to read and release."""

    def __init__(self):
        self.values = queue.Queue(maxsize=256)

    def offer(self, origin, kind, value, expected):
        try:
            self.values.put_nowait((origin, kind, value, expected))
        except queue.Full:
            pass

    def take(self, me):
        """A value made by another thread, or None."""
        try:
            origin, kind, value, expected = self.values.get_nowait()
        except queue.Empty:
            return None
        if origin == me:
            self.offer(origin, kind, value, expected)
            return None
        return kind, value, expected


def check_info(smi, info, uuids):
    card = info.index()
    want = identity(card)
    assert type(info) is smi.DeviceInfo
    assert info.arch() == getattr(smi.Arch, want["arch"])
    assert (info.core_num(), info.numa_node()) == (want["core_num"], want["numa_node"])
    assert (info.name(), info.serial(), info.bdf()) == (want["name"], want["serial"], want["bdf"])
    assert (info.major(), info.minor()) == (want["major"], want["minor"])
    firmware = info.firmware_version()
    assert (firmware.major(), firmware.minor(), firmware.patch()) == want["firmware"]
    assert str(info.tolm_version()) == want["tolm"]
    assert info.uuid() == uuids[card]
    return card


def check_device(smi, dev, card, devices):
    """Every query of one device, each result checked; returns values worth sharing."""
    files = dev.device_files()
    assert [(f.cores(), f.path()) for f in files] == [
        (list(range(a, b + 1)), f"/dev/corvane/npu{card}/cores{a}-{b}") for a, b in FILE_RANGES
    ]
    statuses = dev.core_status().pe_status()
    assert [pe.core() for pe in statuses] == list(range(CORES))
    assert all(
        pe.status() in (smi.CoreStatus.Available, smi.CoreStatus.Occupied) for pe in statuses
    )
    assert dev.liveness() is True
    for peer_card, peer in enumerate(devices):
        link = dev.device_to_device_link_type(peer)
        assert link == getattr(smi.LinkType, link_name(card, peer_card))
        assert dev.p2p_accessible(peer) is (link != smi.LinkType.Cpu)
    # Only the default profile is set: the cards are shared by every thread.
    assert dev.set_governor_profile(smi.GovernorProfile.Performance) is None
    profile = dev.governor_profile()
    assert profile == smi.GovernorProfile.Performance
    frequencies = dev.core_frequency().pe_frequency()
    assert [pe.core() for pe in frequencies] == list(range(CORES))
    assert all(1450 <= pe.frequency() <= 1550 for pe in frequencies)
    assert 3184 <= dev.memory_frequency().frequency() <= 3200
    usage = dev.core_utilization().pe_utilization()
    assert [(pe.core(), pe.time_window_mill()) for pe in usage] == [(c, 1000) for c in range(CORES)]
    assert all(0.0 <= pe.pe_usage_percentage() <= 100.0 for pe in usage)
    counters = dev.device_performance_counter().pe_performance_counters()
    now = datetime.datetime.now()
    for core, pe in enumerate(counters):
        assert pe.core() == core
        assert 0 < pe.task_execution_cycle() < pe.cycle_count()
        assert abs((pe.timestamp() - now).total_seconds()) < 5
    assert 41.0 <= dev.power_consumption() <= 76.0
    temperature = dev.device_temperature()
    assert temperature.soc_peak() > temperature.ambient() > 29.0
    return {"files": files, "statuses": statuses, "profile": profile, "link": link}


def read_shared(smi, kind, value, expected, uuids):
    """Reads a value another thread made; it must still say what it said there."""
    if kind == "info":
        assert check_info(smi, value, uuids) == expected
    elif kind == "files":
        assert [(f.cores(), f.path()) for f in value] == expected
    elif kind == "statuses":
        assert [(pe.core(), int(pe.status())) for pe in value] == expected
    else:  # an enumeration member
        assert value == expected and int(value) == expected and repr(value)


def worker(smi, shared, uuids, deadline, me, counts, errors):
    rng = random.Random(me)
    try:
        # At least one round, however late the thread starts.
        while counts[me] == 0 or time.monotonic() < deadline:
            # Each round enumerates afresh and drops the previous round's devices.
            devices = smi.list_devices()
            counts[me] += 1
            assert len(devices) == CARDS
            order = list(range(CARDS))
            rng.shuffle(order)
            for position in order:
                dev = devices[position]
                info = dev.device_info()
                card = check_info(smi, info, uuids)
                assert card == position
                made = check_device(smi, dev, card, devices)
                shared.offer(me, "info", info, card)
                files = made["files"]
                shared.offer(me, "files", files, [(f.cores(), f.path()) for f in files])
                statuses = made["statuses"]
                shared.offer(
                    me, "statuses", statuses, [(pe.core(), int(pe.status())) for pe in statuses]
                )
                shared.offer(me, "member", made["profile"], int(made["profile"]))
                shared.offer(me, "member", made["link"], int(made["link"]))
                for _ in range(3):
                    taken = shared.take(me)
                    if taken is not None:
                        read_shared(smi, *taken, uuids)
            del devices, dev
    except BaseException as error:  # noqa: BLE001 - NativeFailure included
        errors.append((me, error))


def test_threads_share_and_release_values(smi, sim, cards):
    uuids = [dev.device_info().uuid() for dev in smi.list_devices()]
    assert len(set(uuids)) == cards
    gc.collect()
    before = sim.observers()
    created_before = sim.calls("create_observer")

    shared = Shared()
    counts = [0] * THREADS
    errors = []
    deadline = time.monotonic() + SECONDS
    threads = [
        threading.Thread(target=worker, args=(smi, shared, uuids, deadline, me, counts, errors))
        for me in range(THREADS)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert all(count > 0 for count in counts), counts

    # What is left in the queue is released here, on yet another thread than its maker's.
    while not shared.values.empty():
        shared.values.get_nowait()
    gc.collect()
    after = sim.observers()
    enumerations = sum(counts)
    assert sim.calls("create_observer") - created_before == enumerations
    assert after.alive == before.alive
    assert after.created - before.created == enumerations
    assert after.destroyed - before.destroyed == enumerations


def test_foreign_use_fails_without_disturbing_the_owner(smi, sim, cards, NativeFailure):
    """Other threads keep misusing one thread's devices while that thread works with them."""
    devices = smi.list_devices()
    stop = threading.Event()
    outcomes = []

    def intruder(targets):
        while not stop.is_set():
            for dev in targets:
                try:
                    dev.liveness()
                except NativeFailure as error:
                    outcomes.append("unsendable" in str(error))
                else:
                    outcomes.append(False)
            time.sleep(0)

    intruders = [threading.Thread(target=intruder, args=(devices,)) for _ in range(2)]
    for thread in intruders:
        thread.start()
    try:
        start = time.monotonic()
        rounds = 0
        # One round at least, and until the intruders have tried (bounded, should they never run).
        while rounds == 0 or time.monotonic() < start + min(SECONDS, 1.0) or not outcomes:
            for card, dev in enumerate(devices):
                assert dev.device_info().name() == f"npu{card}"
                assert dev.liveness() is True
            rounds += 1
            assert time.monotonic() < start + 30, "the intruder threads never ran"
    finally:
        stop.set()
        for thread in intruders:
            thread.join()
    assert outcomes and all(outcomes)
    before = sim.observers()
    del devices, dev
    gc.collect()
    after = sim.observers()
    assert after.destroyed == before.destroyed + 1
    assert after.alive == before.alive - 1
