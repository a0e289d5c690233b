/*
 * Answers the native corvane_smi calls from a byte buffer and checks how the caller uses them.
 * begin() installs the input and clears the one shared State; each native function then checks its
 * handle, observer or pointer arguments where it has them, takes a status and possibly an output
 * through answer(), and leaves a LastCall that last() exposes. Observers and device handles handed
 * out by successful calls are remembered so that later calls can be checked against them. end()
 * closes the run and must come after the last observer is destroyed. A broken rule prints a
 * message and aborts.
 */
#include "fuzz_double.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include <unistd.h>

#include "corvane_smi.h"

namespace fuzz_double {
namespace {

// The names come from the same list as the Fn enumerators, in the same order, so a Fn value cast
// to int indexes this table.
#define FUZZ_DOUBLE_NAME(name, subject, method, output, parameters, arguments) #name,
constexpr std::array<std::string_view, kFnCount> kNames = {CORVANE_SMI_FUNCTIONS(FUZZ_DOUBLE_NAME)};
#undef FUZZ_DOUBLE_NAME

// The library scribbles over the output of a failed call; the caller must not read it.
constexpr unsigned char kScribble = 0xA5;

// Everything one run knows. Observers are a multiset because their values come from the input, so
// two live observers may have the same value; device handles only need membership, so repeats
// collapse.
struct State {
  std::span<const std::uint8_t> input;
  // Index of the next unread byte; it never passes input.size().
  std::size_t at = 0;
  std::array<LastCall, kFnCount> last;
  std::unordered_multiset<std::uintptr_t> observers;
  std::unordered_set<std::uint32_t> handles;
  std::string failed;  // the first call of the run that did not succeed
};

// Taken before main, so before libFuzzer replaces it.
const int g_saved_stderr = dup(STDERR_FILENO);

// Built on first use and shared by all calls without a lock, so the double must be driven from one
// thread at a time.
State& state() {
  static State s;
  return s;
}

// Standard error is restored first because the fuzzer may have redirected it, and flushed because
// abort() need not write out buffered text.
[[noreturn]] void breach(Fn fn, const char* what) {
  restore_stderr();
  std::fprintf(stderr, "fuzz_double: contract breach in corvane_smi_%s: %s\n",
               std::string(name(fn)).c_str(), what);
  std::fflush(stderr);
  std::abort();
}

// Leaves `out` untouched when the input is used up; callers rely on the value they set beforehand.
bool take_byte(std::uint8_t& out) {
  State& s = state();
  if (s.at >= s.input.size()) return false;
  out = s.input[s.at++];
  return true;
}

// The status of the next call, or nothing once the input is used up.
bool take_status(std::uint32_t& status) {
  std::uint8_t b;
  if (!take_byte(b)) return false;
  if ((b & 0x80) == 0) {
    status = CORVANE_SMI_STATUS_SUCCESS;
    return true;
  }
  // 0x80 gives v = 0 and status 1, 0x90 gives status 17, and 0xFE gives status 127. Only 0xFF
  // reaches the four-byte form below.
  const unsigned v = b & 0x7F;
  if (v != 127) {
    status = v + 1;
    return true;
  }
  status = 0;
  for (int i = 0; i < 4; ++i) {
    std::uint8_t part = 0;
    // Bytes cut off by the end of the input count as zero: 0xFF 03 01 at the very end gives
    // 0x0103, status 259, and a lone 0xFF gives status 0.
    if (!take_byte(part)) break;
    status |= std::uint32_t{part} << (8 * i);
  }
  return true;
}

void take_output(unsigned char* out, std::size_t size) {
  std::uint8_t lo = 0, hi = 0;
  // With only one byte left, that byte is consumed and the output stays all zero.
  if (!take_byte(lo) || !take_byte(hi)) return;
  State& s = state();
  std::size_t n = std::size_t{lo} | std::size_t{hi} << 8;
  // Only the bytes really copied are consumed. A length of 264 for a 4-byte output with 10 bytes
  // left copies 4, and the other 6 go to the calls that follow. A short length leaves the tail of
  // the buffer zero.
  n = std::min({n, size, s.input.size() - s.at});
  if (n != 0) std::memcpy(out, s.input.data() + s.at, n);
  s.at += n;
}

// FUZZ_DOUBLE_EVERY_FUNCTION=1 fails a run that did not call every native function, answer each
// call with success and use up the input exactly: on an input written to answer every call with
// success, it shows that the caller drives them all and that the input answers each call it makes.
bool every_function() {
  // Read once per process, and only the variable's presence counts, not its value.
  static const bool on = std::getenv("FUZZ_DOUBLE_EVERY_FUNCTION") != nullptr;
  return on;
}

// FUZZ_DOUBLE_TRACE=1 prints each call, to see what an input makes the caller do.
bool tracing() {
  static const bool on = std::getenv("FUZZ_DOUBLE_TRACE") != nullptr;
  return on;
}

// Called after the answer has been taken, so the input position it reports is the one behind this
// call's bytes: a first call answered by the single byte 0x80 is reported at byte 1.
void record(Fn fn, std::uint32_t status, const void* out, std::size_t size) {
  if (tracing()) {
    std::fprintf(stderr, "fuzz_double: %-32s status %u, input at %zu\n",
                 std::string(name(fn)).c_str(), status, state().at);
  }
  // Only the first failure is kept, since later ones may merely follow from it.
  if (status != CORVANE_SMI_STATUS_SUCCESS && state().failed.empty()) {
    state().failed = "corvane_smi_" + std::string(name(fn)) + " answered status " +
                     std::to_string(status) + " at input byte " + std::to_string(state().at);
  }
  LastCall& last = state().last[static_cast<int>(fn)];
  last.called = true;
  last.status = status;
  const auto* bytes = static_cast<const std::byte*>(out);
  // A copy of the whole buffer, so the record survives whatever the caller does with its own.
  // After a failed call it holds the scribble pattern; for a call without output it is empty.
  last.output.assign(bytes, bytes + size);
}

// One call with an output of type T: checks the buffer, then answers from the input.
template <class T>
std::uint32_t answer(Fn fn, T* out) {
  if (out == nullptr) breach(fn, "null output buffer");
  if (reinterpret_cast<std::uintptr_t>(out) % alignof(T) != 0) breach(fn, "misaligned output");
  auto* bytes = reinterpret_cast<unsigned char*>(out);
  // Looks at every byte of T, padding included. take_output() may write fewer bytes than T has,
  // and the remainder is then zero only because the caller made it so.
  if (std::any_of(bytes, bytes + sizeof(T), [](unsigned char b) { return b != 0; })) {
    breach(fn, "output buffer not zero-filled");
  }
  // Stays in place when take_status() finds no input, because that leaves its argument alone. The
  // buffer is then scribbled over as for any other failure.
  std::uint32_t status = kExhausted;
  if (take_status(status) && status == CORVANE_SMI_STATUS_SUCCESS) {
    take_output(bytes, sizeof(T));
  } else {
    std::memset(bytes, kScribble, sizeof(T));
  }
  record(fn, status, out, sizeof(T));
  return status;
}

// For calls without an output: a success takes no length bytes, so the next input byte is already
// the next call's status.
std::uint32_t answer(Fn fn) {
  std::uint32_t status = kExhausted;
  take_status(status);
  record(fn, status, nullptr, 0);
  return status;
}

// Handles accumulate over the successful enumerations of a run, until begin() clears them.
void check_handle(Fn fn, std::uint32_t handle) {
  if (state().handles.count(handle) == 0) breach(fn, "handle the enumeration did not return");
}

}  // namespace

std::string_view name(Fn fn) { return kNames[static_cast<int>(fn)]; }

int find(std::string_view fn_name) {
  for (int i = 0; i < kFnCount; ++i) {
    if (kNames[i] == fn_name) return i;
  }
  return -1;
}

// The bytes behind `data` must stay valid until end() lets go of them.
void begin(std::span<const std::uint8_t> data) {
  State& s = state();
  s.input = data;
  s.at = 0;
  for (LastCall& last : s.last) last = LastCall{};
  s.observers.clear();
  s.handles.clear();
  s.failed.clear();
}

void end() {
  State& s = state();
  if (!s.observers.empty()) {
    restore_stderr();
    std::fprintf(stderr, "fuzz_double: %zu observer(s) still alive at the end of the run\n",
                 s.observers.size());
    std::fflush(stderr);
    std::abort();
  }
  // One reason is reported, in this order: functions never called, then the first failed call,
  // then leftover input.
  if (every_function()) {
    std::string missing;
    for (int i = 0; i < kFnCount; ++i) {
      if (!s.last[i].called) missing += " corvane_smi_" + std::string(kNames[i]);
    }
    std::string wrong;
    if (!missing.empty()) wrong = "the run called no" + missing;
    if (wrong.empty() && !s.failed.empty()) wrong = s.failed;
    if (wrong.empty() && s.at != s.input.size()) {
      wrong = "the run left " + std::to_string(s.input.size() - s.at) + " bytes of its input";
    }
    if (!wrong.empty()) {
      restore_stderr();
      std::fprintf(stderr, "fuzz_double: %s\n", wrong.c_str());
      std::fflush(stderr);
      std::abort();
    }
  }
  // Drops the reference to the caller's buffer. A native call made after this finds no input and
  // answers kExhausted.
  s.input = {};
}

// The reference shows live state: the next call of the same function, or begin(), overwrites it.
const LastCall& last(Fn fn) { return state().last[static_cast<int>(fn)]; }

void restore_stderr() {
  if (g_saved_stderr >= 0) {
    // Flushed before the switch so that text already buffered goes to the old destination. The
    // saved descriptor stays open, so this can be called repeatedly.
    std::fflush(stderr);
    dup2(g_saved_stderr, STDERR_FILENO);
  }
}
std::size_t observers_alive() { return state().observers.size(); }

}  // namespace fuzz_double

