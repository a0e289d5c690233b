/*
 * Reads core status records: pe_status bounds a CoreStatuses entry list, and each PeStatus copied
 * from it loads its fields at native struct offsets.
 */
#include "corvane_smi/core_status.hpp"

#include "native_access.hpp"

namespace corvane_smi {

using Native = corvane_smi_pe_status_t;
using NativeList = corvane_smi_core_status_t;
// load and field check no bounds, so a layout of another size must stop the build.
static_assert(sizeof(Native) == PeStatus::kSize && sizeof(NativeList) == CoreStatuses::kSize);
static_assert(CORVANE_SMI_MAX_PE_STATUS == CoreStatuses::kCapacity);

std::uint32_t PeStatus::core() const noexcept {
  return load<std::uint32_t>(offsetof(Native, core));
}

CoreStatus PeStatus::status() const {
  return decode_core_status(load<std::uint32_t>(offsetof(Native, status)));
}

Entries<PeStatus> CoreStatuses::pe_status() const {
  return Entries<PeStatus>(field(offsetof(NativeList, entries), sizeof(NativeList::entries)),
                           load<std::uint32_t>(offsetof(NativeList, count)), kCapacity);
}

}  // namespace corvane_smi
