// State that lasts across processes, as on real cards: the governor profile of each simulated
// card, keyed by the card's UUID, the host's clock, and what a test steers (steering.hpp), kept
// per user in a small file that every process maps.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "host.hpp"
#include "steering.hpp"

namespace corvane_sim::state {

// The simulated host's clock. Shared, it is written only under the state file's lock; readers
// take each value with one atomic load.
struct Clock {
  Origin origin;
  // The monotonic clock when the cycle counters were 0: a restart of simulated time leaves it,
  // so the counters never go back.
  std::atomic<int64_t> counters_ns{-1};
};
static_assert(std::atomic<int64_t>::is_always_lock_free, "shared atomics must be lock-free");

// Beyond any wall clock, and far from overflowing when simulated time is added to it: a larger
// origin, like a negative one, comes from a file another process scribbled over.
constexpr int64_t kMaxWallNs = INT64_MAX / 4;

// Simulated time 0 of `clock` is now; its counters start at 0 too when `counters`.
void restart(Clock& clock, bool counters);

// Points governors[i] at the shared governor of card i of `host` (by its UUID), creating or
// repairing the state file as needed, points g_steering at the file's, and returns the host's
// clock in it. Where the file cannot be used, a card's governor and the steering live in this
// process only, after one line on standard error, and the result is null.
Clock* bind(const Host& host, std::atomic<uint32_t>* governors[kMaxCards]);

// Points g_steering at the steering of the state file the settings name now (opening it as
// bind() does; the process's own where none can be used) and returns the host's clock in that
// file, or null. A control call makes this before it steers, so what it sets reaches every
// process on the file.
Clock* use();

// Every card of the state file back to its initial state (performance), and with `restart_time`
// the host's simulated time back to 0; false when no file is used (the line on standard error
// says why).
bool reset(bool restart_time);

// Whether another process cut short the file the last bind() bound to (this process then reads a
// copy of it, and the next bind() looks for the file again).
bool lost();

// The state file's path, or "" when the state lives in the process only.
std::string path();

}  // namespace corvane_sim::state
