#include "bindings/conversion.h"

#include <cmath>
#include <string>
#include <vector>

#include "bindings/frame.h"

namespace vessa::bindings {
namespace {

using core::JsonArray;
using core::JsonMember;
using core::JsonObject;
using core::JsonValue;

PyResult<JsonValue> convert(PyObject* obj, unsigned depth);

ErrorSet too_deep() {
  std::string message = "maximum nesting depth of " + std::to_string(max_conversion_depth) +
                        " exceeded while converting a Python object";
  PyErr_SetString(PyExc_RecursionError, message.c_str());
  return {};
}

ErrorSet unsupported() {
  PyErr_SetString(PyExc_TypeError, unsupported_type_message);
  return {};
}

JsonValue from_int64(long long v) {
  return v >= 0 ? JsonValue::from_unsigned(static_cast<std::uint64_t>(v))
                : JsonValue::from_signed(static_cast<std::int64_t>(v));
}

JsonValue from_double(double v) {
  if (!std::isfinite(v)) return JsonValue();
  return JsonValue::from_float(v);
}

// The UTF-8 of a str, or nullopt (with the error dropped or kept by the caller).
std::optional<std::string> utf8_of(PyObject* s) {
  PyRef utf8 = PyRef::steal(PyUnicode_AsUTF8String(s));
  if (!utf8) return std::nullopt;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(utf8.get(), &data, &size) < 0) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

PyResult<JsonValue> convert_exact_int(PyObject* obj) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred() != nullptr) return take_error();
    return from_int64(v);
  }
  // Beyond 64 bits: the nearest double, or no supported type when even that overflows.
  double d = PyLong_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred() != nullptr) {
    drop_error();
    return unsupported();
  }
  return from_double(d);
}

PyResult<JsonValue> convert_sequence(PyObject* obj, bool is_list, unsigned depth) {
  const Py_ssize_t start_len = is_list ? PyList_Size(obj) : PyTuple_Size(obj);
  if (start_len < 0) return take_error();
  JsonArray items;
  items.reserve(static_cast<std::size_t>(start_len));
  for (Py_ssize_t i = 0;; ++i) {
    // Code run by an item's conversion may shrink the list: re-read its length each step.
    Py_ssize_t len = start_len;
    if (is_list) len = std::min(len, PyList_Size(obj));
    if (i >= len) break;
    PyRef item = PyRef::borrow(is_list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i));
    if (!item) return take_error();
    auto v = convert(item.get(), depth + 1);
    if (!v) return ErrorSet{};
    items.push_back(std::move(v).value());
  }
  return JsonValue(std::move(items));
}

PyResult<JsonValue> convert_dict(PyObject* obj, unsigned depth) {
  const Py_ssize_t start_size = PyDict_Size(obj);
  if (start_size < 0) return take_error();
  Py_ssize_t expected = start_size;
  std::vector<JsonMember> members;
  members.reserve(static_cast<std::size_t>(start_size));
  Py_ssize_t pos = 0;
  for (;;) {
    if (PyDict_Size(obj) != start_size) {
      core::fault(__FILE__, __LINE__, "dictionary changed size during iteration");
    }
    if (expected < 0) core::fault(__FILE__, __LINE__, "dictionary keys changed during iteration");
    PyObject* key_borrowed = nullptr;
    PyObject* value_borrowed = nullptr;
    if (!PyDict_Next(obj, &pos, &key_borrowed, &value_borrowed)) break;
    --expected;
    // Hold both: converting the value may run code that drops them from the dict.
    PyRef key = PyRef::borrow(key_borrowed);
    PyRef value = PyRef::borrow(value_borrowed);
    if (!PyUnicode_Check(key.get())) return cast_error(key.get(), "str");
    auto key_text = utf8_of(key.get());
    if (!key_text) return take_error();  // UnicodeEncodeError of a lone surrogate
    auto v = convert(value.get(), depth + 1);
    if (!v) return ErrorSet{};
    members.emplace_back(std::move(*key_text), std::move(v).value());
  }
  if (expected < 0) core::fault(__FILE__, __LINE__, "dictionary keys changed during iteration");
  return JsonValue(JsonObject::from_unsorted(std::move(members)));
}

