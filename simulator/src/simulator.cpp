// Simulated libcorvane_smi: a host with NPU cards, shaped by a profile and steerable through the
// corvane_sim_* calls.
//
// Every native call must stay far below a microsecond, also while tests hammer it from many
// threads: the host a profile describes is built once and then only read, telemetry is arithmetic
// on the simulated clock, and the test hooks are atomics indexed by function and card. The only
// locks on a query are the observer registry (core utilization) and a crafted output, and the
// latter only when one is set.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "backends.hpp"
#include "corvane_sim.h"
#include "host.hpp"
#include "host_state.hpp"
#include "profile_text.hpp"
#include "safe_path.hpp"

// Also exported when the library is built with hidden visibility by default.
#define CORVANE_EXPORT extern "C" __attribute__((visibility("default")))

using corvane_sim::Card;
using corvane_sim::Fault;
using corvane_sim::FaultKind;
using corvane_sim::Fn;
using corvane_sim::Host;
using corvane_sim::kFnCount;
using corvane_sim::kMaxCards;
using corvane_sim::kSecond;

namespace {

constexpr char kDevicesVariable[] = "CORVANE_SMI_SIM_DEVICES";
constexpr char kProfileVariable[] = "CORVANE_SMI_SIM_PROFILE";
constexpr char kDefaultProfile[] = "workstation";
constexpr off_t kMaxProfileBytes = 16 << 20;
constexpr unsigned char kScribble = 0xA5;

// Handles are deliberately not indices, so a caller mixing the two gets DeviceNotFound.
constexpr uint32_t kHandleBase = 0x1000;
constexpr uint32_t kHandleStep = 7;

template <class Output>
constexpr size_t kOutputSize = sizeof(Output);
template <>
constexpr size_t kOutputSize<void> = 0;

constexpr corvane_sim_function_t kFns[kFnCount] = {
#define CORVANE_SIM_INFO(name, subject, method, output, parameters, arguments)             \
  {"corvane_smi_" #name, method, #subject, corvane_smi_list::output_kind<output>().data(), \
   kOutputSize<output>},
    CORVANE_SMI_FUNCTIONS(CORVANE_SIM_INFO)
#undef CORVANE_SIM_INFO
};

constexpr size_t kMaxOutputSize = [] {
  size_t largest = 0;
  for (const corvane_sim_function_t& info : kFns) {
    largest = info.output_size > largest ? info.output_size : largest;
  }
  return largest;
}();

// Hot per-function hooks, one cache line each so threads hammering different functions do not
// contend.
struct alignas(64) FunctionHooks {
  std::atomic<int64_t> calls{0};
  std::atomic<uint32_t> forced{0};
  std::atomic<int> zeroed{-1};
  std::atomic<bool> crafted{false};
};

struct Crafted {
  std::mutex mutex;
  size_t size = 0;
  alignas(8) unsigned char bytes[kMaxOutputSize];
};

struct Observer {
  uint64_t uses = 0;  // guarded by g_observer_mutex
};

// What a test changed on one card at run time; NaN or -1 when unset.
struct alignas(64) CardControls {
  std::atomic<double> utilization{NAN};
  std::atomic<double> power{NAN};
  std::atomic<double> soc_peak{NAN};
  std::atomic<double> ambient{NAN};
  std::atomic<int> liveness{-1};
  std::atomic<bool> fallen{false};
  std::atomic<uint32_t> forced[kFnCount]{};
};

// What a profile's faults did to one card since the host was installed: the simulated time up to
// which the card is fallen off, and has lost its liveness (a fault without an end: INT64_MAX).
struct alignas(64) CardFaults {
  std::atomic<int64_t> fallen_until{0};
  std::atomic<int64_t> lost_until{0};
  std::atomic<int64_t> calls[kFnCount]{};

  void clear() {
    fallen_until.store(0, std::memory_order_relaxed);
    lost_until.store(0, std::memory_order_relaxed);
    for (auto& count : calls) count.store(0, std::memory_order_relaxed);
  }
};

// `until` = max(`until`, `to`).
void extend(std::atomic<int64_t>& until, int64_t to) {
  int64_t now = until.load(std::memory_order_relaxed);
  while (now < to && !until.compare_exchange_weak(now, to, std::memory_order_relaxed)) {
  }
}

FunctionHooks g_hooks[kFnCount];
Crafted g_crafted[kFnCount];
const unsigned char g_zeros[kMaxOutputSize] = {};

// Card count of the last successful init, -1 while uninitialised; the host it installed.
std::atomic<int> g_cards{-1};
std::atomic<const Host*> g_host{nullptr};

// A query reads the host for as long as it runs, without a lock, so a host an init replaced is
// freed only once no query can still read it. Queries count themselves, while they read, in one
// of two groups of counters: the group of the epoch's parity when they start. Retiring a host,
// an init moves the epoch on twice, each time waiting until the group it left is empty; a query
// that read the old host started before the first move, and has ended by the end of the second
// wait. Each wait lasts about one query. Counters are spread over cache lines by the caller's
// stack, so threads rarely share one.
constexpr int kReaderStripes = 16;
struct alignas(64) Readers {
  std::atomic<int64_t> count{0};
};
Readers g_readers[2][kReaderStripes];
std::atomic<uint32_t> g_epoch{0};

class HostRead {
 public:
  HostRead() {
    const auto stack = reinterpret_cast<uintptr_t>(this) >> 16;
    const auto stripe = static_cast<size_t>((stack * 0x9e3779b97f4a7c15u) >> 60);
    count_ = &g_readers[g_epoch.load(std::memory_order_relaxed) & 1][stripe].count;
    count_->fetch_add(1, std::memory_order_seq_cst);
    host_ = g_host.load(std::memory_order_seq_cst);
  }
  ~HostRead() { count_->fetch_sub(1, std::memory_order_release); }
  HostRead(const HostRead&) = delete;
  HostRead& operator=(const HostRead&) = delete;

  const Host& operator*() const { return *host_; }

