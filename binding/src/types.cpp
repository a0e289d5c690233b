#include "corvane_smi/types.hpp"

#include "corvane_smi/error.hpp"

namespace corvane_smi {

Arch decode_arch(std::uint32_t code) {
  if (code > static_cast<std::uint32_t>(Arch::KivoS)) fatal("unknown arch");
  return static_cast<Arch>(code);
}

LinkType decode_link_type(std::uint32_t code) {
  switch (code) {
    case 0:
    case 10:
    case 20:
    case 30:
    case 70:
      return static_cast<LinkType>(code);
    default:
      fatal("unknown linktype");
  }
}

GovernorProfile decode_governor_profile(std::uint32_t code) noexcept {
  return code == 1 ? GovernorProfile::PowerSave : GovernorProfile::Performance;
}

}  // namespace corvane_smi
