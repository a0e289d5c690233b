#pragma once

#include <cstdint>
#include <optional>

#include "corvane_smi/core_status.hpp"
#include "corvane_smi/device_file.hpp"
#include "corvane_smi/device_info.hpp"
#include "corvane_smi/frequency.hpp"
#include "corvane_smi/performance.hpp"
#include "corvane_smi/result.hpp"
#include "corvane_smi/types.hpp"

namespace corvane_smi {

// One card: its native handle and the observer of the enumeration that found it. Every query
// asks the library afresh and returns a snapshot.
class Device {
 public:
  Device(SharedObserver observer, std::uint32_t handle) noexcept
      : observer_(std::move(observer)), handle_(handle) {}
  Device(Device&&) noexcept = default;
  Device& operator=(Device&&) noexcept = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::uint32_t handle() const noexcept { return handle_; }
  const SharedObserver& observer() const noexcept { return observer_; }

  Result<DeviceInfo> device_info() const;
  // The valid entries are checked against the record's capacity before this returns.
  Result<DeviceFiles> device_files() const;
  Result<CoreStatuses> core_status() const;
  Result<bool> liveness() const;
  Result<LinkType> device_to_device_link_type(const Device& target) const;
  Result<bool> p2p_accessible(const Device& target) const;
  Result<GovernorProfile> governor_profile() const;
  Result<void> set_governor_profile(GovernorProfile profile) const;

  Result<CoreFrequency> core_frequency() const;
  Result<MemoryFrequency> memory_frequency() const;
  Result<CoreUtilization> core_utilization() const;
  Result<DevicePerformanceCounter> device_performance_counter() const;
  Result<double> power_consumption() const;
  Result<DeviceTemperature> device_temperature() const;

  // The record queries again, writing into a default-made (so zero-filled) record the caller
  // keeps, for a caller that would otherwise copy the record out of the Result. On an error the
  // record's bytes are unspecified.
  std::optional<SmiError> fill(DeviceInfo& out) const;
  std::optional<SmiError> fill(CoreStatuses& out) const;
  std::optional<SmiError> fill(CoreFrequency& out) const;
  std::optional<SmiError> fill(MemoryFrequency& out) const;
  std::optional<SmiError> fill(CoreUtilization& out) const;
  std::optional<SmiError> fill(DevicePerformanceCounter& out) const;
  std::optional<SmiError> fill(DeviceTemperature& out) const;

 private:
  SharedObserver observer_;
  std::uint32_t handle_;
};

}  // namespace corvane_smi
