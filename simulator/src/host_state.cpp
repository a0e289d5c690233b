// Binding a host's cards and this process to the state file.
#include "host_state.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "backends.hpp"
#include "guarded_mapping.hpp"
#include "state_file.hpp"

namespace corvane_sim::state {

namespace {

namespace guarded = corvane_sim::guarded;

// Process-local governors, for cards the file cannot hold.
std::atomic<uint32_t> g_local[kMaxCards];

// bind(), use(), reset() and path() hold this; lost() does not, so bind() can call it with the
// mutex held.
std::mutex g_mutex;
std::atomic<const File*> g_bound_file{nullptr};  // what the last bind() bound to

// The process's own steering, where no file is used; where g_steering points, and the file
// (null: none) of the location it was bound for. Under g_mutex.
Steering g_local_steering;
std::string g_steering_location;
const File* g_steering_file = nullptr;
bool g_steering_bound = false;

void steer_by(File* file, const std::string& where) {
  g_steering.store(file != nullptr ? &file->steering : &g_local_steering,
                   std::memory_order_release);
  g_steering_location = where;
  g_steering_file = file;
  g_steering_bound = true;
}

// The whole table is searched before a free slot is taken, since the card may sit after a gap. Run
// under the file's lock, or two processes could claim the same slot.
Slot* find_or_claim(File* file, const char* uuid) {
  Slot* free_slot = nullptr;
  for (Slot& s : file->slot) {
    if (s.used.load(std::memory_order_acquire) == 0) {
      if (free_slot == nullptr) free_slot = &s;
    } else if (std::strncmp(s.uuid, uuid, sizeof s.uuid) == 0) {
      return &s;
    }
  }
  if (free_slot == nullptr) return nullptr;
  std::snprintf(free_slot->uuid, sizeof free_slot->uuid, "%s", uuid);
  free_slot->governor.store(CORVANE_SMI_GOVERNOR_PERFORMANCE, std::memory_order_relaxed);
  // Stored last, with release: whoever loads a nonzero `used` with acquire also sees the UUID and
  // governor written above.
  free_slot->used.store(1, std::memory_order_release);
  return free_slot;
}

}  // namespace

}  // namespace corvane_sim::state

namespace corvane_sim {
// Starts at the process's own steering, so it is never null, even before the first bind() or
// use().
std::atomic<Steering*> g_steering{&state::g_local_steering};
}

namespace corvane_sim::state {

// One monotonic reading serves both values, so counters and simulated time start at the same
// instant.
void restart(Clock& clock, bool counters) {
  const int64_t now = clock_ns(CLOCK_MONOTONIC);
  if (counters) clock.counters_ns.store(now);
  clock.origin.wall_ns.store(clock_ns(CLOCK_REALTIME));
  clock.origin.monotonic_ns.store(now);
}

Clock* bind(const Host& host, std::atomic<uint32_t>* governors[kMaxCards]) {
  // The same host on the same file keeps its slots: an init then makes no system call here.
  static uint64_t bound_host = 0;
  static std::string bound_location;
  static std::atomic<uint32_t>* bound[kMaxCards];
  static Clock* bound_clock = nullptr;
  std::lock_guard<std::mutex> guard(g_mutex);
  const std::string where = location();
  // A file another process cut short is looked for again.
  if (host.id == bound_host && where == bound_location && !lost()) {
    // The saved pointers still hold because a mapping lasts for the life of the process.
    std::copy(bound, bound + kMaxCards, governors);
    return bound_clock;
  }
  Opened opened;
  if (!where.empty()) open_file(where, &opened);
  File* file = opened.file;
  // Declared after `opened`, so it is destroyed first. It covers claiming the slots and publishing
  // the file below.
  Lock lock(opened.fd.get());
  bool full = false;
  for (size_t i = 0; i < host.cards.size(); ++i) {
    Slot* slot = file != nullptr ? find_or_claim(file, host.cards[i].info.uuid) : nullptr;
    full = full || (file != nullptr && slot == nullptr);
    // The fallback is per card: when the table fills up midway, earlier cards stay shared and only
    // the rest use g_local.
    governors[i] = slot != nullptr ? &slot->governor : &g_local[i];
  }
  if (full) {
    corvane_report::line("simulator state file " + corvane_report::quoted(where.c_str()) +
                         " holds " + std::to_string(kSlots) +
                         " cards; further cards keep their governor in the process");
  }
  // Without a file, 0 replaces the host's id, so the next bind() of a host with a nonzero id tries
  // to open the file again.
  bound_host = file != nullptr ? host.id : 0;
  bound_location = where;
  std::copy(governors, governors + kMaxCards, bound);
  bound_clock = file != nullptr ? &file->clock : nullptr;
  g_bound_file.store(file, std::memory_order_release);
  steer_by(file, where);
  return bound_clock;
}

// A remembered null file counts as bound: after a failed open, use() does not try the same
// location again until bind() has. g_bound_file is left alone, so lost() still speaks of the last
// bind().
Clock* use() {
  std::lock_guard<std::mutex> guard(g_mutex);
  const std::string where = location();
  File* file = nullptr;
  if (g_steering_bound && where == g_steering_location &&
      (g_steering_file == nullptr || !guarded::lost(g_steering_file))) {
    file = const_cast<File*>(g_steering_file);
  } else {
    Opened opened;
    if (!where.empty()) open_file(where, &opened);
    file = opened.file;
    steer_by(file, where);
  }
  return file != nullptr ? &file->clock : nullptr;
}

// The process's own governors are reset first, even when the result is false. In the file only
// governor values change; slots keep their UUIDs, so pointers handed out by bind() still fit their
// cards.
bool reset(bool restart_time) {
  std::lock_guard<std::mutex> guard(g_mutex);
  for (auto& governor : g_local) governor.store(CORVANE_SMI_GOVERNOR_PERFORMANCE);
  const std::string where = location();
  Opened opened;
  if (!where.empty()) open_file(where, &opened);
  File* file = opened.file;
  if (file == nullptr) return false;
  Lock lock(opened.fd.get());
  for (Slot& s : file->slot) s.governor.store(CORVANE_SMI_GOVERNOR_PERFORMANCE);
  if (restart_time) restart(file->clock, false);
  return true;
}

bool lost() {
  const File* file = g_bound_file.load(std::memory_order_acquire);
  return file != nullptr && guarded::lost(file);
}

std::string path() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return location();
}

}  // namespace corvane_sim::state
