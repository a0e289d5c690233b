// Enumerations decoded from native codes; each value is its native code.
#pragma once

#include <cstdint>

namespace corvane_smi {

enum class Arch : std::uint8_t { Tavrin = 0, Kivo = 1, KivoMax = 2, KivoS = 3 };
enum class LinkType : std::uint8_t {
  Unknown = 0,
  Interconnect = 10,
  Cpu = 20,
  Bridge = 30,
  Noc = 70
};
enum class GovernorProfile : std::uint8_t { Performance = 0, PowerSave = 1 };

// Fatal for a code outside the enumeration.
Arch decode_arch(std::uint32_t code);
LinkType decode_link_type(std::uint32_t code);
// Never fails: every code but PowerSave's reads as Performance.
GovernorProfile decode_governor_profile(std::uint32_t code) noexcept;

}  // namespace corvane_smi
