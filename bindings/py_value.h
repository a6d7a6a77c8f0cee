// What a Python object is as a JSON value: the ordered type tests of the
// conversion, in one place for every walk over Python objects.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>

#include "bindings/error.h"
#include "bindings/py_ref.h"
#include "bindings/python.h"
#include "bindings/unicode.h"

namespace vessa::bindings {

/// Containers nested deeper than this raise RecursionError instead of
/// converting: the 1025th nested container fails. Walks keep their own stack,
/// so the bound is not about the native stack but about what a caller may mean.
constexpr unsigned max_conversion_depth = 1024;

/// The fixed TypeError text for an object of no supported type.
constexpr const char* unsupported_type_message =
    "unsupported value type for export payload processing: expected None, bool, int, float, "
    "str, list, tuple or dict";

/// The kind the type tests give an object. NaN and the infinities are Null.
enum class PyValueKind : std::uint8_t { Null, Bool, Integer, Float, String, List, Tuple, Dict };

/// One classified object: its kind and, for a scalar, its value.
struct PyValue {
  PyValueKind kind = PyValueKind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  double number = 0;
  /// String: the strict UTF-8, inside the str on 3.10 and later (valid while
  /// the str lives), else inside the bytes object that `owner` holds.
  std::string_view text;
  PyRef owner;
};

/// Applies the type tests to `obj` in order and fills `out`. A failed test is
/// dropped only when its exception derives from Exception and is no
/// MemoryError; any other (KeyboardInterrupt, SystemExit, MemoryError, ...)
/// ends the conversion, and our own fault is raised again. False with the
/// exception set: that one, or the unsupported-type TypeError.
bool classify_py_value(PyObject* obj, PyValue& out);

/// What `classify_exact_py_value` made of an object.
enum class ExactClass : std::uint8_t { done, failed, other };

namespace py_value_detail {

// The parts of `classify_exact_py_value` kept out of line: an exact str and an
// exact int.
ExactClass exact_str(PyObject* obj, PyValue& out);
ExactClass exact_int(PyObject* obj, PyValue& out);

inline void set_float(double v, PyValue& out) {
  out.kind = std::isfinite(v) ? PyValueKind::Float : PyValueKind::Null;
  out.number = v;
}

}  // namespace py_value_detail

/// `classify_py_value` for an object of an exact built-in type (str, int,
/// float, None, bool, dict, list, tuple), for which the ordered tests can end
/// in one place only: done (`out` filled) or failed (the exception set), and
/// no Python code ran. `other` for any other type, whose tests
/// `classify_py_value` runs (and they may run the object's code). Inline: the
/// walks call it for every object.
inline ExactClass classify_exact_py_value(PyObject* obj, PyValue& out) {
  if (PyUnicode_CheckExact(obj)) return py_value_detail::exact_str(obj, out);
  if (PyLong_CheckExact(obj)) return py_value_detail::exact_int(obj, out);
  if (PyFloat_CheckExact(obj)) {
    py_value_detail::set_float(PyFloat_AsDouble(obj), out);
    return ExactClass::done;
  }
  if (obj == Py_None) {
    out.kind = PyValueKind::Null;
    return ExactClass::done;
  }
  if (PyDict_CheckExact(obj)) {
    out.kind = PyValueKind::Dict;
    return ExactClass::done;
  }
  if (PyList_CheckExact(obj)) {
    out.kind = PyValueKind::List;
    return ExactClass::done;
  }
  if (PyTuple_CheckExact(obj)) {
    out.kind = PyValueKind::Tuple;
    return ExactClass::done;
  }
  if (obj == Py_True || obj == Py_False) {
    out.kind = PyValueKind::Bool;
    out.boolean = obj == Py_True;
    return ExactClass::done;
  }
  return ExactClass::other;
}

namespace py_value_detail {

// The failures of `py_key_text`, out of line.
bool key_not_str(PyObject* key);
bool key_without_utf8();

}  // namespace py_value_detail

/// The UTF-8 of a dict key, which must be a str: TypeError "'{}' object cannot
/// be cast as 'str'" otherwise, and the interpreter's UnicodeEncodeError for a
/// lone surrogate. `text` views as PyValue::text does, `owner` on 3.9.
inline bool py_key_text(PyObject* key, std::string_view& text, PyRef& owner) {
  if (!PyUnicode_CheckExact(key) && !PyUnicode_Check(key)) return py_value_detail::key_not_str(key);
  if (!str_utf8(key, text, owner)) return py_value_detail::key_without_utf8();
  return true;
}

/// Sets the RecursionError of a conversion past `max_conversion_depth`.
ErrorSet conversion_too_deep();

}  // namespace vessa::bindings