 private:
  std::atomic<int64_t>* count_;
  const Host* host_;
};
static_assert(kReaderStripes == 16, "the stripe is the top four bits of a hash");

// After fork() only the forking thread is left, and it is in no query: what the others counted is
// gone with them, or an init of the child would wait for them for ever.
void forget_readers() {
  for (auto& group : g_readers) {
    for (Readers& readers : group) readers.count.store(0, std::memory_order_relaxed);
  }
}
[[maybe_unused]] const int g_forget_readers_at_fork =
    pthread_atfork(nullptr, nullptr, forget_readers);

// Frees `host`, which g_host no longer names, once no query can read it; under g_init_mutex.
void retire(const Host* host) {
  for (int move = 0; move < 2; ++move) {
    const uint32_t left = g_epoch.fetch_add(1, std::memory_order_seq_cst) & 1;
    for (const Readers& readers : g_readers[left]) {
      while (readers.count.load(std::memory_order_seq_cst) != 0) sched_yield();
    }
  }
  delete host;
}
std::atomic<std::atomic<uint32_t>*> g_governors[kMaxCards];
CardControls g_controls[kMaxCards];
// Set once a test forced a status on a card or made one fall off, until the next reset.
std::atomic<bool> g_steered{false};
CardFaults g_faults[kMaxCards];

// Simulated time. The host's clock is read by every process of the host: it lives in the state
// file, or in the process when there is none. This process's view follows the host's origin,
// plus what the kit advanced, unless the kit froze it or gave it an origin of its own (by setting
// the time, or letting a frozen time run on): the kit steers one process, never the host.
std::mutex g_time_mutex;
corvane_sim::state::Clock g_process_clock;
std::atomic<corvane_sim::state::Clock*> g_clock{&g_process_clock};
corvane_sim::state::Origin g_own_origin;
std::atomic<const corvane_sim::state::Origin*> g_view{nullptr};  // null before init or the kit
std::atomic<bool> g_follow{true};                                // written under g_time_mutex
std::atomic<bool> g_frozen{false};
std::atomic<int64_t> g_offset_ns{0};
// Simulated seconds per real second: the host's, from its profile. It stretches the time that
// passes on the clock, not the kit's steps.
std::atomic<double> g_scale{1.0};

std::mutex g_init_mutex;

std::atomic<bool> g_track_zero_fill{false};
std::atomic<uint32_t> g_last_handle{0};
std::atomic<uint32_t> g_last_peer_handle{0};
std::atomic<uint32_t> g_last_profile{0};
std::atomic<const void*> g_last_observer{nullptr};

std::mutex g_observer_mutex;
std::atomic<uint64_t> g_observers_created{0};
std::atomic<uint64_t> g_observers_destroyed{0};

// Never destroyed: a host may destroy its observers from its own exit handlers, after ours ran.
std::unordered_set<Observer*>& live_observers() {
  static auto* live = new std::unordered_set<Observer*>();
  return *live;
}

int find_function(const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < kFnCount; ++i) {
    if (std::strcmp(kFns[i].name, name) == 0) return i;
  }
  return -1;
}

