#pragma once

#include <cstdint>

#include "corvane_smi/record.hpp"
#include "corvane_smi/text.hpp"

namespace corvane_smi {

// The PE cores a device file serves: first to last inclusive, empty when last < first.
class CoreRange {
 public:
  // Longer ranges than any card can have are a broken record, not a list to build.
  static constexpr std::uint64_t kMaxLength = 65536;

  CoreRange(std::uint32_t first, std::uint32_t last);
  std::uint32_t first() const noexcept { return first_; }
  std::size_t size() const noexcept { return size_; }
  std::uint32_t operator[](std::size_t i) const noexcept {
    return first_ + static_cast<std::uint32_t>(i);
  }

 private:
  std::uint32_t first_;
  std::size_t size_;
};

// One device-file entry.
class DeviceFile : public Record<264, 4> {
 public:
  using Record::Record;

  CoreRange cores() const;
  Text path() const;
};

// The device-files record; `files()` gives its valid entries.
class DeviceFiles : public Record<16900, 4> {
 public:
  static constexpr std::size_t kCapacity = 64;
  using Record::Record;

  Entries<DeviceFile> files() const;
};

}  // namespace corvane_smi
