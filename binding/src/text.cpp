#include "corvane_smi/text.hpp"

#include <cstdint>
#include <cstring>

namespace corvane_smi {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Accepted range of the second byte for each lead byte; later continuation bytes are 80..BF.
// Returns the total sequence length, or 0 for a byte that cannot start a sequence.
struct Lead {
  int length;
  std::uint8_t second_lo;
  std::uint8_t second_hi;
};

Lead classify(std::uint8_t b) noexcept {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Length of the well-formed sequence at `i`, or, as a negative number, the length of the
// maximal invalid subpart there (at least 1).
int sequence_at(std::string_view s, std::size_t i) noexcept {
  const auto b = static_cast<std::uint8_t>(s[i]);
  const Lead lead = classify(b);
  if (lead.length == 0) return -1;
  for (int k = 1; k < lead.length; ++k) {
    if (i + k >= s.size()) return -k;
    const auto c = static_cast<std::uint8_t>(s[i + k]);
    const std::uint8_t lo = k == 1 ? lead.second_lo : 0x80;
    const std::uint8_t hi = k == 1 ? lead.second_hi : 0xBF;
    if (c < lo || c > hi) return -k;
  }
  return lead.length;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const int n = sequence_at(bytes, i);
    if (n < 0) break;
    i += static_cast<std::size_t>(n);
  }
  return i;
}

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + kReplacement.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t good = valid_utf8_prefix(bytes.substr(i));
    out.append(bytes.substr(i, good));
    i += good;
    if (i == bytes.size()) break;
    out.append(kReplacement);
    i += static_cast<std::size_t>(-sequence_at(bytes, i));
  }
  return out;
}

Text Text::decode(std::span<const std::byte> field) {
  const char* begin = reinterpret_cast<const char*>(field.data());
  const void* nul = std::memchr(begin, 0, field.size());
  const std::size_t length = nul != nullptr
                                 ? static_cast<std::size_t>(static_cast<const char*>(nul) - begin)
                                 : field.size();
  Text text;
  text.view_ = std::string_view(begin, length);
  if (valid_utf8_prefix(text.view_) != length) {
    text.owned_ = repair_utf8(text.view_);
    text.repaired_ = true;
  }
  return text;
}

}  // namespace corvane_smi
