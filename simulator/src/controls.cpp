// The simulator's control calls (corvane_sim.h): what tests and the testing kit use to steer the
// simulated host and to read back what the library saw.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>

#include "backends.hpp"
#include "corvane_sim.h"
#include "host_state.hpp"
#include "runtime.hpp"
#include "settings.hpp"
#include "sim_time.hpp"

using namespace corvane_sim;

namespace {

// The steering of the state file the settings name now, for every process on it (this process's
// own where there is none); its clock is the one this process's time reads.
Steering& steer() {
  // Attaching comes before steering() is returned, so a caller's store and the clock belong to the
  // same state. The time calls further down call steer() for this side effect alone and ignore its
  // result.
  sim_time::attach(state::use(), false);
  return steering();
}

}  // namespace

CORVANE_EXPORT void corvane_sim_reset(void) {
  // With -1 here, corvane_sim_device_count and corvane_sim_device_handle both answer 0 until a new
  // count is stored.
  g_cards.store(-1, std::memory_order_release);
  for (int fn = 0; fn < kFnCount; ++fn) {
    FunctionHooks& hooks = g_hooks[fn];
    hooks.calls.store(0, std::memory_order_relaxed);
    hooks.zeroed.store(-1, std::memory_order_relaxed);
    // The size is cleared under the same mutex corvane_sim_set_output holds while copying, so a
    // reset cannot land in the middle of a copy.
    std::lock_guard<std::mutex> lock(g_crafted[fn].mutex);
    g_crafted[fn].size = 0;
    hooks.crafted.store(false, std::memory_order_release);
  }
  // What tests steer is cleared for every process on the state file.
  clear(steer());
  for (CardFaults& faults : g_faults) faults.clear();
  state::reset(false);
  sim_time::reset_view();
  g_track_zero_fill.store(false);
  corvane_report::forget_last();
  g_last_handle.store(0);
  g_last_peer_handle.store(0);
  g_last_profile.store(0);
  g_last_observer.store(nullptr);
  // Observers that are still alive stay in the live set and only lose their use count. With three
  // alive, a reset leaves created at 0 while corvane_sim_observers_alive still answers 3.
  std::lock_guard<std::mutex> lock(g_observer_mutex);
  g_observers_created.store(0);
  g_observers_destroyed.store(0);
  for (Observer* o : live_observers()) o->uses = 0;
}

CORVANE_EXPORT int corvane_sim_force_status(const char* function, uint32_t status) {
  const int fn = find_function(function);
  if (fn < 0) return -1;
  steer().forced[fn].store(forced_value(status), std::memory_order_relaxed);
  return 0;
}

// Replaces the bytes held for a function's output; null bytes or a size of 0 withdraw them. For an
// output of 8 bytes, a size of 4 is stored as 4, while 9 is refused with -1, even when bytes is
// null.
CORVANE_EXPORT int corvane_sim_set_output(const char* function, const void* bytes, size_t size) {
  const int fn = find_function(function);
  if (fn < 0 || kFns[fn].output_size == 0 || size > kFns[fn].output_size) return -1;
  Crafted& crafted = g_crafted[fn];
  std::lock_guard<std::mutex> lock(crafted.mutex);
  crafted.size = bytes == nullptr ? 0 : size;
  if (crafted.size != 0) std::memcpy(crafted.bytes, bytes, size);
  // The flag is raised after size and bytes are in place, with release order, so a reader that
  // acquires it finds them complete.
  g_hooks[fn].crafted.store(crafted.size != 0, std::memory_order_release);
  return 0;
}

// 0 means a known function without an output, -1 an unknown name.
CORVANE_EXPORT int64_t corvane_sim_output_size(const char* function) {
  const int fn = find_function(function);
  return fn < 0 ? -1 : static_cast<int64_t>(kFns[fn].output_size);
}

// Null past the end of the table lets a caller list the functions by counting up from 0.
CORVANE_EXPORT const corvane_sim_function_t* corvane_sim_function(size_t index) {
  return index < std::size(kFns) ? &kFns[index] : nullptr;
}

