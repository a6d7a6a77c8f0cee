#include "bindings/py_value.h"

#include <cmath>
#include <string>

#include "bindings/frame.h"
#include "bindings/unicode.h"

namespace vessa::bindings {
namespace {

ErrorSet unsupported() {
  PyErr_SetString(PyExc_TypeError, unsupported_type_message);
  return {};
}

void set_integer(long long v, PyValue& out) {
  out.kind = PyValueKind::Integer;
  out.integer = static_cast<std::int64_t>(v);
}

using py_value_detail::set_float;

// An exact int: within 64 bits an integer, beyond the nearest double, and
// beyond even that no supported type.
bool classify_exact_int(PyObject* obj, PyValue& out) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred() != nullptr) return false;
    set_integer(v, out);
    return true;
  }
  const double d = PyLong_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred() != nullptr) {
    if (!drop_error()) return false;
    unsupported();
    return false;
  }
  set_float(d, out);
  return true;
}

// The text kind: false, with the exception set, when the str has no UTF-8.
bool str_text(PyObject* obj, PyValue& out) {
  if (!str_utf8(obj, out.text, out.owner)) return false;
  out.kind = PyValueKind::String;
  return true;
}

}  // namespace

ErrorSet conversion_too_deep() {
  const std::string message = "maximum nesting depth of " + std::to_string(max_conversion_depth) +
                              " exceeded while converting a Python object";
  PyErr_SetString(PyExc_RecursionError, message.c_str());
  return {};
}

bool py_value_detail::key_not_str(PyObject* key) {
  cast_error(key, "str");
  return false;
}

bool py_value_detail::key_without_utf8() {
  take_error();  // a lone surrogate's UnicodeEncodeError
  return false;
}

ExactClass py_value_detail::exact_str(PyObject* obj, PyValue& out) {
  if (str_text(obj, out)) return ExactClass::done;
  if (!drop_error()) return ExactClass::failed;
  unsupported();
  return ExactClass::failed;
}

ExactClass py_value_detail::exact_int(PyObject* obj, PyValue& out) {
  return classify_exact_int(obj, out) ? ExactClass::done : ExactClass::failed;
}

bool classify_py_value(PyObject* obj, PyValue& out) {
  // Exact built-in types first (1. and the kinds they can only be).
  switch (classify_exact_py_value(obj, out)) {
    case ExactClass::done:
      return true;
    case ExactClass::failed:
      return false;
    case ExactClass::other:
      break;
  }
  // 2. The boolean kind (numpy booleans).
  if (auto b = convert_bool(obj)) {
    out.kind = PyValueKind::Bool;
    out.boolean = b.value();
    return true;
  }
  if (!drop_error()) return false;
  // 3. The 64-bit integer kind.
  if (auto i = convert_int64(obj)) {
    set_integer(i.value(), out);
    return true;
  }
  if (!drop_error()) return false;
  // 4. The interpreter's float conversion.
  const double d = PyFloat_AsDouble(obj);
  if (!(d == -1.0 && PyErr_Occurred() != nullptr)) {
    set_float(d, out);
    return true;
  }
  if (!drop_error()) return false;
  // 5. The text kind.
  if (PyUnicode_Check(obj)) {
    if (str_text(obj, out)) return true;
    if (!drop_error()) return false;
  }
  // 6 to 8. Containers, subclasses included.
  if (PyList_Check(obj)) {
    out.kind = PyValueKind::List;
    return true;
  }
  if (PyTuple_Check(obj)) {
    out.kind = PyValueKind::Tuple;
    return true;
  }
  if (PyDict_Check(obj)) {
    out.kind = PyValueKind::Dict;
    return true;
  }
  unsupported();
  return false;
}

}  // namespace vessa::bindings
