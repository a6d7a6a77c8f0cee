#include "bindings/functions.h"


#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bindings/conversion.h"
#include "bindings/py_tape.h"
#include "bindings/schema_objects.h"
#include "bindings/unicode.h"
#include "core/hash.h"
#include "core/json_write.h"
#include "core/key_order.h"
#include "core/normalize.h"
#include "core/export_request_proto.h"
#include "core/payload.h"
#include "core/protobuf_struct.h"
#include "core/span_proto.h"

namespace vessa::bindings {

Outcome normalize_json(Text payload_json) {
  auto text = core::normalize_json(payload_json.view());
  if (!text) return text.error();
  return to_py_str(text.value());
}

Outcome deterministic_hash(Text payload_json) {
  auto hash = core::deterministic_hash(payload_json.view());
  if (!hash) return hash.error();
  return to_py_str(hash.value());
}

Outcome normalize_and_hash(Text payload_json) {
  auto r = core::normalize_and_hash(payload_json.view());
  if (!r) return r.error();
  return to_py_tuple(to_py_str(r->normalized), to_py_str(r->hash));
}

Outcome object_to_protobuf_struct_bytes(Text payload_json) {
  // Written once into the writer's buffer, copied once into the bytes object.
  core::StructBytesWriter writer;
  auto bytes = writer.write(payload_json.view());
  if (!bytes) return bytes.error();
  return to_py_bytes(bytes.value());
}

Outcome object_to_protobuf_struct_field_count(Text payload_json) {
  auto count = core::object_to_protobuf_struct_field_count(payload_json.view());
  if (!count) return count.error();
  return to_py_uint(count.value());
}

Outcome process_export_payload(Text payload_json, std::optional<Text> schema_merges_json) {
  std::optional<std::string_view> merges;
  if (schema_merges_json) merges = schema_merges_json->view();
  auto r = core::process_export_payload(payload_json.view(), merges);
  if (!r) return r.error();
  return to_py_tuple(to_py_str(r->normalized_json), to_py_str(r->decoded_json),
                     to_py_str(r->value_hash), to_py_str(r->schema_json),
                     to_py_str(r->schema_hash), to_py_bytes(r->proto_struct_bytes));
}

namespace {

// A result object that could not be built becomes a serialization error naming
// the Python exception ("TypeName: text"). An exception that is no ordinary
// failure (MemoryError, KeyboardInterrupt, SystemExit, ...) is raised as it is.
Outcome result_conversion_error() {
  rethrow_pending_fault();
  if (!pending_error_is_ordinary()) return ErrorSet{};
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef owned_type = PyRef::steal(type);
  PyRef owned_value = PyRef::steal(value);
  PyRef owned_tb = PyRef::steal(tb);
  std::string message = "unknown error";
  if (owned_value) {
    PyRef name = type_qualname(owned_value.get());
    PyRef text = name ? PyRef::steal(PyObject_Str(owned_value.get())) : PyRef();
    PyRef joined = text ? PyRef::steal(PyUnicode_FromFormat("%U: %U", name.get(), text.get()))
                        : PyRef();
    PyRef utf8 = joined ? PyRef::steal(PyUnicode_AsUTF8String(joined.get())) : PyRef();
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (utf8 && PyBytes_AsStringAndSize(utf8.get(), &data, &size) == 0) {
      message.assign(data, static_cast<std::size_t>(size));
    }
    if (!drop_error()) return ErrorSet{};  // what making the message raised
  }
  return core::CoreError::serialization(std::move(message));
}

}  // namespace

Outcome process_export_payload_pyobject(PyObject* payload, PyObject* schema_merges) {
  // 1. The payload read into a tape; a conversion failure is raised as it is.
  auto walked = py_to_tape(payload);
  if (!walked) return ErrorSet{};
  // 2. Schema merges as JSON text, read back by the core with the text's own rules.
  std::optional<std::string> merges_text;
  if (schema_merges != Py_None) {
    auto merges = py_to_tape(schema_merges);
    if (!merges) return ErrorSet{};
    // Written as converted, floats as they are, without a depth limit.
    merges_text = core::json_text_up_to_depth(merges->tape, UINT32_MAX);
  }
  std::optional<std::string_view> merges_view;
  if (merges_text) merges_view = *merges_text;
  // 3. The core work, in the tape.
  core::JsonTape& tape = walked->tape;
  auto r = core::process_export_payload_tape(tape, merges_view);
  if (!r) return r.error();
  // 4. Result objects: the canonical payload and the schema document.
  auto objects = payload_objects_to_py(tape, r.value());
  if (!objects) return result_conversion_error();
  // 5. The five-member tuple.
  return to_py_tuple(std::move(objects->value), to_py_str(r->value_hash),
                     std::move(objects->schema), to_py_str(r->schema_hash),
                     to_py_bytes(r->proto_struct_bytes));
}

namespace {

/// None (absent) or the content of a bytes object. The view stays valid for
/// the call: the argument is borrowed from the caller and bytes are immutable.
PyResult<std::optional<std::string_view>> py_any_to_optional_bytes(PyObject* obj) {
  if (obj == Py_None) return std::optional<std::string_view>();
  if (!PyBytes_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "expected bytes or None");
    return ErrorSet{};
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return take_error();
  return std::optional<std::string_view>(std::string_view(data, static_cast<std::size_t>(size)));
}

/// An optional value argument: None stays absent.
PyResult<std::optional<core::JsonValue>> optional_value(PyObject* obj) {
  if (obj == Py_None) return std::optional<core::JsonValue>();
  auto v = py_to_json_value(obj);
  if (!v) return ErrorSet{};
  return std::optional<core::JsonValue>(std::move(v).value());
}

ErrorSet invalid_enum(const char* field, std::int32_t value) {
  PyErr_Format(PyExc_ValueError, "invalid %s enum: %d", field, static_cast<int>(value));
  return {};
}

// ---- Schema documents written straight from Python objects.
//
// The same bytes as core::encode_schema_document(py_to_json_value(document)),
// without building the JsonValue. The walk accepts only the exact built-in
// types (dict, list, tuple, str, int, float, bool, None), whose conversion runs
// no Python code and changes nothing. On anything else (another type, an int
// beyond 64 bits, a str without UTF-8, a key that is not a str, great depth) it
// gives up, with no exception left set, and the caller converts the document
// the ordinary way, which yields the same bytes or the conversion's own error.

class PySchemaWriter {
 public:
  PySchemaWriter() : names_(interned_names()), codes_(type_code_objects()) {}

