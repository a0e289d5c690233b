// Simulated time. The host's clock is read by every process of the host: it lives in the state
// file, or in the process when there is none. The view the kit steers (steering.hpp) lives beside
// it: it follows the host's origin, plus what the kit advanced, unless the kit froze it or gave it
// an origin of its own (by setting the time, or letting a frozen time run on). With a state file,
// every process on it sees the same view.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

#include "host.hpp"
#include "host_state.hpp"
#include "steering.hpp"

namespace corvane_sim::sim_time {

extern std::atomic<state::Clock*> g_clock;  // the host's: the state file's or the process's
// Simulated seconds per real second: the host's, from its profile. It stretches the time that
// passes on the clock, not the kit's steps.
extern std::atomic<double> g_scale;

// The time since `origin` on the monotonic clock `now`. An origin ahead of the clock (another
// process restarting the host's time at this moment) gives 0, and so does a negative one (a
// state file scribbled over).
inline int64_t elapsed(int64_t origin, int64_t now) {
  return origin >= 0 && origin < now ? now - origin : 0;
}

// The time since `origin`; the origin is read first, so a restart at this moment gives 0.
inline int64_t since(const std::atomic<int64_t>& origin) {
  const int64_t from = origin.load(std::memory_order_acquire);
  return elapsed(from, clock_ns(CLOCK_MONOTONIC));
}

// The simulated time that passes in `real` nanoseconds on the clock.
inline int64_t scaled(int64_t real) {
  const double scale = g_scale.load(std::memory_order_relaxed);
  if (scale == 1.0) return real;
  // Far beyond any run, and far from overflowing.
  const double t = static_cast<double>(real) * scale;
  return t < 0x1p62 ? static_cast<int64_t>(t) : int64_t{1} << 62;
}

// A step of the kit's from a file another process scribbled over may be anything: kept where
// the readings stay finite.
constexpr int64_t kMaxOffsetNs = int64_t{1} << 62;
inline int64_t in_range(int64_t offset) {
  return offset >= 0 && offset < kMaxOffsetNs ? offset : 0;
}

// Simulated time as this process sees it.
inline int64_t now() {
  const TimeView& view = steering().view;
  const int64_t offset = in_range(view.offset_ns.load(std::memory_order_relaxed));
  if (is_set(view.frozen)) return offset;
  const Origin& from =
      is_set(view.follow) ? g_clock.load(std::memory_order_acquire)->origin : view.own;
  return offset + scaled(since(from.monotonic_ns));
}

// What the performance counters count from: simulated time, the host's simulated time before
// its time last restarted (the counters go on across a restart), and the wall clock at time 0.
struct CounterTime {
  int64_t t, before, wall_origin;
};
CounterTime counter_time();

// Time is read from the host's clock `clock` (null: the process's own) from now on; with
// `start` (an init), this process's time starts if it had not.
void attach(state::Clock* clock, bool start);

// Back to the host's time, running; without a state file the process is the host, whose time
// restarts.
void reset_view();

// The kit's controls of the view (see corvane_sim.h); the caller bound the steering first.
int64_t view_ns();
void freeze(bool frozen);
void set(int64_t nanoseconds);
void advance(int64_t nanoseconds);

}  // namespace corvane_sim::sim_time
