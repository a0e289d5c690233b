// What a test steers on the simulated host: statuses forced on a function or on one card's
// queries, pinned readings, cards fallen off, and the view of simulated time. It lives in the
// state file, so every process on the file sees what any of them set (a test and the commands it
// runs), or in the process when there is no file. Queries read it with single atomic loads.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "host.hpp"

namespace corvane_sim {

// Room for the function list to grow without changing the file's layout.
constexpr int kSteeredFunctions = 32;
static_assert(kFnCount <= kSteeredFunctions, "the state file has no room for every function");

// Simulated time 0 on the monotonic clock, and on the wall clock (which dates the performance
// counters).
struct Origin {
  std::atomic<int64_t> monotonic_ns{-1};
  std::atomic<int64_t> wall_ns{0};
};

// Another process may scribble over the file while it is mapped: a flag or a forced status then
// holds only when it carries its tag, so junk reads as nothing steered (a junk pin is only a
// strange reading, and the time is kept in range where it is read).
constexpr uint32_t kYes = 0x53455421;  // a set flag
constexpr uint64_t kForcedTag = uint64_t{0x464f5243} << 32;

inline uint64_t forced_value(uint32_t status) { return status == 0 ? 0 : kForcedTag | status; }
inline uint32_t forced_status(const std::atomic<uint64_t>& value) {
  const uint64_t v = value.load(std::memory_order_relaxed);
  return (v & ~uint64_t{0xffffffff}) == kForcedTag ? static_cast<uint32_t>(v) : 0;
}
inline bool is_set(const std::atomic<uint32_t>& flag) {
  return flag.load(std::memory_order_relaxed) == kYes;
}

// The kit's view of simulated time: the host's clock plus what it advanced, unless it froze the
// time (at `offset_ns`) or gave the view an origin of its own (`own`, with `follow` 0).
struct TimeView {
  std::atomic<uint32_t> frozen{0};     // kYes when frozen
  std::atomic<uint32_t> follow{kYes};  // kYes when following the host's clock
  std::atomic<int64_t> offset_ns{0};
  Origin own;
};

// What a test changed on one card; NaN or -1 when unset.
struct CardSteering {
  std::atomic<double> utilization{NAN};  // a fraction
  std::atomic<double> power{NAN};
  std::atomic<double> soc_peak{NAN};
  std::atomic<double> ambient{NAN};
  std::atomic<int32_t> liveness{-1};
  std::atomic<uint32_t> fallen{0};                    // kYes when fallen
  std::atomic<uint64_t> forced[kSteeredFunctions]{};  // forced_value()
};

struct Steering {
  // Set once a test forced a status on a card or made one fall off, until the next reset: most
  // queries then need one load to know they meet neither.
  std::atomic<uint32_t> steered{0};                   // kYes when steered
  std::atomic<uint64_t> forced[kSteeredFunctions]{};  // on every call of a function
  TimeView view;
  CardSteering card[kMaxCards];
};
static_assert(std::atomic<double>::is_always_lock_free, "shared atomics must be lock-free");
static_assert(std::atomic<int64_t>::is_always_lock_free, "shared atomics must be lock-free");

// Back to nothing steered; the view follows the host's clock again.
void clear(Steering& steering);

// Whether a Steering read from a file holds only values the simulator writes.
bool plausible(const Steering& steering);

// What queries read: the file's, or the process's own.
extern std::atomic<Steering*> g_steering;
inline Steering& steering() { return *g_steering.load(std::memory_order_acquire); }

}  // namespace corvane_sim