  /// Encodes `document` into the writer's buffer and hands that buffer over:
  /// `bytes` views the encoded JsonSchema body inside `storage`. False when the
  /// walk gave up.
  bool encode(PyObject* document, std::unique_ptr<char[]>& storage, std::string_view& bytes) {
    // One buffer per document, large enough for the schemas of a typical span.
    buffer_ = std::make_unique_for_overwrite<char[]>(initial_capacity);
    capacity_ = initial_capacity;
    size_ = 0;
    properties_.clear();
    properties_.reserve(256);
    if (!write_node(document, 0)) return false;
    bytes = std::string_view(buffer_.get(), size_);
    storage = std::move(buffer_);
    capacity_ = 0;
    return true;
  }

 private:
  static constexpr std::size_t initial_capacity = 4096;
  // Deeper documents take the ordinary road, which keeps its walk off the
  // native stack: this walk recurses, at most 64 levels of ~500 bytes.
  static constexpr unsigned max_direct_depth = 64;
  // The most a key, a length and a scalar field take.
  static constexpr std::size_t field_room = 2 * core::max_varint_length;

  struct Property {
    std::string_view key;
    PyObject* value;
  };
  // The members of one schema object that the JsonSchema reads.
  struct Node {
    std::int32_t type = 0;
    PyObject* properties = nullptr;
    PyObject* items = nullptr;
    std::optional<std::int32_t> encoding;
    std::optional<std::int32_t> decoded_type;
    std::optional<double> match_importance;
  };

