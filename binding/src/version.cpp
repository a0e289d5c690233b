/*
 * Reads the version fields out of the stored native record by offset and joins them into one text,
 * which the stream operator reuses.
 */
#include "corvane_smi/version.hpp"

#include "native_access.hpp"

namespace corvane_smi {

using Native = corvane_smi_version_info_t;
// The accessors use offsets of the native struct, so the stored bytes must have exactly its size.
static_assert(sizeof(Native) == VersionInfo::kSize);

std::uint32_t VersionInfo::major() const noexcept {
  return load<std::uint32_t>(offsetof(Native, major));
}
std::uint32_t VersionInfo::minor() const noexcept {
  return load<std::uint32_t>(offsetof(Native, minor));
}
std::uint32_t VersionInfo::patch() const noexcept {
  return load<std::uint32_t>(offsetof(Native, patch));
}

Text VersionInfo::metadata() const {
  return Text::decode(field(offsetof(Native, metadata), sizeof(Native::metadata)));
}

std::string VersionInfo::to_string() const {
  std::string out = std::to_string(major());
  out += '.';
  out += std::to_string(minor());
  out += '.';
  out += std::to_string(patch());
  // The plus sign is written even when the metadata is empty: 1, 2, 3 without metadata gives
  // "1.2.3+".
  out += '+';
  out += metadata().view();
  return out;
}

std::ostream& operator<<(std::ostream& out, const VersionInfo& version) {
  return out << version.to_string();
}

}  // namespace corvane_smi
