#include "core/schema_proto.h"

#include <charconv>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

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

[[gnu::always_inline]] inline std::size_t scalars_size(const SchemaScalars& s) {
  std::size_t total = varint_field_size(field_number(JsonSchemaField::type), as_varint(s.type));
  if (s.encoding) {
    total += key_size(field_number(JsonSchemaField::encoding)) + varint_size(as_varint(*s.encoding));
  }
  if (s.decoded_type) {
    total += key_size(field_number(JsonSchemaField::decoded_type)) + varint_size(as_varint(*s.decoded_type));
  }
  if (s.match_importance) total += key_size(field_number(JsonSchemaField::match_importance)) + 8;
  return total;
}

// The fields after `items`: encoding, decoded_type, match_importance.
[[gnu::always_inline]] inline char* put_trailing_scalars(const SchemaScalars& s, char* out) {
  if (s.encoding) {
    out = put_key(out, field_number(JsonSchemaField::encoding), WireType::Varint);
    out = put_varint(out, as_varint(*s.encoding));
  }
  if (s.decoded_type) {
    out = put_key(out, field_number(JsonSchemaField::decoded_type), WireType::Varint);
    out = put_varint(out, as_varint(*s.decoded_type));
  }
  if (s.match_importance) {
    out = put_key(out, field_number(JsonSchemaField::match_importance), WireType::SixtyFourBit);
    out = put_double(out, *s.match_importance);
  }
  return out;
}

// The body of a `properties` map entry: the key (left out when empty), then
// the schema (left out when it is the default, whose body is empty).
[[gnu::always_inline]] inline std::size_t property_entry_size(std::string_view key, std::size_t body) {
  return entry_key_size(key.size()) + (body == 0 ? 0 : 1 + delimited_size(body));
}

// ---- Sources. A source hands the writer its schemas as nodes: a `Child` names
// a schema (or, when `is_default`, the default schema, which has no fields);
// `node` reads it once into a `Node`, whose scalars, properties and items the
// passes then visit.

// JsonSchema messages.
class MessageSource {
 public:
  using Child = const JsonSchema*;
  using Node = const JsonSchema*;