  enum class Member { other, type, properties, items, encoding, decoded_type, match_importance };

  // The member names as interned str objects, made once per process and kept.
  // Schema documents made by this module use these very objects as keys, so a
  // key is first compared by identity; any other key by its text.
  struct InternedNames {
    PyObject* type;
    PyObject* properties;
    PyObject* items;
    PyObject* encoding;
    PyObject* decoded_type;
    PyObject* match_importance;
  };

  // The ints 0 to 7, the type codes schema documents hold. The interpreter
  // shares one object per small int, so a code is first compared by identity.
  static const std::array<PyObject*, 8>& type_code_objects() {
    static const std::array<PyObject*, 8> codes = [] {
      std::array<PyObject*, 8> out{};
      for (long code = 0; code < 8; ++code) {
        out[static_cast<std::size_t>(code)] = checked_result(PyLong_FromLong(code)).release();
      }
      return out;
    }();
    return codes;
  }

  // The value of `obj` when it is one of type_code_objects().
  std::optional<std::int32_t> type_code(PyObject* obj) const noexcept {
    for (std::size_t code = 0; code < codes_.size(); ++code) {
      if (obj == codes_[code]) return static_cast<std::int32_t>(code);
    }
    return std::nullopt;
  }

  static const InternedNames& interned_names() {
    static const InternedNames names = {
        checked_result(PyUnicode_InternFromString("type")).release(),
        checked_result(PyUnicode_InternFromString("properties")).release(),
        checked_result(PyUnicode_InternFromString("items")).release(),
        checked_result(PyUnicode_InternFromString("encoding")).release(),
        checked_result(PyUnicode_InternFromString("decoded_type")).release(),
        checked_result(PyUnicode_InternFromString("match_importance")).release(),
    };
    return names;
  }

  // The member a key names; false when the key is no str with UTF-8.
  bool member_of_key(PyObject* key, Member& member) const {
    if (key == names_.type) {
      member = Member::type;
    } else if (key == names_.properties) {
      member = Member::properties;
    } else if (key == names_.items) {
      member = Member::items;
    } else if (key == names_.encoding) {
      member = Member::encoding;
    } else if (key == names_.decoded_type) {
      member = Member::decoded_type;
    } else if (key == names_.match_importance) {
      member = Member::match_importance;
    } else {
      std::string_view name;
      if (!key_text(key, name)) return false;
      member = member_of(name);
    }
    return true;
  }

  // The member names all differ in length.
  static Member member_of(std::string_view name) {
    auto is = [&](std::string_view expected) {
      return std::memcmp(name.data(), expected.data(), expected.size()) == 0;
    };
    switch (name.size()) {
      case 4:
        return is("type") ? Member::type : Member::other;
      case 5:
        return is("items") ? Member::items : Member::other;
      case 8:
        return is("encoding") ? Member::encoding : Member::other;
      case 10:
        return is("properties") ? Member::properties : Member::other;
      case 12:
        return is("decoded_type") ? Member::decoded_type : Member::other;
      case 16:
        return is("match_importance") ? Member::match_importance : Member::other;
      default:
        return Member::other;
    }
  }

  // Only where the interpreter keeps the UTF-8 itself (3.10 and later): the
  // walk holds no bytes objects.
  static bool text(PyObject* s, std::string_view& out) {
    static const bool borrowed = str_utf8_is_borrowed();
    if (!borrowed) return false;
    PyRef unused;
    if (!str_utf8(s, out, unused)) {
      // A lone surrogate: the conversion reports it. A MemoryError ends the call.
      if (!drop_error()) throw PendingPythonError{};
      return false;
    }
    return true;
  }



  // An exact int within 64 bits.
  static bool small_int(PyObject* obj, long long& v) {
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0) return false;
    if (v == -1 && PyErr_Occurred() != nullptr) {
      if (!drop_error()) throw PendingPythonError{};
      return false;
    }
    return true;
  }

  static bool key_text(PyObject* key, std::string_view& out) {
    return PyUnicode_CheckExact(key) && text(key, out);
  }

