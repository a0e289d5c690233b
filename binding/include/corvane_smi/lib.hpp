// The operations that need no device.
#pragma once

#include <vector>

#include "corvane_smi/device.hpp"
#include "corvane_smi/result.hpp"
#include "corvane_smi/version.hpp"

namespace corvane_smi {

inline constexpr std::size_t kMaxDevices = 64;

Result<void> init();
Result<VersionInfo> driver_info();
// One new observer per call, shared by the devices returned; destroyed with the last of them.
Result<std::vector<Device>> list_devices();

}  // namespace corvane_smi
