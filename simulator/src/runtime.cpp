#include "runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstring>

namespace corvane_sim {

FunctionHooks g_hooks[kFnCount];
Crafted g_crafted[kFnCount];

std::atomic<int> g_cards{-1};
std::atomic<const Host*> g_host{nullptr};

std::atomic<std::atomic<uint32_t>*> g_governors[kMaxCards];
CardFaults g_faults[kMaxCards];

std::mutex g_init_mutex;

std::atomic<bool> g_track_zero_fill{false};
std::atomic<uint32_t> g_last_handle{0};
std::atomic<uint32_t> g_last_peer_handle{0};
std::atomic<uint32_t> g_last_profile{0};
std::atomic<const void*> g_last_observer{nullptr};

std::mutex g_observer_mutex;
std::atomic<uint64_t> g_observers_created{0};
std::atomic<uint64_t> g_observers_destroyed{0};

Readers g_readers[2][kReaderStripes];
std::atomic<uint32_t> g_epoch{0};

namespace {

// After fork() only the forking thread is left, and it is in no query: what the others counted is
// gone with them, or an init of the child would wait for them for ever.
void forget_readers() {
  for (auto& group : g_readers) {
    for (Readers& readers : group) readers.count.store(0, std::memory_order_relaxed);
  }
}
[[maybe_unused]] const int g_forget_readers_at_fork =
    pthread_atfork(nullptr, nullptr, forget_readers);

}  // namespace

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

void retire(const Host* host) {
  for (int move = 0; move < 2; ++move) {
    const uint32_t left = g_epoch.fetch_add(1, std::memory_order_seq_cst) & 1;
    for (const Readers& readers : g_readers[left]) {
      while (readers.count.load(std::memory_order_seq_cst) != 0) sched_yield();
    }
  }
  delete host;
}

}  // namespace corvane_sim