  // True when `obj` (a container at `depth`) converts by the rules above.
  static bool plain(PyObject* obj, unsigned depth) {
    if (obj == Py_None || obj == Py_True || obj == Py_False || PyFloat_CheckExact(obj)) return true;
    if (PyUnicode_CheckExact(obj)) {
      std::string_view ignored;
      return text(obj, ignored);
    }
    if (PyLong_CheckExact(obj)) {
      long long ignored = 0;
      return small_int(obj, ignored);
    }
    const bool is_dict = PyDict_CheckExact(obj);
    const bool is_list = PyList_CheckExact(obj);
    if (!is_dict && !is_list && !PyTuple_CheckExact(obj)) return false;
    if (depth >= max_direct_depth) return false;
    if (is_dict) {
      Py_ssize_t pos = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      std::string_view ignored;
      while (PyDict_Next(obj, &pos, &key, &value)) {
        if (!key_text(key, ignored) || !plain(value, depth + 1)) return false;
      }
      return true;
    }
    const Py_ssize_t n = is_list ? PyList_Size(obj) : PyTuple_Size(obj);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!plain(is_list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i), depth + 1)) return false;
    }
    return true;
  }

  // "match_importance": any number, as a double; a float that is not finite
  // converts to null and so is no number.
  static std::optional<double> double_member(PyObject* member) {
    if (member == nullptr) return std::nullopt;
    long long v = 0;
    if (PyLong_CheckExact(member) && small_int(member, v)) {
      return v >= 0 ? static_cast<double>(static_cast<std::uint64_t>(v)) : static_cast<double>(v);
    }
    if (PyFloat_CheckExact(member)) {
      double d = PyFloat_AsDouble(member);
      if (std::isfinite(d)) return d;
    }
    return std::nullopt;
  }

  // ---- The output, written in one pass while walking. A length-delimited
  // body gets one byte for its length when opened; when it closes at 128 bytes
  // or more, it moves up by the extra length bytes, so every length is the
  // shortest varint. Most bodies are short leaves and never move.

  // Room for `n` more bytes at the end of the output.
  char* room(std::size_t n) {
    if (capacity_ - size_ < n) [[unlikely]] grow(n);
    return buffer_.get() + size_;
  }

  [[gnu::noinline]] void grow(std::size_t n) {
    std::size_t capacity = capacity_ * 2;
    if (capacity < size_ + n) capacity = size_ + n;
    auto larger = std::make_unique_for_overwrite<char[]>(capacity);
    std::memcpy(larger.get(), buffer_.get(), size_);
    buffer_ = std::move(larger);
    capacity_ = capacity;
  }

  // Ends the output at `p`, a pointer from room().
  void advance_to(char* p) noexcept { size_ = static_cast<std::size_t>(p - buffer_.get()); }

  // Writes the key of a length-delimited field and its length byte; returns
  // where its body starts.
  std::size_t open(std::uint32_t field) {
    char* p = core::put_key(room(field_room), field, core::WireType::LengthDelimited);
    advance_to(p + 1);
    return size_;
  }

  // Fills the length of the body that started at `start` and runs to the end.
  void close(std::size_t start) {
    const std::size_t n = size_ - start;
    if (n < 0x80) [[likely]] {
      buffer_[start - 1] = static_cast<char>(n);
      return;
    }
    const std::size_t extra = core::varint_size(n) - 1;
    room(extra);
    char* body = buffer_.get() + start;
    std::memmove(body + extra, body, n);
    core::put_varint(body - 1, n);
    size_ += extra;
  }

  // Reads the members of the schema object `document` (at `depth`), checking
  // all of them; false when the walk gives up.
  bool read_members(PyObject* document, unsigned depth, Node& node) const {
    // As many steps as the dict has members, saving the step that finds its end.
    const Py_ssize_t size = PyDict_Size(document);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t i = 0; i < size && PyDict_Next(document, &pos, &key, &value); ++i) {
      Member member = Member::other;
      if (!member_of_key(key, member)) return false;
      if (member == Member::properties && PyDict_CheckExact(value)) {
        node.properties = value;  // checked member by member when written
        continue;
      }
      if (member == Member::items) {
        node.items = value;  // checked when written
        continue;
      }
      // An int member is one of the shared type-code objects, or an exact int
      // read once: within 64 bits it is plain and gives the field its low 32
      // bits; beyond, the walk gives up.
      const bool int_member =
          member == Member::type || member == Member::encoding || member == Member::decoded_type;
      std::optional<std::int32_t> number = int_member ? type_code(value) : std::nullopt;
      if (!number) {
        if (int_member && PyLong_CheckExact(value)) {
          long long v = 0;
          if (!small_int(value, v)) return false;
          number = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
        } else if (!plain(value, depth + 1)) {
          return false;
        }
      }
      switch (member) {
        case Member::type:
          node.type = number.value_or(0);
          break;
        case Member::encoding:
          node.encoding = number;
          break;
        case Member::decoded_type:
          node.decoded_type = number;
          break;
        case Member::match_importance:
          node.match_importance = double_member(value);
          break;
        case Member::other:
        case Member::properties:
        case Member::items:
          break;
      }
    }
    return true;
  }

  // True when `document` is {"properties": {}, "type": <a type code>} with the
  // interned names, in either order, the form most schema objects take: its
  // body is the type alone, written without a walk of its own.
  bool leaf_type(PyObject* document, std::int32_t& code) const {
    if (!PyDict_CheckExact(document) || PyDict_Size(document) != 2) return false;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool has_type = false;
    for (int i = 0; i < 2; ++i) {
      if (!PyDict_Next(document, &pos, &key, &value)) return false;
      if (key == names_.type) {
        const std::optional<std::int32_t> number = type_code(value);
        if (!number) return false;
        code = *number;
        has_type = true;
      } else if (key != names_.properties || !PyDict_CheckExact(value) || PyDict_Size(value) != 0) {
        return false;
      }
    }
    return has_type;
  }

  // Writes the schema body of `document` (at `depth`), checking all of it.
  bool write_node(PyObject* document, unsigned depth) {
    using core::JsonSchemaField;
    using core::WireType;
    auto field = [](JsonSchemaField f) { return static_cast<std::uint32_t>(f); };
    if (!PyDict_CheckExact(document)) return plain(document, depth);
    if (depth >= max_direct_depth) return false;
    Node node;
    if (!read_members(document, depth, node)) return false;
    if (node.type != 0) {
      char* p = core::put_key(room(field_room), field(JsonSchemaField::type), WireType::Varint);
      advance_to(core::put_varint(p, core::as_varint(node.type)));
    }
    if (node.properties) {
      if (depth + 1 >= max_direct_depth) return false;
      const Py_ssize_t size = PyDict_Size(node.properties);
      // The names in key order, on a stack shared with the nested objects.
      const std::size_t first = properties_.size();
      Py_ssize_t pos = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      for (Py_ssize_t i = 0; i < size && PyDict_Next(node.properties, &pos, &key, &value); ++i) {
        std::string_view name;
        if (!key_text(key, name)) return false;
        properties_.push_back({name, value});
      }
      const std::size_t count = properties_.size() - first;
      auto begin = properties_.begin() + static_cast<std::ptrdiff_t>(first);
      auto by_key = [](const Property& a, const Property& b) { return core::key_less(a.key, b.key); };
      if (count > 1 && !std::is_sorted(begin, properties_.end(), by_key)) {
        std::sort(begin, properties_.end(), by_key);
      }
      for (std::size_t i = 0; i < count; ++i) {
        const Property property = properties_[first + i];
        // The entry's key and length byte, its name, and the key and length
        // byte of its value, at once.
        char* p = room(3 * field_room + property.key.size());
        p = core::put_key(p, field(JsonSchemaField::properties), WireType::LengthDelimited);
        const std::size_t entry = static_cast<std::size_t>(++p - buffer_.get());
        if (!property.key.empty()) {
          p = core::put_key(p, 1, WireType::LengthDelimited);
          p = core::put_delimited(p, property.key);
        }
        p = core::put_key(p, 2, WireType::LengthDelimited);
        advance_to(p + 1);
        const std::size_t body = size_;
        std::int32_t code = 0;
        if (depth + 3 < max_direct_depth && leaf_type(property.value, code)) {
          if (code != 0) {
            p = core::put_key(room(field_room), field(JsonSchemaField::type), WireType::Varint);
            advance_to(core::put_varint(p, core::as_varint(code)));
          }
        } else if (!write_node(property.value, depth + 2)) {
          return false;
        }
        if (size_ == body) {
          size_ = body - 2;  // an empty value is left out, with its key and length
        } else {
          close(body);
        }
        close(entry);
      }
      properties_.resize(first);
    }
    if (node.items) {
      const std::size_t body = open(field(JsonSchemaField::items));
      if (!write_node(node.items, depth + 1)) return false;
      close(body);
    }
    char* p = room(3 * field_room);
    if (const auto& v = node.encoding) {
      p = core::put_key(p, field(JsonSchemaField::encoding), WireType::Varint);
      p = core::put_varint(p, core::as_varint(*v));
    }
    if (const auto& v = node.decoded_type) {
      p = core::put_key(p, field(JsonSchemaField::decoded_type), WireType::Varint);
      p = core::put_varint(p, core::as_varint(*v));
    }
    if (const auto& v = node.match_importance) {
      p = core::put_key(p, field(JsonSchemaField::match_importance), WireType::SixtyFourBit);
      p = core::put_double(p, *v);
    }
    advance_to(p);
    return true;
  }

  const InternedNames& names_;
  const std::array<PyObject*, 8>& codes_;
  std::unique_ptr<char[]> buffer_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::vector<Property> properties_;  // the sorted names of the open objects
};

