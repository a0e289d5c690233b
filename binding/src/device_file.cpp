/*
 * Reads device file records: DeviceFiles yields bounded entries, and each gives its path as text
 * and its cores as a CoreRange, whose constructor validates the native start and end.
 */
#include "corvane_smi/device_file.hpp"

#include "native_access.hpp"

namespace corvane_smi {

using Native = corvane_smi_device_file_t;
using NativeList = corvane_smi_device_files_t;
static_assert(sizeof(Native) == DeviceFile::kSize && sizeof(NativeList) == DeviceFiles::kSize);
static_assert(CORVANE_SMI_MAX_DEVICE_FILES == DeviceFiles::kCapacity);

CoreRange::CoreRange(std::uint32_t first, std::uint32_t last) : first_(first), size_(0) {
  // A reversed pair leaves the range empty, with size 0, and is not an error.
  if (last < first) return;
  // Both ends are included, so cores 4 to 7 give 4. The sum is done in 64 bits because 0 to
  // 4294967295 would wrap to length 0 in 32.
  const std::uint64_t length = std::uint64_t{last} - first + 1;
  if (length > kMaxLength) {
    fatal("core range too long: cores " + std::to_string(first) + " to " + std::to_string(last));
  }
  size_ = static_cast<std::size_t>(length);
}

CoreRange DeviceFile::cores() const {
  return CoreRange(load<std::uint32_t>(offsetof(Native, core_start)),
                   load<std::uint32_t>(offsetof(Native, core_end)));
}

Text DeviceFile::path() const {
  return Text::decode(field(offsetof(Native, path), sizeof(Native::path)));
}

Entries<DeviceFile> DeviceFiles::files() const {
  return Entries<DeviceFile>(field(offsetof(NativeList, entries), sizeof(NativeList::entries)),
                             load<std::uint32_t>(offsetof(NativeList, count)), kCapacity);
}

}  // namespace corvane_smi
