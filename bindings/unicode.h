// The UTF-8 of a str, with as few copies as the running interpreter allows.
#pragma once

#include <string_view>

#include "bindings/error.h"
#include "bindings/py_ref.h"
#include "bindings/python.h"

namespace vessa::bindings {

/// Writes the strict UTF-8 of the str `s` to `out`. From 3.10 on (where
/// PyUnicode_AsUTF8AndSize is in the limited API) `out` views the UTF-8 the
/// interpreter keeps inside the str, valid while `s` lives; on 3.9 it views a
/// bytes object that `owner` then holds. On failure (a lone surrogate's
/// UnicodeEncodeError) the exception is set and false is returned.
bool str_utf8(PyObject* s, std::string_view& out, PyRef& owner);

/// A new str of the well-formed UTF-8 `utf8`, or null with the exception set,
/// as PyUnicode_FromStringAndSize; a text that mixes long ASCII runs with
/// characters above U+00FF is made faster. Without `look_over` (for a text
/// that is most likely ASCII) it is decoded at once without being looked
/// over for them first.
PyObject* new_str(std::string_view utf8, bool look_over = true);

}  // namespace vessa::bindings
