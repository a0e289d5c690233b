/*
 * Decodes the fields of a device info record on each call, straight from its stored bytes. Text
 * fields go through Text::decode and may point into the record, while the version accessors return
 * copies that outlive it.
 */
#include "corvane_smi/device_info.hpp"

#include "native_access.hpp"

namespace corvane_smi {

using Native = corvane_smi_device_info_t;
static_assert(sizeof(Native) == DeviceInfo::kSize);

// The argument serves as both the method's name and the native member's, so the two must be
// spelled alike. The array's full size is passed because a text filling it has no NUL.
#define CORVANE_TEXT_FIELD(name)                                              \
  Text DeviceInfo::name() const {                                             \
    return Text::decode(field(offsetof(Native, name), sizeof(Native::name))); \
  }
CORVANE_TEXT_FIELD(name)
CORVANE_TEXT_FIELD(serial)
CORVANE_TEXT_FIELD(uuid)
CORVANE_TEXT_FIELD(bdf)
#undef CORVANE_TEXT_FIELD

std::uint32_t DeviceInfo::index() const noexcept {
  return load<std::uint32_t>(offsetof(Native, index));
}
// An unlisted code is fatal, so this accessor can throw, unlike the numeric ones: 2 gives KivoMax,
// 4 throws.
Arch DeviceInfo::arch() const { return decode_arch(load<std::uint32_t>(offsetof(Native, arch))); }
std::uint32_t DeviceInfo::core_num() const noexcept {
  return load<std::uint32_t>(offsetof(Native, core_num));
}
std::uint32_t DeviceInfo::numa_node() const noexcept {
  return load<std::uint32_t>(offsetof(Native, numa_node));
}
std::uint16_t DeviceInfo::major() const noexcept {
  return load<std::uint16_t>(offsetof(Native, major));
}
std::uint16_t DeviceInfo::minor() const noexcept {
  return load<std::uint16_t>(offsetof(Native, minor));
}

// first turns the run-time-sized span into the fixed-size one that the record constructor
// requires.
VersionInfo DeviceInfo::firmware_version() const noexcept {
  return VersionInfo(
      field(offsetof(Native, firmware_version), VersionInfo::kSize).first<VersionInfo::kSize>());
}
VersionInfo DeviceInfo::tolm_version() const noexcept {
  return VersionInfo(
      field(offsetof(Native, tolm_version), VersionInfo::kSize).first<VersionInfo::kSize>());
}

}  // namespace corvane_smi
