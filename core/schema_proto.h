// orlo.vessa.core.v1.JsonSchema: the in-memory message, its field numbers and its
// one wire writer. The writer reads either a JsonSchema (a decoded span's, written
// again) or a schema document (the span builder's schema arguments, read as a walk
// hands it over, by SchemaDocumentWriter), and writes both through the same one
// pass, from the message's end back to its start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protobuf_struct.h"
#include "core/wire.h"

namespace vessa::core {

/// Field numbers of orlo.vessa.core.v1.JsonSchema.
enum class JsonSchemaField : std::uint32_t {
  type = 1,
  properties = 2,
  items = 3,
  encoding = 4,
  decoded_type = 5,
  match_importance = 6,
};

/// The shape of a JSON value. `properties` is kept in key byte order, so a
/// schema always encodes to the same bytes. Owns its whole tree; copies deeply.
struct JsonSchema {
  std::int32_t type = 0;
  KeyOrderedMap<JsonSchema> properties;
  std::unique_ptr<JsonSchema> items;  // absent when null
  std::optional<std::int32_t> encoding;
  std::optional<std::int32_t> decoded_type;
  std::optional<double> match_importance;

  JsonSchema() = default;
  JsonSchema(const JsonSchema& other);
  JsonSchema& operator=(const JsonSchema& other);
  JsonSchema(JsonSchema&&) noexcept = default;
  JsonSchema& operator=(JsonSchema&&) noexcept = default;
  ~JsonSchema() = default;

  /// All six fields equal; `items` compared by content, floats by value.
  friend bool operator==(const JsonSchema& a, const JsonSchema& b);
};

/// The encoding of `schema` as a top-level message. Never fails.
std::string encode_json_schema(const JsonSchema& schema);

/// The member of a schema document that names a JsonSchema field (`other`:
/// any other name).
enum class SchemaMember : std::uint8_t { other, type, properties, items, encoding, decoded_type, match_importance };

/// The scalar fields of one JsonSchema: `type` comes before the nested fields on
/// the wire, the three optional ones after them.
struct SchemaScalars {
  std::int32_t type = 0;
  std::optional<std::int32_t> encoding;
  std::optional<std::int32_t> decoded_type;
  std::optional<double> match_importance;
};

/// The one reader of schema documents, the span builder's schema arguments: a
/// walk over a document hands it the document's values in the walk's order
/// (an object's members in any order), and finish() gives the encoding of the
/// JsonSchema the document describes. Each field comes from the member of the
/// same name, the later of repeated names winning; a missing or ill-typed
/// member leaves its field at the default, a document that is not an object is
/// the default schema. `type`, `encoding` and `decoded_type` take a JSON integer
/// of the signed 64-bit range as its low 32 bits; `match_importance` any number,
/// integers as their nearest double; `properties` an object, whose members
/// (the later of repeated names winning) are written in key byte order; `items`
/// anything, a value other than an object being the default schema. Nothing is
/// read recursively, so any depth is safe. Keeps views of the texts given as
/// keys: they must outlive finish().
class SchemaDocumentWriter {
 public:
  /// A key (or string) as the writer takes it: its bytes and the member it names.
  struct Text {
    const char* data;
    std::uint32_t size;
    SchemaMember member;
  };
  /// The Text of `utf8`; a walk that meets one str again may keep it.
  static Text text(std::string_view utf8) noexcept;

  using OpenObject = std::uint32_t;  // unused: the writer keeps its own stack

  SchemaDocumentWriter();

  void null() { scalar(Scalar::other, 0, 0); }
  void boolean(bool) { scalar(Scalar::other, 0, 0); }
  /// An integer of the signed 64-bit range.
  [[gnu::always_inline]] void integer(std::int64_t v) {
    // Mostly a schema's type: set here, inline.
    if (top_.place == Place::schema && member_ == SchemaMember::type) {
      nodes_[top_.node].scalars.type = low_32_bits(as_varint(v));
      return;
    }
    scalar(Scalar::integer, v, static_cast<double>(v));
  }
  /// The same with the double the reader made of its text.
  void integer(std::int64_t v, double number) { scalar(Scalar::integer, v, number); }
  /// Any other number (an integer past the signed 64-bit range as its double).
  void floating(double v) { scalar(Scalar::number, 0, v); }
  void string(const Text&) { scalar(Scalar::other, 0, 0); }
  [[gnu::always_inline]] OpenObject open_object() {
    // Mostly a property's schema, or the properties of a schema: opened here,
    // inline.
    const Open o = top_;
    if (o.place == Place::properties) {
      const std::uint32_t child = new_node();
      add_property(child);
      enter({Place::schema, child, 0});
      return 0;
    }
    if (o.place == Place::schema && member_ == SchemaMember::properties) {
      enter({Place::properties, o.node, static_cast<std::uint32_t>(open_properties_.size())});
      return 0;
    }
    open_other_object();
    return 0;
  }
  /// The name of the member whose value comes next.
  void key(const Text& t) {
    if (top_.place == Place::schema) {
      member_ = t.member;
    } else if (top_.place == Place::properties) {
      name_ = t;
    }
  }
  [[gnu::always_inline]] void close_object(OpenObject) {
    const Open& o = top_;
    if (o.place == Place::properties) {
      if (open_properties_.size() == o.base) {
        nodes_[o.node].property_count = 0;  // mostly: a schema of no properties
      } else {
        close_properties();
      }
    }
    leave();
  }
  /// An object without members: what open_object() then close_object() do.
  [[gnu::always_inline]] void empty_object() {
    const Open o = top_;
    if (o.place == Place::schema && member_ == SchemaMember::properties) {
      nodes_[o.node].property_count = 0;  // mostly: a schema of no properties
      return;
    }
    if (o.place == Place::properties) {
      add_property(new_node());  // a property of the default schema's fields
      return;
    }
    empty_other_object();
  }
  std::uint32_t open_array();
  void close_array(std::uint32_t, std::uint32_t) { leave(); }

