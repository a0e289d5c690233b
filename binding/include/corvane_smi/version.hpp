#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "corvane_smi/record.hpp"
#include "corvane_smi/text.hpp"

namespace corvane_smi {

// A version record: major, minor and patch numbers and a NUL-ended metadata text.
class VersionInfo : public Record<108, 4> {
 public:
  using Record::Record;

  std::uint32_t major() const noexcept;
  std::uint32_t minor() const noexcept;
  std::uint32_t patch() const noexcept;
  Text metadata() const;
  // major.minor.patch+metadata; the "+" is written also for empty metadata.
  std::string to_string() const;
};

std::ostream& operator<<(std::ostream& out, const VersionInfo& version);

}  // namespace corvane_smi
