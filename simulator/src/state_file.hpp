// The state file's format, and opening it: only a file of ours is ever written or replaced.
#pragma once

#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "host_state.hpp"
#include "steering.hpp"

namespace corvane_sim::state {

inline constexpr char kMagic[8] = {'C', 'V', 'S', 'I', 'M', 'S', 'T', '\n'};
// Version 2 added the host's clock, 3 what a test steers.
inline constexpr uint32_t kVersion = 3;
inline constexpr uint32_t kSlots = 256;
inline constexpr size_t kBootIdSize = 48;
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
  Steering steering;
  Slot slot[kSlots];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared atomics must be lock-free");
static_assert(offsetof(File, clock) % 8 == 0, "the clock's atomics are aligned");
static_assert(offsetof(File, steering) % 8 == 0, "the steering's atomics are aligned");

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
// The state file mapped, and open for locking (closed with this).
struct Opened {
  File* file = nullptr;
  Fd fd;
};
// Where the state lives: the setting, else the XDG state directory; "" for the process only.
std::string location();

// Maps the state file at `path`, creating it or replacing a damaged one of ours; called under the
// caller's lock. A file that is not ours (not a regular file, another user's, or without our
// header) is never written: on it, and on any failure, the result holds no file, after one line
// on standard error.
void open_file(const std::string& path, Opened* opened);

}  // namespace corvane_sim::state
