#include "bindings/schema_objects.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "bindings/frame.h"
#include "core/hash.h"
#include "core/schema_write.h"

namespace vessa::bindings {
namespace {

using core::JsonTape;
using core::MergeRule;
using core::TapeEntry;
using core::TapeKind;
using core::TapeMember;

// The keys of schema documents and the type codes, made once per process and
// kept. Made under the interpreter lock, which nothing here hands back.
struct SchemaNames {
  PyObject* decoded_type;
  PyObject* encoding;
  PyObject* items;
  PyObject* match_importance;
  PyObject* properties;
  PyObject* type;
  PyObject* type_codes[8];
};

PyObject* interned_key(const char* name) {
  PyObject* s = checked_result(PyUnicode_FromString(name)).release();
  PyUnicode_InternInPlace(&s);
  return s;
}

SchemaNames make_schema_names() {
  SchemaNames n{};
  n.decoded_type = interned_key("decoded_type");
  n.encoding = interned_key("encoding");
  n.items = interned_key("items");
  n.match_importance = interned_key("match_importance");
  n.properties = interned_key("properties");
  n.type = interned_key("type");
  for (long code = 0; code < 8; ++code) {
    n.type_codes[code] = checked_result(PyLong_FromLong(code)).release();
  }
  return n;
}

const SchemaNames& schema_names() {
  static const SchemaNames names = make_schema_names();
  return names;
}

// A store that failed leaves its exception set and ends the build.
struct StoreFailed {};

void store(PyObject* dict, PyObject* key, PyObject* value) {
  if (PyDict_SetItem(dict, key, value) != 0) throw StoreFailed{};
}

// A dict filled with atomic values and dicts untracked in turn can be part of
// no cycle: the collector need not visit it (CPython untracks such dicts
// itself, lazily, when a collection finds them). A new dict is untracked
// until a container goes into it: one that holds none needs no call.
void untrack(PyObject* dict) { PyObject_GC_UnTrack(dict); }

PyRef str_of(std::string_view utf8) { return to_py_str(utf8); }

// The int an Integer entry's text holds: an optional minus and at most 20 digits.
PyRef integer_of(const TapeEntry& e) {
  const char* const begin = e.text;
  const char* const end = begin + e.size;
  if (*begin == '-') {
    long long v = 0;
    std::from_chars(begin, end, v);
    return checked_result(PyLong_FromLongLong(v));
  }
  unsigned long long v = 0;
  std::from_chars(begin, end, v);
  if (v <= static_cast<unsigned long long>(INT64_MAX)) {
    return checked_result(PyLong_FromLongLong(static_cast<long long>(v)));
  }
  return checked_result(PyLong_FromUnsignedLongLong(v));
}

// One str per distinct member name of a result: the dicts of one result share
// their key objects, as json.loads does, which saves making and hashing the
// same name again (records in a list repeat all their names). A small table
// indexed by a mix of the name's length and its first and last eight bytes; a
// name whose slot holds another name replaces it. Slots borrow their strs from
// the result's dicts, which outlive the table.
class KeyMemo {
 public:
  /// A new reference to the str of `m`'s name.
  PyRef get(const TapeMember& m) {
    const std::string_view name = m.key_view();
    std::uint64_t tail = m.key_prefix;
    if (name.size() > 8) std::memcpy(&tail, name.data() + name.size() - 8, 8);
    const std::uint64_t mix =
        (m.key_prefix ^ (tail * 0x9E3779B97F4A7C15u) ^ name.size()) * 0xD6E8FEB86659FD93u;
    Slot& slot = slots_[mix >> (64 - slot_bits)];
    if (slot.size == name.size() && slot.str != nullptr &&
        std::memcmp(slot.data, name.data(), name.size()) == 0) {
      return PyRef::borrow(slot.str);
    }
    PyRef made = str_of(name);
    slot = Slot{name.data(), name.size(), made.get()};
    return made;
  }

