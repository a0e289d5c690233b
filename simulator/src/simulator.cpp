// Simulated libcorvane_smi: a host with NPU cards, steerable through the corvane_sim_* calls.
//
// Every native call must stay far below a microsecond, also while tests hammer it from many
// threads: identities are built once and copied, telemetry is arithmetic on the clock, and the
// test hooks are per-function atomics indexed by an enum. The only locks on a query are the
// observer registry (core utilization) and a crafted output, and the latter only when one is set.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>

#include "backends.hpp"
#include "corvane_sim.h"

// Also exported when the library is built with hidden visibility by default.
#define CORVANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char kDevicesVariable[] = "CORVANE_SMI_SIM_DEVICES";
constexpr int kDefaultCards = 2;
constexpr uint32_t kCores = 8;
constexpr unsigned char kScribble = 0xA5;

// Handles are deliberately not indices, so a caller mixing the two gets DeviceNotFound.
constexpr uint32_t kHandleBase = 0x1000;
constexpr uint32_t kHandleStep = 7;

// The native functions, numbered in the order of the list.
enum class Fn : int {
#define CORVANE_SIM_ENUMERATOR(name, output, parameters, arguments) name,
  CORVANE_SMI_FUNCTIONS(CORVANE_SIM_ENUMERATOR)
#undef CORVANE_SIM_ENUMERATOR
      count
};
constexpr int kFnCount = static_cast<int>(Fn::count);

template <class Output>
constexpr size_t kOutputSize = sizeof(Output);
template <>
constexpr size_t kOutputSize<void> = 0;

struct FunctionInfo {
  const char* name;
  size_t output_size;
};

