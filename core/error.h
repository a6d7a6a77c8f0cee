// Error values of the core, and the fault path for broken invariants.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <variant>

namespace vessa::core {

/// The two kinds of failure every core operation may report.
enum class CoreErrorKind { InvalidJson = 0, Serialization = 1 };

/// The error of every core operation: a kind and one message text.
struct CoreError {
  CoreErrorKind kind;
  std::string message;

  static CoreError invalid_json(std::string message) {
    return {CoreErrorKind::InvalidJson, std::move(message)};
  }
  static CoreError serialization(std::string message) {
    return {CoreErrorKind::Serialization, std::move(message)};
  }
  /// "invalid json: {message}" or "serialization error: {message}".
  std::string to_string() const;
};

/// A value or an error. Member names follow std::expected, so this becomes an
/// alias once our floor is C++23 (GCC 12 offers <expected> only in c++2b mode).
template <typename T, typename E = CoreError>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // implicit,
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // so `return x;`
  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

/// A broken invariant inside the native code. Thrown only by `fault`, caught
/// only at the bindings boundary, which raises it as the fault exception.
class InternalFault : public std::exception {
 public:
  explicit InternalFault(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

/// Writes "file:line: message" to standard error, then throws InternalFault.
[[noreturn]] void fault(const char* file, int line, std::string message);

}  // namespace vessa::core

#define VESSA_CHECK(cond, msg)                              \
  do {                                                      \
    if (!(cond)) ::vessa::core::fault(__FILE__, __LINE__, (msg)); \
  } while (false)
