#include "core/schema_proto.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/copy_slice.h"
#include "core/error.h"
#include "core/key_order.h"

namespace vessa::core {
namespace {

// Bytes written from the end of a buffer back to its start: a message written
// backward knows each nested message's size, the bytes written since it began,
// when its key and length go before it. The buffer grows at its front.
class BackwardBuffer {
 public:
  explicit BackwardBuffer(std::size_t capacity)
      : data_(std::make_unique_for_overwrite<char[]>(capacity)),
        capacity_(capacity),
        pos_(data_.get() + capacity) {}
  /// Writes into `block` of `capacity` bytes (not set), given back by `release`.
  BackwardBuffer(std::unique_ptr<char[]>&& block, std::size_t capacity) noexcept
      : data_(std::move(block)), capacity_(capacity), pos_(data_.get() + capacity) {}
  /// Hands the buffer's block (grown or not) and its size to `block` and
  /// `capacity`; the buffer is then empty.
  void release(std::unique_ptr<char[]>& block, std::size_t& capacity) noexcept {
    capacity = capacity_;
    block = std::move(data_);
    capacity_ = 0;
    pos_ = nullptr;
  }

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
  /// The `n` bytes before those written, to be filled by the caller.
  [[gnu::always_inline]] char* take(std::size_t n) noexcept {
    pos_ -= n;
    return pos_;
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
  // Mostly a short name and a small schema: every length is one byte, the
  // header and the name's key one copy.
  if (body != 0 && body < 123 && key.size() - 1 < 123 - body) {
    constexpr auto byte = [](std::uint32_t v) { return static_cast<char>(v); };
    char* const p = out.take(key.size() + 6);
    p[0] = byte(make_key(field_number(JsonSchemaField::properties), WireType::LengthDelimited));
    p[1] = byte(static_cast<std::uint32_t>(key.size() + body + 4));
    p[2] = byte(make_key(field_number(MapEntryField::key), WireType::LengthDelimited));
    p[3] = byte(static_cast<std::uint32_t>(key.size()));
    copy_slice(key.data(), key.size(), p + 4);
    p[key.size() + 4] = byte(make_key(field_number(MapEntryField::value), WireType::LengthDelimited));
    p[key.size() + 5] = byte(static_cast<std::uint32_t>(body));
    return;
  }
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

// Schema documents as SchemaDocumentWriter holds them, each schema object a
// node, its properties in key byte order.
class NodeSource {
 public:
  using Child = std::uint32_t;  // a node, or `none`
  using Node = const SchemaDocumentWriter::Node*;
  static constexpr Child none = SchemaDocumentWriter::none;

  NodeSource(const std::vector<SchemaDocumentWriter::Node>& nodes,
             const std::vector<SchemaDocumentWriter::Property>& properties) noexcept
      : nodes_(nodes), properties_(properties) {}

  static bool is_default(Child c) noexcept { return c == none; }
  // About a dozen bytes a schema, and as many again for a property's name
  // and header: a larger one grows the buffer.
  std::size_t size_hint() const noexcept { return (nodes_.size() + properties_.size()) * 16 + 64; }
  void node(Child c, Node& n) const noexcept { n = &nodes_[c]; }
  static const SchemaScalars& scalars(Node n) noexcept { return n->scalars; }
  static std::size_t property_count(Node n) noexcept { return n->property_count; }
  std::string_view property_name(Node n, std::size_t k) const noexcept {
    return properties_[n->first_property + k].name_view();
  }
  Child property(Node n, std::size_t k) const noexcept { return properties_[n->first_property + k].schema; }
  static bool has_items(Node n) noexcept { return n->has_items; }
  static Child items(Node n) noexcept { return n->items; }

 private:
  const std::vector<SchemaDocumentWriter::Node>& nodes_;
  const std::vector<SchemaDocumentWriter::Property>& properties_;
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

// Written into `out`, whose bytes are then returned.
template <typename Source>
void encode_into(const Source& source, typename Source::Child root, BackwardBuffer& out);

template <typename Source>
std::string encode(const Source& source, typename Source::Child root) {
  if (Source::is_default(root)) return std::string();
  BackwardBuffer out(source.size_hint());
  encode_into(source, root, out);
  return out.str();
}

template <typename Source>
void encode_into(const Source& source, typename Source::Child root, BackwardBuffer& out) {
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
  // A schema without properties or items (most properties' schemas) is
  // written whole at once; returns its size, or nothing for any other, which
  // is entered.
  const auto put_leaf = [&](typename Source::Child c) -> std::optional<std::size_t> {
    typename Source::Node n;
    source.node(c, n);
    if (Source::property_count(n) != 0 || Source::has_items(n)) return std::nullopt;
    const SchemaScalars& s = Source::scalars(n);
    if (!s.encoding && !s.decoded_type && !s.match_importance && s.type > 0 && s.type < 0x80) {
      out.reserve(2);  // a type alone, of one byte (the usual property)
      out.varint(static_cast<std::uint64_t>(s.type));
      out.key(field_number(JsonSchemaField::type), WireType::Varint);
      return 2;
    }
    const std::size_t start = out.written();
    put_trailing_scalars(s, out);
    put_type(s.type, out);
    return out.written() - start;
  };
  enter(root);
  for (;;) {
    OpenSchema<Source>& d = open.back();
    if (d.items_pending) {
      d.items_pending = false;
      const typename Source::Child child = Source::items(d.node);
      std::size_t body = 0;
      if (!Source::is_default(child)) {
        const std::optional<std::size_t> leaf = put_leaf(child);
        if (!leaf) {
          d.in_items = true;
          enter(child);  // `d` may move: not used past here
          continue;
        }
        body = *leaf;
      }
      out.reserve(1 + max_varint_length);
      out.varint(body);
      out.key(field_number(JsonSchemaField::items), WireType::LengthDelimited);
      continue;
    }
    if (d.next != 0) {
      const std::size_t k = --d.next;
      const typename Source::Child child = source.property(d.node, k);
      std::size_t body = 0;
      if (!Source::is_default(child)) {
        const std::optional<std::size_t> leaf = put_leaf(child);
        if (!leaf) {
          enter(child);  // `d` may move: not used past here
          continue;
        }
        body = *leaf;
      }
      put_property_header(source.property_name(d.node, k), body, out);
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
      put_property_header(source.property_name(parent.node, parent.next), body, out);
    }
  }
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

// ---- SchemaDocumentWriter

namespace {

// The member `name` names, by its length and then its bytes.
SchemaMember schema_member(std::string_view name) noexcept {
  switch (name.size()) {
    case 4:
      return name == "type" ? SchemaMember::type : SchemaMember::other;
    case 5:
      return name == "items" ? SchemaMember::items : SchemaMember::other;
    case 8:
      return name == "encoding" ? SchemaMember::encoding : SchemaMember::other;
    case 10:
      return name == "properties" ? SchemaMember::properties : SchemaMember::other;
    case 12:
      return name == "decoded_type" ? SchemaMember::decoded_type : SchemaMember::other;
    case 16:
      return name == "match_importance" ? SchemaMember::match_importance : SchemaMember::other;
    default:
      return SchemaMember::other;
  }
}

// Property names in key byte order.
[[gnu::always_inline]] inline bool name_before(const SchemaDocumentWriter::Property& a,
                                               const SchemaDocumentWriter::Property& b) noexcept {
  return key_less(a.name_view(), b.name_view());
}

}  // namespace

SchemaDocumentWriter::Text SchemaDocumentWriter::text(std::string_view utf8) noexcept {
  return {utf8.data(), static_cast<std::uint32_t>(utf8.size()), schema_member(utf8)};
}

SchemaDocumentWriter::SchemaDocumentWriter() {
  // Room for the schema of a payload of some dozens of values, without growing.
  nodes_.reserve(64);
  properties_.reserve(128);
  open_properties_.reserve(64);
  deepen();
}

void SchemaDocumentWriter::deepen() {
  open_.resize(open_.empty() ? 16 : 2 * open_.size());
  open_room_ = open_.size();
}

// A value that is not an object, or an object's effect on the members that
// do not read one (an object is no number).
void SchemaDocumentWriter::scalar(Scalar kind, std::int64_t integer, double number) {
  switch (slot()) {
    case Slot::root:
    case Slot::ignored:
      return;
    case Slot::property:
      add_property(none);
      return;
    case Slot::member:
      break;
  }
  Node& n = nodes_[top_.node];
  const std::optional<std::int32_t> int32 =
      kind == Scalar::integer ? std::optional<std::int32_t>(low_32_bits(as_varint(integer))) : std::nullopt;
  switch (member_) {
    case SchemaMember::type:
      n.scalars.type = int32.value_or(0);
      return;
    case SchemaMember::encoding:
      n.scalars.encoding = int32;
      return;
    case SchemaMember::decoded_type:
      n.scalars.decoded_type = int32;
      return;
    case SchemaMember::match_importance:
      n.scalars.match_importance =
          kind == Scalar::other ? std::nullopt : std::optional<double>(number);
      return;
    case SchemaMember::items:
      n.has_items = true;  // whatever its kind: another kind is the default schema
      n.items = none;
      return;
    case SchemaMember::properties:
      n.property_count = 0;
      return;
    case SchemaMember::other:
      return;
  }
}

// Any object (open_object takes the common ones inline).
void SchemaDocumentWriter::open_other_object() {
  switch (slot()) {
    case Slot::root:
      root_ = new_node();
      enter({Place::schema, root_, 0});
      return;
    case Slot::property: {
      const std::uint32_t child = new_node();
      add_property(child);
      enter({Place::schema, child, 0});
      return;
    }
    case Slot::member: {
      const std::uint32_t at = top_.node;
      if (member_ == SchemaMember::items) {
        const std::uint32_t child = new_node();
        nodes_[at].has_items = true;
        nodes_[at].items = child;
        enter({Place::schema, child, 0});
        return;
      }
      if (member_ == SchemaMember::properties) {
        enter({Place::properties, at, static_cast<std::uint32_t>(open_properties_.size())});
        return;
      }
      scalar(Scalar::other, 0, 0);  // an object is no number
      break;
    }
    case Slot::ignored:
      break;
  }
  enter({Place::ignored, 0, 0});
}

void SchemaDocumentWriter::empty_other_object() { close_object(open_object()); }

void SchemaDocumentWriter::close_properties() {
  const Open o = top_;
  // The properties in key byte order, the later of repeated names winning: a
  // stable sort (insertion, which sees every repeated name, for the few
  // properties of most schemas), then the last of each run of equal names.
  Property* const first = open_properties_.data() + o.base;
  Property* last = open_properties_.data() + open_properties_.size();
  bool repeated;
  if (last - first <= 32) {
    repeated = insertion_sort_by_key(first, last, [](const Property& a, const Property& b) noexcept {
      return key_compare(a.name_view(), b.name_view());
    });
  } else {
    // Mostly they come in order already: one compare each tells.
    Property* sorted = first + 1;
    while (sorted != last && name_before(sorted[-1], *sorted)) ++sorted;
    repeated = sorted != last;  // looked for below
    if (repeated) std::stable_sort(first, last, name_before);
  }
  if (repeated) {
    last = keep_last_of_equal_keys(
        first, last, [](const Property& a, const Property& b) noexcept { return a.name_view() == b.name_view(); });
  }
  Node& n = nodes_[o.node];
  n.first_property = static_cast<std::uint32_t>(properties_.size());
  properties_.insert(properties_.end(), first, last);
  n.property_count = static_cast<std::uint32_t>(properties_.size()) - n.first_property;
  open_properties_.resize(o.base);
}

std::uint32_t SchemaDocumentWriter::open_array() {
  scalar(Scalar::other, 0, 0);
  enter({Place::ignored, 0, 0});
  return 0;
}

std::string SchemaDocumentWriter::finish() {
  std::string bytes;
  if (root_ != none) {
    // Into the block of the document before, when it is large enough.
    const NodeSource source(nodes_, properties_);
    const std::size_t hint = source.size_hint();
    std::size_t capacity = std::exchange(encode_capacity_, 0);  // none kept should this throw
    std::unique_ptr<char[]> block = std::move(encode_block_);
    if (capacity < hint) {
      block = std::make_unique_for_overwrite<char[]>(hint);
      capacity = hint;
    }
    BackwardBuffer out(std::move(block), capacity);
    encode_into(source, root_, out);
    bytes = out.str();
    out.release(encode_block_, encode_capacity_);
  }
  nodes_.clear();
  properties_.clear();
  open_properties_.clear();
  depth_ = 0;
  top_ = {Place::none, 0, 0};
  root_ = none;
  return bytes;
}

}  // namespace vessa::core