/// A schema argument: its encoded JsonSchema straight from the objects, or else
/// its JsonValue (None becomes null). Fails as the conversion fails.
struct SchemaArgument {
  std::unique_ptr<char[]> storage;
  std::optional<std::string_view> bytes;  // inside `storage`
  core::JsonValue value;
};

PyResult<SchemaArgument> schema_argument(PySchemaWriter& writer, PyObject* document) {
  SchemaArgument arg;
  std::string_view bytes;
  if (writer.encode(document, arg.storage, bytes)) {
    arg.bytes = bytes;
    return arg;
  }
  auto v = py_to_json_value(document);
  if (!v) return ErrorSet{};
  arg.value = std::move(v).value();
  return arg;
}

}  // namespace

Outcome build_span_proto_bytes_pyobject(
    Text trace_id, Text span_id, Text parent_span_id, Text name, Text package_name,
    Text instrumentation_name, Text submodule_name, std::int32_t package_type,
    std::optional<Text> environment, std::int32_t kind, PyObject* input_schema,
    PyObject* output_schema, Text input_schema_hash, Text output_schema_hash,
    Text input_value_hash, Text output_value_hash, std::int32_t status_code, Text status_message,
    bool is_pre_app_start, bool is_root_span, std::int64_t timestamp_seconds,
    std::int32_t timestamp_nanos, std::int64_t duration_seconds, std::int32_t duration_nanos,
    PyObject* metadata, PyObject* input_value, PyObject* output_value,
    PyObject* input_value_proto_struct_bytes, PyObject* output_value_proto_struct_bytes) {
  // 2. The schema documents; None becomes null. A document of plain built-in
  // objects is encoded straight away, any other converted to a JsonValue.
  PySchemaWriter schema_writer;
  auto in_schema = schema_argument(schema_writer, input_schema);
  if (!in_schema) return ErrorSet{};
  auto out_schema = schema_argument(schema_writer, output_schema);
  if (!out_schema) return ErrorSet{};
  // 3. The values, converted even when their Struct bytes are given and win.
  auto meta = optional_value(metadata);
  if (!meta) return ErrorSet{};
  auto in_value = optional_value(input_value);
  if (!in_value) return ErrorSet{};
  auto out_value = optional_value(output_value);
  if (!out_value) return ErrorSet{};
  // 4. Pre-encoded Struct bytes.
  auto in_bytes = py_any_to_optional_bytes(input_value_proto_struct_bytes);
  if (!in_bytes) return ErrorSet{};
  auto out_bytes = py_any_to_optional_bytes(output_value_proto_struct_bytes);
  if (!out_bytes) return ErrorSet{};
  // 5. Enum ranges, as unsigned comparisons so that every negative value fails.
  if (static_cast<std::uint32_t>(package_type) >= 12) return invalid_enum("package_type", package_type);
  if (static_cast<std::uint32_t>(kind) >= 6) return invalid_enum("kind", kind);
  if (static_cast<std::uint32_t>(status_code) >= 3) return invalid_enum("status_code", status_code);
  // 6. The span.
  core::SpanBuildInput in;
  in.trace_id = trace_id.view();
  in.span_id = span_id.view();
  in.parent_span_id = parent_span_id.view();
  in.name = name.view();
  in.package_name = package_name.view();
  in.instrumentation_name = instrumentation_name.view();
  in.submodule_name = submodule_name.view();
  in.package_type = package_type;
  if (environment) in.environment = environment->view();
  in.kind = kind;
  in.input_schema = &in_schema->value;
  in.output_schema = &out_schema->value;
  if (in_schema->bytes) in.input_schema_bytes = *in_schema->bytes;
  if (out_schema->bytes) in.output_schema_bytes = *out_schema->bytes;
  in.input_schema_hash = input_schema_hash.view();
  in.output_schema_hash = output_schema_hash.view();
  in.input_value_hash = input_value_hash.view();
  in.output_value_hash = output_value_hash.view();
  in.status_code = status_code;
  in.status_message = status_message.view();
  in.is_pre_app_start = is_pre_app_start;
  in.is_root_span = is_root_span;
  in.timestamp_seconds = timestamp_seconds;
  in.timestamp_nanos = timestamp_nanos;
  in.duration_seconds = duration_seconds;
  in.duration_nanos = duration_nanos;
  in.metadata = meta.value() ? &*meta.value() : nullptr;
  in.input_value = in_value.value() ? &*in_value.value() : nullptr;
  in.output_value = out_value.value() ? &*out_value.value() : nullptr;
  in.input_value_proto_struct_bytes = in_bytes.value();
  in.output_value_proto_struct_bytes = out_bytes.value();
  core::SpanWriter writer;
  auto size = writer.prepare(in);
  if (!size) return size.error();
  // 7. Written straight into the new bytes object.
  PyRef result =
      checked_result(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size.value())));
  writer.write(PyBytes_AsString(result.get()));
  return result;
}

