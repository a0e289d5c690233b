/*
 * Reads the utilization, performance counter and temperature records, and manages the lifetime of
 * native observers. List records hand out bounded views whose entries are copied on access, each
 * loading its fields at native offsets. An observer handle enters through SharedObserver::adopt,
 * is held in shared state, and is given back to the library by the DeviceObserverInstance
 * destructor.
 */
#include "corvane_smi/performance.hpp"

#include <limits>
#include <string>

#include "native_access.hpp"

namespace corvane_smi {

using NativeUtilization = corvane_smi_pe_utilization_t;
using NativeUtilizationList = corvane_smi_core_utilization_t;
using NativeCounter = corvane_smi_pe_performance_counter_t;
using NativeCounterList = corvane_smi_device_performance_counter_t;
using NativeTemperature = corvane_smi_device_temperature_t;
static_assert(sizeof(NativeUtilization) == PeUtilization::kSize);
static_assert(sizeof(NativeUtilizationList) == CoreUtilization::kSize);
static_assert(sizeof(NativeCounter) == PePerformanceCounter::kSize);
static_assert(sizeof(NativeCounterList) == DevicePerformanceCounter::kSize);
static_assert(sizeof(NativeTemperature) == DeviceTemperature::kSize);
// Pins two byte positions as well as the size, since a reordering of native members could keep the
// size and still move the values.
static_assert(offsetof(NativeTemperature, soc_peak) == 0 &&
              offsetof(NativeTemperature, ambient) == 8);
static_assert(CORVANE_SMI_MAX_PE == CoreUtilization::kCapacity);
static_assert(CORVANE_SMI_MAX_PE == DevicePerformanceCounter::kCapacity);

DeviceObserverInstance::~DeviceObserverInstance() {
  // The library reports nothing we could act on here.
  static_cast<void>(corvane_smi_destroy_observer(&handle_));
}

// Takes over the handle even on failure: if make_shared throws, no shared state is left to release
// it, so it is destroyed here before the exception goes on. Callers must not destroy the handle
// themselves.
SharedObserver SharedObserver::adopt(ObserverHandle handle) {
  try {
    return SharedObserver(std::make_shared<State>(handle));
  } catch (...) {
    static_cast<void>(corvane_smi_destroy_observer(&handle));
    throw;
  }
}

std::uint32_t PeUtilization::core() const noexcept {
  return load<std::uint32_t>(offsetof(NativeUtilization, core));
}
std::uint32_t PeUtilization::time_window_mill() const noexcept {
  return load<std::uint32_t>(offsetof(NativeUtilization, time_window_mill));
}
double PeUtilization::pe_usage_percentage() const noexcept {
  return load<double>(offsetof(NativeUtilization, pe_usage_percentage));
}

// The view points into this record, which must outlive it. A count equal to kCapacity is accepted;
// a larger one is fatal.
Entries<PeUtilization> CoreUtilization::pe_utilization() const {
  return Entries<PeUtilization>(
      field(offsetof(NativeUtilizationList, entries), sizeof(NativeUtilizationList::entries)),
      load<std::uint32_t>(offsetof(NativeUtilizationList, count)), kCapacity);
}

std::chrono::sys_seconds PePerformanceCounter::timestamp() const {
  const auto seconds = load<std::uint64_t>(offsetof(NativeCounter, timestamp));
  // The native count is unsigned but chrono's is signed. 9223372036854775807 still fits, while one
  // more would turn negative in the cast below and give a date before the epoch, so it is fatal.
  // An ordinary 86400 becomes 1970-01-02 00:00:00 UTC.
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    fatal("timestamp overflow: " + std::to_string(seconds) +
          " seconds since the epoch cannot be represented");
  }
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}
std::uint32_t PePerformanceCounter::core() const noexcept {
  return load<std::uint32_t>(offsetof(NativeCounter, core));
}
std::uint64_t PePerformanceCounter::cycle_count() const noexcept {
  return load<std::uint64_t>(offsetof(NativeCounter, cycle_count));
}
std::uint64_t PePerformanceCounter::task_execution_cycle() const noexcept {
  return load<std::uint64_t>(offsetof(NativeCounter, task_execution_cycle));
}

Entries<PePerformanceCounter> DevicePerformanceCounter::pe_performance_counters() const {
  return Entries<PePerformanceCounter>(
      field(offsetof(NativeCounterList, entries), sizeof(NativeCounterList::entries)),
      load<std::uint32_t>(offsetof(NativeCounterList, count)), kCapacity);
}

}  // namespace corvane_smi
