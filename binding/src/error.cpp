#include "corvane_smi/error.hpp"

#include <array>
#include <cstdio>

namespace corvane_smi {
namespace {

constexpr std::array<std::string_view, kSmiErrorKinds> kMessages = {
    "Invalid argument error",  "Null pointer error",  "Max buffer size exceeded error",
    "Device not found error",  "Device busy error",   "Io error",
    "Permission denied error", "Unknown arch error",  "Incompatible driver error",
    "Unexpected value error",  "Parse error",         "Unknown error",
    "Internal error",          "Uninitialized error", "Context error",
    "Not supported error",
};

}  // namespace

std::string_view message(SmiError error) noexcept {
  return kMessages[static_cast<std::size_t>(error) % kMessages.size()];
}

std::ostream& operator<<(std::ostream& out, SmiError error) { return out << message(error); }

void report_fatal(std::string_view message) noexcept {
  std::fprintf(stderr, "corvane_smi: fatal error: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
}

void fatal(std::string message) {
  report_fatal(message);
  throw FatalError(std::move(message));
}

void fatal_index_out_of_range(std::size_t index, std::size_t capacity) {
  fatal("index out of range: index " + std::to_string(index) + " in a list of capacity " +
        std::to_string(capacity));
}

}  // namespace corvane_smi
