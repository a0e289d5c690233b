# Type-checked, never run. Each ignore names the error the stubs must raise there: under
# --strict an ignore that is no longer needed is itself an error, so a stub that got looser fails.
import datetime
from collections.abc import Hashable

from typing_extensions import assert_type

import corvane_smi_py as smi

dev = smi.list_devices()[0]
info = dev.device_info()

assert_type(smi.Arch.KivoMax, smi.Arch)
assert_type(smi.LinkType.Noc, smi.LinkType)
assert_type(smi.GovernorProfile.PowerSave, smi.GovernorProfile)
assert_type(smi.CoreStatus.Occupied, smi.CoreStatus)
assert_type(info.arch(), smi.Arch)
assert_type(info.firmware_version(), smi.VersionInfo)
assert_type(dev.device_files()[0].cores(), list[int])
assert_type(dev.core_status().pe_status()[0].status(), smi.CoreStatus)
assert_type(dev.core_utilization().pe_utilization()[0].pe_usage_percentage(), float)
assert_type(
    dev.device_performance_counter().pe_performance_counters()[0].timestamp(), datetime.datetime
)
assert_type(dev.device_temperature().soc_peak(), float)
assert_type(dev.memory_frequency().frequency(), int)
assert_type(dev.device_to_device_link_type(target=dev), smi.LinkType)
assert_type(dev.p2p_accessible(dev), bool)
assert_type(int(smi.Arch.Kivo), int)
assert_type(smi.Arch.Kivo == 1, bool)
assert_type(smi.__version__, str)
dev.set_governor_profile(profile=smi.GovernorProfile.Performance)

dev.set_governor_profile(smi.Arch.Kivo)  # type: ignore[arg-type]
dev.p2p_accessible(other=dev)  # type: ignore[call-arg]
dev.liveness(True)  # type: ignore[call-arg]
ordered = smi.Arch.Kivo < smi.Arch.Tavrin  # type: ignore[operator]
power: int = dev.power_consumption()  # type: ignore[assignment]
total = info.name() + 1  # type: ignore[operator]
value = smi.Arch.Kivo.value  # type: ignore[attr-defined]
opener = smi.Device.open  # type: ignore[attr-defined]
key: Hashable = smi.Arch.Kivo  # type: ignore[assignment]


class Card(smi.Device):  # type: ignore[misc]
    pass
