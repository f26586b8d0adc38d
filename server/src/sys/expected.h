#pragma once
// A value, or the message that says why there is none: the one way an operation here
// reports a failure its caller is expected to handle (bad arguments, a refused conversion,
// an HTTP outcome, a file that could not be written). Exceptions stay for faults nobody
// nearby can mend. The names follow C++23's std::expected<T, std::string>, so the type can
// give way to it once the tree moves to that standard.
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace sys {

// The failure side: `return sys::Unexpected{"what went wrong"};`
struct Unexpected {
  std::string message;
};

template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(Unexpected failure) : state_(std::in_place_index<1>, std::move(failure.message)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Only when has_value(); otherwise std::bad_variant_access.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The value, or `fallback` when there is none.
  T value_or(T fallback) const& { return has_value() ? value() : std::move(fallback); }

  // Only when !has_value(); otherwise std::bad_variant_access.
  const std::string& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, std::string> state_;
};

// Success with nothing to carry: `return {};` or `return sys::Unexpected{...};`.
template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Unexpected failure) : error_(std::move(failure.message)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

// The adapter for a caller that lets a failure through as an exception rather than handle
// it here: the value, or std::runtime_error carrying the message.
inline void or_throw(const Expected<void>& result) {
  if (!result) throw std::runtime_error(result.error());
}
template <class T>
T or_throw(Expected<T> result) {
  if (!result) throw std::runtime_error(result.error());
  return std::move(result).value();
}

}  // namespace sys
