/*
 * Reads frequency records: CoreFrequency yields a bounded view of its entries, and each
 * PeFrequency copied from it loads a core number and its frequency.
 */
#include "corvane_smi/frequency.hpp"

#include "native_access.hpp"

namespace corvane_smi {

using Native = corvane_smi_pe_frequency_t;
using NativeList = corvane_smi_core_frequency_t;
static_assert(sizeof(Native) == PeFrequency::kSize && sizeof(NativeList) == CoreFrequency::kSize);
// Device::fill hands this record to the library as a plain uint32_t, so it must be exactly that
// size.
static_assert(sizeof(std::uint32_t) == MemoryFrequency::kSize);
static_assert(CORVANE_SMI_MAX_PE == CoreFrequency::kCapacity);

std::uint32_t PeFrequency::core() const noexcept {
  return load<std::uint32_t>(offsetof(Native, core));
}
std::uint32_t PeFrequency::frequency() const noexcept {
  return load<std::uint32_t>(offsetof(Native, frequency));
}

Entries<PeFrequency> CoreFrequency::pe_frequency() const {
  return Entries<PeFrequency>(field(offsetof(NativeList, entries), sizeof(NativeList::entries)),
                              load<std::uint32_t>(offsetof(NativeList, count)), kCapacity);
}

}  // namespace corvane_smi
