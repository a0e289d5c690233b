// A fuzzing double of libcorvane_smi: the nineteen native functions answer from the fuzz input.
//
// Every native call takes from the input, in call order:
//   one status byte: bit 7 clear gives status 0; otherwise its low 7 bits v give status v + 1
//     (an error kind up to 16, a broken status past it), except that v = 127 gives a four-byte
//     little-endian status read next;
//   for a call with an output and status 0, a two-byte little-endian length n and then n bytes,
//     written at the start of the (zero-filled) output buffer; n is cut to the output's size and
//     to what is left of the input.
// Once the input is used up, every call returns kExhausted and writes nothing.
//
// The double also checks the caller's side of the contract and aborts on a breach: output
// buffers arrive zero-filled and aligned, device handles are ones the last enumeration returned,
// an observer is used only while alive and destroyed exactly once, profiles are 0 or 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "corvane_smi_functions.h"

namespace fuzz_double {

inline constexpr std::uint32_t kExhausted = CORVANE_SMI_STATUS_UNINITIALIZED;

// The native functions, named as in the list without the corvane_smi_ prefix.
#define FUZZ_DOUBLE_FN(name, subject, method, output, parameters, arguments) name,
enum class Fn : int { CORVANE_SMI_FUNCTIONS(FUZZ_DOUBLE_FN) };
#undef FUZZ_DOUBLE_FN
#define FUZZ_DOUBLE_COUNT(name, subject, method, output, parameters, arguments) +1
inline constexpr int kFnCount = 0 CORVANE_SMI_FUNCTIONS(FUZZ_DOUBLE_COUNT);
#undef FUZZ_DOUBLE_COUNT

// Native name without the corvane_smi_ prefix, e.g. "get_device_info".
std::string_view name(Fn fn);
// -1 for an unknown name.
int find(std::string_view name);

// What the latest call of one function returned, and the whole output buffer after it.
struct LastCall {
  bool called = false;
  std::uint32_t status = 0;
  std::vector<std::byte> output;
};

// Starts a run on `data` (kept by reference, not copied): clears every record of the previous
// run, the known device handles included.
void begin(std::span<const std::uint8_t> data);
// Ends a run; aborts if an observer created during it is still alive.
void end();

const LastCall& last(Fn fn);
std::size_t observers_alive();

// Puts back standard error as it was when the program started (libFuzzer's -close_fd_mask=2
// sends it to /dev/null), so that a failure's own report is seen.
void restore_stderr();

}  // namespace fuzz_double
