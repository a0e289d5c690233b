/*
 * Runs the native library's per-device queries and turns each outcome into a Result. A record
 * query goes from query_record to the fill overload for its record type, which lends the record's
 * own storage to the library through fill_record. Scalar queries go through query_scalar or
 * query_bool, and native codes are decoded afterwards. An error status ends up in the Result,
 * whereas a link code or file count outside the binding's limits ends in fatal, which throws.
 */
#include "corvane_smi/device.hpp"

#include "native_access.hpp"

namespace corvane_smi {
namespace {

// Fills a zeroed record through `call(buffer)`.
template <class Native, class Value, class Call>
std::optional<SmiError> fill_record(Value& out, Call&& call) {
  // Native cannot be deduced from the record, so each caller names it; NativeAccess::out then
  // checks its size and alignment against the record at compile time.
  return check_status(call(NativeAccess::out<Native>(out)));
}

// A record query as a Result. Every return statement returns `result`, so the record is filled
// where the caller receives it.
template <class Value>
Result<Value> query_record(const Device& device) {
  Result<Value> result(std::in_place);
  // The type of result.value() selects the fill overload. On failure set_error replaces the
  // record, so a partly written one does not reach the caller.
  if (auto error = device.fill(result.value())) result.set_error(*error);
  return result;
}

// The library writes a C bool; the byte is read as a number, since it is not ours to trust.
template <class Call>
Result<bool> query_bool(Call&& call) {
  alignas(bool) unsigned char byte = 0;
  if (auto error = check_status(call(reinterpret_cast<bool*>(&byte)))) return *error;
  // Any nonzero byte counts as true: a 2 gives true here, while reading it through a bool would be
  // undefined behaviour.
  return byte != 0;
}

template <class T, class Call>
Result<T> query_scalar(Call&& call) {
  T value{};
  if (auto error = check_status(call(&value))) return *error;
  return value;
}

}  // namespace

Result<DeviceInfo> Device::device_info() const { return query_record<DeviceInfo>(*this); }

std::optional<SmiError> Device::fill(DeviceInfo& out) const {
  return fill_record<corvane_smi_device_info_t>(
      out, [this](auto* buffer) { return corvane_smi_get_device_info(handle_, buffer); });
}

Result<DeviceFiles> Device::device_files() const {
  Result<DeviceFiles> result(std::in_place);
  const auto error = fill_record<corvane_smi_device_files_t>(
      result.value(), [this](auto* out) { return corvane_smi_get_device_files(handle_, out); });
  if (error) {
    result.set_error(*error);
  } else {
    // Building the view runs the capacity check in Entries, so a file count above kCapacity is
    // fatal here and not at the caller's first access. The view itself is dropped; the record is
    // what gets returned.
    static_cast<void>(result.value().files());
  }
  return result;
}

Result<CoreStatuses> Device::core_status() const { return query_record<CoreStatuses>(*this); }

std::optional<SmiError> Device::fill(CoreStatuses& out) const {
  return fill_record<corvane_smi_core_status_t>(
      out, [this](auto* buffer) { return corvane_smi_get_device_core_status(handle_, buffer); });
}

Result<bool> Device::liveness() const {
  return query_bool([this](bool* out) { return corvane_smi_get_device_liveness(handle_, out); });
}

Result<LinkType> Device::device_to_device_link_type(const Device& target) const {
  auto code = query_scalar<std::uint32_t>([&](std::uint32_t* out) {
    return corvane_smi_get_device_to_device_link_type(handle_, target.handle_, out);
  });
  if (!code) return code.error();
  // Reached only after a good status, so the zero left by a failed query is not mistaken for
  // Unknown. Code 10 decodes to Interconnect; 11 is in no table row and is fatal.
  return decode_link_type(code.value());
}

Result<bool> Device::p2p_accessible(const Device& target) const {
  return query_bool(
      [&](bool* out) { return corvane_smi_get_p2p_accessible(handle_, target.handle_, out); });
}

Result<GovernorProfile> Device::governor_profile() const {
  auto code = query_scalar<std::uint32_t>(
      [this](std::uint32_t* out) { return corvane_smi_get_governor_profile(handle_, out); });
  if (!code) return code.error();
  // Code 1 reads as PowerSave, while 0 and unlisted codes such as 7 read as Performance, so this
  // decoding cannot throw as the link type's can.
  return decode_governor_profile(code.value());
}

Result<void> Device::set_governor_profile(GovernorProfile profile) const {
  // The enumerators are defined with their native codes, so the cast is the whole encoding:
  // PowerSave is sent as 1.
  const auto code = static_cast<std::uint32_t>(profile);
  if (auto error = check_status(corvane_smi_set_governor_profile(handle_, code))) return *error;
  return {};
}

Result<CoreFrequency> Device::core_frequency() const { return query_record<CoreFrequency>(*this); }

std::optional<SmiError> Device::fill(CoreFrequency& out) const {
  return fill_record<corvane_smi_core_frequency_t>(
      out, [this](auto* buffer) { return corvane_smi_get_core_frequency(handle_, buffer); });
}

Result<MemoryFrequency> Device::memory_frequency() const {
  return query_record<MemoryFrequency>(*this);
}

std::optional<SmiError> Device::fill(MemoryFrequency& out) const {
  // The native output is a bare 32-bit number with no struct around it, so the record is exactly
  // those four bytes.
  return fill_record<std::uint32_t>(
      out, [this](auto* buffer) { return corvane_smi_get_memory_frequency(handle_, buffer); });
}

Result<CoreUtilization> Device::core_utilization() const {
  return query_record<CoreUtilization>(*this);
}

std::optional<SmiError> Device::fill(CoreUtilization& out) const {
  // This query takes an observer handle besides the device's own, so the fill runs inside
  // use_shared, which supplies it.
  return observer_.use_shared([&](ObserverHandle observer) {
    return fill_record<corvane_smi_core_utilization_t>(out, [&](auto* buffer) {
      return corvane_smi_get_core_utilization(observer, handle_, buffer);
    });
  });
}

Result<DevicePerformanceCounter> Device::device_performance_counter() const {
  return query_record<DevicePerformanceCounter>(*this);
}

std::optional<SmiError> Device::fill(DevicePerformanceCounter& out) const {
  return fill_record<corvane_smi_device_performance_counter_t>(out, [this](auto* buffer) {
    return corvane_smi_get_device_performance_counter(handle_, buffer);
  });
}

Result<double> Device::power_consumption() const {
  return query_scalar<double>(
      [this](double* out) { return corvane_smi_get_device_power_consumption(handle_, out); });
}

Result<DeviceTemperature> Device::device_temperature() const {
  return query_record<DeviceTemperature>(*this);
}

std::optional<SmiError> Device::fill(DeviceTemperature& out) const {
  return fill_record<corvane_smi_device_temperature_t>(
      out, [this](auto* buffer) { return corvane_smi_get_device_temperature(handle_, buffer); });
}

}  // namespace corvane_smi
