// Enumerations decoded from native codes: each one a single table of its members, from which the
// enumeration, the binding's decoder and the module's members are all made.
#pragma once

#include <cstdint>

namespace corvane_smi {

// X(member, native code, text of the member's str() in Python).
#define CORVANE_SMI_ARCH_MEMBERS(X) \
  X(Tavrin, 0, "tavrin")            \
  X(Kivo, 1, "kivo")                \
  X(KivoMax, 2, "kivo_max")         \
  X(KivoS, 3, "kivo_s")
#define CORVANE_SMI_LINK_TYPE_MEMBERS(X) \
  X(Unknown, 0, "Unknown")               \
  X(Interconnect, 10, "Interconnect")    \
  X(Cpu, 20, "Cpu")                      \
  X(Bridge, 30, "Bridge")                \
  X(Noc, 70, "Noc")
#define CORVANE_SMI_GOVERNOR_PROFILE_MEMBERS(X) \
  X(Performance, 0, "Performance")              \
  X(PowerSave, 1, "PowerSave")
#define CORVANE_SMI_CORE_STATUS_MEMBERS(X) \
  X(Available, 0, "available")             \
  X(Occupied, 1, "occupied")

template <class Enum>
struct EnumMember {
  Enum value;
  const char* name;
  const char* text;
};

// Enumeration<E>::members lists E's members in declaration order.
template <class Enum>
struct Enumeration;

#define CORVANE_SMI_ENUMERATOR(member, code, text) member = code,
#define CORVANE_SMI_MEMBER(member, code, text) {Enum::member, #member, text},
#define CORVANE_SMI_ENUMERATION(Name, MEMBERS)                                   \
  enum class Name : std::uint8_t { MEMBERS(CORVANE_SMI_ENUMERATOR) };            \
  template <>                                                                    \
  struct Enumeration<Name> {                                                     \
    using Enum = Name;                                                           \
    static constexpr EnumMember<Name> members[] = {MEMBERS(CORVANE_SMI_MEMBER)}; \
  }

CORVANE_SMI_ENUMERATION(Arch, CORVANE_SMI_ARCH_MEMBERS);
CORVANE_SMI_ENUMERATION(LinkType, CORVANE_SMI_LINK_TYPE_MEMBERS);
CORVANE_SMI_ENUMERATION(GovernorProfile, CORVANE_SMI_GOVERNOR_PROFILE_MEMBERS);
CORVANE_SMI_ENUMERATION(CoreStatus, CORVANE_SMI_CORE_STATUS_MEMBERS);

#undef CORVANE_SMI_ENUMERATION
#undef CORVANE_SMI_MEMBER
#undef CORVANE_SMI_ENUMERATOR

// The member whose native code is `code`, or null if the enumeration has none.
template <class Enum>
constexpr const EnumMember<Enum>* find_member(std::uint32_t code) noexcept {
  for (const EnumMember<Enum>& member : Enumeration<Enum>::members) {
    if (static_cast<std::uint32_t>(member.value) == code) return &member;
  }
  return nullptr;
}

// Fatal for a code outside the enumeration.
Arch decode_arch(std::uint32_t code);
LinkType decode_link_type(std::uint32_t code);
CoreStatus decode_core_status(std::uint32_t code);
// Never fails: every code but PowerSave's reads as Performance.
GovernorProfile decode_governor_profile(std::uint32_t code) noexcept;

}  // namespace corvane_smi
