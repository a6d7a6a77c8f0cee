#include "bindings/conversion.h"


#include <algorithm>
#include <array>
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

bool fail(ErrorSet) { return false; }

// Members in key byte order. A dict's keys are distinct str objects, but str
// subclasses may still bring two keys of the same text: the later one wins, as
// it would on insertion.
JsonObject sorted_object(std::vector<JsonMember>&& members) {
  return JsonObject::from_unsorted(std::move(members));
}

// One container being converted: the object, held while its items run code,
// the items or members converted so far, and where its value goes (a slot of
// its parent, which stays in place: the parent adds no item while it is open).
struct Level {
  PyRef object;
  JsonValue* out = nullptr;
  PyValueKind kind = PyValueKind::Null;
  Py_ssize_t start = 0;     // length or size when the walk began
  Py_ssize_t next = 0;      // next index; for a dict, PyDict_Next's position
  Py_ssize_t expected = 0;  // dict: entries still expected
  JsonArray items;                  // list, tuple
  std::vector<JsonMember> members;  // dict
};

// The open containers of a walk: the first few in place, deeper ones on the
// heap, never on the native stack, so that a value at the depth bound converts
// on a small thread stack. Most values are shallow and allocate nothing here.
class Levels {
 public:
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  Level& back() noexcept { return at(size_ - 1); }
  Level& push() {
    Level& level = size_ < shallow_.size() ? shallow_[size_] : deep_.emplace_back();
    ++size_;
    return level;
  }
  void pop() {
    --size_;
    if (size_ >= shallow_.size()) {
      deep_.pop_back();
    } else {
      shallow_[size_].object = PyRef();  // its items were moved out; the slot is reused
    }
  }

 private:
  Level& at(std::size_t i) noexcept {
    return i < shallow_.size() ? shallow_[i] : deep_[i - shallow_.size()];
  }

  std::array<Level, 4> shallow_;
  std::vector<Level> deep_;
  std::size_t size_ = 0;
};

class Walk {
 public:
  bool run(PyObject* root, JsonValue& out) {
    PyValue v;
    if (!classify_py_value(root, v)) return false;
    if (!is_container(v.kind)) {
      out = scalar(v);
      return true;
    }
    if (!open(PyRef::borrow(root), v.kind, out)) return false;
    for (;;) {
      Level& top = levels_.back();
      const Step step = top.kind == PyValueKind::Dict ? items_of<true>(top) : items_of<false>(top);
      if (step == Step::failed) return false;
      if (step == Step::end) {
        finish(top);
        levels_.pop();
        if (levels_.empty()) return true;
      }
      // Step::item: a nested container was opened above `top`.
    }
  }

 private:
  enum class Step { item, end, failed };

  static bool is_container(PyValueKind kind) {
    return kind == PyValueKind::List || kind == PyValueKind::Tuple || kind == PyValueKind::Dict;
  }

  static JsonValue scalar(const PyValue& v) {
    switch (v.kind) {
      case PyValueKind::Bool:
        return JsonValue(v.boolean);
      case PyValueKind::Integer:
        return v.integer >= 0 ? JsonValue::from_unsigned(static_cast<std::uint64_t>(v.integer))
                              : JsonValue::from_signed(v.integer);
      case PyValueKind::Float:
        return JsonValue::from_float(v.number);
      case PyValueKind::String:
        return JsonValue(std::string(v.text));
      case PyValueKind::Null:
      case PyValueKind::List:
      case PyValueKind::Tuple:
      case PyValueKind::Dict:
        break;
    }
    return JsonValue();
  }

  // Converts the items of `level` in order until one is a container, which is
  // opened (Step::item), or the items end.
  template <bool is_dict>
  Step items_of(Level& level) {
    for (;;) {
      PyRef item;
      JsonValue* slot = nullptr;
      const Step step = is_dict ? next_member(level, item, slot) : next_item(level, item, slot);
      if (step != Step::item) return step;
      PyValue v;
      if (!classify_py_value(item.get(), v)) return Step::failed;
      if (!is_container(v.kind)) {
        *slot = scalar(v);
        continue;
      }
      return open(std::move(item), v.kind, *slot) ? Step::item : Step::failed;
    }
  }

  bool open(PyRef object, PyValueKind kind, JsonValue& out) {
    if (levels_.size() >= max_conversion_depth) return fail(conversion_too_deep());
    PyObject* obj = object.get();
    const Py_ssize_t start = kind == PyValueKind::Dict   ? PyDict_Size(obj)
                             : kind == PyValueKind::List ? PyList_Size(obj)
                                                         : PyTuple_Size(obj);
    if (start < 0) return fail(take_error());
    Level& level = levels_.push();
    level.object = std::move(object);
    level.out = &out;
    level.kind = kind;
    level.start = start;
    level.next = 0;
    level.expected = start;
    // A reused slot: its items were moved out, its members may be left moved-from.
    if (kind == PyValueKind::Dict) {
      level.members.clear();
      level.members.reserve(static_cast<std::size_t>(start));
    } else {
      level.items.clear();
      level.items.reserve(static_cast<std::size_t>(start));
    }
    return true;
  }

  // The next item of a list or tuple, into a new slot of its array.
  static Step next_item(Level& level, PyRef& item, JsonValue*& slot) {
    PyObject* obj = level.object.get();
    const bool is_list = level.kind == PyValueKind::List;
    // Code run by an item's conversion may shrink the list: re-read its length each step.
    Py_ssize_t len = level.start;
    if (is_list) len = std::min(len, PyList_Size(obj));
    if (level.next >= len) return Step::end;
    item = PyRef::borrow(is_list ? PyList_GetItem(obj, level.next) : PyTuple_GetItem(obj, level.next));
    if (!item) {
      take_error();
      return Step::failed;
    }
    ++level.next;
    slot = &level.items.emplace_back();
    return Step::item;
  }

  // The next entry of a dict: its key checked and copied into a new member,
  // whose value `slot` is.
  static Step next_member(Level& level, PyRef& value, JsonValue*& slot) {
    PyObject* obj = level.object.get();
    if (PyDict_Size(obj) != level.start) {
      core::fault(__FILE__, __LINE__, "dictionary changed size during iteration");
    }
    if (level.expected < 0) {
      core::fault(__FILE__, __LINE__, "dictionary keys changed during iteration");
    }
    PyObject* key_borrowed = nullptr;
    PyObject* value_borrowed = nullptr;
    if (!PyDict_Next(obj, &level.next, &key_borrowed, &value_borrowed)) return Step::end;
    --level.expected;
    // Hold both: converting the value may run code that drops them from the dict.
    PyRef key = PyRef::borrow(key_borrowed);
    value = PyRef::borrow(value_borrowed);
    std::string_view key_text;
    PyRef key_holder;
    if (!py_key_text(key.get(), key_text, key_holder)) return Step::failed;
    // The key's text is copied before the value runs any code that could drop the key.
    slot = &level.members.emplace_back(std::string(key_text), JsonValue()).second;
    return Step::item;
  }

  static void finish(Level& level) {
    if (level.kind != PyValueKind::Dict) {
      *level.out = JsonValue(std::move(level.items));
      return;
    }
    if (level.expected < 0) core::fault(__FILE__, __LINE__, "dictionary keys changed during iteration");
    *level.out = JsonValue(sorted_object(std::move(level.members)));
  }

  Levels levels_;
};

}  // namespace

PyResult<JsonValue> py_to_json_value(PyObject* obj) {
  JsonValue out;
  Walk walk;
  if (!walk.run(obj, out)) return ErrorSet{};
  return out;
}

}  // namespace vessa::bindings
