/*
 * Resolves a path to an open directory descriptor plus a last name, doing by hand the symbolic
 * link handling the kernel would otherwise do unseen. locate keeps a queue of components still to
 * walk and one descriptor for the directory reached; split feeds the queue, first from the path,
 * then from each link's target. On success the descriptor passes to the Place, which closes it; on
 * failure it is closed here and a message is returned.
 */
#include "safe_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

namespace corvane_sim::paths {

namespace {

// As the kernel: more links on one path is a loop.
constexpr int kMaxLinks = 40;

// Empty parts are kept: "/tmp/f" gives "", "tmp", "f", and "a/" gives "a", "". The walk skips the
// inner ones, while an empty last part tells locate that the path names a directory.
void split(const std::string& path, std::deque<std::string>* into) {
  std::deque<std::string> parts;
  size_t from = 0;
  while (from <= path.size()) {
    const size_t to = std::min(path.find('/', from), path.size());
    parts.push_back(path.substr(from, to - from));
    from = to + 1;
  }
  // In front of what is still to walk.
  into->insert(into->begin(), parts.begin(), parts.end());
}

std::string why_errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

Place::~Place() {
  if (dir_ >= 0) close(dir_);
}

Place::Place(Place&& other) noexcept
    : dir_(std::exchange(other.dir_, -1)), name_(std::move(other.name_)) {}

Place& Place::operator=(Place&& other) noexcept {
  // Without this test a self-move would close the descriptor and go on holding its number.
  if (this != &other) {
    if (dir_ >= 0) close(dir_);
    dir_ = std::exchange(other.dir_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

std::string locate(const std::string& path, bool make_directories, Place* place) {
  if (path.empty()) return "an empty path";
  std::deque<std::string> rest;
  split(path, &rest);
  const uid_t me = geteuid();
  int dir = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return why_errno(path[0] == '/' ? "/" : ".");
  std::string walked = path[0] == '/' ? "" : ".";  // for messages
  int links = 0;
  // The message is built before this runs, so close cannot change the errno it reports.
  auto fail = [&](const std::string& why) {
    close(dir);
    return why;
  };
  while (rest.size() > 1) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name.empty() || name == ".") continue;
    const std::string here = walked + "/" + name;
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !make_directories) return fail(why_errno(here));
      // Another process may have made the name first; the second look then judges whatever is
      // there, even a link.
      if (mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return fail(why_errno(here));
      if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(why_errno(here));
    }
    if (S_ISLNK(st.st_mode)) {
      struct stat parent;
      if (fstat(dir, &parent) != 0) return fail(why_errno(walked));
      const bool shared = (parent.st_mode & S_ISVTX) != 0 && (parent.st_mode & S_IWOTH) != 0;
      if (shared && st.st_uid != me && st.st_uid != parent.st_uid) {
        return fail("it goes through the symbolic link " + here + " of user " +
                    std::to_string(st.st_uid) + " in a directory every user can write");
      }
      if (++links > kMaxLinks) return fail(here + ": " + std::strerror(ELOOP));
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      const ssize_t n = readlinkat(dir, name.c_str(), target.data(), target.size());
      if (n < 0) return fail(why_errno(here));
      // A link that changed size since is read again.
      if (static_cast<size_t>(n) >= target.size()) {
        rest.push_front(name);
        --links;
        continue;
      }
      target.resize(static_cast<size_t>(n));
      if (target.empty()) return fail(here + ": " + std::strerror(ENOENT));
      if (target[0] == '/') {
        const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) return fail(why_errno("/"));
        close(dir);
        dir = root;
        walked = "";
      }
      // A relative target starts from dir, still the directory holding the link: with "x/y" for
      // "a" in "a/f", the queue becomes "x", "y", "f".
      split(target, &rest);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return fail(here + ": " + std::strerror(ENOTDIR));
    // Should the name have become a link since fstatat, O_NOFOLLOW with O_DIRECTORY makes the open
    // fail instead of following it.
    const int next = openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail(why_errno(here));
    close(dir);
    dir = next;
    walked = here;
  }
  std::string last = std::move(rest.front());
  if (last.empty() || last == "." || last == "..") return fail("it names a directory");
  // A reused place gives up its old directory only now, so a failed walk leaves it unchanged.
  if (place->dir_ >= 0) close(place->dir_);
  place->dir_ = dir;
  place->name_ = std::move(last);
  return "";
}

// Permission bits in the mode are ignored, and the result is a literal that needs no freeing.
const char* kind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a directory";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFLNK:
      return "a symbolic link";
    default:
      return "not a regular file";
  }
}

}  // namespace corvane_sim::paths