int64_t clock_ns(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

// This process's view takes an origin of its own, now; under g_time_mutex.
void own_origin() {
  g_own_origin.wall_ns.store(clock_ns(CLOCK_REALTIME));
  g_own_origin.monotonic_ns.store(clock_ns(CLOCK_MONOTONIC));
  g_view.store(&g_own_origin, std::memory_order_release);
  g_follow.store(false);
}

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

// Simulated time as this process sees it; only after an init.
int64_t sim_now() {
  const int64_t offset = g_offset_ns.load(std::memory_order_relaxed);
  if (g_frozen.load(std::memory_order_relaxed)) return offset;
  return offset + scaled(since(g_view.load(std::memory_order_acquire)->monotonic_ns));
}

// What the performance counters count from: simulated time, the host's simulated time before
// its time last restarted (the counters go on across a restart), and the wall clock at time 0.
struct CounterTime {
  int64_t t, before, wall_origin;
};
CounterTime counter_time() {
  const corvane_sim::state::Clock& host = *g_clock.load(std::memory_order_acquire);
  const corvane_sim::state::Origin& view = *g_view.load(std::memory_order_acquire);
  // One load of the host's origin for both, so a restart in between cannot make them disagree.
  const int64_t host_origin = host.origin.monotonic_ns.load(std::memory_order_acquire);
  const int64_t counters = host.counters_ns.load(std::memory_order_relaxed);
  const int64_t now = clock_ns(CLOCK_MONOTONIC);
  const int64_t before = host_origin < now ? scaled(elapsed(counters, host_origin)) : 0;
  int64_t t = g_offset_ns.load(std::memory_order_relaxed);
  if (!g_frozen.load(std::memory_order_relaxed)) {
    const int64_t from =
        &view == &host.origin ? host_origin : view.monotonic_ns.load(std::memory_order_acquire);
    t += scaled(elapsed(from, now));
  }
  const int64_t wall = view.wall_ns.load(std::memory_order_relaxed);
  return {t, before, wall >= 0 && wall <= corvane_sim::state::kMaxWallNs ? wall : 0};
}

// This process's view reads the host's clock `clock`, unless the kit gave it its own origin.
void attach(corvane_sim::state::Clock* clock) {
  const corvane_sim::state::Origin* view = g_view.load(std::memory_order_relaxed);
  if (g_clock.load(std::memory_order_relaxed) == clock && view != nullptr &&
      (view == &clock->origin || !g_follow.load(std::memory_order_relaxed))) {
    return;
  }
  std::lock_guard<std::mutex> lock(g_time_mutex);
  if (clock == &g_process_clock && clock->origin.monotonic_ns.load() < 0) {
    corvane_sim::state::restart(*clock, true);
  }
  g_clock.store(clock, std::memory_order_release);
  if (g_follow.load()) g_view.store(&clock->origin, std::memory_order_release);
}

bool is_zero(const unsigned char* p, size_t n) { return std::memcmp(p, g_zeros, n) == 0; }

// Alignment padding is skipped: a caller that zero-fills member by member leaves it as it was.
bool arrived_zeroed(Fn fn, const void* out) {
  const auto* p = static_cast<const unsigned char*>(out);
  switch (fn) {
    case Fn::get_core_utilization:
      return is_zero(p, sizeof(uint32_t)) &&
             is_zero(p + offsetof(corvane_smi_core_utilization_t, entries),
                     sizeof(corvane_smi_core_utilization_t::entries));
    case Fn::get_device_performance_counter: {
      if (!is_zero(p, sizeof(uint32_t))) return false;
      using Entry = corvane_smi_pe_performance_counter_t;
      const unsigned char* e = p + offsetof(corvane_smi_device_performance_counter_t, entries);
      constexpr size_t kHead = offsetof(Entry, core) + sizeof(uint32_t);
      constexpr size_t kTail = offsetof(Entry, cycle_count);
      for (size_t i = 0; i < CORVANE_SMI_MAX_PE; ++i, e += sizeof(Entry)) {
        if (!is_zero(e, kHead) || !is_zero(e + kTail, sizeof(Entry) - kTail)) return false;
      }
      return true;
    }
    default:
      return is_zero(p, kFns[static_cast<int>(fn)].output_size);
  }
}

void scribble(Fn fn, void* out) {
  if (out != nullptr) std::memset(out, kScribble, kFns[static_cast<int>(fn)].output_size);
}

// Common entry of every native call: counts it, records zero-fill, applies a forced status and
// the initialisation check. Returns true when the call must return *status right away.
inline bool enter(Fn fn, void* out, bool needs_init, corvane_smi_status_t* status) {
  FunctionHooks& hooks = g_hooks[static_cast<int>(fn)];
  hooks.calls.fetch_add(1, std::memory_order_relaxed);
  if (out != nullptr && g_track_zero_fill.load(std::memory_order_relaxed)) {
    hooks.zeroed.store(arrived_zeroed(fn, out) ? 1 : 0, std::memory_order_relaxed);
  }
  if (uint32_t forced = hooks.forced.load(std::memory_order_relaxed); forced != 0) {
    scribble(fn, out);
    *status = forced;
    return true;
  }
  if (needs_init && g_cards.load(std::memory_order_acquire) < 0) {
    *status = CORVANE_SMI_STATUS_UNINITIALIZED;
    return true;
  }
  return false;
}

bool write_crafted(Fn fn, void* out) {
  if (!g_hooks[static_cast<int>(fn)].crafted.load(std::memory_order_acquire)) return false;
  Crafted& crafted = g_crafted[static_cast<int>(fn)];
  std::lock_guard<std::mutex> lock(crafted.mutex);
  if (crafted.size == 0) return false;
  std::memcpy(out, crafted.bytes, crafted.size);
  return true;
}

int card_of(const Host& host, corvane_smi_handle_t handle) {
  if (handle < kHandleBase || (handle - kHandleBase) % kHandleStep != 0) return -1;
  const uint32_t index = (handle - kHandleBase) / kHandleStep;
  return index < host.cards.size() ? static_cast<int>(index) : -1;
}

// A fault whose trigger is the simulated time alone holds for every query during its window.
bool due_by_time(const Card& card, FaultKind kind, int64_t t) {
  for (const Fault& f : card.faults) {
    if (f.kind == kind && f.after_calls == 0 && f.probability < 0 && t >= f.from_ns &&
        t < f.until_ns) {
      return true;
    }
  }
  return false;
}

bool fallen(const Host& host, int card, int64_t t) {
  if (g_controls[card].fallen.load(std::memory_order_relaxed)) return true;
  const Card& c = host.cards[static_cast<size_t>(card)];
  if (c.faults.empty()) return false;
  return t < g_faults[card].fallen_until.load(std::memory_order_relaxed) ||
         due_by_time(c, FaultKind::fall_off, t);
}

// Applies the card's faults to this call: returns the status to fail with, or 0.
corvane_smi_status_t apply_faults(const Card& card, int index, Fn fn, int64_t t) {
  const uint32_t bit = corvane_sim::fn_bit(fn);
  CardFaults& state = g_faults[index];
  int64_t call = -1;
  corvane_smi_status_t status = 0;
  for (const Fault& f : card.faults) {
    if ((f.functions & bit) == 0) continue;
    if (call < 0) {
      call = state.calls[static_cast<int>(fn)].fetch_add(1, std::memory_order_relaxed) + 1;
    }
    bool on;
    if (t >= f.until_ns) {
      on = false;
    } else if (f.after_calls > 0) {
      on = call >= f.after_calls;
    } else if (f.probability >= 0) {
      const uint64_t roll =
          corvane_sim::mix(card.seed ^ corvane_sim::mix((static_cast<uint64_t>(fn) << 48) ^
                                                        static_cast<uint64_t>(call)));
      on = static_cast<double>(roll >> 11) * 0x1.0p-53 < f.probability;
    } else {
      on = t >= f.from_ns;
    }
    if (!on) continue;
    switch (f.kind) {
      case FaultKind::status:
        if (status == 0) status = f.status;
        break;
      // Until the fault's end: for good without one.
      case FaultKind::liveness_lost:
        extend(state.lost_until, f.until_ns);
        break;
      case FaultKind::fall_off:
        extend(state.fallen_until, f.until_ns);
        return CORVANE_SMI_STATUS_DEVICE_NOT_FOUND;
    }
  }
  return status;
}

// The state file is shared: a code no governor has (another process scribbled over it) reads as
// the initial Performance.
uint32_t governor_of(int card) {
  const uint32_t governor =
      g_governors[card].load(std::memory_order_relaxed)->load(std::memory_order_relaxed);
  return governor <= CORVANE_SMI_GOVERNOR_POWER_SAVE
             ? governor
             : static_cast<uint32_t>(CORVANE_SMI_GOVERNOR_PERFORMANCE);
}

bool power_save(int card) { return governor_of(card) == CORVANE_SMI_GOVERNOR_POWER_SAVE; }

constexpr bool is_governor(uint32_t profile) {
#define CORVANE_SIM_IS(name, code) profile == (code) ||
  return CORVANE_SMI_GOVERNOR_PROFILES(CORVANE_SIM_IS) false;
#undef CORVANE_SIM_IS
}

double pinned(const std::atomic<double>& value) { return value.load(std::memory_order_relaxed); }

// ---- Readings that agree with each other ----

double utilization_now(const Card& c, int card, int64_t t) {
  const double pin = pinned(g_controls[card].utilization);
  return std::isnan(pin) ? corvane_sim::utilization(c, t) : pin;
}

// Utilization averaged over the thermal lag: what the temperature follows.
double heat_load(const Card& c, int card, int64_t t) {
  const double pin = pinned(g_controls[card].utilization);
  if (!std::isnan(pin)) return pin;
  const int64_t from = t > c.telemetry.lag_ns ? t - c.telemetry.lag_ns : 0;
  if (t <= from || t <= 0) return corvane_sim::utilization(c, t);
  return (corvane_sim::utilization_integral(c, t) - corvane_sim::utilization_integral(c, from)) /
         static_cast<double>(t - from);
}

struct Temperature {
  double soc_peak, ambient;
};

Temperature temperature_now(const Card& c, int card, int64_t t) {
  const corvane_sim::Telemetry& m = c.telemetry;
  const double heat = heat_load(c, card, t) * (power_save(card) ? 0.5 : 1.0);
  double ambient = pinned(g_controls[card].ambient);
  if (std::isnan(ambient)) ambient = m.ambient_c + 1.5 * heat;
  double soc = pinned(g_controls[card].soc_peak);
  if (std::isnan(soc)) {
    const double idle = ambient + 12.0;
    soc = idle + (m.peak_c > idle ? m.peak_c - idle : 0.0) * heat;
  }
  return {soc, ambient};
}

bool throttled(const Card& c, int card, int64_t t) {
  if (!c.can_throttle && std::isnan(pinned(g_controls[card].soc_peak)) &&
      std::isnan(pinned(g_controls[card].ambient))) {
    return false;
  }
  return temperature_now(c, card, t).soc_peak > c.telemetry.throttle_c;
}

double power_now(const Card& c, int card, int64_t t) {
  const double pin = pinned(g_controls[card].power);
  if (!std::isnan(pin)) return pin;
  const corvane_sim::Telemetry& m = c.telemetry;
  const bool save = power_save(card);
  const double dynamic = (m.max_w - m.idle_w) * utilization_now(c, card, t) * (save ? 0.5 : 1.0) *
                         (throttled(c, card, t) ? 0.6 : 1.0);
  return (save ? 0.85 : 1.0) * m.idle_w + dynamic;
}

// Reads the card count shorthand; -1 when not set, -2 (after one line on stderr) if malformed.
int read_card_count() {
  const char* value = std::getenv(kDevicesVariable);
  if (value == nullptr) return -1;
  int n = 0;
  bool ok = *value != '\0';
  for (const char* c = value; ok && *c != '\0'; ++c) {
    ok = *c >= '0' && *c <= '9';
    n = n * 10 + (*c - '0');
    ok = ok && n <= CORVANE_SMI_MAX_DEVICES;
  }
  if (ok) return n;
  corvane_report::line(std::string(kDevicesVariable) + "=" + corvane_report::quoted(value) +
                       " is not a card count from 0 to " + std::to_string(CORVANE_SMI_MAX_DEVICES));
  return -2;
}

// Opens a profile file. Only a regular file is read, and nothing waits first: the type is looked
// at before the open (a device is never opened), the open does not block (a FIFO put there in
// between), and the descriptor is looked at again. -1 after `why` is set.
int open_profile(const char* path, struct stat* st, std::string* why) {
  auto refuse = [&](const std::string& reason) {
    *why = reason;
    return -1;
  };
  if (stat(path, st) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(st->st_mode)) {
    return refuse(std::string("it is ") + corvane_sim::paths::kind(st->st_mode) + ", not a file");
  }
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refuse(std::strerror(errno));
  std::string reason;
  if (fstat(fd, st) != 0) {
    reason = std::strerror(errno);
  } else if (!S_ISREG(st->st_mode)) {
    reason = std::string("it is ") + corvane_sim::paths::kind(st->st_mode) + ", not a file";
  } else if (st->st_size > kMaxProfileBytes) {
    reason = "larger than 16 MiB";
  }
  if (reason.empty()) return fd;
  close(fd);
  return refuse(reason);
}

// A host built from the settings, or why not.
struct Loaded {
  bool ok = false;             // false: the line on standard error said why
  std::string key;             // what the host is built from
  std::unique_ptr<Host> host;  // null when ok and the key is the one given as `known`
};

// Builds the host the settings describe. A host is known by what it was built from: a shipped
// profile by its name, a file by its identity and last change; when that is `known` (the serving
// host's key), nothing is read or built again.
Loaded load_host(const char* profile, int cards, const std::string& known) {
  Loaded result;
  const char* value = profile != nullptr && *profile != '\0' ? profile : kDefaultProfile;
  const bool is_path = std::strchr(value, '/') != nullptr;
  const corvane_sim::ShippedProfile* shipped = is_path ? nullptr : corvane_sim::find_shipped(value);
  if (!is_path && shipped == nullptr) {
    std::string names;
    for (const auto* p = corvane_sim::kShippedProfiles; p->name != nullptr; ++p) {
      names += (names.empty() ? "" : ", ") + std::string(p->name);
    }
    corvane_report::line(std::string(kProfileVariable) + "=" + corvane_report::quoted(value) +
                         " names no shipped profile (" + names + "); a path contains a '/'");
    return result;
  }
  const std::string file = is_path ? "profile " + corvane_report::quoted(value)
                                   : "shipped profile " + std::string(value);
  result.key = std::to_string(cards) + ':' + value;
  std::optional<corvane_sim::ProfileText> text;
  int fd = -1;
  if (is_path) {
    struct stat st;
    std::string why;
    fd = open_profile(value, &st, &why);
    if (fd < 0) {
      corvane_report::line(file + ": cannot be read: " + why);
      return result;
    }
    result.key += ':' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
                  std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
                  std::to_string(st.st_mtim.tv_nsec);
    text.emplace(fd, static_cast<size_t>(st.st_size));
  } else {
    text.emplace(shipped->text);
  }
  if (result.key == known) {
    result.ok = true;
  } else {
    try {
      result.host = corvane_sim::build_host(*text, cards);
      result.ok = true;
    } catch (const corvane_sim::ProfileError& e) {
      corvane_report::line(file + ", " + text->place(e.offset) + e.what());
    } catch (const std::exception& e) {
      corvane_report::line(file + ": " + e.what());
    }
  }
  if (fd >= 0) close(fd);
  return result;
}

// Takes the observer's use into account; false if it is not alive.
bool use_observer(corvane_smi_observer_t observer) {
  if (observer == nullptr) return false;
  auto* o = reinterpret_cast<Observer*>(observer);
  std::lock_guard<std::mutex> lock(g_observer_mutex);
  if (live_observers().count(o) == 0) return false;
  ++o->uses;
  return true;
}

// The checks of a query about one card after the common entry: the handles, a card fallen off,
// a status forced on the card, the profile's faults. Returns true when the call must return
// *status right away.
bool check_card(Fn fn, const Host& host, int card, int peer_card, void* out,
                corvane_smi_status_t* status) {
  if (card < 0 || peer_card < 0) {
    *status = CORVANE_SMI_STATUS_DEVICE_NOT_FOUND;
    return true;
  }
  // Most queries meet neither a fault nor a steered card: one load tells.
  if (!host.any_faults && !g_steered.load(std::memory_order_relaxed)) return false;
  const Card& c = host.cards[static_cast<size_t>(card)];
  const int64_t t = host.any_faults ? sim_now() : 0;
  if (fallen(host, card, t) || fallen(host, peer_card, t)) {
    *status = CORVANE_SMI_STATUS_DEVICE_NOT_FOUND;
    return true;
  }
  corvane_smi_status_t failed =
      g_controls[card].forced[static_cast<int>(fn)].load(std::memory_order_relaxed);
  if (failed == 0 && !c.faults.empty()) failed = apply_faults(c, card, fn, t);
  if (failed != 0) {
    scribble(fn, out);
    *status = failed;
    return true;
  }
  return false;
}

// The common path of a query about one card (and a peer): record the arguments, count the call,
// honour a forced status, then check init, the handles, the card's state and the buffer, and
// write crafted bytes if a test set them. Only then does `answer(card, peer_card, *out)`
// simulate the result.
template <class Out, class Answer>
corvane_smi_status_t card_query(Fn fn, corvane_smi_handle_t handle,
                                std::optional<corvane_smi_handle_t> peer, Out* out,
                                Answer&& answer) {
  g_last_handle.store(handle, std::memory_order_relaxed);
  if (peer) g_last_peer_handle.store(*peer, std::memory_order_relaxed);
  corvane_smi_status_t status;
  if (enter(fn, out, true, &status)) return status;
  const HostRead read;
  const Host& host = *read;
  const int card = card_of(host, handle);
  const int peer_card = peer ? card_of(host, *peer) : card;
  if (check_card(fn, host, card, peer_card, out, &status)) return status;
  if (out == nullptr) return CORVANE_SMI_STATUS_NULL_POINTER;
  if (write_crafted(fn, out)) return CORVANE_SMI_STATUS_SUCCESS;
  const Card& c = host.cards[static_cast<size_t>(card)];
  if constexpr (std::is_invocable_v<Answer, const Host&, const Card&, int, int, Out&>) {
    answer(host, c, card, peer_card, *out);
  } else {
    answer(c, card, peer_card, *out);
  }
  return CORVANE_SMI_STATUS_SUCCESS;
}

}  // namespace