CORVANE_EXPORT int64_t corvane_sim_calls(const char* function) {
  const int fn = find_function(function);
  return fn < 0 ? -1 : g_hooks[fn].calls.load(std::memory_order_relaxed);
}

CORVANE_EXPORT uint64_t corvane_sim_observers_created(void) { return g_observers_created.load(); }

CORVANE_EXPORT uint64_t corvane_sim_observers_destroyed(void) {
  return g_observers_destroyed.load();
}

CORVANE_EXPORT uint64_t corvane_sim_observers_alive(void) {
  std::lock_guard<std::mutex> lock(g_observer_mutex);
  return live_observers().size();
}

// The pointer is looked up in the live set before it is dereferenced, so one that is no longer
// there gives 0 instead of a read of freed memory. The mutex covers both steps; the cast only
// matches the set's key type.
CORVANE_EXPORT uint64_t corvane_sim_observer_uses(const void* observer) {
  auto* o = const_cast<Observer*>(static_cast<const Observer*>(observer));
  std::lock_guard<std::mutex> lock(g_observer_mutex);
  return live_observers().count(o) != 0 ? o->uses : 0;
}

CORVANE_EXPORT uint32_t corvane_sim_last_handle(void) { return g_last_handle.load(); }
CORVANE_EXPORT uint32_t corvane_sim_last_peer_handle(void) { return g_last_peer_handle.load(); }
CORVANE_EXPORT uint32_t corvane_sim_last_profile(void) { return g_last_profile.load(); }
CORVANE_EXPORT const void* corvane_sim_last_observer(void) { return g_last_observer.load(); }

CORVANE_EXPORT void corvane_sim_track_zero_fill(int enabled) {
  g_track_zero_fill.store(enabled != 0);
}

// Answers -1 both for an unknown name and for a function with nothing recorded since the reset.
CORVANE_EXPORT int corvane_sim_output_was_zeroed(const char* function) {
  const int fn = find_function(function);
  return fn < 0 ? -1 : g_hooks[fn].zeroed.load(std::memory_order_relaxed);
}

CORVANE_EXPORT uint32_t corvane_sim_device_handle(uint32_t index) {
  const int cards = g_cards.load(std::memory_order_acquire);
  // The sign test must precede the cast: -1 as unsigned would be 4294967295 and let nearly every
  // index through. With 4 cards, index 3 gives kHandleBase + 3 * kHandleStep and index 4 gives 0.
  return cards >= 0 && index < static_cast<uint32_t>(cards) ? kHandleBase + kHandleStep * index : 0;
}

CORVANE_EXPORT uint32_t corvane_sim_device_count(void) {
  const int cards = g_cards.load(std::memory_order_acquire);
  return cards < 0 ? 0 : static_cast<uint32_t>(cards);
}

CORVANE_EXPORT const corvane_smi_functions_t* corvane_sim_functions(void) {
  return &simulator_functions;
}

// ---- Run-time control of the simulated host ----

CORVANE_EXPORT int corvane_sim_force_card_status(const char* function, uint32_t card,
                                                 uint32_t status) {
  const int fn = find_function(function);
  // The test for a negative fn comes first because fn_bit needs a valid function number. Functions
  // outside kCardQueries cannot be steered per card.
  if (fn < 0 || card >= kMaxCards || (fn_bit(static_cast<Fn>(fn)) & kCardQueries) == 0) {
    return -1;
  }
  Steering& steering = steer();
  steering.card[card].forced[fn].store(forced_value(status), std::memory_order_relaxed);
  // Raised after the card's value is stored, so a process that sees the flag also sees the value.
  // A status of 0 leaves the flag as it was.
  if (status != 0) steering.steered.store(kYes);
  return 0;
}

