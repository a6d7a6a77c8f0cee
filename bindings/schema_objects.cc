#include "bindings/schema_objects.h"

#include <charconv>
#include <cstdint>
#include <vector>

#include "bindings/frame.h"
#include "core/schema_walk.h"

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
// itself, lazily, when a collection finds them).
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

// The canonical payload's objects, read from its tape. Keeps the str made for
// each member name, by member number, for the schema to share.
class ValueBuilder {
 public:
  explicit ValueBuilder(const JsonTape& tape) : tape_(tape), keys_(tape.member_count(), nullptr) {}

  // A new reference to the objects of entry `i`; `gc_free` tells whether it
  // can hold no cycle (an atomic value, or a dict holding only such values).
  PyRef value(std::uint32_t i, bool& gc_free) {
    const TapeEntry& e = tape_.entry(i);
    gc_free = true;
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
      case TapeKind::Array: {
        gc_free = false;  // a list is never untracked
        PyRef list = checked_result(PyList_New(static_cast<Py_ssize_t>(e.size)));
        std::uint32_t element = i + 1;
        for (std::uint32_t k = 0; k < e.size; ++k) {
          bool unused = false;
          // Steals the item; cannot fail for an index inside a fresh list.
          PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), value(element, unused).release());
          element = tape_.next(element);
        }
        return list;
      }
      case TapeKind::Object: {
        PyRef dict = checked_result(PyDict_New());
        const TapeMember* const members = tape_.members(e);
        const std::uint32_t first = e.links.first_member;
        for (std::uint32_t k = 0; k < e.size; ++k) {
          PyRef key = str_of(members[k].key_view());
          bool member_free = false;
          PyRef member = value(members[k].value, member_free);
          gc_free = gc_free && member_free;
          store(dict.get(), key.get(), member.get());
          keys_[first + k] = key.get();  // owned by the dict from here on
        }
        if (gc_free) untrack(dict.get());
        return dict;
      }
      case TapeKind::Piece:  // only in a tape read with a sink, which never comes here
        break;
    }
    core::fault(__FILE__, __LINE__, "unknown tape entry kind");
  }

  // The str made for member number `m` of the tape.
  PyObject* key(std::uint32_t m) const noexcept { return keys_[m]; }

 private:
  const JsonTape& tape_;
  std::vector<PyObject*> keys_;
};

// Schema documents as dicts: a sink of the schema walk. Keys go in as the walk
// hands them over, in byte order, so each dict iterates in the document's order.
class SchemaObjectSink {
 public:
  SchemaObjectSink(const JsonTape& tape, const ValueBuilder& values)
      : names_(schema_names()), tape_(tape), values_(values) {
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
  void open_properties(std::uint32_t) { open_.back().properties = checked_result(PyDict_New()); }
  void property(const JsonTape& tape, const TapeMember& m) {
    Open& o = open_.back();
    if (&tape == &tape_) {
      o.key = PyRef::borrow(values_.key(static_cast<std::uint32_t>(&m - tape.member_data())));
    } else {
      o.key = str_of(m.key_view());  // a member of a decoded value
    }
  }
  void close_properties() {
    Open& o = open_.back();
    untrack(o.properties.get());
    store(o.doc.get(), names_.properties, o.properties.get());
  }
  void close(std::uint64_t type_code) {
    PyRef doc = std::move(open_.back().doc);
    store(doc.get(), names_.type, names_.type_codes[type_code]);
    untrack(doc.get());
    open_.pop_back();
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

  PyRef take() { return std::move(result_); }

 private:
  struct Open {
    PyRef doc;
    PyRef properties;
    PyRef key;  // the name of the member whose document is open
    bool into_items = false;
  };

  const SchemaNames& names_;
  const JsonTape& tape_;
  const ValueBuilder& values_;
  std::vector<Open> open_;
  PyRef result_;
};

}  // namespace

PyResult<PayloadObjects> payload_objects_to_py(const JsonTape& tape, const core::PayloadTapeResult& r) {
  try {
    ValueBuilder values(tape);
    PayloadObjects out;
    bool unused = false;
    out.value = values.value(0, unused);
    SchemaObjectSink sink(tape, values);
    core::SchemaWalk<SchemaObjectSink>(sink).run(tape, r.decoded.splices, r.merges);
    out.schema = sink.take();
    return out;
  } catch (const StoreFailed&) {
    return ErrorSet{};
  }
}

}  // namespace vessa::bindings
