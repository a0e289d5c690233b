// A profile's text, read front to back in blocks, as many times as the reader needs: in memory
// (a shipped profile), or from an open regular file, which is never held whole, so that what a
// large file costs is only what the reader builds of it.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace corvane_sim {

class ProfileText {
 public:
  // `text` must outlive this.
  explicit ProfileText(std::string_view text);
  // The first `size` bytes of the open file `fd`, which stays the caller's.
  ProfileText(int fd, size_t size);

  // Back to the first byte.
  void rewind();
  // The next byte, or -1 at the end (or on a read error, see error()).
  int next() { return at_ < end_ ? static_cast<unsigned char>(*at_++) : refill(); }
  // Offset of the byte next() gives next.
  size_t offset() const { return done_ - static_cast<size_t>(end_ - at_); }
  // errno of a failed read, else 0.
  int error() const { return error_; }

  // "line L, column C: " of a byte offset, or "" for none (std::string::npos).
  std::string place(size_t offset);

 private:
  int refill();

  std::string_view text_;
  int fd_ = -1;
  size_t size_ = 0;
  size_t done_ = 0;  // bytes taken into the block so far
  std::unique_ptr<char[]> block_;
  const char* at_ = nullptr;
  const char* end_ = nullptr;
  int error_ = 0;
};

// The bytes of a ProfileText as an input iterator, for the JSON parser.
class ProfileTextIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ProfileTextIterator() = default;  // the end
  explicit ProfileTextIterator(ProfileText* text) : text_(text) { ++*this; }

  reference operator*() const { return value_; }
  ProfileTextIterator& operator++() {
    const int c = text_->next();
    if (c < 0) {
      text_ = nullptr;
    } else {
      value_ = static_cast<char>(c);
    }
    return *this;
  }
  // Only ever compared with the end.
  bool operator==(const ProfileTextIterator& other) const { return text_ == other.text_; }
  bool operator!=(const ProfileTextIterator& other) const { return text_ != other.text_; }

 private:
  ProfileText* text_ = nullptr;
  char value_ = 0;
};

}  // namespace corvane_sim
