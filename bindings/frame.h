// The call frame every module function shares: bind the arguments, convert each
// by its kind, call the body, and turn its outcome into a result or an exception.
//
// A function is a body whose C++ parameter types name the argument kinds:
//   Text                  text: a str (or subclass), as UTF-8
//   std::optional<Text>   optional text: None or text
//   std::int64_t          64-bit integer (anything with __index__)
//   std::int32_t          32-bit integer
//   bool                  boolean: exactly bool, or a numpy bool
//   PyObject*             object: borrowed, converted by the body
// plus a Signature with its name and parameter names. Adding a function of 29
// parameters is one Signature and one body; `entry<Sig, Body>` is its C entry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bindings/error.h"
#include "bindings/py_ref.h"
#include "bindings/python.h"
#include "core/error.h"

namespace vessa::bindings {

/// A function's name and its parameter names, in declaration order. All are
/// string literals (NUL-terminated), which the error messages rely on.
struct Signature {
  std::string_view name;
  std::span<const std::string_view> params;
};

/// The UTF-8 of a text argument, read where the interpreter keeps it: inside
/// the str (3.10 and later; the frame holds the str for the whole call) or in
/// the bytes object it made, which `bytes_` then owns (3.9).
class Text {
 public:
  Text(PyRef bytes, std::string_view view, bool ascii)
      : bytes_(std::move(bytes)), view_(view), ascii_(ascii) {}
  std::string_view view() const noexcept { return view_; }
  /// Whether every character is ASCII.
  bool ascii() const noexcept { return ascii_; }

 private:
  PyRef bytes_;
  std::string_view view_;
  bool ascii_;
};

/// What a body returns: a new result object, a core error (raised as
/// ValueError), or an exception it has already set.
class Outcome {
 public:
  Outcome(PyRef result) : state_(std::move(result)) {}
  Outcome(core::CoreError error) : state_(std::move(error)) {}
  Outcome(ErrorSet error) : state_(error) {}

  /// The new reference to return, or nullptr with exactly one exception set.
  PyObject* finish() &&;

 private:
  std::variant<PyRef, core::CoreError, ErrorSet> state_;
};

// Argument kinds.
PyResult<Text> convert_text(PyObject* arg);
PyResult<std::optional<Text>> convert_optional_text(PyObject* arg);
PyResult<std::int64_t> convert_int64(PyObject* arg);
PyResult<std::int32_t> convert_int32(PyObject* arg);
PyResult<bool> convert_bool(PyObject* arg);

template <typename T>
PyResult<T> convert_arg(PyObject* arg) {
  if constexpr (std::is_same_v<T, Text>) {
    return convert_text(arg);
  } else if constexpr (std::is_same_v<T, std::optional<Text>>) {
    return convert_optional_text(arg);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return convert_int64(arg);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return convert_int32(arg);
  } else if constexpr (std::is_same_v<T, bool>) {
    return convert_bool(arg);
  } else {
    static_assert(std::is_same_v<T, PyObject*>, "no argument kind for this parameter type");
    return arg;
  }
}

/// Fills `slots` (all null on entry) from the positional tuple and keyword
/// dict, borrowing from them; on failure sets the binding TypeError and returns
/// false. Runs no Python code when it succeeds. `names` holds the interned
/// parameter names (entries may be null), compared by identity before any text
/// comparison: keywords at a call site are interned too.
bool bind_arguments(const Signature& sig, PyObject* const* names, PyObject* args, PyObject* kwargs,
                    PyObject** slots);

/// The arguments of one call, held by strong references from binding until the
/// body has returned. Converting one argument can run Python code (an
/// __index__, a __float__ inside a value) that drops the caller's references,
/// for example by clearing the keyword dict the arguments were borrowed from;
/// the arguments, and the text views into their UTF-8, must outlive it.
template <std::size_t N>
class BoundArguments {
 public:
  BoundArguments() noexcept = default;
  BoundArguments(const BoundArguments&) = delete;
  BoundArguments& operator=(const BoundArguments&) = delete;
  ~BoundArguments() {
    if (!held_) return;
    for (PyObject* arg : slots_) Py_DECREF(arg);
  }

