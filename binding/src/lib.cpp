/*
 * Starts the library, reads the driver version and lists the devices. list_devices creates one
 * observer, puts it under shared ownership before the next call that can fail, and gives it to
 * each Device it builds.
 */
#include "corvane_smi/lib.hpp"

#include <algorithm>

#include "native_access.hpp"

namespace corvane_smi {

static_assert(CORVANE_SMI_MAX_DEVICES == kMaxDevices);

Result<void> init() {
  if (auto error = check_status(corvane_smi_init())) return *error;
  return {};
}

Result<VersionInfo> driver_info() {
  Result<VersionInfo> result(std::in_place);
  auto* out = NativeAccess::out<corvane_smi_version_info_t>(result.value());
  if (auto error = check_status(corvane_smi_get_driver_info(out))) result.set_error(*error);
  return result;
}

Result<std::vector<Device>> list_devices() {
  corvane_smi_device_handles_t record{};
  ObserverHandle handle = nullptr;
  if (auto error = check_status(corvane_smi_create_observer(&handle))) return *error;

  // The enumeration's own reference: dropping it on any early return destroys the observer.
  SharedObserver observer = SharedObserver::adopt(handle);
  if (auto error = check_status(corvane_smi_get_device_handles(&record))) return *error;

  const std::uint32_t count = record.count;
  std::vector<Device> devices;
  // Capped so that an absurd count cannot request a huge allocation before the loop rejects it.
  devices.reserve(std::min<std::size_t>(count, kMaxDevices));
  for (std::uint32_t i = 0; i < count; ++i) {
    // Tested before handles[i] is read; a count of exactly kMaxDevices passes, one more is fatal.
    if (i >= kMaxDevices) fatal_index_out_of_range(i, kMaxDevices);
    devices.emplace_back(observer, record.handles[i]);
  }
  return devices;
}

}  // namespace corvane_smi