 private:
  static constexpr unsigned slot_bits = 6;
  struct Slot {
    const char* data = nullptr;
    std::size_t size = 0;
    PyObject* str = nullptr;
  };
  std::array<Slot, std::size_t{1} << slot_bits> slots_{};
};

// A new reference to the object of the scalar entry `e`.
PyRef scalar(const TapeEntry& e) {
  switch (e.kind) {
    case TapeKind::Null:
      return PyRef::borrow(Py_None);
    case TapeKind::True:
      return PyRef::borrow(Py_True);
    case TapeKind::False:
      return PyRef::borrow(Py_False);
    case TapeKind::Integer:
      return integer_of(e);
    case TapeKind::Float:
    case TapeKind::FloatText:
      return checked_result(PyFloat_FromDouble(e.number));
    case TapeKind::String:
    case TapeKind::EscapedString:
      return str_of(e.view());
    case TapeKind::Array:
    case TapeKind::Object:
    case TapeKind::Piece:  // only in a tape read with a sink, which never comes here
      break;
  }
  core::fault(__FILE__, __LINE__, "a container where a scalar was expected");
}

// The canonical payload's objects, read from its tape with an explicit stack
// (a tape nests as deep as the reader allows, and the calling thread's stack
// may be small). Keeps the str of each member name, by member number, and the
// dict of each object, by its first member's number, for the schema to share.
class ValueBuilder {
 public:
  ValueBuilder(const JsonTape& tape, KeyMemo& memo)
      : tape_(tape), memo_(memo), made_(tape.member_count()) {}

  // A new reference to the objects of the tape's value.
  PyRef build() {
    const TapeEntry& root = tape_.entry(0);
    if (!root.is_container()) return scalar(root);
    std::vector<Open> open;
    open.reserve(16);
    start(0, open);
    for (;;) {
      Open& o = open.back();
      if (o.next == o.count) {
        // Every member or element is in: the container goes to its parent.
        PyRef made = std::move(o.container);
        const bool made_free = o.dict && o.gc_free;  // a list is never untracked
        if (o.dict && made_free) untrack(made.get());
        open.pop_back();
        if (open.empty()) return made;
        attach(open.back(), std::move(made), made_free);
        continue;
      }
      const std::uint32_t i = o.dict ? o.members[o.next].value : o.element;
      const TapeEntry& e = tape_.entry(i);
      if (e.is_container()) {
        start(i, open);
        continue;
      }
      attach(o, scalar(e), true);
    }
  }

  // The str made for member number `m` of the tape.
  PyObject* key(std::uint32_t m) const noexcept { return made_[m].key; }
  // The dict made for the object of the tape whose first member is number `m`.
  PyObject* dict(std::uint32_t m) const noexcept { return made_[m].dict; }

 private:
  // One list or dict being filled.
  struct Open {
    PyRef container;
    const TapeMember* members = nullptr;  // dict: its members; list: null
    std::uint32_t first_member = 0;       // dict: member number of `members[0]`
    std::uint32_t element = 0;            // list: the tape entry of the next element
    std::uint32_t next = 0;               // members or elements stored
    std::uint32_t count = 0;
    bool dict = false;
    bool gc_free = true;  // dict: every value stored so far is atomic or an untracked dict
  };

  // Opens the container at entry `i`.
  void start(std::uint32_t i, std::vector<Open>& open) {
    const TapeEntry& e = tape_.entry(i);
    Open& o = open.emplace_back();
    o.count = e.size;
    if (e.kind == TapeKind::Object) {
      o.container = checked_result(PyDict_New());
      o.dict = true;
      o.members = tape_.members(e);
      o.first_member = e.links.first_member;
      if (e.size != 0) made_[o.first_member].dict = o.container.get();  // owned by the result
    } else {
      o.container = checked_result(PyList_New(static_cast<Py_ssize_t>(e.size)));
      o.element = i + 1;
    }
  }

  // Stores `value` as the next member or element of `o`. `free` tells whether
  // it can hold no cycle (an atomic value, or a dict holding only such values).
  void attach(Open& o, PyRef value, bool free) {
    if (o.dict) {
      const std::uint32_t k = o.next;
      PyRef key = memo_.get(o.members[k]);
      store(o.container.get(), key.get(), value.get());
      made_[o.first_member + k].key = key.get();  // owned by the dict from here on
      o.gc_free = o.gc_free && free;
    } else {
      // Steals the item; cannot fail for an index inside a fresh list.
      PyList_SetItem(o.container.get(), static_cast<Py_ssize_t>(o.next), value.release());
      o.element = tape_.next(o.element);
    }
    ++o.next;
  }

  // What was made for one member of the tape, borrowed from the result.
  struct Made {
    PyObject* key = nullptr;
    PyObject* dict = nullptr;  // when it is the first member of its object
  };

