#include "core/schema_proto.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/copy_slice.h"
#include "core/error.h"

namespace vessa::core {
namespace {

// The scalar fields of one JsonSchema: `type` comes before the nested fields on
// the wire, the three optional ones after them.
struct SchemaScalars {
  std::int32_t type = 0;
  std::optional<std::int32_t> encoding;
  std::optional<std::int32_t> decoded_type;
  std::optional<double> match_importance;
};

// Bytes written from the end of a buffer back to its start: a message written
// backward knows each nested message's size, the bytes written since it began,
// when its key and length go before it. The buffer grows at its front.
class BackwardBuffer {
 public:
  explicit BackwardBuffer(std::size_t capacity)
      : data_(std::make_unique_for_overwrite<char[]>(capacity)),
        capacity_(capacity),
        pos_(data_.get() + capacity) {}

  /// Room for `n` more bytes before those written.
  [[gnu::always_inline]] void reserve(std::size_t n) {
    if (static_cast<std::size_t>(pos_ - data_.get()) < n) [[unlikely]] grow(n);
  }
  /// Bytes written so far.
  std::size_t written() const noexcept {
    return static_cast<std::size_t>(data_.get() + capacity_ - pos_);
  }
  // Each puts its bytes before those written; room was reserved.
  [[gnu::always_inline]] void varint(std::uint64_t v) noexcept {
    pos_ -= varint_size(v);
    put_varint(pos_, v);
  }
  [[gnu::always_inline]] void key(std::uint32_t field, WireType type) noexcept {
    varint(make_key(field, type));
  }
  [[gnu::always_inline]] void bytes(std::string_view b) noexcept {
    pos_ -= b.size();
    copy_slice(b.data(), b.size(), pos_);  // mostly a short property name
  }
  [[gnu::always_inline]] void fixed_double(double v) noexcept {
    pos_ -= 8;
    put_double(pos_, v);
  }
  std::string str() const { return std::string(pos_, written()); }

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t used = written();
    const std::size_t capacity = std::max(2 * capacity_, used + n + 64);
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    char* const pos = data.get() + (capacity - used);
    if (used != 0) std::memcpy(pos, pos_, used);
    data_ = std::move(data);
    capacity_ = capacity;
    pos_ = pos;
  }

  std::unique_ptr<char[]> data_;
  std::size_t capacity_;
  char* pos_;
};

// The most bytes `put_trailing_scalars` and the `type` field take.
constexpr std::size_t max_scalar_bytes = 3 * (1 + max_varint_length) + 8;

// The fields after `items` (encoding, decoded_type, match_importance), put
// before the bytes written, last field first.
[[gnu::always_inline]] inline void put_trailing_scalars(const SchemaScalars& s, BackwardBuffer& out) {
  out.reserve(max_scalar_bytes);
  if (s.match_importance) {
    out.fixed_double(*s.match_importance);
    out.key(field_number(JsonSchemaField::match_importance), WireType::SixtyFourBit);
  }
  if (s.decoded_type) {
    out.varint(as_varint(*s.decoded_type));
    out.key(field_number(JsonSchemaField::decoded_type), WireType::Varint);
  }
  if (s.encoding) {
    out.varint(as_varint(*s.encoding));
    out.key(field_number(JsonSchemaField::encoding), WireType::Varint);
  }
}

// The `type` field, the first of a schema: left out when 0.
[[gnu::always_inline]] inline void put_type(std::int32_t type, BackwardBuffer& out) {
  if (type == 0) return;
  out.reserve(1 + max_varint_length);
  out.varint(as_varint(type));
  out.key(field_number(JsonSchemaField::type), WireType::Varint);
}

// The body of a `properties` map entry: the key (left out when empty), then
// the schema (left out when it is the default, whose body is empty).
[[gnu::always_inline]] inline std::size_t property_entry_size(std::string_view key, std::size_t body) {
  return entry_key_size(key.size()) + (body == 0 ? 0 : 1 + delimited_size(body));
}

// What goes before the body of `body` bytes of the `properties` entry of `key`
// (before nothing when `body` is 0): the field's key and length, the entry's
// key, then the value's key and length.
[[gnu::always_inline]] inline void put_property_header(std::string_view key, std::size_t body,
                                                       BackwardBuffer& out) {
  out.reserve(key.size() + 4 * max_varint_length + 3);
  if (body != 0) {
    out.varint(body);
    out.key(field_number(MapEntryField::value), WireType::LengthDelimited);
  }
  if (!key.empty()) {
    out.bytes(key);
    out.varint(key.size());
    out.key(field_number(MapEntryField::key), WireType::LengthDelimited);
  }
  out.varint(property_entry_size(key, body));
  out.key(field_number(JsonSchemaField::properties), WireType::LengthDelimited);
}

// ---- Sources. A source hands the writer its schemas as nodes: a `Child` names
// a schema (or, when `is_default`, the default schema, which has no fields);
// `node` reads it once into a `Node`, whose scalars, properties and items the
// writer then visits.

// JsonSchema messages.
class MessageSource {
 public:
  using Child = const JsonSchema*;
  using Node = const JsonSchema*;