  static bool is_default(Child) noexcept { return false; }
  /// About how many schemas there are: room reserved for them at once.
  static std::size_t count_hint() noexcept { return 16; }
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
  // A schema takes at least its object and the value of one member
  // ("type", "properties") on the tape, mostly more.
  std::size_t count_hint() const noexcept { return tape_.entry_count() / 2 + 1; }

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

// ---- The writer: a size pass that reads every schema once into its node and
// records every nested schema's size, both in pre-order, then a write pass that
// consumes them in the same order. Both walk with a stack of open schemas on the
// heap, not on the native stack: documents of Python callers nest up to 1024
// levels.

template <typename Source>
struct OpenSchema {
  std::size_t node = 0;        // its place among the nodes read
  std::size_t next = 0;        // the next property to visit
  bool items_visited = false;  // `items` comes after every property
  std::size_t slot = 0;        // size pass: where its size goes
  std::size_t nested = 0;      // size pass: bytes of its nested fields so far
};

// What the size pass leaves for the write pass.
template <typename Source>
struct SchemaPlan {
  NestedSizes sizes;
  std::vector<typename Source::Node> nodes;  // every schema that is not the default, in pre-order
};

template <typename Source>
std::size_t schema_body_size(const Source& source, typename Source::Child root, SchemaPlan<Source>& plan) {
  using Open = OpenSchema<Source>;
  if (Source::is_default(root)) return 0;
  auto& nodes = plan.nodes;
  std::vector<Open> open;
  open.reserve(16);
  nodes.reserve(source.count_hint());
  plan.sizes.reserve_slots(source.count_hint());
  source.node(root, nodes.emplace_back());
  open.push_back(Open{0});
  for (;;) {
    Open& d = open.back();
    const typename Source::Node& n = nodes[d.node];
    typename Source::Child child;
    if (d.next < Source::property_count(n)) {
      child = source.property(n, d.next++);
    } else if (Source::has_items(n) && !d.items_visited) {
      d.items_visited = true;
      child = Source::items(n);
    } else {
      const std::size_t body = d.nested + scalars_size(Source::scalars(n));
      const std::size_t slot = d.slot;
      open.pop_back();
      if (open.empty()) return body;
      plan.sizes.fill(slot, body);
      Open& parent = open.back();
      if (parent.items_visited) {
        parent.nested += key_size(field_number(JsonSchemaField::items)) + delimited_size(body);
      } else {
        parent.nested += key_size(field_number(JsonSchemaField::properties)) +
                         delimited_size(property_entry_size(
                             Source::property_name(nodes[parent.node], parent.next - 1), body));
      }
      continue;
    }
    const std::size_t slot = plan.sizes.reserve();
    if (Source::is_default(child)) {  // its slot keeps 0
      if (d.items_visited) {
        d.nested += key_size(field_number(JsonSchemaField::items)) + delimited_size(0);
      } else {
        d.nested += key_size(field_number(JsonSchemaField::properties)) +
                    delimited_size(property_entry_size(Source::property_name(n, d.next - 1), 0));
      }
      continue;
    }
    const std::size_t at = nodes.size();
    source.node(child, nodes.emplace_back());  // `n` may move: not used past here
    open.push_back(Open{at, 0, false, slot, 0});  // `d` may move: not used past here
  }
}

template <typename Source>
char* write_schema_body(const Source& source, typename Source::Child root, SchemaPlan<Source>& plan,
                        char* out) {
  using Open = OpenSchema<Source>;
  if (Source::is_default(root)) return out;
  const auto& nodes = plan.nodes;
  NestedSizes& sizes = plan.sizes;
  std::size_t next_node = 0;
  std::vector<Open> open;
  open.reserve(16);
  const auto enter = [&] {
    const std::size_t at = next_node++;
    open.push_back(Open{at});
    out = put_varint_field(out, field_number(JsonSchemaField::type),
                           as_varint(Source::scalars(nodes[at]).type));
  };
  enter();
  while (!open.empty()) {
    Open& d = open.back();
    const typename Source::Node& n = nodes[d.node];
    if (d.next < Source::property_count(n)) {
      const std::string_view name = Source::property_name(n, d.next);
      const typename Source::Child child = source.property(n, d.next++);
      const std::size_t body = sizes.take();
      out = put_key(out, field_number(JsonSchemaField::properties), WireType::LengthDelimited);
      out = put_varint(out, property_entry_size(name, body));
      out = put_entry_key(out, name);
      if (body == 0) {
        // Written as the default schema; one that is not has no nested
        // schemas (they would take bytes), so its node alone is passed.
        if (!Source::is_default(child)) ++next_node;
        continue;
      }
      out = put_key(out, field_number(MapEntryField::value), WireType::LengthDelimited);
      out = put_varint(out, body);
      enter();  // `d` may move: not used past here
      continue;
    }
    if (Source::has_items(n) && !d.items_visited) {
      d.items_visited = true;
      out = put_nested_header(out, field_number(JsonSchemaField::items), sizes);
      if (!Source::is_default(Source::items(n))) enter();
      continue;
    }
    out = put_trailing_scalars(Source::scalars(n), out);
    open.pop_back();
  }
  VESSA_CHECK(next_node == nodes.size(), "schema: size and write passes disagree");
  return out;
}

template <typename Source>
std::string encode(const Source& source, typename Source::Child root) {
  SchemaPlan<Source> plan;
  std::string out(schema_body_size(source, root, plan), '\0');
  char* end = write_schema_body(source, root, plan, out.data());
  VESSA_CHECK(end == out.data() + out.size() && plan.sizes.consumed(),
              "schema: size and write passes disagree");
  return out;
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
