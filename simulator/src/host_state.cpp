// The state file is a fixed-size table mapped shared by every process: a governor change is one
// atomic store that all of them see at once, and no query makes a system call. Slots are claimed
// and the clock is restarted under an exclusive lock on the file; a file is created whole under
// another name and renamed into place, so no process ever maps a half-written one, and the live
// file is never truncated.
#include "host_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "backends.hpp"

namespace corvane_sim::state {

namespace {

constexpr char kVariable[] = "CORVANE_SMI_SIM_STATE";
constexpr char kMagic[8] = {'C', 'V', 'S', 'I', 'M', 'S', 'T', '\n'};
// Version 2 added the host's clock.
constexpr uint32_t kVersion = 2;
constexpr uint32_t kSlots = 256;
constexpr size_t kBootIdSize = 48;

struct Slot {
  char uuid[CORVANE_SMI_TEXT_LEN];
  std::atomic<uint32_t> used;
  std::atomic<uint32_t> governor;
};

struct File {
  char magic[8];
  uint32_t version;
  uint32_t slots;
  char boot_id[kBootIdSize];  // the boot whose monotonic clock the origins are on
  Clock clock;
  Slot slot[kSlots];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared atomics must be lock-free");
static_assert(offsetof(File, clock) % 8 == 0, "the clock's atomics are aligned");

// Process-local governors, for cards the file cannot hold.
std::atomic<uint32_t> g_local[kMaxCards];

std::mutex g_mutex;
File* g_file = nullptr;  // the mapping of g_path, kept for the life of the process
std::string g_path;
dev_t g_device = 0;
ino_t g_inode = 0;
std::string g_warned;

void warn(const std::string& text) {
  // Once per cause, not at every init.
  if (text == g_warned) return;
  g_warned = text;
  corvane_report::line(text);
}

// Where the state lives: the setting, else the XDG state directory; "" for the process only.
std::string location() {
  const char* value = std::getenv(kVariable);
  if (value != nullptr && *value != '\0') return std::strcmp(value, "off") == 0 ? "" : value;
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/corvane_smi/simulator-state";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') {
    return std::string(home) + "/.local/state/corvane_smi/simulator-state";
  }
  return "";
}

int64_t clock_ns(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

// This boot's identity, "" where the kernel does not tell.
const std::string& boot_id() {
  static const std::string id = [] {
    char text[kBootIdSize] = {};
    const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      const ssize_t n = read(fd, text, sizeof text - 1);
      close(fd);
      text[n > 0 ? n : 0] = '\0';
    }
    text[std::strcspn(text, "\n")] = '\0';
    return std::string(text);
  }();
  return id;
}

void make_parents(const std::string& file) {
  for (size_t at = file.find('/', 1); at != std::string::npos; at = file.find('/', at + 1)) {
    mkdir(file.substr(0, at).c_str(), 0700);
  }
}

bool valid(const File& f) {
  if (std::memcmp(f.magic, kMagic, sizeof kMagic) != 0 || f.version != kVersion ||
      f.slots != kSlots || std::memchr(f.boot_id, '\0', sizeof f.boot_id) == nullptr) {
    return false;
  }
  for (const Slot& s : f.slot) {
    const uint32_t used = s.used.load(std::memory_order_relaxed);
    const uint32_t governor = s.governor.load(std::memory_order_relaxed);
    if (used > 1 || governor > CORVANE_SMI_GOVERNOR_POWER_SAVE ||
        std::memchr(s.uuid, '\0', sizeof s.uuid) == nullptr) {
      return false;
    }
  }
  return true;
}

// An exclusive lock on the state file while slots are claimed or state is reset.
class Lock {
 public:
  explicit Lock(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~Lock() {
    if (fd_ >= 0) close(fd_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  int fd_;
};

// Writes a fresh table under a temporary name, then puts it at `path`: only where there is no
// file yet (two processes creating it at once keep the first one's), or over a damaged one.
bool create(const std::string& path, bool replace) {
  std::string temporary = path + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return false;
  auto* fresh = new File();
  std::memcpy(fresh->magic, kMagic, sizeof kMagic);
  fresh->version = kVersion;
  fresh->slots = kSlots;
  std::snprintf(fresh->boot_id, sizeof fresh->boot_id, "%s", boot_id().c_str());
  restart(fresh->clock, true);
  bool ok = true;
  const auto* bytes = reinterpret_cast<const char*>(fresh);
  for (size_t done = 0; ok && done < sizeof(File);) {
    const ssize_t n = write(fd, bytes + done, sizeof(File) - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    done += ok ? static_cast<size_t>(n) : 0;
  }
  delete fresh;
  ok = close(fd) == 0 && ok;
  if (ok && replace) {
    ok = rename(temporary.c_str(), path.c_str()) == 0;
  } else if (ok) {
    ok = link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST;
  }
  unlink(temporary.c_str());
  return ok;
}

// Replaces the damaged file open as `fd`, unless another process did first.
bool replace_damaged(const std::string& path, int fd) {
  flock(fd, LOCK_EX);
  struct stat now, open_file;
  const bool still = stat(path.c_str(), &now) == 0 && fstat(fd, &open_file) == 0 &&
                     now.st_dev == open_file.st_dev && now.st_ino == open_file.st_ino;
  const bool ok = !still || create(path, true);
  close(fd);
  return ok;
}

// What is wrong with the file open as `fd`: written by another version, or damaged.
std::string other_version(int fd) {
  char head[offsetof(File, slots)];
  if (pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
      std::memcmp(head, kMagic, sizeof kMagic) == 0) {
    uint32_t version;
    std::memcpy(&version, head + offsetof(File, version), sizeof version);
    if (version != kVersion) return "of format version " + std::to_string(version);
  }
  return "damaged";
}

// The monotonic clock restarts at boot: origins from another boot, or ahead of the clock, are
// replaced. A wall clock that moved against the monotonic one (a suspend, a clock set) re-dates
// the counters.
void check_clock(File* file, const std::string& path) {
  const std::string& boot = boot_id();
  auto stale = [&] {
    const int64_t origin = file->clock.origin.monotonic_ns.load();
    const int64_t counters = file->clock.counters_ns.load();
    return std::strncmp(file->boot_id, boot.c_str(), sizeof file->boot_id) != 0 || origin < 0 ||
           counters < 0 || origin > clock_ns(CLOCK_MONOTONIC);
  };
  auto drift = [&] {
    const int64_t since = clock_ns(CLOCK_MONOTONIC) - file->clock.origin.monotonic_ns.load();
    const int64_t wall = clock_ns(CLOCK_REALTIME) - since;
    return wall - file->clock.origin.wall_ns.load();
  };
  auto off = [&] { return std::llabs(drift()) > kSecond; };
  if (!stale() && !off()) return;
  Lock lock(path);
  if (stale()) {
    std::snprintf(file->boot_id, sizeof file->boot_id, "%s", boot.c_str());
    restart(file->clock, true);
  } else if (off()) {
    file->clock.origin.wall_ns.fetch_add(drift());
  }
}

// Maps the state file, creating it or replacing a damaged one; called under g_mutex.
File* open_file(const std::string& path) {
  struct stat st;
  if (g_file != nullptr && path == g_path && stat(path.c_str(), &st) == 0 &&
      st.st_dev == g_device && st.st_ino == g_inode) {
    return g_file;
  }
  make_parents(path);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT || !create(path, false)) break;
      continue;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != static_cast<off_t>(sizeof(File))) {
      warn("simulator state file " + corvane_report::quoted(path.c_str()) + " is " +
           other_version(fd) + "; it is ignored and replaced");
      if (!replace_damaged(path, fd)) break;
      continue;
    }
    void* map = mmap(nullptr, sizeof(File), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      close(fd);
      break;
    }
    auto* file = static_cast<File*>(map);
    if (!valid(*file)) {
      munmap(map, sizeof(File));
      warn("simulator state file " + corvane_report::quoted(path.c_str()) + " is " +
           other_version(fd) + "; it is ignored and replaced");
      if (!replace_damaged(path, fd)) break;
      continue;
    }
    close(fd);
    check_clock(file, path);
    // Earlier mappings stay: queries of other threads may still hold pointers into them.
    g_file = file;
    g_path = path;
    g_device = st.st_dev;
    g_inode = st.st_ino;
    return file;
  }
  warn("simulator state file " + corvane_report::quoted(path.c_str()) + " cannot be used (" +
       std::strerror(errno) + "); governor profiles last for this process only");
  return nullptr;
}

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
  free_slot->used.store(1, std::memory_order_release);
  return free_slot;
}

}  // namespace

void restart(Clock& clock, bool counters) {
  const int64_t now = clock_ns(CLOCK_MONOTONIC);
  if (counters) clock.counters_ns.store(now);
  clock.origin.wall_ns.store(clock_ns(CLOCK_REALTIME));
  clock.origin.monotonic_ns.store(now);
}

Clock* bind(const Host& host, std::atomic<uint32_t>* governors[kMaxCards]) {
  // The same host on the same file keeps its slots: an init then makes no system call here.
  static const Host* bound_host = nullptr;
  static std::string bound_location;
  static std::atomic<uint32_t>* bound[kMaxCards];
  static Clock* bound_clock = nullptr;
  std::lock_guard<std::mutex> guard(g_mutex);
  const std::string where = location();
  if (&host == bound_host && where == bound_location) {
    std::copy(bound, bound + kMaxCards, governors);
    return bound_clock;
  }
  File* file = where.empty() ? nullptr : open_file(where);
  std::unique_ptr<Lock> lock;
  if (file != nullptr) lock = std::make_unique<Lock>(where);
  bool full = false;
  for (size_t i = 0; i < host.cards.size(); ++i) {
    Slot* slot = file != nullptr ? find_or_claim(file, host.cards[i].info.uuid) : nullptr;
    full = full || (file != nullptr && slot == nullptr);
    governors[i] = slot != nullptr ? &slot->governor : &g_local[i];
  }
  if (full) {
    warn("simulator state file " + corvane_report::quoted(where.c_str()) + " holds " +
         std::to_string(kSlots) + " cards; further cards keep their governor in the process");
  }
  bound_host = file != nullptr ? &host : nullptr;
  bound_location = where;
  std::copy(governors, governors + kMaxCards, bound);
  bound_clock = file != nullptr ? &file->clock : nullptr;
  return bound_clock;
}

bool reset(bool restart_time) {
  std::lock_guard<std::mutex> guard(g_mutex);
  for (auto& governor : g_local) governor.store(CORVANE_SMI_GOVERNOR_PERFORMANCE);
  const std::string where = location();
  File* file = where.empty() ? nullptr : open_file(where);
  if (file == nullptr) return false;
  Lock lock(where);
  for (Slot& s : file->slot) s.governor.store(CORVANE_SMI_GOVERNOR_PERFORMANCE);
  if (restart_time) restart(file->clock, false);
  return true;
}

std::string path() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return location();
}

}  // namespace corvane_sim::state
