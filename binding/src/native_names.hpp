// The native header names members in capitals with underscores (KIVO_MAX), the binding in camel
// case (KivoMax): the same name in both spellings lets one be checked against the other.
#pragma once

#include <string_view>

#include "corvane_smi.h"

namespace corvane_smi {

constexpr char lower_case(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

constexpr bool native_name_is(std::string_view native, std::string_view member) {
  std::size_t at = 0;
  for (char c : native) {
    if (c == '_') continue;
    if (at == member.size() || lower_case(c) != lower_case(member[at])) return false;
    ++at;
  }
  return at == member.size();
}

}  // namespace corvane_smi
