#include "guarded_mapping.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace corvane_sim::guarded {

namespace {

enum State : int { kShared, kUpdating, kReplacing, kLost };

// One mapping. Entries are never freed (nor are the mappings), so the handler may walk the list
// at any time without a lock.
struct Mapping {
  uintptr_t base;
  size_t size;              // whole pages
  size_t used;              // bytes of the file
  void* spare;              // private pages with the copy, moved over the mapping when it is lost
  const std::string* line;  // written when it is lost, if no loss was told before
  std::atomic<int> state{kShared};
  Mapping* next;
};

std::atomic<Mapping*> g_mappings{nullptr};
std::mutex g_mutex;  // serialises map()
struct sigaction g_previous;
std::atomic<bool> g_installed{false};

std::atomic<bool> g_said{false};

void write_all(const char* text, size_t size) {
  while (size > 0) {
    const ssize_t n = write(STDERR_FILENO, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    size -= static_cast<size_t>(n);
  }
}

// The signal is not ours: what would have happened without this handler.
void pass_on(int signal, siginfo_t* info, void* context) {
  if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
    if (g_previous.sa_sigaction != nullptr) g_previous.sa_sigaction(signal, info, context);
    return;
  }
  const bool sent = info == nullptr || info->si_code <= 0;  // by kill or sigqueue, not a fault
  if (g_previous.sa_handler == SIG_IGN && sent) return;
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal);
    return;
  }
  // The default action. A fault happens again on return and meets it; a sent signal is raised
  // again, and arrives once the handler returns.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGBUS, &fallback, nullptr);
  if (sent) raise(SIGBUS);
}

// The mapping is taken over by its private pages in one step, so no thread ever reads a page
// that is neither the file's nor the copy.
bool take_over(Mapping& m) {
  int expected = kShared;
  // A copy being updated is waited for: the update runs on another thread, as it never reads
  // the mapping.
  while (!m.state.compare_exchange_weak(expected, kReplacing, std::memory_order_acq_rel)) {
    if (expected != kShared && expected != kUpdating) break;
    expected = kShared;
  }
  if (expected == kShared) {
    void* moved = mremap(m.spare, m.size, m.size, MREMAP_MAYMOVE | MREMAP_FIXED,
                         reinterpret_cast<void*>(m.base));
    if (moved == MAP_FAILED) {
      m.state.store(kShared, std::memory_order_release);
      return false;
    }
    m.state.store(kLost, std::memory_order_release);
    if (!g_said.exchange(true)) write_all(m.line->data(), m.line->size());
    return true;
  }
  // Another thread is moving the pages; the access succeeds once it is done.
  while (m.state.load(std::memory_order_acquire) == kReplacing) {
  }
  return m.state.load(std::memory_order_acquire) == kLost;
}

void on_sigbus(int signal, siginfo_t* info, void* context) {
  const int saved = errno;
  bool handled = false;
  if (info != nullptr && info->si_code > 0) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Mapping* m = g_mappings.load(std::memory_order_acquire); m != nullptr; m = m->next) {
      if (address - m->base < m->size) {
        handled = take_over(*m);
        break;
      }
    }
  }
  if (!handled) pass_on(signal, info, context);
  errno = saved;
}

// Under g_mutex.
bool install() {
  if (g_installed.load(std::memory_order_relaxed)) return true;
  struct sigaction action = {};
  action.sa_sigaction = on_sigbus;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGBUS, &action, &g_previous) != 0) return false;
  g_installed.store(true, std::memory_order_relaxed);
  return true;
}

size_t whole_pages(size_t size) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

void* map(int fd, size_t size, const void* copy, const std::string& lost_line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!install()) return nullptr;
  const size_t pages = whole_pages(size);
  void* spare = mmap(nullptr, pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (spare == MAP_FAILED) return nullptr;
  std::memcpy(spare, copy, size);
  void* shared = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (shared == MAP_FAILED) {
    const int error = errno;
    munmap(spare, pages);
    errno = error;
    return nullptr;
  }
  // The line is made now: the handler may not allocate.
  auto* entry = new Mapping();
  entry->base = reinterpret_cast<uintptr_t>(shared);
  entry->size = pages;
  entry->used = size;
  entry->spare = spare;
  entry->line = new std::string(lost_line);
  entry->next = g_mappings.load(std::memory_order_relaxed);
  g_mappings.store(entry, std::memory_order_release);
  return shared;
}

void update(const void* base, const void* copy) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (Mapping* m = g_mappings.load(std::memory_order_acquire); m != nullptr; m = m->next) {
    if (m->base != reinterpret_cast<uintptr_t>(base)) continue;
    int expected = kShared;
    if (m->state.compare_exchange_strong(expected, kUpdating, std::memory_order_acq_rel)) {
      std::memcpy(m->spare, copy, m->used);
      m->state.store(kShared, std::memory_order_release);
    }
    return;
  }
}

bool lost(const void* base) {
  for (const Mapping* m = g_mappings.load(std::memory_order_acquire); m != nullptr; m = m->next) {
    if (m->base == reinterpret_cast<uintptr_t>(base)) {
      return m->state.load(std::memory_order_acquire) == kLost;
    }
  }
  return false;
}

}  // namespace corvane_sim::guarded