constexpr FunctionInfo kFns[kFnCount] = {
#define CORVANE_SIM_INFO(name, output, parameters, arguments) \
  {"corvane_smi_" #name, kOutputSize<output>},
    CORVANE_SMI_FUNCTIONS(CORVANE_SIM_INFO)
#undef CORVANE_SIM_INFO
};

constexpr size_t kMaxOutputSize = [] {
  size_t largest = 0;
  for (const FunctionInfo& info : kFns)
    largest = info.output_size > largest ? info.output_size : largest;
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

struct Card {
  corvane_smi_device_info_t info;
  uint32_t file_count;
  corvane_smi_device_file_t files[3];
};

struct Identity {
  corvane_smi_version_info_t driver;
  Card cards[CORVANE_SMI_MAX_DEVICES];
};

FunctionHooks g_hooks[kFnCount];
Crafted g_crafted[kFnCount];
const unsigned char g_zeros[kMaxOutputSize] = {};

// Card count of the last successful init, -1 while uninitialised.
std::atomic<int> g_cards{-1};
std::atomic<const Identity*> g_identity{nullptr};
std::atomic<uint32_t> g_profiles[CORVANE_SMI_MAX_DEVICES];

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

// Common entry of every native call: counts it, records zero-fill, applies a forced status and
// the initialisation check. Returns true when the call must return *status right away.
inline bool enter(Fn fn, void* out, bool needs_init, corvane_smi_status_t* status) {
  FunctionHooks& hooks = g_hooks[static_cast<int>(fn)];
  hooks.calls.fetch_add(1, std::memory_order_relaxed);
  if (out != nullptr && g_track_zero_fill.load(std::memory_order_relaxed)) {
    hooks.zeroed.store(arrived_zeroed(fn, out) ? 1 : 0, std::memory_order_relaxed);
  }
  if (uint32_t forced = hooks.forced.load(std::memory_order_relaxed); forced != 0) {
    if (out != nullptr) std::memset(out, kScribble, kFns[static_cast<int>(fn)].output_size);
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

int card_of(corvane_smi_handle_t handle) {
  if (handle < kHandleBase || (handle - kHandleBase) % kHandleStep != 0) return -1;
  const uint32_t index = (handle - kHandleBase) / kHandleStep;
  return index < static_cast<uint32_t>(g_cards.load(std::memory_order_relaxed))
             ? static_cast<int>(index)
             : -1;
}

uint32_t numa_node_of(int card) {
  const int cards = g_cards.load(std::memory_order_relaxed);
  return card < (cards + 1) / 2 ? 0 : 1;
}

uint32_t link_type_of(int card, int peer) {
  if (card == peer) return CORVANE_SMI_LINK_NOC;
  if ((card ^ peer) == 1) return CORVANE_SMI_LINK_INTERCONNECT;
  if (numa_node_of(card) == numa_node_of(peer)) return CORVANE_SMI_LINK_BRIDGE;
  return CORVANE_SMI_LINK_CPU;
}

bool power_save(int card) {
  return g_profiles[card].load(std::memory_order_relaxed) == CORVANE_SMI_GOVERNOR_POWER_SAVE;
}

uint64_t clock_ns(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// 0 -> 1 -> 0 over `period`, for values that drift smoothly instead of jumping.
double triangle(uint64_t t, uint64_t period) {
  const uint64_t x = t % period;
  const uint64_t half = period / 2;
  return static_cast<double>(x < half ? x : period - x) / static_cast<double>(half);
}

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15u;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

void set_version(corvane_smi_version_info_t* v, uint32_t major, uint32_t minor, uint32_t patch,
                 const char* metadata) {
  v->major = major;
  v->minor = minor;
  v->patch = patch;
  std::snprintf(v->metadata, sizeof v->metadata, "%s", metadata);
}

const Identity* build_identity() {
  static constexpr uint32_t kArchOrder[] = {CORVANE_SMI_ARCH_KIVO_MAX, CORVANE_SMI_ARCH_TAVRIN,
                                            CORVANE_SMI_ARCH_KIVO_S, CORVANE_SMI_ARCH_KIVO};
  auto* id = new Identity();
  set_version(&id->driver, 2, 6, 1, "rel.2406+g3f9ac12");
  for (uint32_t i = 0; i < CORVANE_SMI_MAX_DEVICES; ++i) {
    Card& card = id->cards[i];
    corvane_smi_device_info_t& info = card.info;
    info.index = i;
    info.arch = kArchOrder[i % 4];
    info.core_num = kCores;
    std::snprintf(info.name, sizeof info.name, "npu%u", i);
    std::snprintf(info.serial, sizeof info.serial, "CVN24%02u-%05u", 10 + i % 40, 3117 + 131 * i);
    const uint64_t hi = mix(0xc0a7a4e000ull + i);
    const uint64_t lo = mix(hi);
    std::snprintf(info.uuid, sizeof info.uuid, "%08x-%04x-4%03x-%04x-%012llx",
                  static_cast<unsigned>(hi >> 32), static_cast<unsigned>((hi >> 16) & 0xffff),
                  static_cast<unsigned>(hi & 0xfff),
                  static_cast<unsigned>(0x8000 | ((lo >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(lo & 0xffffffffffffull));
    std::snprintf(info.bdf, sizeof info.bdf, "0000:%02x:00.0", 0x3b + 3 * i);
    info.major = 239;
    info.minor = static_cast<uint16_t>(128 + i);
    char build[32];
    std::snprintf(build, sizeof build, "build.%07llx",
                  static_cast<unsigned long long>(mix(i) & 0xfffffff));
    set_version(&info.firmware_version, 4, 2, 7 + i % 2, build);
    set_version(&info.tolm_version, 1, 9, 3, "tolm-2406.1");

    constexpr uint32_t kRanges[3][2] = {{0, 3}, {4, 7}, {0, kCores - 1}};
    card.file_count = 3;
    for (uint32_t f = 0; f < card.file_count; ++f) {
      corvane_smi_device_file_t& file = card.files[f];
      file.core_start = kRanges[f][0];
      file.core_end = kRanges[f][1];
      std::snprintf(file.path, sizeof file.path, "/dev/corvane/npu%u/cores%u-%u", i,
                    file.core_start, file.core_end);
    }
  }
  return id;
}

const Identity& identity() { return *g_identity.load(std::memory_order_acquire); }

// Reads the card count from the environment; false (after one line on stderr) if malformed.
bool read_card_count(int* cards) {
  const char* value = std::getenv(kDevicesVariable);
  if (value == nullptr) {
    *cards = kDefaultCards;
    return true;
  }
  int n = 0;
  bool ok = *value != '\0';
  for (const char* c = value; ok && *c != '\0'; ++c) {
    ok = *c >= '0' && *c <= '9';
    n = n * 10 + (*c - '0');
    ok = ok && n <= CORVANE_SMI_MAX_DEVICES;
  }
  if (ok) {
    *cards = n;
    return true;
  }
  corvane_report::line(std::string(kDevicesVariable) + "=" + corvane_report::quoted(value) +
                       " is not a card count from 0 to " + std::to_string(CORVANE_SMI_MAX_DEVICES));
  return false;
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

// The common path of a query about one card (and a peer): record the arguments, count the call,
// honour a forced status, then check init, the handles and the buffer, and write crafted bytes
// if a test set them. Only then does `answer(card, peer_card, *out)` simulate the result.
template <class Out, class Answer>
corvane_smi_status_t card_query(Fn fn, corvane_smi_handle_t handle,
                                std::optional<corvane_smi_handle_t> peer, Out* out,
                                Answer&& answer) {
  g_last_handle.store(handle, std::memory_order_relaxed);
  if (peer) g_last_peer_handle.store(*peer, std::memory_order_relaxed);
  corvane_smi_status_t status;
  if (enter(fn, out, true, &status)) return status;
  const int card = card_of(handle);
  const int peer_card = peer ? card_of(*peer) : 0;
  if (card < 0 || peer_card < 0) return CORVANE_SMI_STATUS_DEVICE_NOT_FOUND;
  if (out == nullptr) return CORVANE_SMI_STATUS_NULL_POINTER;
  if (write_crafted(fn, out)) return CORVANE_SMI_STATUS_SUCCESS;
  answer(card, peer_card, *out);
  return CORVANE_SMI_STATUS_SUCCESS;
}

}  // namespace

// ---- Native interface, served through the dispatcher ----

namespace simulated {

corvane_smi_status_t init(void) {
  corvane_smi_status_t status;
  if (enter(Fn::init, nullptr, false, &status)) return status;
  int cards;
  if (!read_card_count(&cards)) return CORVANE_SMI_STATUS_INVALID_ARGUMENT;
  static const Identity* const identity = build_identity();
  g_identity.store(identity, std::memory_order_release);
  g_cards.store(cards, std::memory_order_release);
  return CORVANE_SMI_STATUS_SUCCESS;
}

corvane_smi_status_t get_driver_info(corvane_smi_version_info_t* out) {
  corvane_smi_status_t status;
  if (enter(Fn::get_driver_info, out, true, &status)) return status;
  if (out == nullptr) return CORVANE_SMI_STATUS_NULL_POINTER;
  if (write_crafted(Fn::get_driver_info, out)) return CORVANE_SMI_STATUS_SUCCESS;
  *out = identity().driver;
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
  const int cards = g_cards.load(std::memory_order_relaxed);
  out->count = static_cast<uint32_t>(cards);
  for (int i = 0; i < cards; ++i) out->handles[i] = kHandleBase + kHandleStep * i;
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
  return card_query(Fn::get_device_info, handle, std::nullopt, out,
                    [&](int card, int, corvane_smi_device_info_t& result) {
                      result = identity().cards[card].info;
                      result.numa_node = numa_node_of(card);
                    });
}

corvane_smi_status_t get_device_files(corvane_smi_handle_t handle,
                                      corvane_smi_device_files_t* out) {
  return card_query(Fn::get_device_files, handle, std::nullopt, out,
                    [&](int card, int, corvane_smi_device_files_t& result) {
                      const Card& c = identity().cards[card];
                      result.count = c.file_count;
                      std::memcpy(result.entries, c.files,
                                  sizeof(corvane_smi_device_file_t) * c.file_count);
                    });
}

corvane_smi_status_t get_device_core_status(corvane_smi_handle_t handle,
                                            corvane_smi_core_status_t* out) {
  return card_query(
      Fn::get_device_core_status, handle, std::nullopt, out,
      [&](int card, int, corvane_smi_core_status_t& result) {
        // A fixed 8-bit pattern rotated per card and every two seconds.
        const uint64_t shift = (clock_ns(CLOCK_MONOTONIC) / 2000000000u + 3u * card) % 8;
        const uint32_t occupied = ((0x2du << shift) | (0x2du >> (8 - shift))) & 0xff;
        result.count = kCores;
        for (uint32_t core = 0; core < kCores; ++core) {
          result.entries[core].core = core;
          result.entries[core].status =
              (occupied >> core) & 1 ? CORVANE_SMI_CORE_OCCUPIED : CORVANE_SMI_CORE_AVAILABLE;
        }
      });
}

corvane_smi_status_t get_device_liveness(corvane_smi_handle_t handle, bool* out) {
  return card_query(Fn::get_device_liveness, handle, std::nullopt, out,
                    [&](int, int, bool& result) { result = true; });
}

corvane_smi_status_t get_device_to_device_link_type(corvane_smi_handle_t handle,
                                                    corvane_smi_handle_t peer, uint32_t* out) {
  return card_query(
      Fn::get_device_to_device_link_type, handle, peer, out,
      [&](int card, int peer_card, uint32_t& result) { result = link_type_of(card, peer_card); });
}

corvane_smi_status_t get_p2p_accessible(corvane_smi_handle_t handle, corvane_smi_handle_t peer,
                                        bool* out) {
  return card_query(Fn::get_p2p_accessible, handle, peer, out,
                    [&](int card, int peer_card, bool& result) {
                      // Peer access needs a path that stays off the host CPU.
                      result = link_type_of(card, peer_card) != CORVANE_SMI_LINK_CPU;
                    });
}

corvane_smi_status_t get_governor_profile(corvane_smi_handle_t handle, uint32_t* out) {
  return card_query(Fn::get_governor_profile, handle, std::nullopt, out,
                    [&](int card, int, uint32_t& result) {
                      result = g_profiles[card].load(std::memory_order_relaxed);
                    });
}

corvane_smi_status_t set_governor_profile(corvane_smi_handle_t handle, uint32_t profile) {
  g_last_handle.store(handle, std::memory_order_relaxed);
  g_last_profile.store(profile, std::memory_order_relaxed);
  corvane_smi_status_t status;
  if (enter(Fn::set_governor_profile, nullptr, true, &status)) return status;
  const int card = card_of(handle);
  if (card < 0) return CORVANE_SMI_STATUS_DEVICE_NOT_FOUND;
  if (profile != CORVANE_SMI_GOVERNOR_PERFORMANCE && profile != CORVANE_SMI_GOVERNOR_POWER_SAVE) {
    return CORVANE_SMI_STATUS_INVALID_ARGUMENT;
  }
  g_profiles[card].store(profile, std::memory_order_relaxed);
  return CORVANE_SMI_STATUS_SUCCESS;
}

corvane_smi_status_t get_core_frequency(corvane_smi_handle_t handle,
                                        corvane_smi_core_frequency_t* out) {
  return card_query(Fn::get_core_frequency, handle, std::nullopt, out,
                    [&](int card, int, corvane_smi_core_frequency_t& result) {
                      const uint32_t base = power_save(card) ? 800 : 1500;
                      const uint64_t step = clock_ns(CLOCK_MONOTONIC) / 500000000u + 5u * card;
                      result.count = kCores;
                      for (uint32_t core = 0; core < kCores; ++core) {
                        result.entries[core].core = core;
                        result.entries[core].frequency =
                            base - 50 + static_cast<uint32_t>((step + 3 * core) % 5) * 25;
                      }
                    });
}

corvane_smi_status_t get_memory_frequency(corvane_smi_handle_t handle, uint32_t* out) {
  return card_query(
      Fn::get_memory_frequency, handle, std::nullopt, out, [&](int card, int, uint32_t& result) {
        const uint32_t base = power_save(card) ? 1600 : 3200;
        result =
            base - static_cast<uint32_t>((clock_ns(CLOCK_MONOTONIC) / 1000000000u + card) % 3) * 8;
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
  const int card = card_of(handle);
  if (card < 0) return CORVANE_SMI_STATUS_DEVICE_NOT_FOUND;
  if (out == nullptr) return CORVANE_SMI_STATUS_NULL_POINTER;
  if (write_crafted(Fn::get_core_utilization, out)) return CORVANE_SMI_STATUS_SUCCESS;
  const double scale = power_save(card) ? 0.6 : 1.0;
  const uint64_t us = clock_ns(CLOCK_MONOTONIC) / 1000u;
  out->count = kCores;
  for (uint32_t core = 0; core < kCores; ++core) {
    corvane_smi_pe_utilization_t& e = out->entries[core];
    e.core = core;
    e.time_window_mill = 1000;
    // Each core drifts at its own pace, with a period of a few seconds.
    const uint64_t pace = 3 + (card + core) % 4;
    const uint64_t phase = 7919u * card + 104729u * core;
    e.pe_usage_percentage = 100.0 * scale * triangle(us * pace / 64 + phase, 200000);
  }
  return CORVANE_SMI_STATUS_SUCCESS;
}

corvane_smi_status_t get_device_performance_counter(corvane_smi_handle_t handle,
                                                    corvane_smi_device_performance_counter_t* out) {
  return card_query(Fn::get_device_performance_counter, handle, std::nullopt, out,
                    [&](int card, int, corvane_smi_device_performance_counter_t& result) {
                      const uint64_t seconds = clock_ns(CLOCK_REALTIME) / 1000000000u;
                      // Counters run at a fixed 1.5 GHz reference clock so they never go back when
                      // the governor changes the core clock.
                      const uint64_t cycles = clock_ns(CLOCK_MONOTONIC) * 3 / 2;
                      result.count = kCores;
                      for (uint32_t core = 0; core < kCores; ++core) {
                        corvane_smi_pe_performance_counter_t& e = result.entries[core];
                        e.timestamp = seconds;
                        e.core = core;
                        e.cycle_count = cycles + 1000003u * card + 7919u * core;
                        // A busy share of k/64, k < 64, keeps task cycles below all cycles.
                        e.task_execution_cycle =
                            (e.cycle_count >> 6) * (20 + (5u * card + 11u * core) % 40);
                      }
                    });
}

corvane_smi_status_t get_device_power_consumption(corvane_smi_handle_t handle, double* out) {
  return card_query(Fn::get_device_power_consumption, handle, std::nullopt, out,
                    [&](int card, int, double& result) {
                      const bool save = power_save(card);
                      const uint64_t us = clock_ns(CLOCK_MONOTONIC) / 1000u;
                      result = (save ? 24.0 : 41.0) +
                               (save ? 12.0 : 35.0) * triangle(us + 911000u * card, 7000000);
                    });
}

corvane_smi_status_t get_device_temperature(corvane_smi_handle_t handle,
                                            corvane_smi_device_temperature_t* out) {
  return card_query(
      Fn::get_device_temperature, handle, std::nullopt, out,
      [&](int card, int, corvane_smi_device_temperature_t& result) {
        const uint64_t us = clock_ns(CLOCK_MONOTONIC) / 1000u;
        result.ambient = 29.5 + 0.7 * (card % 5) + 1.5 * triangle(us + 3100000u * card, 60000000);
        result.soc_peak = result.ambient + 12.0 +
                          (power_save(card) ? 8.0 : 22.0) * triangle(us + 1300000u * card, 9000000);
      });
}

}  // namespace simulated

extern const corvane_smi_functions_t simulator_functions = {
#define CORVANE_SIMULATED(name, output, parameters, arguments) &simulated::name,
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
  for (auto& profile : g_profiles) profile.store(CORVANE_SMI_GOVERNOR_PERFORMANCE);
  g_track_zero_fill.store(false);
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