// ---- Native interface, served through the dispatcher ----

namespace simulated {

corvane_smi_status_t init(void) {
  corvane_smi_status_t status;
  if (enter(Fn::init, nullptr, false, &status)) return status;
  std::lock_guard<std::mutex> lock(g_init_mutex);
  // The settings of the last successful init, and the host they gave: the same settings with a
  // shipped profile give it again, with no key built and no file looked at.
  static constexpr const char* kSettings[] = {kProfileVariable, kDevicesVariable,
                                              "CORVANE_SMI_SIM_STATE", "XDG_STATE_HOME", "HOME"};
  static std::string last[std::size(kSettings)];
  static const Host* last_host = nullptr;
  static std::string last_key;  // what last_host was built from
  static uint64_t built = 0;
  static corvane_sim::state::Clock* last_clock = &g_process_clock;
  // The environment's entries then: glibc gives a changed or added variable a new entry and
  // never rewrites one, so the same entries hold the same settings. A state file another
  // process cut short is looked for again.
  static std::vector<char*> last_environ;
  size_t count = 0;
  while (environ[count] != nullptr) ++count;
  const bool kept = last_host != nullptr && !corvane_sim::state::lost();
  bool same = kept && count == last_environ.size() &&
              std::memcmp(environ, last_environ.data(), count * sizeof(char*)) == 0;
  const Host* host = last_host;
  if (!same) {
    // One pass over the environment for all of them: each getenv would make its own.
    const char* now[std::size(kSettings)] = {};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      for (size_t i = 0; i < std::size(kSettings); ++i) {
        if (**entry != kSettings[i][0] || now[i] != nullptr) continue;
        const size_t n = std::strlen(kSettings[i]);
        if (std::strncmp(*entry, kSettings[i], n) == 0 && (*entry)[n] == '=') {
          now[i] = *entry + n + 1;
          break;
        }
      }
    }
    same = kept;
    for (size_t i = 0; i < std::size(kSettings); ++i) {
      // Unset is "", set is '=' and the value.
      same = same && (now[i] == nullptr
                          ? last[i].empty()
                          : !last[i].empty() && last[i].compare(1, std::string::npos, now[i]) == 0);
    }
    // A profile file may have changed since: it is looked at again.
    if (!same || (now[0] != nullptr && std::strchr(now[0], '/') != nullptr)) {
      const int cards = read_card_count();
      if (cards == -2) return CORVANE_SMI_STATUS_INVALID_ARGUMENT;
      Loaded loaded = load_host(now[0], cards, last_host != nullptr ? last_key : std::string());
      if (!loaded.ok) return CORVANE_SMI_STATUS_INVALID_ARGUMENT;
      if (loaded.host != nullptr) {
        loaded.host->id = ++built;
        host = loaded.host.release();
      }
      std::atomic<uint32_t>* governors[kMaxCards] = {};
      last_clock = corvane_sim::state::bind(*host, governors);
      if (last_clock == nullptr) last_clock = &g_process_clock;
      for (size_t i = 0; i < host->cards.size(); ++i) {
        g_governors[i].store(governors[i], std::memory_order_relaxed);
      }
      for (size_t i = 0; i < std::size(kSettings); ++i) {
        last[i] = now[i] == nullptr ? std::string() : '=' + std::string(now[i]);
      }
      last_host = host;
      last_key = std::move(loaded.key);
    }
    // Settings with a profile file never take the short way.
    if (now[0] != nullptr && std::strchr(now[0], '/') != nullptr) {
      last_environ.clear();
    } else {
      last_environ.assign(environ, environ + count);
    }
  }
  attach(last_clock);
  const Host* before = g_host.load(std::memory_order_relaxed);
  if (before != host) {
    // A new host: what the previous one's faults did is gone.
    for (CardFaults& faults : g_faults) faults.clear();
  }
  g_scale.store(host->time_scale, std::memory_order_relaxed);
  g_host.store(host, std::memory_order_seq_cst);
  g_cards.store(static_cast<int>(host->cards.size()), std::memory_order_release);
  if (before != nullptr && before != host) retire(before);
  return CORVANE_SMI_STATUS_SUCCESS;
}

