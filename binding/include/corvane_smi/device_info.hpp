#pragma once

#include <cstdint>

#include "corvane_smi/record.hpp"
#include "corvane_smi/text.hpp"
#include "corvane_smi/types.hpp"
#include "corvane_smi/version.hpp"

namespace corvane_smi {

// One device-information record. Codes and texts are decoded by the accessors, so a record with
// an unknown arch code still yields its other fields.
class DeviceInfo : public Record<620, 4> {
 public:
  using Record::Record;

  std::uint32_t index() const noexcept;
  Arch arch() const;
  std::uint32_t core_num() const noexcept;
  std::uint32_t numa_node() const noexcept;
  Text name() const;
  Text serial() const;
  Text uuid() const;
  Text bdf() const;
  std::uint16_t major() const noexcept;
  std::uint16_t minor() const noexcept;
  VersionInfo firmware_version() const noexcept;
  VersionInfo tolm_version() const noexcept;
};

}  // namespace corvane_smi
