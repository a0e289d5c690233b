"""driver_info(), VersionInfo, DeviceInfo, DeviceFile, CoreStatuses and PeStatus."""

import pytest

import simulator as records

FFFD = "\ufffd"


def version(major, minor, patch, metadata=b""):
    return records.VersionInfo(major, minor, patch, metadata)


@pytest.mark.parametrize(
    "record, text",
    [
        (version(1, 10, 2, b"abc"), "1.10.2+abc"),
        (version(1, 2, 3), "1.2.3+"),
        (version(0xFFFFFFFF, 0, 0, b"x"), "4294967295.0.0+x"),
        (version(0, 0, 0, b"a\xffb"), f"0.0.0+a{FFFD}b"),
    ],
)
def test_driver_info(smi, sim, record, text):
    sim.craft("get_driver_info", record)
    info = smi.driver_info()
    assert type(info) is smi.VersionInfo
    assert str(info) == text
    assert (info.major(), info.minor(), info.patch()) == (record.major, record.minor, record.patch)


def test_metadata_without_nul_is_the_whole_field(smi, sim):
    sim.craft("get_driver_info", bytes(12) + b"m" * 96)
    assert smi.driver_info().metadata() == "m" * 96


def test_driver_info_is_new_every_call(smi, sim):
    first, second = smi.driver_info(), smi.driver_info()
    assert first is not second and first != second
    assert str(first) == str(second)
    assert sim.calls("get_driver_info") == 2


def test_driver_info_error_decodes_nothing(smi, sim):
    sim.force("get_driver_info", 6)
    with pytest.raises(RuntimeError, match="^Io error$"):
        smi.driver_info()


@pytest.fixture
def crafted_info(sim, dev):
    """A DeviceInfo read back from a crafted record."""

    def read(**fields):
        sim.craft("get_device_info", records.DeviceInfo(**fields))
        return dev.device_info()

    return read


def test_device_info_fields(smi, crafted_info):
    info = crafted_info(
        index=7,
        arch=3,
        core_num=8,
        numa_node=0xFFFFFFFF,
        name=b"NPU",
        serial=b"S1",
        uuid=b"u-1",
        bdf=b"0000:3b:00.0",
        major=0xFFFF,
        minor=0,
        firmware_version=version(4, 2, 7, b"fw"),
        tolm_version=version(1, 0, 0),
    )
    assert info.index() == 7
    assert info.arch() == smi.Arch.KivoS
    assert info.core_num() == 8
    assert info.numa_node() == 4294967295
    assert (info.name(), info.serial(), info.uuid(), info.bdf()) == (
        "NPU",
        "S1",
        "u-1",
        "0000:3b:00.0",
    )
    assert (info.major(), info.minor()) == (65535, 0)
    assert str(info.firmware_version()) == "4.2.7+fw"
    assert str(info.tolm_version()) == "1.0.0+"
    assert info.firmware_version() is not info.firmware_version()


@pytest.mark.parametrize(
    "raw, text",
    [
        (b"NPU", "NPU"),
        (b"", ""),
        (b"N\xffU", f"N{FFFD}U"),
        (b"\xe2\x82\xac\xc3", f"\u20ac{FFFD}"),
        (b"N" * 96, "N" * 96),  # no NUL: all 96 bytes and nothing of the next field
    ],
)
def test_text_fields(crafted_info, raw, text):
    info = crafted_info(name=raw, serial=b"SERIAL")
    assert info.name() == text
    assert info.serial() == "SERIAL"


def test_unknown_arch_fails_only_in_arch(crafted_info, NativeFailure):
    info = crafted_info(arch=4, index=3)
    assert info.index() == 3
    with pytest.raises(NativeFailure, match="^unknown arch$"):
        info.arch()
    assert info.name() == ""


def test_version_outlives_its_device(smi, sim):
    devices = smi.list_devices()
    info = devices[0].device_info()
    firmware = info.firmware_version()
    text = str(firmware)
    del devices, info
    assert sim.observers().destroyed == sim.observers().created
    assert str(firmware) == text and firmware.metadata() in text


def files_record(*entries, count=None):
    record = records.DeviceFiles()
    record.count = len(entries) if count is None else count
    for i, (start, end, path) in enumerate(entries):
        record.entries[i] = records.DeviceFile(start, end, path)
    return record


@pytest.mark.parametrize(
    "start, end, cores",
    [
        (4, 7, [4, 5, 6, 7]),
        (5, 5, [5]),
        (6, 2, []),
        (0, 0, [0]),
        (0xFFFFFFFF, 0xFFFFFFFF, [4294967295]),
    ],
)
def test_device_file_cores(sim, dev, start, end, cores):
    sim.craft("get_device_files", files_record((start, end, b"/dev/x")))
    (file,) = dev.device_files()
    assert file.cores() == cores
    assert file.path() == "/dev/x"
    assert file.cores() is not file.cores()


def test_device_file_path_fills_its_field(sim, dev):
    sim.craft("get_device_files", files_record((0, 1, b"/" + b"p" * 255)))
    assert dev.device_files()[0].path() == "/" + "p" * 255


@pytest.mark.parametrize("count", [0, 64])
def test_device_file_counts(sim, dev, count):
    entries = [(i, i, b"/dev/f%d" % i) for i in range(count)]
    sim.craft("get_device_files", files_record(*entries))
    files = dev.device_files()
    assert [f.path() for f in files] == [f"/dev/f{i}" for i in range(count)]


def test_device_file_count_past_capacity(sim, dev, NativeFailure):
    sim.craft("get_device_files", files_record(count=65))
    with pytest.raises(NativeFailure, match="index out of range"):
        dev.device_files()


def test_huge_core_range_is_refused_not_allocated(sim, dev, NativeFailure):
    sim.craft("get_device_files", files_record((0, 0xFFFFFFFF, b"/dev/all")))
    (file,) = dev.device_files()
    with pytest.raises(NativeFailure, match="^core range too long"):
        file.cores()
    assert file.path() == "/dev/all"


def status_record(*entries, count=None):
    record = records.CoreStatus()
    record.count = len(entries) if count is None else count
    for i, (core, status) in enumerate(entries):
        record.entries[i] = records.PeStatus(core, status)
    return record


def test_pe_status(smi, sim, dev, NativeFailure):
    sim.craft("get_device_core_status", status_record((0, 0), (5, 1), (9, 2)))
    statuses = dev.core_status()
    entries = statuses.pe_status()
    assert [e.core() for e in entries] == [0, 5, 9]
    assert entries[0].status() == smi.CoreStatus.Available
    assert entries[1].status() == smi.CoreStatus.Occupied
    assert entries[1].status() is not smi.CoreStatus.Occupied
    with pytest.raises(NativeFailure, match="^unknown core status$"):
        entries[2].status()
    assert statuses.pe_status() is not entries


@pytest.mark.parametrize("count, ok", [(0, True), (128, True), (129, False)])
def test_pe_status_counts(sim, dev, NativeFailure, count, ok):
    sim.craft("get_device_core_status", status_record(count=count))
    statuses = dev.core_status()
    if ok:
        assert len(statuses.pe_status()) == count
    else:
        with pytest.raises(NativeFailure, match="index out of range"):
            statuses.pe_status()