  /// Where bind_arguments writes.
  PyObject** slots() noexcept { return slots_.data(); }
  /// Once binding has filled every slot, before any Python code runs.
  void hold() noexcept {
    for (PyObject* arg : slots_) Py_INCREF(arg);
    held_ = true;
  }

 private:
  std::array<PyObject*, N> slots_{};
  bool held_ = false;
};

/// The interned str of each parameter name, made once per function and kept
/// for the process; null where one could not be made.
template <std::size_t N>
std::array<PyObject*, N> intern_parameter_names(const Signature& sig) {
  std::array<PyObject*, N> names{};
  for (std::size_t i = 0; i < N; ++i) {
    names[i] = PyUnicode_InternFromString(sig.params[i].data());
    // Without it the name is compared by text; a MemoryError ends this call,
    // and the next call makes the names again.
    if (names[i] == nullptr && !drop_error()) throw PendingPythonError{};
  }
  return names;
}

/// Turns a pending exactly-TypeError into "argument '{name}': {message}".
ErrorSet prefix_argument_error(std::string_view name);

// Result objects. Each makes a new object or faults ("Python API call failed").
PyRef to_py_str(std::string_view utf8);
/// The str of a text written from the text argument `source`: when that is
/// ASCII, only its escapes could have brought other characters in, and the
/// text is decoded at once without being looked over first (see new_str).
PyRef to_py_str(std::string_view utf8, const Text& source);
PyRef to_py_bytes(std::string_view data);
PyRef to_py_uint(std::uint64_t v);

/// A new tuple that takes over `items` (each a PyRef), in order.
template <typename... Items>
PyRef to_py_tuple(Items&&... items) {
  PyRef tuple = checked_result(PyTuple_New(static_cast<Py_ssize_t>(sizeof...(Items))));
  Py_ssize_t i = 0;
  // PyTuple_SetItem cannot fail on a fresh tuple of the right size; it steals each item.
  (PyTuple_SetItem(tuple.get(), i++, items.release()), ...);
  return tuple;
}

namespace detail {

template <typename F>
struct BodyTraits;
template <typename... Args>
struct BodyTraits<Outcome (*)(Args...)> {
  using Params = std::tuple<std::remove_cvref_t<Args>...>;
  static constexpr std::size_t arity = sizeof...(Args);
};

template <const Signature& Sig, auto Body, std::size_t... I>
PyObject* convert_and_call(PyObject* const* slots, std::index_sequence<I...>) {
  using Params = typename BodyTraits<decltype(Body)>::Params;
  std::tuple<std::optional<std::tuple_element_t<I, Params>>...> converted;
  // Declaration order; the first failure ends the call and later arguments are not examined.
  auto convert_one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    auto r = convert_arg<std::tuple_element_t<J, Params>>(slots[J]);
    if (!r) {
      prefix_argument_error(Sig.params[J]);
      return false;
    }
    std::get<J>(converted).emplace(std::move(r).value());
    return true;
  };
  if (!(convert_one(std::integral_constant<std::size_t, I>{}) && ...)) return nullptr;
  return Body(std::move(*std::get<I>(converted))...).finish();
}

}  // namespace detail

/// The C entry of a module function (METH_VARARGS | METH_KEYWORDS).
template <const Signature& Sig, auto Body>
PyObject* entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) noexcept {
  constexpr std::size_t arity = detail::BodyTraits<decltype(Body)>::arity;
  static_assert(Sig.params.size() == arity, "signature and body disagree on the parameters");
  return fault_boundary([&]() -> PyObject* {
    static const std::array<PyObject*, arity> names = intern_parameter_names<arity>(Sig);
    BoundArguments<arity> bound;
    if (!bind_arguments(Sig, names.data(), args, kwargs, bound.slots())) return nullptr;
    bound.hold();
    return detail::convert_and_call<Sig, Body>(bound.slots(), std::make_index_sequence<arity>{});
  });
}

}  // namespace vessa::bindings
