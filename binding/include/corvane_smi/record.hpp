// Immutable byte copies of native records, and checked views of their entry lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "corvane_smi/error.hpp"

namespace corvane_smi {

struct NativeAccess;

// N bytes exactly as the native library laid them out. A default-made record is zero-filled,
// which is also how every output buffer must reach the library.
template <std::size_t N, std::size_t Align>
class Record {
 public:
  static constexpr std::size_t kSize = N;

  std::span<const std::byte, N> bytes() const noexcept { return std::span<const std::byte, N>(raw_); }

 protected:
  Record() = default;
  explicit Record(std::span<const std::byte, N> bytes) noexcept {
    std::memcpy(raw_, bytes.data(), N);
  }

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
  alignas(Align) std::byte raw_[N]{};
};

// The valid entries of a list record, as copies made on access. A view: it lives no longer than
// the record it was taken from.
template <class Entry>
class Entries {
 public:
  class iterator {
   public:
    iterator(const std::byte* at) noexcept : at_(at) {}
    Entry operator*() const noexcept { return Entry(std::span<const std::byte, Entry::kSize>(at_, Entry::kSize)); }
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
  Entry operator[](std::size_t i) const noexcept {
    return Entry(std::span<const std::byte, Entry::kSize>(first_ + i * Entry::kSize, Entry::kSize));
  }
  iterator begin() const noexcept { return iterator(first_); }
  iterator end() const noexcept { return iterator(first_ + size_ * Entry::kSize); }

 private:
  const std::byte* first_;
  std::size_t size_;
};

}  // namespace corvane_smi
