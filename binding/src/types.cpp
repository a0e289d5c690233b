/*
 * Ties the binding's enumerations to the native header at compile time and turns raw native codes
 * into them at run time. The macros expand each native list twice, once to count its entries and
 * once to look each one up among the binding's members, so a mismatch stops the build. The
 * decoders then search the members by code: arch, link type and core status treat an unknown code
 * as fatal, while the governor profile falls back to Performance.
 */
#include "corvane_smi/types.hpp"

#include "corvane_smi/error.hpp"
#include "native_names.hpp"

namespace corvane_smi {
namespace {

// The binding keeps its own enumerations (they carry the module's member names and texts); each
// native code is the member of its name, and there are no others.
// A loop rather than find_member: GCC's UBSan instrumentation makes a pointer's comparison with
// null non-constant.
template <class Enum>
constexpr bool has_member(std::string_view name, std::uint32_t code) {
  for (const EnumMember<Enum>& member : Enumeration<Enum>::members) {
    // The first member with this code settles the answer, so a matching code under another name
    // gives false.
    if (static_cast<std::uint32_t>(member.value) == code) return native_name_is(name, member.name);
  }
  return false;
}
template <class Enum>
constexpr std::size_t kMembers = std::size(Enumeration<Enum>::members);

// Adds +1 per entry, so a list of four makes the assertion read kMembers<Enum> == 0 +1 +1 +1 +1.
#define CORVANE_SMI_COUNT(name, code) +1
// The count catches a binding member that the native list lacks, which the lookups per native
// entry would let through.
#define CORVANE_SMI_CHECK(Enum, LIST)                                                        \
  static_assert(kMembers<Enum> == 0 LIST(CORVANE_SMI_COUNT),                                 \
                #Enum ": the binding has another number of members than the native header"); \
  LIST(CORVANE_SMI_CHECK_##Enum)
// The list passes only a name and a code, so each enumeration needs its own macro that supplies
// the type.
#define CORVANE_SMI_CHECK_Arch(name, code) \
  static_assert(has_member<Arch>(#name, code), "native arch " #name " is no member of Arch");
#define CORVANE_SMI_CHECK_LinkType(name, code)     \
  static_assert(has_member<LinkType>(#name, code), \
                "native link " #name " is no member of LinkType");
#define CORVANE_SMI_CHECK_GovernorProfile(name, code)     \
  static_assert(has_member<GovernorProfile>(#name, code), \
                "native governor " #name " is no member of GovernorProfile");
#define CORVANE_SMI_CHECK_CoreStatus(name, code)     \
  static_assert(has_member<CoreStatus>(#name, code), \
                "native core status " #name " is no member of CoreStatus");
CORVANE_SMI_CHECK(Arch, CORVANE_SMI_ARCHES)
CORVANE_SMI_CHECK(LinkType, CORVANE_SMI_LINK_TYPES)
CORVANE_SMI_CHECK(GovernorProfile, CORVANE_SMI_GOVERNOR_PROFILES)
CORVANE_SMI_CHECK(CoreStatus, CORVANE_SMI_CORE_STATES)
#undef CORVANE_SMI_CHECK_CoreStatus
#undef CORVANE_SMI_CHECK_GovernorProfile
#undef CORVANE_SMI_CHECK_LinkType
#undef CORVANE_SMI_CHECK_Arch
#undef CORVANE_SMI_CHECK
#undef CORVANE_SMI_COUNT

}  // namespace

Arch decode_arch(std::uint32_t code) {
  // Checked before the cast, because static_cast would accept a code that no member has.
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
  // A code outside the table, such as 2, gives the same result as 0, so this function can be
  // noexcept.
  return member != nullptr ? member->value : GovernorProfile::Performance;
}

}  // namespace corvane_smi
