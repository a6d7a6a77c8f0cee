// The UTF-8 of a str, with as few copies as the running interpreter allows.
#pragma once

#include <cstddef>
#include <string_view>

#include "bindings/error.h"
#include "bindings/py_ref.h"
#include "bindings/python.h"

namespace vessa::bindings {

/// Writes the strict UTF-8 of the str `s` to `out`. From 3.10 on (where
/// PyUnicode_AsUTF8AndSize is in the limited API) `out` views the UTF-8 the
/// interpreter keeps inside the str, valid while `s` lives; on 3.9 it views a
/// bytes object that `owner` then holds. On failure (a lone surrogate's
/// UnicodeEncodeError) the exception is set and false is returned. Inline:
/// walks call it for every new key.
inline bool str_utf8(PyObject* s, std::string_view& out, PyRef& owner);

/// A new str of the well-formed UTF-8 `utf8`, or null with the exception set,
/// as PyUnicode_FromStringAndSize; a text that mixes long ASCII runs with
/// characters above U+00FF, or is dense with characters up to U+FFFF, is made
/// faster. Without `look_over` (for a text
/// that is most likely ASCII) it is decoded at once without being looked
/// over for them first.
inline PyObject* new_str(std::string_view utf8, bool look_over = true);

/// `new_str` of a text of `look_over_from` bytes or more, below
/// `look_over_below`, looked over.
PyObject* new_str_looked_over(std::string_view utf8);

namespace unicode_detail {

// A text is looked over for its pieces from this size (two of the shortest
// ASCII runs that become pieces) up to the size from which it is decoded at
// once whatever it holds.
inline constexpr std::size_t look_over_from = 512;
inline constexpr std::size_t look_over_below = std::size_t{16} << 20;

// PyUnicode_AsUTF8AndSize of the running interpreter, looked up once when the
// module loads; null before 3.10, whose strings take the bytes road
// (str_utf8_bytes).
using AsUtf8AndSize = const char* (*)(PyObject*, Py_ssize_t*);
extern const AsUtf8AndSize as_utf8_and_size;
bool str_utf8_bytes(PyObject* s, std::string_view& out, PyRef& owner);

}  // namespace unicode_detail

inline bool str_utf8(PyObject* s, std::string_view& out, PyRef& owner) {
  if (const unicode_detail::AsUtf8AndSize fn = unicode_detail::as_utf8_and_size) [[likely]] {
    Py_ssize_t size = 0;
    const char* data = fn(s, &size);
    if (data == nullptr) return false;
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
  }
  return unicode_detail::str_utf8_bytes(s, out, owner);
}

inline PyObject* new_str(std::string_view utf8, bool look_over) {
  // Most texts (keys, short values) are decoded here, without a call.
  if (look_over && utf8.size() >= unicode_detail::look_over_from && utf8.size() < unicode_detail::look_over_below) {
    return new_str_looked_over(utf8);
  }
  return PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size()));
}

}  // namespace vessa::bindings
