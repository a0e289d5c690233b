#include "corvane_smi/types.hpp"

#include "corvane_smi/error.hpp"

namespace corvane_smi {

Arch decode_arch(std::uint32_t code) {
  if (find_member<Arch>(code) == nullptr) fatal("unknown arch");
  return static_cast<Arch>(code);
}

LinkType decode_link_type(std::uint32_t code) {
  if (find_member<LinkType>(code) == nullptr) fatal("unknown linktype");
  return static_cast<LinkType>(code);
}

CoreStatus decode_core_status(std::uint32_t code) {
  if (find_member<CoreStatus>(code) == nullptr) fatal("unknown core status");
  return static_cast<CoreStatus>(code);
}

GovernorProfile decode_governor_profile(std::uint32_t code) noexcept {
  const auto* member = find_member<GovernorProfile>(code);
  return member != nullptr ? member->value : GovernorProfile::Performance;
}

}  // namespace corvane_smi