  const JsonTape& tape_;
  KeyMemo& memo_;
  std::vector<Made> made_;
};

// Schema documents as dicts: a sink of the schema walk. Keys go in as the walk
// hands them over, in byte order, so each dict iterates in the document's order.
class SchemaObjectSink {
 public:
  SchemaObjectSink(const JsonTape& tape, const ValueBuilder& values, KeyMemo& memo)
      : names_(schema_names()), tape_(tape), values_(values), memo_(memo) {
    open_.reserve(16);
  }

  void open(const MergeRule* rule) {
    Open& o = open_.emplace_back();
    o.doc = checked_result(PyDict_New());
    if (rule == nullptr) return;
    if (rule->decoded_type) {
      store(o.doc.get(), names_.decoded_type, checked_result(PyLong_FromLong(*rule->decoded_type)).get());
    }
    if (rule->encoding) {
      store(o.doc.get(), names_.encoding, checked_result(PyLong_FromLong(*rule->encoding)).get());
    }
  }
  void open_items() { open_.back().into_items = true; }
  void close_items() { open_.back().into_items = false; }
  void match_importance(const MergeRule& rule) {
    store(open_.back().doc.get(), names_.match_importance,
          checked_result(PyFloat_FromDouble(*rule.match_importance)).get());
  }
  void open_properties(const JsonTape& tape, const TapeEntry& value) {
    // The members of an object of the canonical payload, whose dict holds
    // them already in this order: a copy of that dict takes its table at
    // once, and each member's document replaces its value as it comes.
    Open& o = open_.back();
    o.has_members = value.kind == TapeKind::Object && value.size != 0;
    o.properties = checked_result(o.has_members && &tape == &tape_
                                      ? PyDict_Copy(values_.dict(value.links.first_member))
                                      : PyDict_New());
  }
  void property(const JsonTape& tape, const TapeMember& m) {
    Open& o = open_.back();
    if (&tape == &tape_) {
      o.key = PyRef::borrow(values_.key(static_cast<std::uint32_t>(&m - tape.member_data())));
    } else {
      o.key = memo_.get(m);  // a member of a decoded value
    }
  }
  void close_properties() {
    Open& o = open_.back();
    if (o.has_members) untrack(o.properties.get());
    store(o.doc.get(), names_.properties, o.properties.get());
  }
  void close(std::uint64_t type_code) {
    PyRef doc = std::move(open_.back().doc);
    store(doc.get(), names_.type, names_.type_codes[type_code]);
    untrack(doc.get());
    open_.pop_back();
    place(std::move(doc));
  }
  void leaf(std::uint64_t type_code) {
    PyRef doc = checked_result(PyDict_New());
    PyRef properties = checked_result(PyDict_New());  // empty: untracked
    store(doc.get(), names_.properties, properties.get());
    store(doc.get(), names_.type, names_.type_codes[type_code]);
    untrack(doc.get());
    place(std::move(doc));
  }

  PyRef take() { return std::move(result_); }

 private:
  // Puts a closed document where it belongs: the open document's "items",
  // or its member of the open "properties"; the result when none is open.
  void place(PyRef doc) {
    if (open_.empty()) {
      result_ = std::move(doc);
      return;
    }
    Open& parent = open_.back();
    if (parent.into_items) {
      store(parent.doc.get(), names_.items, doc.get());
    } else {
      store(parent.properties.get(), parent.key.get(), doc.get());
    }
  }

  struct Open {
    PyRef doc;
    PyRef properties;
    PyRef key;  // the name of the member whose document is open
    bool into_items = false;
    bool has_members = false;  // "properties" is not empty (and so tracked)
  };

  const SchemaNames& names_;
  const JsonTape& tape_;
  const ValueBuilder& values_;
  KeyMemo& memo_;
  std::vector<Open> open_;
  PyRef result_;
};

}  // namespace

PyResult<PayloadObjects> payload_objects_to_py(const JsonTape& tape, const core::PayloadTapeResult& r) {
  try {
    KeyMemo memo;
    ValueBuilder values(tape, memo);
    PayloadObjects out;
    out.value = values.build();
    SchemaObjectSink objects(tape, values, memo);
    core::SchemaTextSink writer(tape, r.decoded.splices, r.merges);
    using Both = core::SchemaSinkPair<core::SchemaTextSink, SchemaObjectSink>;
    Both both(writer, objects);
    core::SchemaWalk<Both>(both).run(tape, r.decoded.splices, r.merges);
    out.schema = objects.take();
    out.schema_hash = core::sha256_hex(writer.text());
    return out;
  } catch (const StoreFailed&) {
    return ErrorSet{};
  }
}

}  // namespace vessa::bindings
