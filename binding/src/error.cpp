/*
 * Holds the error texts and the route by which unrecoverable conditions are reported and thrown.
 * The message and name tables expand from one list of kinds, and compile-time checks tie that list
 * to the native statuses by name and code. At run time a fatal condition is first written to
 * stderr, then thrown as FatalError.
 */
#include "corvane_smi/error.hpp"

#include <array>
#include <cstdio>

#include "native_names.hpp"

namespace corvane_smi {
namespace {

constexpr std::array<std::string_view, kSmiErrorKinds> kMessages = {
#define CORVANE_SMI_MESSAGE(member, message) message,
    CORVANE_SMI_ERROR_KINDS(CORVANE_SMI_MESSAGE)
#undef CORVANE_SMI_MESSAGE
};

// Each native error status is the kind of its name, at its code - 1, and success is none.
constexpr std::string_view kKindNames[] = {
#define CORVANE_SMI_KIND_NAME(member, message) #member,
    CORVANE_SMI_ERROR_KINDS(CORVANE_SMI_KIND_NAME)
#undef CORVANE_SMI_KIND_NAME
};
// Code 3 is compared with kKindNames[2]. The range test comes first, so a code beyond the table
// yields false without indexing it.
constexpr bool is_kind(std::string_view status, std::uint32_t code) {
  if (code == 0) return status == "SUCCESS";
  return code <= kSmiErrorKinds && native_name_is(status, kKindNames[code - 1]);
}
#define CORVANE_SMI_CHECK_STATUS(name, code)                            \
  static_assert(is_kind(#name, code), "native status " #name " (" #code \
                                      ") is not the "                   \
                                      "binding's error kind of that name at code - 1");
CORVANE_SMI_STATUSES(CORVANE_SMI_CHECK_STATUS)
#undef CORVANE_SMI_CHECK_STATUS
#define CORVANE_SMI_COUNT(name, code) +1
static_assert(kSmiErrorKinds + 1 == 0 CORVANE_SMI_STATUSES(CORVANE_SMI_COUNT),
              "the binding has another number of error kinds than the native header statuses");
#undef CORVANE_SMI_COUNT

}  // namespace

std::string_view message(SmiError error) noexcept {
  // The remainder keeps the index inside the table even for a value that is no enumerator.
  return kMessages[static_cast<std::size_t>(error) % kMessages.size()];
}

std::ostream& operator<<(std::ostream& out, SmiError error) { return out << message(error); }

void report_fatal(std::string_view message) noexcept {
  // A string_view need not end in NUL, so the length is passed as the precision.
  std::fprintf(stderr, "corvane_smi: fatal error: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
}

void fatal(std::string message) {
  // Must precede the throw, which moves the text away.
  report_fatal(message);
  throw FatalError(std::move(message));
}

// Entries passes its capacity as both arguments, naming the first index that does not fit: 64 in a
// list of capacity 64.
void fatal_index_out_of_range(std::size_t index, std::size_t capacity) {
  fatal("index out of range: index " + std::to_string(index) + " in a list of capacity " +
        std::to_string(capacity));
}

}  // namespace corvane_smi
