/*
 * Hands out a profile's bytes one at a time, from memory or through a single block that pread
 * fills. next() consumes the window between at_ and end_ and calls refill() once it is empty. Text
 * in memory is one window from the start, so there refill() only reports the end.
 */
#include "profile_text.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace corvane_sim {

namespace {

constexpr size_t kBlock = 64 << 10;

}  // namespace

ProfileText::ProfileText(std::string_view text) : text_(text), size_(text.size()) { rewind(); }

ProfileText::ProfileText(int fd, size_t size)
    : fd_(fd), size_(size), block_(new char[std::min(size, kBlock) + 1]) {
  rewind();
}

void ProfileText::rewind() {
  error_ = 0;
  if (fd_ < 0) {
    at_ = text_.data();
    end_ = at_ + text_.size();
    done_ = text_.size();
  } else {
    at_ = end_ = block_.get();
    done_ = 0;
  }
}

int ProfileText::refill() {
  if (fd_ < 0 || done_ >= size_ || error_ != 0) return -1;
  const size_t want = std::min(size_ - done_, kBlock);
  ssize_t n;
  do {
    n = pread(fd_, block_.get(), want, static_cast<off_t>(done_));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // A file cut short since it was measured ends here; a failed read says why.
    if (n < 0) error_ = errno;
    // The smaller size outlives rewind(), so a later pass stops here at the latest.
    size_ = done_;
    return -1;
  }
  at_ = block_.get();
  end_ = at_ + n;
  done_ += static_cast<size_t>(n);
  return static_cast<unsigned char>(*at_++);
}

std::string ProfileText::place(size_t offset) {
  if (offset == std::string::npos) return "";
  rewind();
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset; ++i) {
    const int c = next();
    if (c < 0) return "";
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
}

}  // namespace corvane_sim