Outcome build_export_spans_request_bytes_pyobject(Text observable_service_id, Text environment,
                                                  Text sdk_version, Text sdk_instance_id,
                                                  PyObject* spans) {
  if (!PyList_Check(spans)) {
    PyErr_SetString(PyExc_TypeError, "spans must be a list of bytes");
    return ErrorSet{};
  }
  const Py_ssize_t count = PyList_Size(spans);
  if (count < 0) return take_error();
  // Views into the bytes objects: no Python code runs from here to the end of
  // the call, so the list and its items stay as they are.
  std::vector<std::string_view> views;
  views.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GetItem(spans, i);
    if (item == nullptr) return take_error();
    if (!PyBytes_Check(item)) {
      PyErr_SetString(PyExc_TypeError, "each span must be bytes");
      return ErrorSet{};
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(item, &data, &size) < 0) return take_error();
    views.emplace_back(data, static_cast<std::size_t>(size));
  }
  // The request is written straight into the new bytes object.
  core::ExportSpansRequestWriter writer;
  auto size = writer.prepare(observable_service_id.view(), environment.view(), sdk_version.view(),
                             sdk_instance_id.view(), views);
  if (!size) return size.error();
  PyRef result = checked_result(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size.value())));
  writer.write(PyBytes_AsString(result.get()));
  return result;
}

}  // namespace vessa::bindings