corvane_smi_status_t get_driver_info(corvane_smi_version_info_t* out) {
  corvane_smi_status_t status;
  if (enter(Fn::get_driver_info, out, true, &status)) return status;
  if (out == nullptr) return CORVANE_SMI_STATUS_NULL_POINTER;
  if (write_crafted(Fn::get_driver_info, out)) return CORVANE_SMI_STATUS_SUCCESS;
  const HostRead host;
  *out = (*host).driver;
  return CORVANE_SMI_STATUS_SUCCESS;
}

corvane_smi_status_t create_observer(corvane_smi_observer_t* out) {
  corvane_smi_status_t status;
  if (enter(Fn::create_observer, out, true, &status)) return status;
  if (out == nullptr) return CORVANE_SMI_STATUS_NULL_POINTER;
  if (write_crafted(Fn::create_observer, out)) return CORVANE_SMI_STATUS_SUCCESS;
  auto* o = new (std::nothrow) Observer();
  if (o == nullptr) return CORVANE_SMI_STATUS_INTERNAL;
  try {
    std::lock_guard<std::mutex> lock(g_observer_mutex);
    live_observers().insert(o);
  } catch (...) {
    delete o;
    return CORVANE_SMI_STATUS_INTERNAL;
  }
  g_observers_created.fetch_add(1, std::memory_order_relaxed);
  *out = reinterpret_cast<corvane_smi_observer_t>(o);
  return CORVANE_SMI_STATUS_SUCCESS;
}

corvane_smi_status_t get_device_handles(corvane_smi_device_handles_t* out) {
  corvane_smi_status_t status;
  if (enter(Fn::get_device_handles, out, true, &status)) return status;
  if (out == nullptr) return CORVANE_SMI_STATUS_NULL_POINTER;
  if (write_crafted(Fn::get_device_handles, out)) return CORVANE_SMI_STATUS_SUCCESS;
  const HostRead host;
  const auto cards = static_cast<uint32_t>((*host).cards.size());
  out->count = cards;
  for (uint32_t i = 0; i < cards; ++i) out->handles[i] = kHandleBase + kHandleStep * i;
  return CORVANE_SMI_STATUS_SUCCESS;
}