  static bool is_default(Child) noexcept { return false; }
  /// About how many bytes the message takes: room taken for them at once.
  static std::size_t size_hint() noexcept { return 256; }
  static void node(Child c, Node& n) noexcept { n = c; }
  static SchemaScalars scalars(Node n) {
    return {n->type, n->encoding, n->decoded_type, n->match_importance};
  }
  static std::size_t property_count(Node n) noexcept { return n->properties.size(); }
  static std::string_view property_name(Node n, std::size_t k) noexcept {
    return (n->properties.begin() + static_cast<std::ptrdiff_t>(k))->first;
  }
  static Child property(Node n, std::size_t k) noexcept {
    return &(n->properties.begin() + static_cast<std::ptrdiff_t>(k))->second;
  }
  static bool has_items(Node n) noexcept { return n->items != nullptr; }
  static Child items(Node n) noexcept { return n->items.get(); }
};

// A JSON integer that fits in a signed 64-bit integer, as its low 32 bits.
[[gnu::always_inline]] inline std::optional<std::int32_t> schema_int32(const TapeEntry& e) {
  if (e.kind != TapeKind::Integer) return std::nullopt;
  std::int64_t v = 0;
  // The entry's double is the integer rounded to the nearest double, which is
  // the integer itself below 2^53; only longer ones read their text.
  constexpr double exact_below = 9007199254740992.0;  // 2^53
  if (e.number > -exact_below && e.number < exact_below) {
    v = static_cast<std::int64_t>(e.number);
  } else {
    const char* const end = e.text + e.size;
    const auto [ptr, ec] = std::from_chars(e.text, end, v);
    if (ec != std::errc() || ptr != end) return std::nullopt;  // above the signed range
  }
  return low_32_bits(as_varint(v));
}

// Schema documents on a tape. A document that is not an object is the default
// schema; an object's fields come from its members of the same names. The
// members are in key byte order and the six names differ in length, so one
// pass over them finds all.
class DocumentSource {
 public:
  static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
  using Child = std::uint32_t;  // an Object entry, or `none`

  struct Node {
    SchemaScalars scalars;
    const TapeMember* properties = nullptr;
    std::uint32_t property_count = 0;
    bool has_items = false;
    Child items = none;
  };

  explicit DocumentSource(const JsonTape& tape) noexcept : tape_(tape) {}

  Child root() const noexcept { return child(0); }
  static bool is_default(Child c) noexcept { return c == none; }
  // A schema takes at least its object and the value of one member ("type",
  // "properties") on the tape, mostly more, and about a dozen bytes besides
  // its name when it is a property.
  std::size_t size_hint() const noexcept { return (tape_.entry_count() / 2 + 1) * 16 + 64; }

  // Reads the schema `c` into `n`, a Node as it is default-constructed.
  void node(Child c, Node& n) const {
    const TapeEntry& object = tape_.entry(c);
    const TapeMember* const members = tape_.members(object);
    for (std::uint32_t k = 0; k < object.size; ++k) {
      const std::string_view name = members[k].key_view();
      const std::uint32_t at = members[k].value;
      const TapeEntry& v = tape_.entry(at);
      switch (name.size()) {
        case 4:
          if (name == "type") n.scalars.type = schema_int32(v).value_or(0);
          break;
        case 5:
          if (name == "items") {
            n.has_items = true;  // whatever its kind: another kind is the default schema
            n.items = child(at);
          }
          break;
        case 8:
          if (name == "encoding") n.scalars.encoding = schema_int32(v);
          break;
        case 10:
          if (name == "properties" && v.kind == TapeKind::Object) {
            n.properties = tape_.members(v);
            n.property_count = v.size;
          }
          break;
        case 12:
          if (name == "decoded_type") n.scalars.decoded_type = schema_int32(v);
          break;
        case 16:
          // Any number, integers as their nearest double.
          if (name == "match_importance" &&
              (v.kind == TapeKind::Integer || v.kind == TapeKind::Float || v.kind == TapeKind::FloatText)) {
            n.scalars.match_importance = v.number;
          }
          break;
        default:
          break;
      }
    }
  }
  static const SchemaScalars& scalars(const Node& n) noexcept { return n.scalars; }
  static std::size_t property_count(const Node& n) noexcept { return n.property_count; }
  static std::string_view property_name(const Node& n, std::size_t k) noexcept {
    return n.properties[k].key_view();
  }
  Child property(const Node& n, std::size_t k) const noexcept { return child(n.properties[k].value); }
  static bool has_items(const Node& n) noexcept { return n.has_items; }
  static Child items(const Node& n) noexcept { return n.items; }

