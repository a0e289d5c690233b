// The value of a binding operation, or the SmiError it ended with.
#pragma once

#include <utility>
#include <variant>

#include "corvane_smi/error.hpp"

namespace corvane_smi {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(SmiError error) : state_(std::in_place_index<1>, error) {}
  // Builds the value in place, so a large record is filled where it will be returned.
  template <class... Args>
  explicit Result(std::in_place_t, Args&&... args)
      : state_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  SmiError error() const { return std::get<1>(state_); }

  void set_error(SmiError error) { state_.template emplace<1>(error); }

 private:
  std::variant<T, SmiError> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(SmiError error) : error_(error) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  SmiError error() const { return *error_; }

 private:
  std::optional<SmiError> error_;
};

}  // namespace corvane_smi
