// The state file is a fixed-size table mapped shared by every process: a governor change is one
// atomic store that all of them see at once, and no query makes a system call. Slots are claimed
// and the clock is restarted under an exclusive lock on the file; a file is created whole under
// another name and renamed into place, so no process ever maps a half-written one, and the live
// file is never truncated.
//
// The path is the user's to give, and mistakes are easy (the profile's path instead of the
// state's, /dev/null): only a regular file of this user that starts with the state file's own
// header is ever written or replaced, and the path is walked without following a final symbolic
// link or one another user planted in a shared directory.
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
#include <utility>

#include "backends.hpp"
#include "guarded_mapping.hpp"
#include "safe_path.hpp"

namespace corvane_sim::state {

namespace {

namespace guarded = corvane_sim::guarded;
namespace paths = corvane_sim::paths;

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
std::atomic<const File*> g_bound_file{nullptr};  // what the last bind() bound to
dev_t g_device = 0;
ino_t g_inode = 0;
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

// A descriptor closed at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// An exclusive lock on the open state file while slots are claimed or state is reset; it ends
// with the scope (or when the descriptor is closed).
class Lock {
 public:
  explicit Lock(int fd) : fd_(fd) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~Lock() {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  int fd_;
};

// Writes a fresh table under a temporary name in the directory of `place`, then puts it at its
// name: only where there is no file yet (two processes creating it at once keep the first one's),
// or over a damaged one of ours.
bool create(const paths::Place& place, bool replace) {
  std::string temporary;
  Fd fd;
  for (uint64_t attempt = 0; !fd && attempt < 100; ++attempt) {
    const uint64_t draw = mix(static_cast<uint64_t>(clock_ns(CLOCK_MONOTONIC)) ^
                              (uint64_t{1} * getpid() << 32) ^ attempt);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08llx",
                  static_cast<unsigned long long>(draw & 0xffffffffu));
    temporary = std::string(place.name()) + suffix;
    fd.reset(openat(place.dir(), temporary.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return false;
  }
  if (!fd) return false;
  auto fresh = std::make_unique<File>();
  std::memcpy(fresh->magic, kMagic, sizeof kMagic);
  fresh->version = kVersion;
  fresh->slots = kSlots;
  std::snprintf(fresh->boot_id, sizeof fresh->boot_id, "%s", boot_id().c_str());
  restart(fresh->clock, true);
  bool ok = true;
  const auto* bytes = reinterpret_cast<const char*>(fresh.get());
  for (size_t done = 0; ok && done < sizeof(File);) {
    const ssize_t n = write(fd.get(), bytes + done, sizeof(File) - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    done += ok ? static_cast<size_t>(n) : 0;
  }
  if (ok && replace) {
    ok = renameat(place.dir(), temporary.c_str(), place.dir(), place.name()) == 0;
  } else if (ok) {
    ok = linkat(place.dir(), temporary.c_str(), place.dir(), place.name(), 0) == 0 ||
         errno == EEXIST;
  }
  const int error = errno;
  unlinkat(place.dir(), temporary.c_str(), 0);
  errno = error;
  return ok;
}

// Replaces the damaged file of ours open as `fd`, unless another process did first.
bool replace_damaged(const paths::Place& place, int fd) {
  Lock lock(fd);
  struct stat now, open_file;
  const bool still = fstatat(place.dir(), place.name(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                     fstat(fd, &open_file) == 0 && now.st_dev == open_file.st_dev &&
                     now.st_ino == open_file.st_ino;
  return !still || create(place, true);
}

// What is wrong with the file of ours open as `fd`: written by another version, or damaged.
std::string other_version(int fd) {
  char head[offsetof(File, slots)];
  if (pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head)) {
    uint32_t version;
    std::memcpy(&version, head + offsetof(File, version), sizeof version);
    if (version != kVersion) return "of format version " + std::to_string(version);
  }
  return "damaged";
}

// Whether the file open as `fd` starts with the state file's own header.
bool has_magic(int fd) {
  char head[sizeof kMagic];
  return pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
         std::memcmp(head, kMagic, sizeof kMagic) == 0;
}

// The monotonic clock restarts at boot: origins from another boot, or ahead of the clock, are
// replaced. A wall clock that moved against the monotonic one (a suspend, a clock set) re-dates
// the counters.
void check_clock(File* file, int fd) {
  const std::string& boot = boot_id();
  auto stale = [&] {
    const int64_t origin = file->clock.origin.monotonic_ns.load();
    const int64_t counters = file->clock.counters_ns.load();
    const int64_t wall = file->clock.origin.wall_ns.load();
    return std::strncmp(file->boot_id, boot.c_str(), sizeof file->boot_id) != 0 || origin < 0 ||
           counters < 0 || origin > clock_ns(CLOCK_MONOTONIC) || wall < 0 || wall > kMaxWallNs;
  };
  auto drift = [&] {
    const int64_t since = clock_ns(CLOCK_MONOTONIC) - file->clock.origin.monotonic_ns.load();
    const int64_t wall = clock_ns(CLOCK_REALTIME) - since;
    return wall - file->clock.origin.wall_ns.load();
  };
  auto off = [&] { return std::llabs(drift()) > kSecond; };
  if (!stale() && !off()) return;
  Lock lock(fd);
  if (stale()) {
    std::snprintf(file->boot_id, sizeof file->boot_id, "%s", boot.c_str());
    restart(file->clock, true);
  } else if (off()) {
    file->clock.origin.wall_ns.fetch_add(drift());
  }
}

// The state file mapped, and open for locking (closed with this).
struct Opened {
  File* file = nullptr;
  Fd fd;
};

// Maps the state file, creating it or replacing a damaged one of ours; called under g_mutex. A
// file that is not ours (not a regular file, another user's, or without our header) is never
// written: on it, and on any failure, the result holds no file, after one line on standard error.
void open_file(const std::string& path, Opened* opened) {
  paths::Place place;
  std::string why = paths::locate(path, true, &place);
  for (int attempt = 0; why.empty(); ++attempt) {
    if (attempt == 8) {
      why = "it keeps changing";
      break;
    }
    struct stat st;
    if (fstatat(place.dir(), place.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !create(place, false)) why = std::strerror(errno);
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      why = std::string("it is ") + paths::kind(st.st_mode) + ", left as it is";
      break;
    }
    if (st.st_uid != geteuid()) {
      why = "it belongs to user " + std::to_string(st.st_uid) + ", left as it is";
      break;
    }
    Fd fd(
        openat(place.dir(), place.name(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat now;
    if (!fd) {
      if (errno != ENOENT) why = std::strerror(errno);
      continue;
    }
    if (fstat(fd.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino ||
        !S_ISREG(now.st_mode)) {
      continue;  // replaced in between: looked at again
    }
    if (!has_magic(fd.get())) {
      why = "it is not a simulator state file, left as it is";
      break;
    }
    if (g_file != nullptr && path == g_path && now.st_dev == g_device && now.st_ino == g_inode &&
        !guarded::lost(g_file)) {
      opened->file = g_file;
      opened->fd = std::move(fd);
      return;
    }
    if (now.st_size != static_cast<off_t>(sizeof(File))) {
      corvane_report::line("simulator state file " + corvane_report::quoted(path.c_str()) + " is " +
                           other_version(fd.get()) + "; it is ignored and replaced");
      if (!replace_damaged(place, fd.get())) why = std::strerror(errno);
      continue;
    }
    // Checked on a copy: a mapping is never undone (see guarded_mapping.hpp), so only a good
    // file is mapped. The copy also stands in for the file if another process cuts it short.
    auto copy = std::make_unique<File>();
    const ssize_t n = pread(fd.get(), copy.get(), sizeof(File), 0);
    if (n != static_cast<ssize_t>(sizeof(File))) continue;  // changed in between
    if (!valid(*copy)) {
      corvane_report::line("simulator state file " + corvane_report::quoted(path.c_str()) + " is " +
                           other_version(fd.get()) + "; it is ignored and replaced");
      if (!replace_damaged(place, fd.get())) why = std::strerror(errno);
      continue;
    }
    void* map = guarded::map(
        fd.get(), sizeof(File), copy.get(),
        corvane_report::prefixed("simulator state file " + corvane_report::quoted(path.c_str()) +
                                 " was cut short by another process; this process keeps its "
                                 "governor profiles and the host's time to itself from now on"));
    if (map == nullptr) {
      why = std::strerror(errno);
      break;
    }
    auto* file = static_cast<File*>(map);
    check_clock(file, fd.get());
    // The copy as the file now is, clock checked.
    if (pread(fd.get(), copy.get(), sizeof(File), 0) == static_cast<ssize_t>(sizeof(File))) {
      guarded::update(file, copy.get());
    }
    // Earlier mappings stay: queries of other threads may still hold pointers into them.
    g_file = file;
    g_path = path;
    g_device = now.st_dev;
    g_inode = now.st_ino;
    opened->file = file;
    opened->fd = std::move(fd);
    return;
  }
  corvane_report::line("simulator state file " + corvane_report::quoted(path.c_str()) +
                       " cannot be used (" + why +
                       "); governor profiles last for this process only");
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
  static uint64_t bound_host = 0;
  static std::string bound_location;
  static std::atomic<uint32_t>* bound[kMaxCards];
  static Clock* bound_clock = nullptr;
  std::lock_guard<std::mutex> guard(g_mutex);
  const std::string where = location();
  // A file another process cut short is looked for again.
  if (host.id == bound_host && where == bound_location && !lost()) {
    std::copy(bound, bound + kMaxCards, governors);
    return bound_clock;
  }
  Opened opened;
  if (!where.empty()) open_file(where, &opened);
  File* file = opened.file;
  Lock lock(opened.fd.get());
  bool full = false;
  for (size_t i = 0; i < host.cards.size(); ++i) {
    Slot* slot = file != nullptr ? find_or_claim(file, host.cards[i].info.uuid) : nullptr;
    full = full || (file != nullptr && slot == nullptr);
    governors[i] = slot != nullptr ? &slot->governor : &g_local[i];
  }
  if (full) {
    corvane_report::line("simulator state file " + corvane_report::quoted(where.c_str()) +
                         " holds " + std::to_string(kSlots) +
                         " cards; further cards keep their governor in the process");
  }
  bound_host = file != nullptr ? host.id : 0;
  bound_location = where;
  std::copy(governors, governors + kMaxCards, bound);
  bound_clock = file != nullptr ? &file->clock : nullptr;
  g_bound_file.store(file, std::memory_order_release);
  return bound_clock;
}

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