// Steers one reading of one card; NaN withdraws the steering. An unknown name or a value out of
// range returns -1 and changes no reading.
CORVANE_EXPORT int corvane_sim_set_reading(uint32_t card, const char* reading, double value) {
  if (card >= kMaxCards || reading == nullptr) return -1;
  CardSteering& c = steer().card[card];
  const bool clear = std::isnan(value);
  const std::string_view what = reading;
  if (what == "utilization") {
    if (!clear && !(value >= 0 && value <= 100)) return -1;
    // Callers give percent, the state holds a fraction: 75 is stored as 0.75.
    c.utilization.store(clear ? NAN : value / 100);
  } else if (what == "power") {
    if (!clear && !(value >= 0 && value < 1e6)) return -1;
    // NaN is itself the cleared value here, so it is stored unchanged, as for the temperatures
    // below.
    c.power.store(value);
  } else if (what == "soc_peak" || what == "ambient") {
    if (!clear && !(value > -273.15 && value < 1e4)) return -1;
    (what == "soc_peak" ? c.soc_peak : c.ambient).store(value);
  } else if (what == "liveness") {
    if (!clear && value != 0 && value != 1) return -1;
    // Converting NaN to int is undefined, so clearing is stored as -1, apart from the valid 0 and
    // 1.
    c.liveness.store(clear ? -1 : static_cast<int>(value));
  } else {
    return -1;
  }
  return 0;
}

CORVANE_EXPORT int corvane_sim_fall_off(uint32_t card, int fallen) {
  if (card >= kMaxCards) return -1;
  Steering& steering = steer();
  steering.card[card].fallen.store(fallen != 0 ? kYes : 0);
  if (fallen != 0) steering.steered.store(kYes);
  return 0;
}

CORVANE_EXPORT int64_t corvane_sim_time_ns(void) { return sim_time::view_ns(); }

CORVANE_EXPORT void corvane_sim_freeze_time(int frozen) {
  steer();
  sim_time::freeze(frozen != 0);
}

CORVANE_EXPORT int corvane_sim_set_time(int64_t nanoseconds) {
  if (nanoseconds < 0) return -1;
  steer();
  sim_time::set(nanoseconds);
  return 0;
}

// Negative steps are refused, so this call cannot ask for time to run backwards.
CORVANE_EXPORT int corvane_sim_advance_time(int64_t nanoseconds) {
  if (nanoseconds < 0) return -1;
  steer();
  sim_time::advance(nanoseconds);
  return 0;
}

// The table ends at an entry with a null name. Counting up to it first keeps a large index from
// reading past the end.
CORVANE_EXPORT const char* corvane_sim_profile_name(size_t index) {
  size_t count = 0;
  while (kShippedProfiles[count].name != nullptr) ++count;
  return index < count ? kShippedProfiles[index].name : nullptr;
}

// Returns the full length without the terminator, even when the copy is cut: a text of 10
// characters with size 4 writes 3 and a terminator, and returns 10. A call with a null out
// therefore tells how much to allocate, plus one.
CORVANE_EXPORT int64_t corvane_sim_profile_description(const char* name, char* out, size_t size) {
  const ShippedProfile* p = name != nullptr ? find_shipped(name) : nullptr;
  if (p == nullptr) return -1;
  const std::string text = shipped_description(*p);
  if (out != nullptr && size > 0) std::snprintf(out, size, "%s", text.c_str());
  return static_cast<int64_t>(text.size());
}

CORVANE_EXPORT int corvane_sim_check_profile(const char* profile, int cards) {
  // Loading a host's settings is serialized with other holders of the init mutex. The result is 0
  // for a usable profile and 1 otherwise; every negative card count is passed on as -1.
  std::lock_guard<std::mutex> lock(g_init_mutex);
  return settings::load_host(profile, cards < 0 ? -1 : cards, std::string()).ok ? 0 : 1;
}

CORVANE_EXPORT int corvane_sim_reset_state(void) { return state::reset(true) ? 0 : -1; }

// With no message the result is -1, yet out still receives an empty string. Reading does not
// forget the message; corvane_sim_reset does.
CORVANE_EXPORT int64_t corvane_sim_last_message(char* out, size_t size) {
  const std::string text = corvane_report::last();
  if (out != nullptr && size > 0) std::snprintf(out, size, "%s", text.c_str());
  return text.empty() ? -1 : static_cast<int64_t>(text.size());
}

CORVANE_EXPORT int64_t corvane_sim_state_path(char* out, size_t size) {
  const std::string path = state::path();
  if (out != nullptr && size > 0) std::snprintf(out, size, "%s", path.c_str());
  return path.empty() ? -1 : static_cast<int64_t>(path.size());
}
