// Finding the directory of a file we write without following a symbolic link another user
// planted: our tools run as root, and a link in a shared directory such as /tmp must not point
// root's writes at a file of the link owner's choosing.
#pragma once

#include <sys/types.h>

#include <string>

namespace corvane_sim::paths {

// A directory held open, and the name of a file in it: every later step (stat, open, create,
// rename) is made relative to the directory, so the walk cannot be redirected afterwards.
class Place {
 public:
  Place() = default;
  ~Place();
  Place(Place&& other) noexcept;
  Place& operator=(Place&& other) noexcept;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  int dir() const { return dir_; }
  const char* name() const { return name_.c_str(); }

 private:
  friend std::string locate(const std::string& path, bool make_directories, Place* place);
  int dir_ = -1;
  std::string name_;
};

// Walks the directories of `path` one component at a time (making missing ones with mode 0700
// when `make_directories`) up to its last component. A symbolic link on the way is followed
// unless it lies in a sticky, world-writable directory and belongs neither to this user nor to
// the directory's owner (the rule of the kernel's protected_symlinks, which may be off). The last
// component is not looked at. Returns "" with `place` set, or why the path cannot be used.
std::string locate(const std::string& path, bool make_directories, Place* place);

// "a directory", "a FIFO", ... for a file of this mode.
const char* kind(mode_t mode);

}  // namespace corvane_sim::paths
