"""Writes the seed corpora of both fuzz targets (fuzz/corpus/<target>/seed-*).

Both targets make the native calls in one order: init, get_driver_info, create_observer,
get_device_handles, then for each device get_device_info, get_device_files,
get_device_core_status, get_device_liveness, link type and P2P access with each of the first four
devices, get_governor_profile, set_governor_profile twice, get_core_frequency,
get_memory_frequency, get_core_utilization, get_device_performance_counter,
get_device_power_consumption and get_device_temperature; destroy_observer last. A seed is the
answers to those calls in the encoding of fuzz/double/fuzz_double.hpp. Run from anywhere:
    python3 fuzz/make_seeds.py
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
TARGETS = ("fuzz_binding", "fuzz_module")
PAIRED = 4


DONE = b"\x00"  # status 0 of a call without output: init, set_governor_profile, destroy_observer


def ok(output=b""):
    """Status 0 and the output's bytes. A record's trailing zeros are left to the zero-filled
    buffer; a scalar keeps all its bytes, so that the fuzzer's comparison tracing finds it whole
    in the input and can swap in the values the code compares it with."""
    if len(output) > 16:
        output = output.rstrip(b"\0")
    return b"\x00" + struct.pack("<H", len(output)) + output


def status(code):
    if 1 <= code <= 16:
        return bytes([0x80 | (code - 1)])
    return b"\xff" + struct.pack("<I", code)


def text(value, size=96):
    raw = value if isinstance(value, bytes) else value.encode()
    return raw[:size].ljust(size, b"\0")


def version(major, minor, patch, metadata):
    return struct.pack("<III", major, minor, patch) + text(metadata)


def device_info(index, arch=1, name=None, serial=None, uuid=None, bdf=None, fw=b"build.1"):
    return (
        struct.pack("<IIII", index, arch, 8, index // 2)
        + text(name if name is not None else f"npu{index}")
        + text(serial if serial is not None else f"CVN24{10 + index:02d}-{3117 + 131 * index:05d}")
        + text(uuid if uuid is not None else f"c0a7a4e0-0000-4000-8000-{index:012x}")
        + text(bdf if bdf is not None else f"0000:{0x3B + 3 * index:02x}:00.0")
        + struct.pack("<HH", 239, 128 + index)
        + version(4, 2, 7, fw)
        + version(1, 9, 3, "tolm-2406.1")
    )


def device_files(entries, count=None):
    body = b"".join(struct.pack("<II", a, b) + text(path, 256) for a, b, path in entries)
    return struct.pack("<I", len(entries) if count is None else count) + body


def pairs(count, entries, fmt="<II", header="<I"):
    return struct.pack(header, count) + b"".join(struct.pack(fmt, *e) for e in entries)


def core_status(codes, count=None):
    return pairs(len(codes) if count is None else count, list(enumerate(codes)))


def core_frequency(freqs, count=None):
    return pairs(len(freqs) if count is None else count, list(enumerate(freqs)))


def core_utilization(usages, count=None):
    entries = [(core, 1000, usage) for core, usage in enumerate(usages)]
    return pairs(len(usages) if count is None else count, entries, "<IId", "<I4x")


def performance_counter(timestamps, count=None):
    entries = [(ts, core, 10**12 + core, 10**11 + core) for core, ts in enumerate(timestamps)]
    return pairs(len(timestamps) if count is None else count, entries, "<QI4xQQ", "<I4x")


TYPICAL = {
    "get_device_info": None,  # per device, see device_answers
    "get_device_files": ok(
        device_files(
            [
                (0, 3, "/dev/corvane/npu0/cores0-3"),
                (4, 7, "/dev/corvane/npu0/cores4-7"),
                (0, 7, "/dev/corvane/npu0/cores0-7"),
            ]
        )
    ),
    "get_device_core_status": ok(core_status([1, 0, 1, 1, 0, 1, 0, 0])),
    "get_device_liveness": ok(b"\x01"),
    "get_device_to_device_link_type": ok(struct.pack("<I", 70)),
    "get_p2p_accessible": ok(b"\x01"),
    "get_governor_profile": ok(struct.pack("<I", 0)),
    "set_governor_profile": DONE,
    "get_core_frequency": ok(core_frequency([1450, 1475, 1500, 1525, 1550, 1450, 1475, 1500])),
    "get_memory_frequency": ok(struct.pack("<I", 3192)),
    "get_core_utilization": ok(core_utilization([12.5, 99.0, 0.0, 100.0, 33.3, 50.0, 1.0, 7.5])),
    "get_device_performance_counter": ok(performance_counter([1734000000] * 8)),
    "get_device_power_consumption": ok(struct.pack("<d", 58.25)),
    "get_device_temperature": ok(struct.pack("<dd", 61.5, 30.2)),
}


def device_answers(index, devices, **override):
    """The answers of one device's queries; `override` replaces one function's answer."""
    answers = dict(TYPICAL, get_device_info=ok(device_info(index)))
    answers.update(override)
    out = [
        answers["get_device_info"],
        answers["get_device_files"],
        answers["get_device_core_status"],
        answers["get_device_liveness"],
    ]
    for _ in range(min(devices, PAIRED)):
        out += [answers["get_device_to_device_link_type"], answers["get_p2p_accessible"]]
    out += [
        answers["get_governor_profile"],
        answers["set_governor_profile"],
        answers["set_governor_profile"],
        answers["get_core_frequency"],
        answers["get_memory_frequency"],
        answers["get_core_utilization"],
        answers["get_device_performance_counter"],
        answers["get_device_power_consumption"],
        answers["get_device_temperature"],
    ]
    return b"".join(out)


def run(devices=2, driver=None, handles=None, observer=None, **override):
    """A whole run: init, driver info, an enumeration of `devices` and every device's queries."""
    out = DONE + (driver if driver is not None else ok(version(2, 6, 1, "rel.2406+g3f9ac12")))
    out += observer if observer is not None else ok(struct.pack("<Q", 0x5EED0B5E))
    ids = [0x1000 + 7 * i for i in range(devices)]
    out += handles if handles is not None else ok(struct.pack(f"<I{devices}I", devices, *ids))
    for index in range(devices):
        out += device_answers(index, devices, **override)
    return out + DONE  # destroy_observer


