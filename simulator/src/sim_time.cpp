#include "sim_time.hpp"

#include <mutex>

namespace corvane_sim::sim_time {

namespace {

state::Clock g_process_clock;
std::mutex g_time_mutex;
// Whether an init, a reset or a time control started this process's time: before, it reads 0.
std::atomic<bool> g_started{false};

// The view takes an origin of its own, now; under g_time_mutex.
void own_origin(TimeView& view) {
  view.own.wall_ns.store(clock_ns(CLOCK_REALTIME));
  view.own.monotonic_ns.store(clock_ns(CLOCK_MONOTONIC));
  view.follow.store(0);
}

}  // namespace

std::atomic<state::Clock*> g_clock{&g_process_clock};
std::atomic<double> g_scale{1.0};

CounterTime counter_time() {
  const state::Clock& host = *g_clock.load(std::memory_order_acquire);
  const TimeView& view = steering().view;
  // One load of the host's origin for both, so a restart in between cannot make them disagree.
  const int64_t host_origin = host.origin.monotonic_ns.load(std::memory_order_acquire);
  const int64_t counters = host.counters_ns.load(std::memory_order_relaxed);
  const int64_t now = clock_ns(CLOCK_MONOTONIC);
  const int64_t before = host_origin < now ? scaled(elapsed(counters, host_origin)) : 0;
  const bool follow = is_set(view.follow);
  int64_t t = in_range(view.offset_ns.load(std::memory_order_relaxed));
  if (!is_set(view.frozen)) {
    const int64_t from =
        follow ? host_origin : view.own.monotonic_ns.load(std::memory_order_acquire);
    t += scaled(elapsed(from, now));
  }
  const int64_t wall = (follow ? host.origin : view.own).wall_ns.load(std::memory_order_relaxed);
  return {t, before, wall >= 0 && wall <= state::kMaxWallNs ? wall : 0};
}

void attach(state::Clock* clock, bool start) {
  if (clock == nullptr) clock = &g_process_clock;
  if (g_clock.load(std::memory_order_relaxed) != clock ||
      clock->origin.monotonic_ns.load(std::memory_order_relaxed) < 0) {
    std::lock_guard<std::mutex> lock(g_time_mutex);
    if (clock == &g_process_clock && clock->origin.monotonic_ns.load() < 0) {
      state::restart(*clock, true);
    }
    g_clock.store(clock, std::memory_order_release);
  }
  if (start) g_started.store(true, std::memory_order_relaxed);
}

void reset_view() {
  std::lock_guard<std::mutex> lock(g_time_mutex);
  TimeView& view = steering().view;
  view.frozen.store(0);
  view.offset_ns.store(0);
  view.follow.store(kYes);
  state::restart(g_process_clock, g_process_clock.counters_ns.load() < 0);
  g_started.store(true);
}

int64_t view_ns() { return g_started.load(std::memory_order_relaxed) ? now() : 0; }

// Before any init, the first time control starts the view at 0 on an origin of its own.
void freeze(bool frozen) {
  std::lock_guard<std::mutex> lock(g_time_mutex);
  TimeView& view = steering().view;
  if (!g_started.exchange(true)) own_origin(view);
  if (frozen == is_set(view.frozen)) return;
  if (frozen) {
    view.offset_ns.store(now());
    view.frozen.store(kYes);
  } else {
    // Runs on from where it stood.
    const int64_t stood = in_range(view.offset_ns.load());
    own_origin(view);
    view.offset_ns.store(stood);
    view.frozen.store(0);
  }
}

void set(int64_t nanoseconds) {
  std::lock_guard<std::mutex> lock(g_time_mutex);
  g_started.store(true);
  TimeView& view = steering().view;
  own_origin(view);
  view.offset_ns.store(nanoseconds);
}

void advance(int64_t nanoseconds) {
  std::lock_guard<std::mutex> lock(g_time_mutex);
  TimeView& view = steering().view;
  if (!g_started.exchange(true)) own_origin(view);
  view.offset_ns.fetch_add(nanoseconds);
}

}  // namespace corvane_sim::sim_time
