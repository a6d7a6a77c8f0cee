#include "bindings/conversion.h"


#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/frame.h"
#include "bindings/unicode.h"

namespace vessa::bindings {
namespace {

using core::JsonArray;
using core::JsonMember;
using core::JsonObject;
using core::JsonValue;

bool convert(PyObject* obj, unsigned depth, JsonValue& out);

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
  std::string_view view;
  PyRef holder;
  if (!str_utf8(s, view, holder)) return std::nullopt;
  return std::string(view);
}

// The converters below write into `out` and return false, with the exception
// set, on failure: values are built in place rather than moved through results.

bool fail(ErrorSet) { return false; }

bool convert_exact_int(PyObject* obj, JsonValue& out) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred() != nullptr) return fail(take_error());
    out = from_int64(v);
    return true;
  }
  // Beyond 64 bits: the nearest double, or no supported type when even that overflows.
  double d = PyLong_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred() != nullptr) {
    drop_error();
    return fail(unsupported());
  }
  out = from_double(d);
  return true;
}

bool convert_sequence(PyObject* obj, bool is_list, unsigned depth, JsonValue& out) {
  const Py_ssize_t start_len = is_list ? PyList_Size(obj) : PyTuple_Size(obj);
  if (start_len < 0) return fail(take_error());
  JsonArray items;
  items.reserve(static_cast<std::size_t>(start_len));
  for (Py_ssize_t i = 0;; ++i) {
    // Code run by an item's conversion may shrink the list: re-read its length each step.
    Py_ssize_t len = start_len;
    if (is_list) len = std::min(len, PyList_Size(obj));
    if (i >= len) break;
    PyRef item = PyRef::borrow(is_list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i));
    if (!item) return fail(take_error());
    if (!convert(item.get(), depth + 1, items.emplace_back())) return false;
  }
  out = JsonValue(std::move(items));
  return true;
}

// Members in key byte order. A dict's keys are distinct str objects, but str
// subclasses may still bring two keys of the same text: the later one wins, as
// it would on insertion. Sorts small (key, position) records rather than the
// members themselves, then moves each member once.
JsonObject sorted_object(std::vector<JsonMember>&& members) {
  const std::size_t n = members.size();
  bool sorted = true;
  for (std::size_t i = 1; i < n && sorted; ++i) sorted = members[i - 1].first < members[i].first;
  if (sorted) return JsonObject::from_sorted_unique(std::move(members));
  // The first eight bytes of the key, big-endian, decide most comparisons
  // without touching the strings.
  struct Slot {
    std::uint64_t prefix;
    std::string_view key;
    std::size_t index;
  };
  std::vector<Slot> slots;
  slots.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& key = members[i].first;
    std::uint64_t prefix = 0;
    const std::size_t head = std::min<std::size_t>(key.size(), 8);
    for (std::size_t k = 0; k < head; ++k) {
      prefix |= std::uint64_t{static_cast<unsigned char>(key[k])} << (56 - 8 * k);
    }
    slots.push_back({prefix, key, i});
  }
  std::sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = a.key.compare(b.key);
    return c != 0 ? c < 0 : a.index < b.index;
  });
  std::vector<JsonMember> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && slots[i + 1].key == slots[i].key) continue;  // a later twin follows
    out.push_back(std::move(members[slots[i].index]));
  }
  return JsonObject::from_sorted_unique(std::move(out));
}

bool convert_dict(PyObject* obj, unsigned depth, JsonValue& out) {
  const Py_ssize_t start_size = PyDict_Size(obj);
  if (start_size < 0) return fail(take_error());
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
    if (!PyUnicode_Check(key.get())) return fail(cast_error(key.get(), "str"));
    std::string_view key_text;
    PyRef key_holder;
    if (!str_utf8(key.get(), key_text, key_holder)) {
      return fail(take_error());  // UnicodeEncodeError of a lone surrogate
    }
    // The key's text is copied before the value runs any code that could drop the key.
    JsonMember& member = members.emplace_back(std::string(key_text), JsonValue());
    if (!convert(value.get(), depth + 1, member.second)) return false;
  }
  if (expected < 0) core::fault(__FILE__, __LINE__, "dictionary keys changed during iteration");
  out = JsonValue(sorted_object(std::move(members)));
  return true;
}

bool convert(PyObject* obj, unsigned depth, JsonValue& out) {
  // Exact built-in types first: for them the ordered type tests below can only
  // end in one place, so go there without the failed attempts.
  if (PyUnicode_CheckExact(obj)) {
    std::string_view text;
    PyRef holder;
    if (!str_utf8(obj, text, holder)) {
      drop_error();
      return fail(unsupported());
    }
    out = JsonValue(std::string(text));
    return true;
  }
  if (PyLong_CheckExact(obj)) return convert_exact_int(obj, out);
  if (PyFloat_CheckExact(obj)) {
    out = from_double(PyFloat_AsDouble(obj));
    return true;
  }
  if (obj == Py_None) return true;  // `out` is null already
  if (PyDict_CheckExact(obj) || PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    if (depth >= max_conversion_depth) return fail(too_deep());
    if (PyDict_CheckExact(obj)) return convert_dict(obj, depth, out);
    return convert_sequence(obj, PyList_CheckExact(obj), depth, out);
  }
  if (obj == Py_True || obj == Py_False) {
    out = JsonValue(obj == Py_True);
    return true;
  }

  // 2. boolean kind (numpy booleans).
  if (auto b = convert_bool(obj)) {
    out = JsonValue(b.value());
    return true;
  }
  drop_error();
  // 3. 64-bit integer kind.
  if (auto i = convert_int64(obj)) {
    out = from_int64(i.value());
    return true;
  }
  drop_error();
  // 4. the interpreter's float conversion.
  double d = PyFloat_AsDouble(obj);
  if (!(d == -1.0 && PyErr_Occurred() != nullptr)) {
    out = from_double(d);
    return true;
  }
  drop_error();
  // 5. text kind.
  if (PyUnicode_Check(obj)) {
    if (auto s = utf8_of(obj)) {
      out = JsonValue(std::move(*s));
      return true;
    }
    drop_error();
  }
  // 6 to 8. containers, subclasses included.
  const bool is_list = PyList_Check(obj);
  if (is_list || PyTuple_Check(obj) || PyDict_Check(obj)) {
    if (depth >= max_conversion_depth) return fail(too_deep());
    if (is_list || PyTuple_Check(obj)) return convert_sequence(obj, is_list, depth, out);
    return convert_dict(obj, depth, out);
  }
  return fail(unsupported());
}

}  // namespace

PyResult<JsonValue> py_to_json_value(PyObject* obj) {
  JsonValue out;
  if (!convert(obj, 0, out)) return ErrorSet{};
  return out;
}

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
