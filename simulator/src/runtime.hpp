// What the simulator holds in this process beside the host a profile built: the host being
// served and the queries reading it, what tests read back (calls, arguments, zero-fill) and the
// bytes they craft, what a profile's faults did so far, and the observers. Queries read all of it
// without locks. What tests steer is shared through the state file instead (steering.hpp).
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "corvane_sim.h"
#include "host.hpp"
#include "steering.hpp"

// Also exported when the library is built with hidden visibility by default.
#define CORVANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace corvane_sim {

constexpr unsigned char kScribble = 0xA5;

// Handles are deliberately not indices, so a caller mixing the two gets DeviceNotFound.
constexpr uint32_t kHandleBase = 0x1000;
constexpr uint32_t kHandleStep = 7;

template <class Output>
constexpr size_t kOutputSize = sizeof(Output);
template <>
constexpr size_t kOutputSize<void> = 0;

inline constexpr corvane_sim_function_t kFns[kFnCount] = {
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

extern FunctionHooks g_hooks[kFnCount];
extern Crafted g_crafted[kFnCount];

// Card count of the last successful init, -1 while uninitialised; the host it installed.
extern std::atomic<int> g_cards;
extern std::atomic<const Host*> g_host;

extern std::atomic<std::atomic<uint32_t>*> g_governors[kMaxCards];
extern CardFaults g_faults[kMaxCards];

// Serialises init() and what else builds or swaps hosts.
extern std::mutex g_init_mutex;

extern std::atomic<bool> g_track_zero_fill;
extern std::atomic<uint32_t> g_last_handle;
extern std::atomic<uint32_t> g_last_peer_handle;
extern std::atomic<uint32_t> g_last_profile;
extern std::atomic<const void*> g_last_observer;

extern std::mutex g_observer_mutex;
extern std::atomic<uint64_t> g_observers_created;
extern std::atomic<uint64_t> g_observers_destroyed;
// Under g_observer_mutex.
std::unordered_set<Observer*>& live_observers();

// The function of this native name, or -1.
int find_function(const char* name);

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
extern Readers g_readers[2][kReaderStripes];
extern std::atomic<uint32_t> g_epoch;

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

// Frees `host`, which g_host no longer names, once no query can read it; under g_init_mutex.
void retire(const Host* host);

// `until` = max(`until`, `to`).
inline void extend(std::atomic<int64_t>& until, int64_t to) {
  int64_t now = until.load(std::memory_order_relaxed);
  while (now < to && !until.compare_exchange_weak(now, to, std::memory_order_relaxed)) {
  }
}

}  // namespace corvane_sim
