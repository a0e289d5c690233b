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
#include "state_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "backends.hpp"
#include "guarded_mapping.hpp"
#include "safe_path.hpp"
#include "settings_list.hpp"

namespace corvane_sim::state {

namespace {

namespace guarded = corvane_sim::guarded;
namespace paths = corvane_sim::paths;

File* g_file = nullptr;  // the last mapping open_file() made, kept for the life of the process
std::string g_path;
dev_t g_device = 0;
ino_t g_inode = 0;

}  // namespace

std::string location() {
  const char* value = std::getenv(variable(Setting::state));
  if (value != nullptr && *value != '\0') return std::strcmp(value, "off") == 0 ? "" : value;
  const char* xdg = std::getenv(variable(Setting::xdg_state_home));
  if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/corvane_smi/simulator-state";
  const char* home = std::getenv(variable(Setting::home));
  if (home != nullptr && *home == '/') {
    return std::string(home) + "/.local/state/corvane_smi/simulator-state";
  }
  return "";
}

namespace {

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
      f.slots != kSlots || std::memchr(f.boot_id, '\0', sizeof f.boot_id) == nullptr ||
      !plausible(f.steering)) {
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
    // A view of the time with an origin of its own restarts with the host's.
    TimeView& view = file->steering.view;
    view.own.wall_ns.store(file->clock.origin.wall_ns.load());
    view.own.monotonic_ns.store(file->clock.origin.monotonic_ns.load());
  } else if (off()) {
    file->clock.origin.wall_ns.fetch_add(drift());
  }
}

}  // namespace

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
                                 "governor profiles, the host's time and what tests steer to "
                                 "itself from now on"));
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

}  // namespace corvane_sim::state
