/*
 * Encodes Span and JsonSchema values as protobuf wire bytes in two passes. A size pass totals the
 * bytes and records each nested message's size on a NestedSizes tape. A write pass then fills a
 * buffer of exactly that total and takes those sizes back in the same order. Schema documents,
 * which are JSON objects, are encoded field for field like the JsonSchema they describe, without
 * building one. SpanWriter::prepare sizes a Span from a SpanBuildInput and holds its Struct
 * bodies; SpanWriter::write then fills the caller's buffer. Each entry point checks that writing
 * ended at the computed size with the tape fully consumed.
 */
#include "core/span_proto.h"

#include <cstring>
#include <limits>
#include <utility>

namespace vessa::core {
namespace {

// ---- Encoding: a size pass that records every nested message's size in
// pre-order, then a write pass into one buffer that consumes them in order.

std::size_t schema_body_size(const JsonSchema& schema, NestedSizes& sizes);
char* write_schema_body(const JsonSchema& schema, NestedSizes& sizes, char* out);

// A default schema, and only a default schema, has an empty body: every field of
// a schema that differs from the default writes at least its key.
std::size_t schema_body_size(const JsonSchema& schema, NestedSizes& sizes) {
  std::size_t total = varint_field_size(field_number(JsonSchemaField::type), as_varint(schema.type));
  for (const auto& [key, value] : schema.properties) {
    // Reserving first puts this value's slot ahead of any slots its own nested properties or items
    // record during the recursive call.
    std::size_t slot = sizes.reserve();
    std::size_t body = schema_body_size(value, sizes);
    sizes.fill(slot, body);
    // Each 1 is the one-byte key of the map entry's key or value field. With one-byte length
    // prefixes, key "ab" and a 5-byte body give (1+3)+(1+6)=11. An empty key with a default value
    // gives 0, so only the properties key and a zero length are counted.
    std::size_t entry = (key.empty() ? 0 : 1 + delimited_size(key.size())) +
                        (body == 0 ? 0 : 1 + delimited_size(body));
    total += key_size(field_number(JsonSchemaField::properties)) + delimited_size(entry);
  }
  if (schema.items) {
    // items is counted after every property, the order in which write_schema_body writes it.
    total += nested_field_size(field_number(JsonSchemaField::items), sizes,
                               [&] { return schema_body_size(*schema.items, sizes); });
  }
  if (schema.encoding) {
    total += key_size(field_number(JsonSchemaField::encoding)) + varint_size(as_varint(*schema.encoding));
  }
  if (schema.decoded_type) {
    total += key_size(field_number(JsonSchemaField::decoded_type)) +
             varint_size(as_varint(*schema.decoded_type));
  }
  // A double is a fixed 8 bytes after its key. It is counted whenever the optional is set, even
  // when it holds 0.0.
  if (schema.match_importance) total += key_size(field_number(JsonSchemaField::match_importance)) + 8;
  return total;
}

// Writes fields in exactly the order schema_body_size counted them, advancing out past each one,
// and returns the end of what was written.
char* write_schema_body(const JsonSchema& schema, NestedSizes& sizes, char* out) {
  out = put_varint_field(out, field_number(JsonSchemaField::type), as_varint(schema.type));
  for (const auto& [key, value] : schema.properties) {
    // Reads the size without consuming it, because the entry length is needed first. take() below
    // consumes it before the recursion reads the value's own slots.
    std::size_t body = sizes.peek();
    std::size_t entry = (key.empty() ? 0 : 1 + delimited_size(key.size())) +
                        (body == 0 ? 0 : 1 + delimited_size(body));
    out = put_key(out, field_number(JsonSchemaField::properties), WireType::LengthDelimited);
    out = put_varint(out, entry);
    out = put_string_field(out, field_number(MapEntryField::key), key);
    sizes.take();
    // A default value writes no value field, matching its 0 in the entry size. Its body holds no
    // properties or items, so it left no slots on the tape to skip.
    if (body == 0) continue;
    out = put_key(out, field_number(MapEntryField::value), WireType::LengthDelimited);
    out = put_varint(out, body);
    out = write_schema_body(value, sizes, out);
  }
  if (schema.items) {
    // Writes the items key and a length taken from the next tape slot, which is the one reserved
    // for items during the size pass.
    out = put_nested_header(out, field_number(JsonSchemaField::items), sizes);
    out = write_schema_body(*schema.items, sizes, out);
  }
  if (schema.encoding) {
    out = put_key(out, field_number(JsonSchemaField::encoding), WireType::Varint);
    out = put_varint(out, as_varint(*schema.encoding));
  }
  if (schema.decoded_type) {
    out = put_key(out, field_number(JsonSchemaField::decoded_type), WireType::Varint);
    out = put_varint(out, as_varint(*schema.decoded_type));
  }
  if (schema.match_importance) {
    out = put_key(out, field_number(JsonSchemaField::match_importance), WireType::SixtyFourBit);
    out = put_double(out, *schema.match_importance);
  }
  return out;
}

// Status and time bodies hold only scalars and strings, so their sizes are computed directly and
// never go on the tape.
std::size_t status_body_size(const SpanStatus& status) {
  return varint_field_size(field_number(SpanStatusField::code), as_varint(status.code)) +
         string_field_size(field_number(SpanStatusField::message), status.message);
}

char* write_status_body(const SpanStatus& status, char* out) {
  out = put_varint_field(out, field_number(SpanStatusField::code), as_varint(status.code));
  return put_string_field(out, field_number(SpanStatusField::message), status.message);
}

// Both types are read through the same seconds and nanos field numbers, so one template serves
// each.
template <typename T>  // Timestamp or Duration
std::size_t time_body_size(const T& time) {
  return varint_field_size(field_number(TimeField::seconds), as_varint(time.seconds)) +
         varint_field_size(field_number(TimeField::nanos), as_varint(time.nanos));
}

template <typename T>
char* write_time_body(const T& time, char* out) {
  out = put_varint_field(out, field_number(TimeField::seconds), as_varint(time.seconds));
  return put_varint_field(out, field_number(TimeField::nanos), as_varint(time.nanos));
}

// ---- Schema documents.

// A JSON integer that fits in a signed 64-bit integer.
std::optional<std::int64_t> signed_integer(const JsonValue& v) {
  if (!v.is_number()) return std::nullopt;
  const JsonNumber& n = v.as_number();
  if (n.is_negative()) return n.as_negative();
  if (n.is_unsigned() && n.as_unsigned() <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    return static_cast<std::int64_t>(n.as_unsigned());
  }
  return std::nullopt;
}

// The low 32 bits as a signed 32-bit number.
std::int32_t low_32_bits(std::int64_t v) {
  // Going through uint64 and uint32 keeps the truncation well defined: 4294967297 gives 1,
  // 2147483648 gives -2147483648, and -1 stays -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

// The members of a schema document that its JsonSchema is read from. Their
// names all differ in length, so one pass over the object finds them.
struct SchemaMembers {
  const JsonValue* type = nullptr;
  const JsonValue* properties = nullptr;
  const JsonValue* items = nullptr;
  const JsonValue* encoding = nullptr;
  const JsonValue* decoded_type = nullptr;
  const JsonValue* match_importance = nullptr;
};

// Unknown keys are ignored, and for a repeated key the last match wins. properties and
// match_importance are taken only when they hold an object or a number, so a later duplicate of
// the wrong kind leaves an earlier match in place.
SchemaMembers schema_members(const JsonObject& object) {
  SchemaMembers m;
  for (const auto& [key, value] : object) {
    switch (key.size()) {
      case 4:
        if (key == "type") m.type = &value;
        break;
      case 5:
        if (key == "items") m.items = &value;
        break;
      case 8:
        if (key == "encoding") m.encoding = &value;
        break;
      case 10:
        if (key == "properties" && value.is_object()) m.properties = &value;
        break;
      case 12:
        if (key == "decoded_type") m.decoded_type = &value;
        break;
      case 16:
        if (key == "match_importance" && value.is_number()) m.match_importance = &value;
        break;
      default:
        break;
    }
  }
  return m;
}

// The int32 field a schema document member gives, or nullopt.
std::optional<std::int32_t> schema_int32(const JsonValue* member) {
  // Values beyond int32 but within int64 are truncated by low_32_bits, not rejected. Non-integers
  // and values beyond int64 give nullopt, so their field is left out.
  if (member == nullptr) return std::nullopt;
  auto v = signed_integer(*member);
  if (!v) return std::nullopt;
  return low_32_bits(*v);
}

// The scalar fields of the JsonSchema of a schema document with members `m`.
std::size_t schema_scalars_size(const SchemaMembers& m) {
  // type is counted as 0 when absent or unusable, the same value that enter in
  // write_document_schema writes. encoding and decoded_type count only when they yield an int32.
  std::size_t total =
      varint_field_size(field_number(JsonSchemaField::type), as_varint(schema_int32(m.type).value_or(0)));
  if (auto v = schema_int32(m.encoding)) {
    total += key_size(field_number(JsonSchemaField::encoding)) + varint_size(as_varint(*v));
  }
  if (auto v = schema_int32(m.decoded_type)) {
    total += key_size(field_number(JsonSchemaField::decoded_type)) + varint_size(as_varint(*v));
  }
  // schema_members records match_importance only when it is a number, so the write pass's
  // to_double always has a number to read.
  if (m.match_importance) total += key_size(field_number(JsonSchemaField::match_importance)) + 8;
  return total;
}

// The fields after `items`: encoding, decoded_type, match_importance.
char* write_schema_trailing_fields(const SchemaMembers& m, char* out) {
  if (auto v = schema_int32(m.encoding)) {
    out = put_key(out, field_number(JsonSchemaField::encoding), WireType::Varint);
    out = put_varint(out, as_varint(*v));
  }
  if (auto v = schema_int32(m.decoded_type)) {
    out = put_key(out, field_number(JsonSchemaField::decoded_type), WireType::Varint);
    out = put_varint(out, as_varint(*v));
  }
  if (m.match_importance) {
    out = put_key(out, field_number(JsonSchemaField::match_importance), WireType::SixtyFourBit);
    out = put_double(out, m.match_importance->as_number().to_double());
  }
  return out;
}

// The body of a `properties` map entry: the key (left out when empty), then
// the schema (left out when it is the default, whose body is empty).
std::size_t property_entry_size(std::string_view key, std::size_t body) {
  return entry_key_size(key.size()) + (body == 0 ? 0 : 1 + delimited_size(body));
}

// One open schema document of a walk: its members, the next property to visit,
// whether `items` was visited (which comes after every property), and (size
// pass) the slot of its size and the bytes of its nested fields so far.
struct OpenSchemaDocument {
  SchemaMembers m;
  const JsonMember* properties = nullptr;
  std::size_t property_count = 0;
  std::size_t next = 0;
  bool items_visited = false;
  std::size_t slot = 0;
  std::size_t nested = 0;

  // Requires an object: both walks push only object documents.
  explicit OpenSchemaDocument(const JsonValue& document) : m(schema_members(document.as_object())) {
    if (m.properties) {
      properties = m.properties->as_object().members().data();
      property_count = m.properties->as_object().size();
    }
  }
  // The next nested document (a property's value, then `items`), or null.
  const JsonValue* next_child() noexcept {
    // The post-increment leaves next one past the property just handed out, which add_child reads
    // back as next - 1.
    if (next < property_count) return &properties[next++].second;
    if (m.items && !items_visited) {
      items_visited = true;
      return m.items;
    }
    return nullptr;
  }
  // Counts the field of the child just visited, whose schema body takes `body` bytes.
  void add_child(std::size_t body) noexcept {
    // items_visited shows which kind of child just closed. It is set only when items is handed
    // out, after every property, so while property children close it is still false.
    if (items_visited) {
      nested += key_size(field_number(JsonSchemaField::items)) + delimited_size(body);
    } else {
      nested += key_size(field_number(JsonSchemaField::properties)) +
                delimited_size(property_entry_size(properties[next - 1].first, body));
    }
  }
};

// Size and write passes of the JsonSchema of a schema document, field for field
// as schema_body_size / write_schema_body write the JsonSchema it describes.
// Both walk with a stack of open documents on the heap, not on the
// native stack: documents of Python callers nest up to 1024 levels.
std::size_t document_schema_size(const JsonValue& document, NestedSizes& sizes) {
  // A non-object document is encoded as the default schema: body 0 and no slots, matching
  // write_document_schema's early return.
  if (!document.is_object()) return 0;
  std::vector<OpenSchemaDocument> open;
  open.emplace_back(document);
  for (;;) {
    OpenSchemaDocument& d = open.back();
    const JsonValue* child = d.next_child();
    if (child == nullptr) {
      // Scalars are added when a document closes. The order of addition does not matter for a
      // size; only the order of the slots does.
      const std::size_t body = d.nested + schema_scalars_size(d.m);
      const std::size_t slot = d.slot;
      open.pop_back();
      // The root has no slot. Its size goes to the caller, which writes the length prefix itself.
      if (open.empty()) return body;
      sizes.fill(slot, body);
      open.back().add_child(body);
      continue;
    }
    const std::size_t slot = sizes.reserve();
    // Non-object children still take a slot, so the write pass's take or put_nested_header stays
    // in step with the tape.
    if (!child->is_object()) {
      d.add_child(0);  // the default schema; its slot keeps 0
      continue;
    }
    open.emplace_back(*child).slot = slot;  // `d` may move: not used past here
  }
}

// Follows the same depth-first walk as document_schema_size, but in field order. enter writes a
// document's type at once, then each property's entry and then items follow, and the trailing
// scalars are written when the document closes. Each slot is taken as its field's header is
// written.
char* write_document_schema(const JsonValue& document, NestedSizes& sizes, char* out) {
  if (!document.is_object()) return out;
  std::vector<OpenSchemaDocument> open;
  const auto enter = [&](const JsonValue& doc) {
    const SchemaMembers& m = open.emplace_back(doc).m;
    out = put_varint_field(out, field_number(JsonSchemaField::type),
                           as_varint(schema_int32(m.type).value_or(0)));
  };
  enter(document);
  while (!open.empty()) {
    OpenSchemaDocument& d = open.back();
    if (d.next < d.property_count) {
      const JsonMember& property = d.properties[d.next++];
      // Slots come off in the order the size pass reserved them, because both walks visit
      // properties before items, depth first.
      const std::size_t body = sizes.take();
      out = put_key(out, field_number(JsonSchemaField::properties), WireType::LengthDelimited);
      out = put_varint(out, property_entry_size(property.first, body));
      out = put_string_field(out, field_number(MapEntryField::key), property.first);
      if (body == 0) continue;  // the default schema, which has no nested size either
      out = put_key(out, field_number(MapEntryField::value), WireType::LengthDelimited);
      out = put_varint(out, body);
      enter(property.second);  // `d` may move: not used past here
      continue;
    }
    if (d.m.items && !d.items_visited) {
      d.items_visited = true;
      out = put_nested_header(out, field_number(JsonSchemaField::items), sizes);
      // A non-object items writes only its header with a zero length, and nothing is entered.
      if (d.m.items->is_object()) enter(*d.m.items);
      continue;
    }
    // Reached once all properties and items are done, so the trailing scalars come last, as in
    // write_schema_body.
    out = write_schema_trailing_fields(d.m, out);
    open.pop_back();
  }
  return out;
}

// The body of a Span's Struct field: given bytes as they are when canonical,
// else decoded and encoded again; without bytes, the object `value` (absent:
// the empty Struct). Fails only when the given bytes do not decode.
Result<std::string_view> struct_field_body(const std::optional<std::string_view>& bytes,
                                           const JsonValue* value, std::string& owned) {
  if (bytes) {
    if (is_canonical_struct(*bytes)) return *bytes;
    auto decoded = decode_struct(*bytes);
    // The decode error is kept only as text inside a serialization error.
    if (!decoded) return CoreError::serialization(decoded.error().to_string());
    owned = encode_struct(decoded.value());
    return std::string_view(owned);
  }
  if (value != nullptr) owned = encode_json_object_as_struct(*value);
  return std::string_view(owned);
}

// The key and length are counted even for an empty body, so a field sized here is always present.
std::size_t bytes_field_size(std::uint32_t field, std::string_view body) {
  return key_size(field) + delimited_size(body.size());
}

char* put_bytes_field(char* out, std::uint32_t field, std::string_view body) {
  return put_delimited(put_key(out, field, WireType::LengthDelimited), body);
}

}  // namespace

// items is copied into a new allocation, so a copy and its source share no nested schema.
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

// items are compared by the schemas they point to. Both absent counts as equal; one absent counts
// as unequal.
bool operator==(const JsonSchema& a, const JsonSchema& b) {
  if (a.type != b.type || !(a.properties == b.properties)) return false;
  if (static_cast<bool>(a.items) != static_cast<bool>(b.items)) return false;
  if (a.items && !(*a.items == *b.items)) return false;
  return a.encoding == b.encoding && a.decoded_type == b.decoded_type &&
         a.match_importance == b.match_importance;
}

// The field order here must match write_span_body exactly. Each nested field goes through
// nested_field_size, so its slot lands on the tape in the order write_span_body takes it.
std::size_t span_body_size(const Span& span, NestedSizes& sizes) {
  std::size_t total = string_field_size(field_number(SpanField::trace_id), span.trace_id) +
                      string_field_size(field_number(SpanField::span_id), span.span_id) +
                      string_field_size(field_number(SpanField::parent_span_id), span.parent_span_id) +
                      string_field_size(field_number(SpanField::name), span.name) +
                      string_field_size(field_number(SpanField::package_name), span.package_name) +
                      string_field_size(field_number(SpanField::instrumentation_name),
                                        span.instrumentation_name) +
                      string_field_size(field_number(SpanField::submodule_name), span.submodule_name) +
                      varint_field_size(field_number(SpanField::package_type),
                                        as_varint(span.package_type));
  // Absent optionals add nothing, and write_span_body skips the same fields.
  auto add_struct = [&](SpanField field, const std::optional<Struct>& s) {
    if (!s) return;
    total += nested_field_size(field_number(field), sizes, [&] { return struct_body_size(*s, sizes); });
  };
  auto add_schema = [&](SpanField field, const std::optional<JsonSchema>& s) {
    if (!s) return;
    total += nested_field_size(field_number(field), sizes, [&] { return schema_body_size(*s, sizes); });
  };
  add_struct(SpanField::input_value, span.input_value);
  add_struct(SpanField::output_value, span.output_value);
  add_schema(SpanField::input_schema, span.input_schema);
  add_schema(SpanField::output_schema, span.output_schema);
  total += string_field_size(field_number(SpanField::input_schema_hash), span.input_schema_hash) +
           string_field_size(field_number(SpanField::output_schema_hash), span.output_schema_hash) +
           string_field_size(field_number(SpanField::input_value_hash), span.input_value_hash) +
           string_field_size(field_number(SpanField::output_value_hash), span.output_value_hash) +
           varint_field_size(field_number(SpanField::kind), as_varint(span.kind));
  // Status, timestamp and duration bodies are computed directly, but as nested fields they still
  // go through the tape like the others.
  if (span.status) {
    total += nested_field_size(field_number(SpanField::status), sizes,
                               [&] { return status_body_size(*span.status); });
  }
  total += bool_field_size(field_number(SpanField::is_pre_app_start), span.is_pre_app_start);
  if (span.timestamp) {
    total += nested_field_size(field_number(SpanField::timestamp), sizes,
                               [&] { return time_body_size(*span.timestamp); });
  }
  if (span.duration) {
    total += nested_field_size(field_number(SpanField::duration), sizes,
                               [&] { return time_body_size(*span.duration); });
  }
  total += bool_field_size(field_number(SpanField::is_root_span), span.is_root_span);
  add_struct(SpanField::metadata, span.metadata);
  total += optional_string_size(field_number(SpanField::environment), span.environment) +
           optional_string_size(field_number(SpanField::id), span.id);
  return total;
}

// Writes each field in span_body_size's order into a buffer of its total, taking nested sizes from
// the tape as each header is written.
char* write_span_body(const Span& span, NestedSizes& sizes, char* out) {
  out = put_string_field(out, field_number(SpanField::trace_id), span.trace_id);
  out = put_string_field(out, field_number(SpanField::span_id), span.span_id);
  out = put_string_field(out, field_number(SpanField::parent_span_id), span.parent_span_id);
  out = put_string_field(out, field_number(SpanField::name), span.name);
  out = put_string_field(out, field_number(SpanField::package_name), span.package_name);
  out = put_string_field(out, field_number(SpanField::instrumentation_name), span.instrumentation_name);
  out = put_string_field(out, field_number(SpanField::submodule_name), span.submodule_name);
  out = put_varint_field(out, field_number(SpanField::package_type), as_varint(span.package_type));
  auto put_struct = [&](SpanField field, const std::optional<Struct>& s) {
    if (!s) return;
    out = put_nested_header(out, field_number(field), sizes);
    out = write_struct_body(*s, sizes, out);
  };
  auto put_schema = [&](SpanField field, const std::optional<JsonSchema>& s) {
    if (!s) return;
    out = put_nested_header(out, field_number(field), sizes);
    out = write_schema_body(*s, sizes, out);
  };
  put_struct(SpanField::input_value, span.input_value);
  put_struct(SpanField::output_value, span.output_value);
  put_schema(SpanField::input_schema, span.input_schema);
  put_schema(SpanField::output_schema, span.output_schema);
  out = put_string_field(out, field_number(SpanField::input_schema_hash), span.input_schema_hash);
  out = put_string_field(out, field_number(SpanField::output_schema_hash), span.output_schema_hash);
  out = put_string_field(out, field_number(SpanField::input_value_hash), span.input_value_hash);
  out = put_string_field(out, field_number(SpanField::output_value_hash), span.output_value_hash);
  out = put_varint_field(out, field_number(SpanField::kind), as_varint(span.kind));
  if (span.status) {
    out = put_nested_header(out, field_number(SpanField::status), sizes);
    out = write_status_body(*span.status, out);
  }
  out = put_bool_field(out, field_number(SpanField::is_pre_app_start), span.is_pre_app_start);
  if (span.timestamp) {
    out = put_nested_header(out, field_number(SpanField::timestamp), sizes);
    out = write_time_body(*span.timestamp, out);
  }
  if (span.duration) {
    out = put_nested_header(out, field_number(SpanField::duration), sizes);
    out = write_time_body(*span.duration, out);
  }
  out = put_bool_field(out, field_number(SpanField::is_root_span), span.is_root_span);
  put_struct(SpanField::metadata, span.metadata);
  out = put_optional_string(out, field_number(SpanField::environment), span.environment);
  out = put_optional_string(out, field_number(SpanField::id), span.id);
  return out;
}

// The size pass runs first, so the string is allocated once at its final length and the write pass
// fills it in place. The check catches any field whose size and write disagree.
std::string encode_span(const Span& span) {
  NestedSizes sizes;
  std::string out(span_body_size(span, sizes), '\0');
  char* end = write_span_body(span, sizes, out.data());
  VESSA_CHECK(end == out.data() + out.size() && sizes.consumed(),
              "span: size and write passes disagree");
  return out;
}

// Encodes the JsonSchema's body alone, with no outer key or length.
std::string encode_json_schema(const JsonSchema& schema) {
  NestedSizes sizes;
  std::string out(schema_body_size(schema, sizes), '\0');
  char* end = write_schema_body(schema, sizes, out.data());
  VESSA_CHECK(end == out.data() + out.size() && sizes.consumed(),
              "schema: size and write passes disagree");
  return out;
}

// A non-object document encodes to an empty string, because both walks return at once.
std::string encode_schema_document(const JsonValue& document) {
  NestedSizes sizes;
  std::string out(document_schema_size(document, sizes), '\0');
  char* end = write_document_schema(document, sizes, out.data());
  VESSA_CHECK(end == out.data() + out.size() && sizes.consumed(),
              "schema document: size and write passes disagree");
  return out;
}

// The Span that encode_span would write for these fields, straight into one
// buffer: Struct bodies are copied when canonical, schemas are encoded from
// their documents, and no Span is built.
Result<std::size_t> SpanWriter::prepare(const SpanBuildInput& input) {
  // input is copied into input_, which input_schema(), output_schema() and write read later.
  // sizes_ is cleared so each prepare starts a fresh tape.
  input_ = input;
  sizes_.clear();
  auto input_value = struct_field_body(input.input_value_proto_struct_bytes, input.input_value,
                                       input_owned_);
  // Only Struct bytes that fail to decode can fail here, and no sizes are computed after such a
  // failure.
  if (!input_value) return input_value.error();
  auto output_value = struct_field_body(input.output_value_proto_struct_bytes,
                                        input.output_value, output_owned_);
  if (!output_value) return output_value.error();
  input_value_ = input_value.value();
  output_value_ = output_value.value();
  // value() cannot fail here: without bytes, struct_field_body has no failing path.
  metadata_ = struct_field_body(std::nullopt, input.metadata, metadata_owned_).value();

  // Schemas: their sizes go on the tape in field order, as the write pass takes them.
  input_schema_size_ = input.input_schema_bytes
                           ? input.input_schema_bytes->size()
                           : document_schema_size(input_schema(), sizes_);
  output_schema_size_ = input.output_schema_bytes
                            ? input.output_schema_bytes->size()
                            : document_schema_size(output_schema(), sizes_);

  // Status, timestamp and duration are always written, even when all their fields are zero, so
  // their sizes are counted every time.
  const std::size_t status_size =
      varint_field_size(field_number(SpanStatusField::code), as_varint(input.status_code)) +
      string_field_size(field_number(SpanStatusField::message), input.status_message);
  const std::size_t timestamp_size =
      time_body_size(Timestamp{input.timestamp_seconds, input.timestamp_nanos});
  const std::size_t duration_size =
      time_body_size(Duration{input.duration_seconds, input.duration_nanos});

  auto nested_size = [](SpanField field, std::size_t body) {
    return key_size(field_number(field)) + delimited_size(body);
  };
  // Same field order as span_body_size. Here, though, Struct fields, schemas, status and times are
  // always present, as bytes or nested fields with their lengths; environment is counted only when
  // set.
  size_ =
      string_field_size(field_number(SpanField::trace_id), input.trace_id) +
      string_field_size(field_number(SpanField::span_id), input.span_id) +
      string_field_size(field_number(SpanField::parent_span_id), input.parent_span_id) +
      string_field_size(field_number(SpanField::name), input.name) +
      string_field_size(field_number(SpanField::package_name), input.package_name) +
      string_field_size(field_number(SpanField::instrumentation_name), input.instrumentation_name) +
      string_field_size(field_number(SpanField::submodule_name), input.submodule_name) +
      varint_field_size(field_number(SpanField::package_type), as_varint(input.package_type)) +
      bytes_field_size(field_number(SpanField::input_value), input_value_) +
      bytes_field_size(field_number(SpanField::output_value), output_value_) +
      nested_size(SpanField::input_schema, input_schema_size_) +
      nested_size(SpanField::output_schema, output_schema_size_) +
      string_field_size(field_number(SpanField::input_schema_hash), input.input_schema_hash) +
      string_field_size(field_number(SpanField::output_schema_hash), input.output_schema_hash) +
      string_field_size(field_number(SpanField::input_value_hash), input.input_value_hash) +
      string_field_size(field_number(SpanField::output_value_hash), input.output_value_hash) +
      varint_field_size(field_number(SpanField::kind), as_varint(input.kind)) +
      nested_size(SpanField::status, status_size) +
      bool_field_size(field_number(SpanField::is_pre_app_start), input.is_pre_app_start) +
      nested_size(SpanField::timestamp, timestamp_size) +
      nested_size(SpanField::duration, duration_size) +
      bool_field_size(field_number(SpanField::is_root_span), input.is_root_span) +
      bytes_field_size(field_number(SpanField::metadata), metadata_) +
      (input.environment ? bytes_field_size(field_number(SpanField::environment), *input.environment)
                         : 0);
  return size_;
}

const JsonValue& SpanWriter::input_schema() const noexcept {
  // A function-local static lets an absent schema still be returned by reference; it is a
  // default-constructed JsonValue shared by all calls.
  static const JsonValue null;
  return input_.input_schema ? *input_.input_schema : null;
}

const JsonValue& SpanWriter::output_schema() const noexcept {
  static const JsonValue null;
  return input_.output_schema ? *input_.output_schema : null;
}

// Requires a successful prepare first and a buffer of at least size_ bytes. It takes the schema
// sizes prepare left on sizes_ and writes fields in prepare's order. The status size is recomputed
// from the same inputs, so it equals prepare's.
void SpanWriter::write(char* out) {
  const SpanBuildInput& input = input_;
  const std::size_t status_size =
      varint_field_size(field_number(SpanStatusField::code), as_varint(input.status_code)) +
      string_field_size(field_number(SpanStatusField::message), input.status_message);
  const Timestamp timestamp{input.timestamp_seconds, input.timestamp_nanos};
  const Duration duration{input.duration_seconds, input.duration_nanos};
  char* p = out;
  p = put_string_field(p, field_number(SpanField::trace_id), input.trace_id);
  p = put_string_field(p, field_number(SpanField::span_id), input.span_id);
  p = put_string_field(p, field_number(SpanField::parent_span_id), input.parent_span_id);
  p = put_string_field(p, field_number(SpanField::name), input.name);
  p = put_string_field(p, field_number(SpanField::package_name), input.package_name);
  p = put_string_field(p, field_number(SpanField::instrumentation_name), input.instrumentation_name);
  p = put_string_field(p, field_number(SpanField::submodule_name), input.submodule_name);
  p = put_varint_field(p, field_number(SpanField::package_type), as_varint(input.package_type));
  p = put_bytes_field(p, field_number(SpanField::input_value), input_value_);
  p = put_bytes_field(p, field_number(SpanField::output_value), output_value_);
  // The schema field is written even when its body is empty, matching nested_size in prepare.
  p = put_key(p, field_number(SpanField::input_schema), WireType::LengthDelimited);
  p = put_varint(p, input_schema_size_);
  p = input.input_schema_bytes ? put_bytes(p, *input.input_schema_bytes)
                               : write_document_schema(input_schema(), sizes_, p);
  p = put_key(p, field_number(SpanField::output_schema), WireType::LengthDelimited);
  p = put_varint(p, output_schema_size_);
  p = input.output_schema_bytes ? put_bytes(p, *input.output_schema_bytes)
                                : write_document_schema(output_schema(), sizes_, p);
  p = put_string_field(p, field_number(SpanField::input_schema_hash), input.input_schema_hash);
  p = put_string_field(p, field_number(SpanField::output_schema_hash), input.output_schema_hash);
  p = put_string_field(p, field_number(SpanField::input_value_hash), input.input_value_hash);
  p = put_string_field(p, field_number(SpanField::output_value_hash), input.output_value_hash);
  p = put_varint_field(p, field_number(SpanField::kind), as_varint(input.kind));
  p = put_key(p, field_number(SpanField::status), WireType::LengthDelimited);
  p = put_varint(p, status_size);
  p = put_varint_field(p, field_number(SpanStatusField::code), as_varint(input.status_code));
  p = put_string_field(p, field_number(SpanStatusField::message), input.status_message);
  p = put_bool_field(p, field_number(SpanField::is_pre_app_start), input.is_pre_app_start);
  p = put_key(p, field_number(SpanField::timestamp), WireType::LengthDelimited);
  // The length is recomputed with the same time_body_size call prepare used, so it matches what
  // was counted.
  p = put_varint(p, time_body_size(timestamp));
  p = write_time_body(timestamp, p);
  p = put_key(p, field_number(SpanField::duration), WireType::LengthDelimited);
  p = put_varint(p, time_body_size(duration));
  p = write_time_body(duration, p);
  p = put_bool_field(p, field_number(SpanField::is_root_span), input.is_root_span);
  p = put_bytes_field(p, field_number(SpanField::metadata), metadata_);
  // environment is written as bytes only when set, as prepare counted it.
  if (input.environment) p = put_bytes_field(p, field_number(SpanField::environment), *input.environment);
  // Checks that writing ended exactly at the prepared size and that the schema walks took every
  // slot they reserved.
  VESSA_CHECK(p == out + size_ && sizes_.consumed(),
              "span builder: size and write passes disagree");
}

}  // namespace vessa::core
