// Text fields of native records: NUL-ended byte arrays holding UTF-8.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace corvane_smi {

// A decoded text field. Well-formed text is a view into the record it came from (so it lives no
// longer than that record); text that needed repair owns its repaired copy.
class Text {
 public:
  std::string_view view() const noexcept { return repaired_ ? std::string_view(owned_) : view_; }
  std::string str() const { return std::string(view()); }
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }

  // The bytes up to the first NUL (or the whole field), decoded as UTF-8 with one U+FFFD for
  // each maximal invalid subpart.
  static Text decode(std::span<const std::byte> field);

 private:
  std::string_view view_;
  std::string owned_;
  bool repaired_ = false;
};

// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::string repair_utf8(std::string_view bytes);
// Length of the well-formed UTF-8 prefix of `bytes`.
std::size_t valid_utf8_prefix(std::string_view bytes) noexcept;

}  // namespace corvane_smi