corvane_smi_status_t destroy_observer(corvane_smi_observer_t* observer) {
  if (observer != nullptr) g_last_observer.store(*observer, std::memory_order_relaxed);
  corvane_smi_status_t status;
  // Needs no init: observers outlive a reset and must still be freed.
  if (enter(Fn::destroy_observer, nullptr, false, &status)) return status;
  if (observer == nullptr) return CORVANE_SMI_STATUS_NULL_POINTER;
  if (*observer == nullptr) return CORVANE_SMI_STATUS_SUCCESS;
  auto* o = reinterpret_cast<Observer*>(*observer);
  {
    std::lock_guard<std::mutex> lock(g_observer_mutex);
    if (live_observers().erase(o) == 0) return CORVANE_SMI_STATUS_INVALID_ARGUMENT;
  }
  delete o;
  g_observers_destroyed.fetch_add(1, std::memory_order_relaxed);
  *observer = nullptr;
  return CORVANE_SMI_STATUS_SUCCESS;
}

corvane_smi_status_t get_device_info(corvane_smi_handle_t handle, corvane_smi_device_info_t* out) {
  return card_query(
      Fn::get_device_info, handle, std::nullopt, out,
      [&](const Card& c, int, int, corvane_smi_device_info_t& result) { result = c.info; });
}

corvane_smi_status_t get_device_files(corvane_smi_handle_t handle,
                                      corvane_smi_device_files_t* out) {
  return card_query(Fn::get_device_files, handle, std::nullopt, out,
                    [&](const Card& c, int, int, corvane_smi_device_files_t& result) {
                      result.count = static_cast<uint32_t>(c.files.size());
                      std::memcpy(result.entries, c.files.data(),
                                  sizeof(corvane_smi_device_file_t) * c.files.size());
                    });
}

corvane_smi_status_t get_device_core_status(corvane_smi_handle_t handle,
                                            corvane_smi_core_status_t* out) {
  return card_query(
      Fn::get_device_core_status, handle, std::nullopt, out,
      [&](const Card& c, int card, int, corvane_smi_core_status_t& result) {
        // As many cores occupied as the load asks for, the set moving every two seconds.
        const int64_t t = sim_now();
        const uint32_t cores = c.info.core_num;
        const auto busy = static_cast<uint32_t>(utilization_now(c, card, t) * cores + 0.5);
        const uint32_t first = (static_cast<uint32_t>(t / (2 * kSecond)) + 3u * card) % cores;
        result.count = cores;
        uint32_t rank = first == 0 ? 0 : cores - first;  // of core 0
        for (uint32_t core = 0; core < cores; ++core) {
          result.entries[core].core = core;
          result.entries[core].status =
              rank < busy ? CORVANE_SMI_CORE_OCCUPIED : CORVANE_SMI_CORE_AVAILABLE;
          if (++rank == cores) rank = 0;
        }
      });
}

corvane_smi_status_t get_device_liveness(corvane_smi_handle_t handle, bool* out) {
  return card_query(Fn::get_device_liveness, handle, std::nullopt, out,
                    [&](const Card& c, int card, int, bool& result) {
                      const int pin = g_controls[card].liveness.load(std::memory_order_relaxed);
                      if (pin >= 0) {
                        result = pin != 0;
                      } else if (c.faults.empty()) {
                        result = true;
                      } else {
                        const int64_t t = sim_now();
                        result = t >= g_faults[card].lost_until.load(std::memory_order_relaxed) &&
                                 !due_by_time(c, FaultKind::liveness_lost, t);
                      }
                    });
}

corvane_smi_status_t get_device_to_device_link_type(corvane_smi_handle_t handle,
                                                    corvane_smi_handle_t peer, uint32_t* out) {
  return card_query(Fn::get_device_to_device_link_type, handle, peer, out,
                    [&](const Host& host, const Card&, int card, int peer_card, uint32_t& result) {
                      result = host.link[card][peer_card];
                    });
}

corvane_smi_status_t get_p2p_accessible(corvane_smi_handle_t handle, corvane_smi_handle_t peer,
                                        bool* out) {
  return card_query(Fn::get_p2p_accessible, handle, peer, out,
                    [&](const Host& host, const Card&, int card, int peer_card, bool& result) {
                      result = ((host.p2p[card] >> peer_card) & 1) != 0;
                    });
}

corvane_smi_status_t get_governor_profile(corvane_smi_handle_t handle, uint32_t* out) {
  return card_query(
      Fn::get_governor_profile, handle, std::nullopt, out,
      [&](const Card&, int card, int, uint32_t& result) { result = governor_of(card); });
}

corvane_smi_status_t set_governor_profile(corvane_smi_handle_t handle, uint32_t profile) {
  g_last_handle.store(handle, std::memory_order_relaxed);
  g_last_profile.store(profile, std::memory_order_relaxed);
  corvane_smi_status_t status;
  if (enter(Fn::set_governor_profile, nullptr, true, &status)) return status;
  const HostRead read;
  const Host& host = *read;
  const int card = card_of(host, handle);
  if (check_card(Fn::set_governor_profile, host, card, card, nullptr, &status)) return status;
  if (!is_governor(profile)) return CORVANE_SMI_STATUS_INVALID_ARGUMENT;
  g_governors[card].load(std::memory_order_relaxed)->store(profile, std::memory_order_relaxed);
  return CORVANE_SMI_STATUS_SUCCESS;
}

corvane_smi_status_t get_core_frequency(corvane_smi_handle_t handle,
                                        corvane_smi_core_frequency_t* out) {
  return card_query(Fn::get_core_frequency, handle, std::nullopt, out,
                    [&](const Card& c, int card, int, corvane_smi_core_frequency_t& result) {
                      const int64_t t = sim_now();
                      uint32_t base =
                          power_save(card) ? c.telemetry.powersave_core_mhz : c.telemetry.core_mhz;
                      if (throttled(c, card, t)) base /= 2;
                      const uint64_t step = static_cast<uint64_t>(t / (kSecond / 2)) + 5u * card;
                      const uint32_t cores = c.info.core_num;
                      result.count = cores;
                      for (uint32_t core = 0; core < cores; ++core) {
                        result.entries[core].core = core;
                        result.entries[core].frequency =
                            base - 50 + static_cast<uint32_t>((step + 3 * core) % 5) * 25;
                      }
                    });
}

