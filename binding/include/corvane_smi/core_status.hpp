#pragma once

#include <cstdint>

#include "corvane_smi/record.hpp"
#include "corvane_smi/types.hpp"

namespace corvane_smi {

// One PE-status entry; the status code is decoded (and checked) only by `status()`.
class PeStatus : public Record<8, 4> {
 public:
  using Record::Record;

  std::uint32_t core() const noexcept;
  CoreStatus status() const;
};

// One core-status record.
class CoreStatuses : public Record<1028, 4> {
 public:
  static constexpr std::size_t kCapacity = 128;
  using Record::Record;

  Entries<PeStatus> pe_status() const;
};

}  // namespace corvane_smi