  /// The encoding of the document given, after its last value; the writer
  /// then takes another document.
  std::string finish();
  /// The bytes its buffers take, used or not.
  std::size_t room_bytes() const noexcept {
    return nodes_.capacity() * sizeof(Node) + (properties_.capacity() + open_properties_.capacity()) * sizeof(Property) +
           open_.capacity() * sizeof(Open) + encode_capacity_;
  }

  /// One schema object of the document, complete once closed.
  struct Node {
    SchemaScalars scalars;
    std::uint32_t first_property = 0;  // in `properties_`, in key byte order
    std::uint32_t property_count = 0;
    bool has_items = false;
    std::uint32_t items = none;  // a node, or `none` for the default schema
  };
  /// One property of a schema: its name and its schema (a node, or `none`).
  struct Property {
    const char* name;
    std::uint32_t size;
    std::uint32_t schema;
    std::string_view name_view() const noexcept { return {name, size}; }
  };
  static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

 private:
  // What a value is to the fields it may set.
  enum class Scalar : std::uint8_t { integer, number, other };
  // What an open container is: a schema object, the `properties` object of
  // one, or a value no field reads (and everything inside it); `none` when
  // nothing is open (the document comes next).
  enum class Place : std::uint8_t { schema, properties, ignored, none };
  struct Open {
    Place place;
    std::uint32_t node;  // schema, properties: the schema
    std::uint32_t base;  // properties: its first entry in `open_properties_`
  };

  // Where the value that comes next goes: the member of the schema being read
  // (`member_`), a property of it (`name_`), nowhere, or the document itself.
  enum class Slot : std::uint8_t { root, member, property, ignored };
  Slot slot() const noexcept {
    switch (top_.place) {
      case Place::schema:
        return Slot::member;
      case Place::properties:
        return Slot::property;
      case Place::ignored:
        break;
      case Place::none:
        return Slot::root;
    }
    return Slot::ignored;
  }
  void scalar(Scalar kind, std::int64_t integer, double number);
  void open_other_object();
  // Any other object without members (empty_object takes the common ones inline).
  void empty_other_object();
  // Puts the properties of the `properties` object open on top in their
  // order, and hands them to its schema.
  void close_properties();
  // Opens `o` inside the container open now, and closes it again.
  [[gnu::always_inline]] void enter(const Open& o) {
    if (depth_ == open_room_) [[unlikely]] deepen();
    open_[depth_++] = top_;
    top_ = o;
  }
  [[gnu::always_inline]] void leave() { top_ = open_[--depth_]; }
  // Room for more containers around the one open.
  void deepen();
  std::uint32_t new_node() {
    nodes_.emplace_back();
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  // A property of the object read now, whose schema is `schema`.
  void add_property(std::uint32_t schema) {
    open_properties_.push_back({name_.data, name_.size, schema});
  }

  std::vector<Node> nodes_;
  std::vector<Property> properties_;       // by schema, each one's in key byte order
  std::vector<Property> open_properties_;  // of the `properties` objects open, in walk order
  // The container open innermost, kept out of `open_`, which holds those
  // around it: the walk's every value reads it.
  Open top_{Place::none, 0, 0};
  std::vector<Open> open_;  // the first depth_ in use
  std::size_t depth_ = 0;
  std::size_t open_room_ = 0;  // open_.size()
  std::uint32_t root_ = none;
  SchemaMember member_ = SchemaMember::other;
  Text name_{};
  // The block the last document was encoded in, taken again by the next.
  std::unique_ptr<char[]> encode_block_;
  std::size_t encode_capacity_ = 0;
};

}  // namespace vessa::core