corvane_smi_status_t get_memory_frequency(corvane_smi_handle_t handle, uint32_t* out) {
  return card_query(Fn::get_memory_frequency, handle, std::nullopt, out,
                    [&](const Card& c, int card, int, uint32_t& result) {
                      const uint32_t base = power_save(card) ? c.telemetry.powersave_memory_mhz
                                                             : c.telemetry.memory_mhz;
                      const uint64_t second = static_cast<uint64_t>(sim_now() / kSecond);
                      result = base - static_cast<uint32_t>((second + card) % 3) * 8;
                    });
}

corvane_smi_status_t get_core_utilization(corvane_smi_observer_t observer,
                                          corvane_smi_handle_t handle,
                                          corvane_smi_core_utilization_t* out) {
  g_last_handle.store(handle, std::memory_order_relaxed);
  g_last_observer.store(observer, std::memory_order_relaxed);
  const bool alive = use_observer(observer);
  corvane_smi_status_t status;
  if (enter(Fn::get_core_utilization, out, true, &status)) return status;
  if (observer == nullptr) return CORVANE_SMI_STATUS_NULL_POINTER;
  if (!alive) return CORVANE_SMI_STATUS_INVALID_ARGUMENT;
  const HostRead read;
  const Host& host = *read;
  const int card = card_of(host, handle);
  if (check_card(Fn::get_core_utilization, host, card, card, out, &status)) return status;
  if (out == nullptr) return CORVANE_SMI_STATUS_NULL_POINTER;
  if (write_crafted(Fn::get_core_utilization, out)) return CORVANE_SMI_STATUS_SUCCESS;
  const Card& c = host.cards[static_cast<size_t>(card)];
  const int64_t t = sim_now();
  const double load = utilization_now(c, card, t);
  // Each core strays a little from the card's load, at its own pace; a constant load or one a
  // test set does not.
  const bool exact = c.telemetry.model == corvane_sim::Model::constant ||
                     !std::isnan(pinned(g_controls[card].utilization));
  // In integers, as a triangle of 0.2 s at 3 to 6 times the clock's pace, per core.
  const uint64_t us = static_cast<uint64_t>(t) / 1000u;
  const uint64_t card_phase = 7919u * static_cast<uint64_t>(card) + (c.seed & 0xffff);
  const uint32_t cores = c.info.core_num;
  out->count = cores;
  for (uint32_t core = 0; core < cores; ++core) {
    corvane_smi_pe_utilization_t& e = out->entries[core];
    e.core = core;
    e.time_window_mill = 1000;
    double u = load;
    if (!exact) {
      constexpr uint64_t kPeriod = 200000, kHalf = kPeriod / 2;
      const uint64_t pace = 3 + (static_cast<uint32_t>(card) + core) % 4;
      const uint64_t x = (us * pace / 64 + card_phase + 104729u * core) % kPeriod;
      const double wave = static_cast<double>(x < kHalf ? x : kPeriod - x) / kHalf;
      u += 0.1 * (wave - 0.5);
      u = u < 0 ? 0 : (u > 1 ? 1 : u);
    }
    e.pe_usage_percentage = 100.0 * u;
  }
  return CORVANE_SMI_STATUS_SUCCESS;
}

corvane_smi_status_t get_device_performance_counter(corvane_smi_handle_t handle,
                                                    corvane_smi_device_performance_counter_t* out) {
  return card_query(
      Fn::get_device_performance_counter, handle, std::nullopt, out,
      [&](const Card& c, int card, int, corvane_smi_device_performance_counter_t& result) {
        const CounterTime now = counter_time();
        const int64_t t = now.t;
        const auto seconds = static_cast<uint64_t>((now.wall_origin + t) / kSecond);
        // Counters run at a fixed 1.5 GHz reference clock, so they never go back when the
        // governor changes the core clock; busy cycles follow the load's integral, the host's
        // time before a restart counted at the highest load, so they never go back either.
        const uint64_t cycles = static_cast<uint64_t>(t + now.before) * 3 / 2;
        const double busy = 1.5 * (corvane_sim::utilization_integral(c, t) +
                                   c.telemetry.high * static_cast<double>(now.before));
        const uint32_t cores = c.info.core_num;
        result.count = cores;
        for (uint32_t core = 0; core < cores; ++core) {
          corvane_smi_pe_performance_counter_t& e = result.entries[core];
          e.timestamp = seconds;
          e.core = core;
          e.cycle_count = cycles + 1000003u * static_cast<uint64_t>(card) + 7919u * core;
          e.task_execution_cycle =
              static_cast<uint64_t>(busy * (0.9 + 0.1 * core / static_cast<double>(cores)));
        }
      });
}

corvane_smi_status_t get_device_power_consumption(corvane_smi_handle_t handle, double* out) {
  return card_query(Fn::get_device_power_consumption, handle, std::nullopt, out,
                    [&](const Card& c, int card, int, double& result) {
                      result = power_now(c, card, sim_now());
                    });
}

corvane_smi_status_t get_device_temperature(corvane_smi_handle_t handle,
                                            corvane_smi_device_temperature_t* out) {
  return card_query(Fn::get_device_temperature, handle, std::nullopt, out,
                    [&](const Card& c, int card, int, corvane_smi_device_temperature_t& result) {
                      const Temperature now = temperature_now(c, card, sim_now());
                      result.soc_peak = now.soc_peak;
                      result.ambient = now.ambient;
                    });
}

}  // namespace simulated

extern const corvane_smi_functions_t simulator_functions = {
#define CORVANE_SIMULATED(name, subject, method, output, parameters, arguments) &simulated::name,
    CORVANE_SMI_FUNCTIONS(CORVANE_SIMULATED)
#undef CORVANE_SIMULATED
};

// ---- Control interface ----