def every_query(answer):
    return {name: answer for name in TYPICAL}


SEEDS = {
    "typical-two-devices": run(),
    "one-device": run(devices=1),
    "no-devices": run(devices=0),
    "five-devices": run(devices=5),
    "init-device-not-found": status(4),
    "init-status-17": status(17),
    "init-status-max": status(0xFFFFFFFF),
    "driver-metadata-invalid-utf8": run(
        driver=ok(version(1, 2, 3, b"\xe0\x80\xff" + b"\xc3" * 93))
    ),
    "driver-metadata-no-nul": run(driver=ok(version(7, 7, 7, "x" * 96))),
    "observer-fails": DONE + ok(version(1, 0, 0, "")) + status(5),
    "observer-null-handle": run(observer=ok()),
    "handles-fail": DONE + ok(version(1, 0, 0, "")) + ok(struct.pack("<Q", 1)) + status(13) + DONE,
    "handles-status-broken": DONE + ok() + ok(struct.pack("<Q", 1)) + status(99) + DONE,
    "handles-count-65": run(devices=0, handles=ok(struct.pack("<I", 65) + bytes(256))),
    "arch-unknown-and-bad-texts": run(
        devices=1,
        get_device_info=ok(
            device_info(
                0,
                arch=4,
                name=b"\xff" * 96,
                serial=b"\xf0\x9f\x98",
                uuid="\u00e9t\u00e9",
                bdf=b"\xed\xa0\x80",
            )
        ),
    ),
    "files-count-65": run(devices=1, get_device_files=ok(struct.pack("<I", 65))),
    "files-ranges": run(
        devices=1,
        get_device_files=ok(
            device_files(
                [
                    (5, 4, "/dev/empty"),
                    (0, 65535, "/dev/max"),
                    (0, 65536, "/dev/too-long"),
                    (0, 0xFFFFFFFF, b"\xc0\xaf" * 128),
                ]
            )
        ),
    ),
    # Entries past the answer's bytes stay zero-filled: core 0, empty path.
    "files-count-64": run(devices=1, get_device_files=ok(device_files([(9, 9, "/d9")], count=64))),
    "core-status-129": run(devices=1, get_device_core_status=ok(core_status([0] * 3, count=129))),
    "core-status-code-2": run(
        devices=1, get_device_core_status=ok(core_status([0, 1, 2, 0xFFFFFFFF]))
    ),
    "core-status-128": run(devices=1, get_device_core_status=ok(core_status([1] * 128))),
    "link-unknown-code": run(get_device_to_device_link_type=ok(struct.pack("<I", 5))),
    "link-codes": run(devices=5, get_device_to_device_link_type=ok(struct.pack("<I", 30))),
    "odd-booleans": run(get_device_liveness=ok(b"\x02"), get_p2p_accessible=ok(b"\xff")),
    "governor-odd-code": run(get_governor_profile=ok(struct.pack("<I", 7))),
    "governor-power-save": run(get_governor_profile=ok(struct.pack("<I", 1))),
    "set-governor-fails": run(set_governor_profile=status(16)),
    "frequency-count-65": run(devices=1, get_core_frequency=ok(core_frequency([1], count=65))),
    "utilization-odd-floats": run(
        devices=1,
        get_core_utilization=ok(
            core_utilization([float("nan"), float("inf"), -0.0, -1e308, 5e-324])
        ),
    ),
    "utilization-count-65": run(
        devices=1, get_core_utilization=ok(core_utilization([1.0], count=65))
    ),
    "timestamps-edges": run(
        devices=1,
        get_device_performance_counter=ok(
            performance_counter([0, 2**63 - 1, 2**63, 2**64 - 1, 253402300800, 253402300799])
        ),
    ),
    "counter-count-65": run(
        devices=1, get_device_performance_counter=ok(performance_counter([0], count=65))
    ),
    "telemetry-odd-floats": run(
        devices=1,
        get_device_power_consumption=ok(struct.pack("<d", float("nan"))),
        get_device_temperature=ok(struct.pack("<dd", float("-inf"), -0.0)),
    ),
    "every-query-status-17": run(**every_query(status(17))),
    "every-query-status-4": run(**every_query(status(4))),
    "every-query-status-16": run(devices=1, **every_query(status(16))),
    "every-query-truncated-input": run()[:200],
}


def main():
    for target in TARGETS:
        directory = os.path.join(HERE, "corpus", target)
        os.makedirs(directory, exist_ok=True)
        for name, data in SEEDS.items():
            with open(os.path.join(directory, f"seed-{name}"), "wb") as out:
                out.write(data)
    print(f"{len(SEEDS)} seeds for each of {', '.join(TARGETS)}")


if __name__ == "__main__":
    main()
