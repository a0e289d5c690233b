// Immutable byte copies of native records, and checked views of their entry lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "corvane_smi/error.hpp"

namespace corvane_smi {

struct NativeAccess;

namespace detail {

// Records of this size or more are copied and cleared by the C library's memcpy and memset. GCC
// expands a fixed-size copy this large as `rep movsq` (or `rep stosq`), which takes several times
// longer for these sizes, and ten times longer on entries 4 bytes off an 8-byte boundary.
inline constexpr std::size_t kLibraryCopySize = 256;

// Kept out of line and opaque to the caller, so the size stays a run-time value.
#if defined(__has_cpp_attribute) && __has_cpp_attribute(gnu::noipa)
#define CORVANE_SMI_OPAQUE gnu::noipa
#else
#define CORVANE_SMI_OPAQUE gnu::noinline
#endif
[[CORVANE_SMI_OPAQUE]] inline void copy_bytes(std::byte* to, const std::byte* from,
                                              std::size_t size) noexcept {
  std::memcpy(to, from, size);
}
[[CORVANE_SMI_OPAQUE]] inline void clear_bytes(std::byte* to, std::size_t size) noexcept {
  std::memset(to, 0, size);
}
#undef CORVANE_SMI_OPAQUE

}  // namespace detail

// N bytes exactly as the native library laid them out. A default-made record is zero-filled,
// which is also how every output buffer must reach the library.
template <std::size_t N, std::size_t Align>
class Record {
 public:
  static constexpr std::size_t kSize = N;

  std::span<const std::byte, N> bytes() const noexcept {
    return std::span<const std::byte, N>(raw_);
  }

  // Public, so that every record and entry class inherits them with `using Record::Record`.
  Record() noexcept {
    if constexpr (N >= detail::kLibraryCopySize) {
      detail::clear_bytes(raw_, N);
    } else {
      std::memset(raw_, 0, N);
    }
  }
  explicit Record(std::span<const std::byte, N> bytes) noexcept { copy(bytes.data()); }
  Record(const Record& other) noexcept { copy(other.raw_); }
  Record& operator=(const Record& other) noexcept {
    copy(other.raw_);
    return *this;
  }

 protected:
  template <class T>
  T load(std::size_t offset) const noexcept {
    T value;
    std::memcpy(&value, raw_ + offset, sizeof value);
    return value;
  }
  std::span<const std::byte> field(std::size_t offset, std::size_t size) const noexcept {
    return std::span<const std::byte>(raw_ + offset, size);
  }

 private:
  friend struct NativeAccess;

  void copy(const std::byte* from) noexcept {
    if constexpr (N >= detail::kLibraryCopySize) {
      detail::copy_bytes(raw_, from, N);
    } else {
      std::memcpy(raw_, from, N);
    }
  }

  // Written by every constructor: zeros, or a copy of a record.
  alignas(Align) std::byte raw_[N];
};

// The valid entries of a list record, as copies made on access. A view: it lives no longer than
// the record it was taken from.
template <class Entry>
class Entries {
 public:
  using value_type = Entry;

  class iterator {
   public:
    iterator(const std::byte* at) noexcept : at_(at) {}
    Entry operator*() const noexcept {
      return Entry(std::span<const std::byte, Entry::kSize>(at_, Entry::kSize));
    }
    iterator& operator++() noexcept {
      at_ += Entry::kSize;
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    const std::byte* at_;
  };

  Entries(std::span<const std::byte> array, std::uint32_t count, std::size_t capacity)
      : first_(array.data()), size_(count) {
    // The library's count is untrusted: the array is never read past its capacity.
    if (count > capacity) fatal_index_out_of_range(capacity, capacity);
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  Entry operator[](std::size_t i) const noexcept { return Entry(bytes(i)); }
  // The bytes of entry `i`, to build the entry where it is kept instead of copying it there.
  std::span<const std::byte, Entry::kSize> bytes(std::size_t i) const noexcept {
    return std::span<const std::byte, Entry::kSize>(first_ + i * Entry::kSize, Entry::kSize);
  }
  iterator begin() const noexcept { return iterator(first_); }
  iterator end() const noexcept { return iterator(first_ + size_ * Entry::kSize); }

 private:
  const std::byte* first_;
  std::size_t size_;
};

}  // namespace corvane_smi