CORVANE_EXPORT void corvane_sim_reset(void) {
  g_cards.store(-1, std::memory_order_release);
  for (int fn = 0; fn < kFnCount; ++fn) {
    FunctionHooks& hooks = g_hooks[fn];
    hooks.calls.store(0, std::memory_order_relaxed);
    hooks.forced.store(0, std::memory_order_relaxed);
    hooks.zeroed.store(-1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(g_crafted[fn].mutex);
    g_crafted[fn].size = 0;
    hooks.crafted.store(false, std::memory_order_release);
  }
  for (CardControls& c : g_controls) {
    c.utilization.store(NAN);
    c.power.store(NAN);
    c.soc_peak.store(NAN);
    c.ambient.store(NAN);
    c.liveness.store(-1);
    c.fallen.store(false);
    for (auto& forced : c.forced) forced.store(0);
  }
  g_steered.store(false);
  for (CardFaults& faults : g_faults) faults.clear();
  corvane_sim::state::reset(false);
  {
    // Back to the host's time; without a state file the process is the host, whose time
    // restarts.
    std::lock_guard<std::mutex> lock(g_time_mutex);
    g_frozen.store(false);
    g_offset_ns.store(0);
    corvane_sim::state::restart(g_process_clock, g_process_clock.counters_ns.load() < 0);
    g_follow.store(true);
    g_view.store(&g_clock.load()->origin, std::memory_order_release);
  }
  g_track_zero_fill.store(false);
  corvane_report::forget_last();
  g_last_handle.store(0);
  g_last_peer_handle.store(0);
  g_last_profile.store(0);
  g_last_observer.store(nullptr);
  std::lock_guard<std::mutex> lock(g_observer_mutex);
  g_observers_created.store(0);
  g_observers_destroyed.store(0);
  for (Observer* o : live_observers()) o->uses = 0;
}

CORVANE_EXPORT int corvane_sim_force_status(const char* function, uint32_t status) {
  const int fn = find_function(function);
  if (fn < 0) return -1;
  g_hooks[fn].forced.store(status, std::memory_order_relaxed);
  return 0;
}

CORVANE_EXPORT int corvane_sim_set_output(const char* function, const void* bytes, size_t size) {
  const int fn = find_function(function);
  if (fn < 0 || kFns[fn].output_size == 0 || size > kFns[fn].output_size) return -1;
  Crafted& crafted = g_crafted[fn];
  std::lock_guard<std::mutex> lock(crafted.mutex);
  crafted.size = bytes == nullptr ? 0 : size;
  if (crafted.size != 0) std::memcpy(crafted.bytes, bytes, size);
  g_hooks[fn].crafted.store(crafted.size != 0, std::memory_order_release);
  return 0;
}

CORVANE_EXPORT int64_t corvane_sim_output_size(const char* function) {
  const int fn = find_function(function);
  return fn < 0 ? -1 : static_cast<int64_t>(kFns[fn].output_size);
}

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

CORVANE_EXPORT int corvane_sim_output_was_zeroed(const char* function) {
  const int fn = find_function(function);
  return fn < 0 ? -1 : g_hooks[fn].zeroed.load(std::memory_order_relaxed);
}

CORVANE_EXPORT uint32_t corvane_sim_device_handle(uint32_t index) {
  const int cards = g_cards.load(std::memory_order_acquire);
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
  if (fn < 0 || card >= kMaxCards ||
      (corvane_sim::fn_bit(static_cast<Fn>(fn)) & corvane_sim::kCardQueries) == 0) {
    return -1;
  }
  g_controls[card].forced[fn].store(status, std::memory_order_relaxed);
  if (status != 0) g_steered.store(true);
  return 0;
}

CORVANE_EXPORT int corvane_sim_set_reading(uint32_t card, const char* reading, double value) {
  if (card >= kMaxCards || reading == nullptr) return -1;
  CardControls& c = g_controls[card];
  const bool clear = std::isnan(value);
  const std::string_view what = reading;
  if (what == "utilization") {
    if (!clear && !(value >= 0 && value <= 100)) return -1;
    c.utilization.store(clear ? NAN : value / 100);
  } else if (what == "power") {
    if (!clear && !(value >= 0 && value < 1e6)) return -1;
    c.power.store(value);
  } else if (what == "soc_peak" || what == "ambient") {
    if (!clear && !(value > -273.15 && value < 1e4)) return -1;
    (what == "soc_peak" ? c.soc_peak : c.ambient).store(value);
  } else if (what == "liveness") {
    if (!clear && value != 0 && value != 1) return -1;
    c.liveness.store(clear ? -1 : static_cast<int>(value));
  } else {
    return -1;
  }
  return 0;
}

CORVANE_EXPORT int corvane_sim_fall_off(uint32_t card, int fallen) {
  if (card >= kMaxCards) return -1;
  g_controls[card].fallen.store(fallen != 0);
  if (fallen != 0) g_steered.store(true);
  return 0;
}

CORVANE_EXPORT int64_t corvane_sim_time_ns(void) {
  if (g_view.load(std::memory_order_acquire) == nullptr) return 0;
  return sim_now();
}

// The kit's time controls steer this process's view only. Before any init, the first one starts
// the view at 0 on an origin of its own.
CORVANE_EXPORT void corvane_sim_freeze_time(int frozen) {
  std::lock_guard<std::mutex> lock(g_time_mutex);
  if (g_view.load() == nullptr) own_origin();
  if ((frozen != 0) == g_frozen.load()) return;
  if (frozen != 0) {
    g_offset_ns.store(sim_now());
    g_frozen.store(true);
  } else {
    // Runs on from where it stood.
    const int64_t now = g_offset_ns.load();
    own_origin();
    g_offset_ns.store(now);
    g_frozen.store(false);
  }
}

CORVANE_EXPORT int corvane_sim_set_time(int64_t nanoseconds) {
  if (nanoseconds < 0) return -1;
  std::lock_guard<std::mutex> lock(g_time_mutex);
  own_origin();
  g_offset_ns.store(nanoseconds);
  return 0;
}

CORVANE_EXPORT int corvane_sim_advance_time(int64_t nanoseconds) {
  if (nanoseconds < 0) return -1;
  std::lock_guard<std::mutex> lock(g_time_mutex);
  if (g_view.load() == nullptr) own_origin();
  g_offset_ns.fetch_add(nanoseconds);
  return 0;
}

CORVANE_EXPORT const char* corvane_sim_profile_name(size_t index) {
  size_t count = 0;
  while (corvane_sim::kShippedProfiles[count].name != nullptr) ++count;
  return index < count ? corvane_sim::kShippedProfiles[index].name : nullptr;
}

CORVANE_EXPORT int64_t corvane_sim_profile_description(const char* name, char* out, size_t size) {
  const corvane_sim::ShippedProfile* p =
      name != nullptr ? corvane_sim::find_shipped(name) : nullptr;
  if (p == nullptr) return -1;
  const std::string text = corvane_sim::shipped_description(*p);
  if (out != nullptr && size > 0) std::snprintf(out, size, "%s", text.c_str());
  return static_cast<int64_t>(text.size());
}

CORVANE_EXPORT int corvane_sim_check_profile(const char* profile, int cards) {
  std::lock_guard<std::mutex> lock(g_init_mutex);
  return load_host(profile, cards < 0 ? -1 : cards, std::string()).ok ? 0 : 1;
}

CORVANE_EXPORT int corvane_sim_reset_state(void) {
  return corvane_sim::state::reset(true) ? 0 : -1;
}

CORVANE_EXPORT int64_t corvane_sim_last_message(char* out, size_t size) {
  const std::string text = corvane_report::last();
  if (out != nullptr && size > 0) std::snprintf(out, size, "%s", text.c_str());
  return text.empty() ? -1 : static_cast<int64_t>(text.size());
}

CORVANE_EXPORT int64_t corvane_sim_state_path(char* out, size_t size) {
  const std::string path = corvane_sim::state::path();
  if (out != nullptr && size > 0) std::snprintf(out, size, "%s", path.c_str());
  return path.empty() ? -1 : static_cast<int64_t>(path.size());
}
