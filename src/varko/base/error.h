#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace varko {

// An error as a value: the text shown to the user, and where it came from so that callers can
// tell one kind of failure from another (the duplicate-key test reads domain and code).
struct Error {
  std::string message;
  uint32_t domain = 0;  // the database client's error domain; 0 for the program's own errors
  uint32_t code = 0;
};

// Absent on success.
using MaybeError = std::optional<Error>;

// A value, or the error that kept it from being made: never both, never neither.
template <class T, class E = Error>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : held_(std::in_place_index<0>, std::move(value)) {}
  Expected(E error) : held_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return held_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // The value; only when there is one.
  T& operator*() & { return std::get<0>(held_); }
  const T& operator*() const& { return std::get<0>(held_); }
  T* operator->() { return &std::get<0>(held_); }
  const T* operator->() const { return &std::get<0>(held_); }

  // The error; only when there is no value.
  const E& error() const { return std::get<1>(held_); }

 private:
  std::variant<T, E> held_;
};

}  // namespace varko
