// Errors of the binding layer: SmiError (a value, one per native error status) and the fatal
// error channel for a broken native contract.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace corvane_smi {

// X(member, message): the error kinds in the order of their native statuses, 1 to 16, each with
// its fixed message. The native header's list of statuses is checked against it.
#define CORVANE_SMI_ERROR_KINDS(X)                           \
  X(InvalidArgument, "Invalid argument error")               \
  X(NullPointer, "Null pointer error")                       \
  X(MaxBufferSizeExceeded, "Max buffer size exceeded error") \
  X(DeviceNotFound, "Device not found error")                \
  X(DeviceBusy, "Device busy error")                         \
  X(Io, "Io error")                                          \
  X(PermissionDenied, "Permission denied error")             \
  X(UnknownArch, "Unknown arch error")                       \
  X(IncompatibleDriver, "Incompatible driver error")         \
  X(UnexpectedValue, "Unexpected value error")               \
  X(Parse, "Parse error")                                    \
  X(Unknown, "Unknown error")                                \
  X(Internal, "Internal error")                              \
  X(Uninitialized, "Uninitialized error")                    \
  X(Context, "Context error")                                \
  X(NotSupported, "Not supported error")

enum class SmiError : std::uint8_t {
#define CORVANE_SMI_ERROR_KIND(member, message) member,
  CORVANE_SMI_ERROR_KINDS(CORVANE_SMI_ERROR_KIND)
#undef CORVANE_SMI_ERROR_KIND
};

#define CORVANE_SMI_ERROR_KIND(member, message) +1
inline constexpr std::uint32_t kSmiErrorKinds = 0 CORVANE_SMI_ERROR_KINDS(CORVANE_SMI_ERROR_KIND);
#undef CORVANE_SMI_ERROR_KIND

// The kind's fixed message, e.g. "Device not found error".
std::string_view message(SmiError error) noexcept;
std::ostream& operator<<(std::ostream& out, SmiError error);

// A broken native contract: an unknown status, a count past a record's capacity, an undecodable
// code. It abandons the operation and is caught only at the Python boundary.
class FatalError : public std::exception {
 public:
  explicit FatalError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Writes the diagnostic of a fatal error, "corvane_smi: fatal error: <message>", to standard
// error. Every fatal error of the binding and the module is reported through it.
void report_fatal(std::string_view message) noexcept;
// Reports the fatal error and throws FatalError.
[[noreturn]] void fatal(std::string message);
[[noreturn]] void fatal_index_out_of_range(std::size_t index, std::size_t capacity);

// Maps one native status: nothing on success, the kind for 1 to 16; anything else is fatal.
inline std::optional<SmiError> check_status(std::uint32_t status) {
  if (status == 0) return std::nullopt;
  if (status <= kSmiErrorKinds) return static_cast<SmiError>(status - 1);
  fatal("unknown error code");
}

}  // namespace corvane_smi