PyResult<JsonValue> convert(PyObject* obj, unsigned depth) {
  if (obj == Py_None) return JsonValue();
  // Exact built-in types first: for them the ordered type tests below can only
  // end in one place, so go there without the failed attempts.
  if (PyUnicode_CheckExact(obj)) {
    auto s = utf8_of(obj);
    if (!s) {
      drop_error();
      return unsupported();
    }
    return JsonValue(std::move(*s));
  }
  if (PyLong_CheckExact(obj)) return convert_exact_int(obj);
  if (PyFloat_CheckExact(obj)) return from_double(PyFloat_AsDouble(obj));
  if (PyDict_CheckExact(obj) || PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    if (depth >= max_conversion_depth) return too_deep();
    if (PyDict_CheckExact(obj)) return convert_dict(obj, depth);
    return convert_sequence(obj, PyList_CheckExact(obj), depth);
  }
  if (obj == Py_True) return JsonValue(true);
  if (obj == Py_False) return JsonValue(false);

  // 2. boolean kind (numpy booleans).
  if (auto b = convert_bool(obj)) return JsonValue(b.value());
  drop_error();
  // 3. 64-bit integer kind.
  if (auto i = convert_int64(obj)) return from_int64(i.value());
  drop_error();
  // 4. the interpreter's float conversion.
  double d = PyFloat_AsDouble(obj);
  if (!(d == -1.0 && PyErr_Occurred() != nullptr)) return from_double(d);
  drop_error();
  // 5. text kind.
  if (PyUnicode_Check(obj)) {
    if (auto s = utf8_of(obj)) return JsonValue(std::move(*s));
    drop_error();
  }
  // 6 to 8. containers, subclasses included.
  const bool is_list = PyList_Check(obj);
  if (is_list || PyTuple_Check(obj) || PyDict_Check(obj)) {
    if (depth >= max_conversion_depth) return too_deep();
    if (is_list || PyTuple_Check(obj)) return convert_sequence(obj, is_list, depth);
    return convert_dict(obj, depth);
  }
  return unsupported();
}

}  // namespace

PyResult<JsonValue> py_to_json_value(PyObject* obj) { return convert(obj, 0); }

PyResult<PyRef> json_value_to_py(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      return PyRef::borrow(Py_None);
    case JsonValue::Kind::Bool:
      return PyRef::borrow(value.as_bool() ? Py_True : Py_False);
    case JsonValue::Kind::Number: {
      const auto& n = value.as_number();
      switch (n.kind()) {
        case core::JsonNumber::Kind::Unsigned:
          return checked_result(PyLong_FromUnsignedLongLong(n.as_unsigned()));
        case core::JsonNumber::Kind::Negative:
          return checked_result(PyLong_FromLongLong(n.as_negative()));
        case core::JsonNumber::Kind::Float:
          return checked_result(PyFloat_FromDouble(n.as_float()));
      }
      break;
    }
    case JsonValue::Kind::String:
      return to_py_str(value.as_string());
    case JsonValue::Kind::Array: {
      const auto& items = value.as_array();
      PyRef list = checked_result(PyList_New(static_cast<Py_ssize_t>(items.size())));
      for (std::size_t i = 0; i < items.size(); ++i) {
        auto item = json_value_to_py(items[i]);
        if (!item) return ErrorSet{};
        // Steals the item; cannot fail for an index inside a fresh list.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), std::move(item).value().release());
      }
      return list;
    }
    case JsonValue::Kind::Object: {
      PyRef dict = checked_result(PyDict_New());
      for (const auto& [key, member] : value.as_object()) {
        PyRef k = to_py_str(key);
        auto v = json_value_to_py(member);
        if (!v) return ErrorSet{};
        if (PyDict_SetItem(dict.get(), k.get(), v.value().get()) < 0) return take_error();
      }
      return dict;
    }
  }
  core::fault(__FILE__, __LINE__, "unknown JSON value kind");
}

}  // namespace vessa::bindings