using namespace fuzz_double;

extern "C" {

corvane_smi_status_t corvane_smi_init(void) { return answer(Fn::init); }

corvane_smi_status_t corvane_smi_get_driver_info(corvane_smi_version_info_t* out) {
  return answer(Fn::get_driver_info, out);
}

corvane_smi_status_t corvane_smi_create_observer(corvane_smi_observer_t* out) {
  // An output left all zero is a null observer, and it too is counted as alive until it is
  // destroyed.
  const std::uint32_t status = answer(Fn::create_observer, out);
  // The handle is whatever the input said; the caller must only hand it back.
  if (status == CORVANE_SMI_STATUS_SUCCESS)
    state().observers.insert(reinterpret_cast<std::uintptr_t>(*out));
  return status;
}

corvane_smi_status_t corvane_smi_get_device_handles(corvane_smi_device_handles_t* out) {
  const std::uint32_t status = answer(Fn::get_device_handles, out);
  if (status == CORVANE_SMI_STATUS_SUCCESS) {
    // The count is whatever the input wrote, so it is capped before indexing. The caller still
    // sees the uncapped value and has to judge it itself.
    const std::uint32_t count = std::min<std::uint32_t>(out->count, CORVANE_SMI_MAX_DEVICES);
    for (std::uint32_t i = 0; i < count; ++i) state().handles.insert(out->handles[i]);
  }
  return status;
}

corvane_smi_status_t corvane_smi_destroy_observer(corvane_smi_observer_t* observer) {
  if (observer == nullptr) breach(Fn::destroy_observer, "null observer pointer");
  // Erasing through the iterator removes one entry; erasing by value would drop every live
  // observer with an equal handle.
  auto& live = state().observers;
  const auto it = live.find(reinterpret_cast<std::uintptr_t>(*observer));
  if (it == live.end())
    breach(Fn::destroy_observer, "observer not alive (never created or destroyed)");
  // Destroyed whatever the status says: the caller has no way to retry.
  live.erase(it);
  const std::uint32_t status = answer(Fn::destroy_observer);
  if (status == CORVANE_SMI_STATUS_SUCCESS) *observer = nullptr;
  return status;
}

corvane_smi_status_t corvane_smi_get_device_info(corvane_smi_handle_t handle,
                                                 corvane_smi_device_info_t* out) {
  // Checked before answer(), so a bad handle aborts without using up any input. The other device
  // functions keep the same order.
  check_handle(Fn::get_device_info, handle);
  return answer(Fn::get_device_info, out);
}

corvane_smi_status_t corvane_smi_get_device_files(corvane_smi_handle_t handle,
                                                  corvane_smi_device_files_t* out) {
  check_handle(Fn::get_device_files, handle);
  return answer(Fn::get_device_files, out);
}

corvane_smi_status_t corvane_smi_get_device_core_status(corvane_smi_handle_t handle,
                                                        corvane_smi_core_status_t* out) {
  check_handle(Fn::get_device_core_status, handle);
  return answer(Fn::get_device_core_status, out);
}

corvane_smi_status_t corvane_smi_get_device_liveness(corvane_smi_handle_t handle, bool* out) {
  check_handle(Fn::get_device_liveness, handle);
  // Read and written as a byte: any value may come, not only 0 or 1.
  return answer(Fn::get_device_liveness, reinterpret_cast<std::uint8_t*>(out));
}

corvane_smi_status_t corvane_smi_get_device_to_device_link_type(corvane_smi_handle_t handle,
                                                                corvane_smi_handle_t peer,
                                                                uint32_t* out) {
  // Both ends must come from the enumeration; a device may be its own peer.
  check_handle(Fn::get_device_to_device_link_type, handle);
  check_handle(Fn::get_device_to_device_link_type, peer);
  return answer(Fn::get_device_to_device_link_type, out);
}

corvane_smi_status_t corvane_smi_get_p2p_accessible(corvane_smi_handle_t handle,
                                                    corvane_smi_handle_t peer, bool* out) {
  check_handle(Fn::get_p2p_accessible, handle);
  check_handle(Fn::get_p2p_accessible, peer);
  return answer(Fn::get_p2p_accessible, reinterpret_cast<std::uint8_t*>(out));
}

corvane_smi_status_t corvane_smi_get_governor_profile(corvane_smi_handle_t handle, uint32_t* out) {
  check_handle(Fn::get_governor_profile, handle);
  return answer(Fn::get_governor_profile, out);
}

corvane_smi_status_t corvane_smi_set_governor_profile(corvane_smi_handle_t handle,
                                                      uint32_t profile) {
  check_handle(Fn::set_governor_profile, handle);
// Expands to one comparison per listed profile, each followed by ||; the closing `false` completes
// the last one.
#define FUZZ_DOUBLE_IS(name, code) profile == (code) ||
  if (!(CORVANE_SMI_GOVERNOR_PROFILES(FUZZ_DOUBLE_IS) false))
    breach(Fn::set_governor_profile, "unknown profile code");
#undef FUZZ_DOUBLE_IS
  return answer(Fn::set_governor_profile);
}

corvane_smi_status_t corvane_smi_get_core_frequency(corvane_smi_handle_t handle,
                                                    corvane_smi_core_frequency_t* out) {
  check_handle(Fn::get_core_frequency, handle);
  return answer(Fn::get_core_frequency, out);
}

corvane_smi_status_t corvane_smi_get_memory_frequency(corvane_smi_handle_t handle, uint32_t* out) {
  check_handle(Fn::get_memory_frequency, handle);
  return answer(Fn::get_memory_frequency, out);
}

corvane_smi_status_t corvane_smi_get_core_utilization(corvane_smi_observer_t observer,
                                                      corvane_smi_handle_t handle,
                                                      corvane_smi_core_utilization_t* out) {
  // Looked up by value among the live observers, so one that was destroyed fails here unless an
  // equal one is still alive.
  if (state().observers.count(reinterpret_cast<std::uintptr_t>(observer)) == 0) {
    breach(Fn::get_core_utilization, "observer not alive");
  }
  check_handle(Fn::get_core_utilization, handle);
  return answer(Fn::get_core_utilization, out);
}

corvane_smi_status_t corvane_smi_get_device_performance_counter(
    corvane_smi_handle_t handle, corvane_smi_device_performance_counter_t* out) {
  check_handle(Fn::get_device_performance_counter, handle);
  return answer(Fn::get_device_performance_counter, out);
}

// The eight bytes are taken raw, so the caller may receive NaN, an infinity or a negative number.
corvane_smi_status_t corvane_smi_get_device_power_consumption(corvane_smi_handle_t handle,
                                                              double* out) {
  check_handle(Fn::get_device_power_consumption, handle);
  return answer(Fn::get_device_power_consumption, out);
}

corvane_smi_status_t corvane_smi_get_device_temperature(corvane_smi_handle_t handle,
                                                        corvane_smi_device_temperature_t* out) {
  check_handle(Fn::get_device_temperature, handle);
  return answer(Fn::get_device_temperature, out);
}

}  // extern "C"

// Every function of the list, so that one the double lacks fails the link.
extern const corvane_smi_functions_t fuzz_double_functions = {
#define FUZZ_DOUBLE_POINTER(name, subject, method, output, parameters, arguments) \
  &corvane_smi_##name,
    CORVANE_SMI_FUNCTIONS(FUZZ_DOUBLE_POINTER)
#undef FUZZ_DOUBLE_POINTER
};
