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

bool fail(ErrorSet) { return false; }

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
    std::string_view key_text;
    PyRef key_holder;
    if (!py_key_text(key.get(), key_text, key_holder)) return false;
    // The key's text is copied before the value runs any code that could drop the key.
    JsonMember& member = members.emplace_back(std::string(key_text), JsonValue());
    if (!convert(value.get(), depth + 1, member.second)) return false;
  }
  if (expected < 0) core::fault(__FILE__, __LINE__, "dictionary keys changed during iteration");
  out = JsonValue(sorted_object(std::move(members)));
  return true;
}

bool convert(PyObject* obj, unsigned depth, JsonValue& out) {
  PyValue v;
  if (!classify_py_value(obj, v)) return false;
  switch (v.kind) {
    case PyValueKind::Null:
      out = JsonValue();
      return true;
    case PyValueKind::Bool:
      out = JsonValue(v.boolean);
      return true;
    case PyValueKind::Integer:
      out = v.integer >= 0 ? JsonValue::from_unsigned(static_cast<std::uint64_t>(v.integer))
                           : JsonValue::from_signed(v.integer);
      return true;
    case PyValueKind::Float:
      out = JsonValue::from_float(v.number);
      return true;
    case PyValueKind::String:
      out = JsonValue(std::string(v.text));
      return true;
    case PyValueKind::List:
    case PyValueKind::Tuple:
    case PyValueKind::Dict:
      break;
  }
  if (depth >= max_conversion_depth) return fail(conversion_too_deep());
  if (v.kind == PyValueKind::Dict) return convert_dict(obj, depth, out);
  return convert_sequence(obj, v.kind == PyValueKind::List, depth, out);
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
