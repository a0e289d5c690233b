#pragma once

#include <cstdint>

#include "corvane_smi/record.hpp"

namespace corvane_smi {

// One PE-frequency entry (MHz).
class PeFrequency : public Record<8, 4> {
 public:
  using Record::Record;

  std::uint32_t core() const noexcept;
  std::uint32_t frequency() const noexcept;
};

// One core-frequency record.
class CoreFrequency : public Record<516, 4> {
 public:
  static constexpr std::size_t kCapacity = 64;
  using Record::Record;

  Entries<PeFrequency> pe_frequency() const;
};

// The memory frequency (MHz).
class MemoryFrequency : public Record<4, 4> {
 public:
  using Record::Record;

  std::uint32_t frequency() const noexcept { return load<std::uint32_t>(0); }
};

}  // namespace corvane_smi