 private:
  Child child(std::uint32_t at) const noexcept {
    return tape_.entry(at).kind == TapeKind::Object ? at : none;
  }

  const JsonTape& tape_;
};

// ---- The writer: one pass from the end of the message back to its start. A
// schema's fields go in reverse order: the optional scalars, `items`, the
// properties from the last to the first, then `type`; a nested schema is
// written whole before its key and length, which its size then gives. Open
// schemas are kept in a stack on the heap, not on the native stack: documents
// of Python callers nest up to 1024 levels.

template <typename Source>
struct OpenSchema {
  typename Source::Node node;  // read once, where the schema is entered
  std::size_t next = 0;        // properties still to write, the last first
  std::size_t start = 0;       // bytes written before the schema's own
  bool items_pending = false;  // `items` still to write (it comes first)
  bool in_items = false;       // the schema being written inside is `items`
};

template <typename Source>
std::string encode(const Source& source, typename Source::Child root) {
  if (Source::is_default(root)) return std::string();
  BackwardBuffer out(source.size_hint());
  std::vector<OpenSchema<Source>> open;
  open.reserve(16);
  const auto enter = [&](typename Source::Child c) {
    OpenSchema<Source>& d = open.emplace_back();
    source.node(c, d.node);
    d.next = Source::property_count(d.node);
    d.start = out.written();
    d.items_pending = Source::has_items(d.node);
    put_trailing_scalars(Source::scalars(d.node), out);
  };
  enter(root);
  for (;;) {
    OpenSchema<Source>& d = open.back();
    if (d.items_pending) {
      d.items_pending = false;
      const typename Source::Child child = Source::items(d.node);
      if (!Source::is_default(child)) {
        d.in_items = true;
        enter(child);  // `d` may move: not used past here
        continue;
      }
      out.reserve(2);
      out.varint(0);
      out.key(field_number(JsonSchemaField::items), WireType::LengthDelimited);
      continue;
    }
    if (d.next != 0) {
      const std::size_t k = --d.next;
      const typename Source::Child child = source.property(d.node, k);
      if (!Source::is_default(child)) {
        enter(child);  // `d` may move: not used past here
        continue;
      }
      put_property_header(Source::property_name(d.node, k), 0, out);
      continue;
    }
    put_type(Source::scalars(d.node).type, out);
    const std::size_t body = out.written() - d.start;
    open.pop_back();
    if (open.empty()) break;
    OpenSchema<Source>& parent = open.back();
    if (parent.in_items) {
      parent.in_items = false;
      out.reserve(1 + max_varint_length);
      out.varint(body);
      out.key(field_number(JsonSchemaField::items), WireType::LengthDelimited);
    } else {
      put_property_header(Source::property_name(parent.node, parent.next), body, out);
    }
  }
  return out.str();
}

}  // namespace

JsonSchema::JsonSchema(const JsonSchema& other)
    : type(other.type),
      properties(other.properties),
      items(other.items ? std::make_unique<JsonSchema>(*other.items) : nullptr),
      encoding(other.encoding),
      decoded_type(other.decoded_type),
      match_importance(other.match_importance) {}

JsonSchema& JsonSchema::operator=(const JsonSchema& other) {
  if (this != &other) *this = JsonSchema(other);
  return *this;
}

bool operator==(const JsonSchema& a, const JsonSchema& b) {
  if (a.type != b.type || !(a.properties == b.properties)) return false;
  if (static_cast<bool>(a.items) != static_cast<bool>(b.items)) return false;
  if (a.items && !(*a.items == *b.items)) return false;
  return a.encoding == b.encoding && a.decoded_type == b.decoded_type &&
         a.match_importance == b.match_importance;
}

std::string encode_json_schema(const JsonSchema& schema) { return encode(MessageSource(), &schema); }

std::string encode_schema_document(const JsonTape* document) {
  if (document == nullptr) return std::string();
  const DocumentSource source(*document);
  return encode(source, source.root());
}

}  // namespace vessa::core
