// The span builder: a SpanBuildInput written as a Span through the one Span
// writer, with schemas encoded straight from their documents.
#include <string>
#include <utility>
#include <vector>

#include "core/span_proto.h"

namespace vessa::core {
namespace {

// ---- Schema documents.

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
  std::int64_t v = 0;
  if (member == nullptr || !member->is_number() || !member->as_number().to_int64(v)) {
    return std::nullopt;
  }
  return low_32_bits(as_varint(v));
}

// The scalar fields of the JsonSchema of a schema document with members `m`.
std::size_t schema_scalars_size(const SchemaMembers& m) {
  std::size_t total =
      varint_field_size(field_number(JsonSchemaField::type), as_varint(schema_int32(m.type).value_or(0)));
  if (auto v = schema_int32(m.encoding)) {
    total += key_size(field_number(JsonSchemaField::encoding)) + varint_size(as_varint(*v));
  }
  if (auto v = schema_int32(m.decoded_type)) {
    total += key_size(field_number(JsonSchemaField::decoded_type)) + varint_size(as_varint(*v));
  }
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

  explicit OpenSchemaDocument(const JsonValue& document) : m(schema_members(document.as_object())) {
    if (m.properties) {
      properties = m.properties->as_object().members().data();
      property_count = m.properties->as_object().size();
    }
  }
  // The next nested document (a property's value, then `items`), or null.
  const JsonValue* next_child() noexcept {
    if (next < property_count) return &properties[next++].second;
    if (m.items && !items_visited) {
      items_visited = true;
      return m.items;
    }
    return nullptr;
  }
  // Counts the field of the child just visited, whose schema body takes `body` bytes.
  void add_child(std::size_t body) noexcept {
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
  if (!document.is_object()) return 0;
  std::vector<OpenSchemaDocument> open;
  open.emplace_back(document);
  for (;;) {
    OpenSchemaDocument& d = open.back();
    const JsonValue* child = d.next_child();
    if (child == nullptr) {
      const std::size_t body = d.nested + schema_scalars_size(d.m);
      const std::size_t slot = d.slot;
      open.pop_back();
      if (open.empty()) return body;
      sizes.fill(slot, body);
      open.back().add_child(body);
      continue;
    }
    const std::size_t slot = sizes.reserve();
    if (!child->is_object()) {
      d.add_child(0);  // the default schema; its slot keeps 0
      continue;
    }
    open.emplace_back(*child).slot = slot;  // `d` may move: not used past here
  }
}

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
      if (d.m.items->is_object()) enter(*d.m.items);
      continue;
    }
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
    if (!decoded) return CoreError::serialization(decoded.error().to_string());
    owned = encode_struct(decoded.value());
    return std::string_view(owned);
  }
  if (value != nullptr) owned = encode_json_object_as_struct(*value);
  return std::string_view(owned);
}

}  // namespace

std::string encode_schema_document(const JsonValue& document) {
  NestedSizes sizes;
  std::string out(document_schema_size(document, sizes), '\0');
  char* end = write_document_schema(document, sizes, out.data());
  VESSA_CHECK(end == out.data() + out.size() && sizes.consumed(),
              "schema document: size and write passes disagree");
  return out;
}

// The fields of one span in the one Span writer's form: Struct bodies are
// copied when canonical, schemas are encoded from their documents, and no Span
// is built.
Result<std::size_t> SpanWriter::prepare(const SpanBuildInput& input) {
  values_ = SpanFieldValues{};
  auto input_value = struct_field_body(input.input_value_proto_struct_bytes, input.input_value,
                                       input_owned_);
  if (!input_value) return input_value.error();
  auto output_value = struct_field_body(input.output_value_proto_struct_bytes,
                                        input.output_value, output_owned_);
  if (!output_value) return output_value.error();
  const std::string_view metadata =
      struct_field_body(std::nullopt, input.metadata, metadata_owned_).value();

  static const JsonValue null;
  const auto schema_body = [&](const std::optional<std::string_view>& bytes,
                               const JsonValue* document, std::string& owned) {
    if (bytes) return *bytes;
    owned = encode_schema_document(document != nullptr ? *document : null);
    return std::string_view(owned);
  };
  status_ = encode_span_status(SpanStatus{input.status_code, std::string(input.status_message)});
  timestamp_ = encode_timestamp(Timestamp{input.timestamp_seconds, input.timestamp_nanos});
  duration_ = encode_duration(Duration{input.duration_seconds, input.duration_nanos});

  SpanFieldValues& v = values_;
  v.set_text(SpanField::trace_id, input.trace_id);
  v.set_text(SpanField::span_id, input.span_id);
  v.set_text(SpanField::parent_span_id, input.parent_span_id);
  v.set_text(SpanField::name, input.name);
  v.set_text(SpanField::package_name, input.package_name);
  v.set_text(SpanField::instrumentation_name, input.instrumentation_name);
  v.set_text(SpanField::submodule_name, input.submodule_name);
  v.set_int32(SpanField::package_type, input.package_type);
  v.set_present(SpanField::input_value, input_value.value());
  v.set_present(SpanField::output_value, output_value.value());
  v.set_present(SpanField::input_schema,
                schema_body(input.input_schema_bytes, input.input_schema, input_schema_owned_));
  v.set_present(SpanField::output_schema,
                schema_body(input.output_schema_bytes, input.output_schema, output_schema_owned_));
  v.set_text(SpanField::input_schema_hash, input.input_schema_hash);
  v.set_text(SpanField::output_schema_hash, input.output_schema_hash);
  v.set_text(SpanField::input_value_hash, input.input_value_hash);
  v.set_text(SpanField::output_value_hash, input.output_value_hash);
  v.set_int32(SpanField::kind, input.kind);
  v.set_present(SpanField::status, status_);
  v.set_flag(SpanField::is_pre_app_start, input.is_pre_app_start);
  v.set_present(SpanField::timestamp, timestamp_);
  v.set_present(SpanField::duration, duration_);
  v.set_flag(SpanField::is_root_span, input.is_root_span);
  v.set_present(SpanField::metadata, metadata);
  if (input.environment) v.set_present(SpanField::environment, *input.environment);
  size_ = span_fields_size(values_);
  return size_;
}

void SpanWriter::write(char* out) const {
  char* end = write_span_fields(values_, out);
  VESSA_CHECK(end == out + size_, "span builder: size and write passes disagree");
}

}  // namespace vessa::core
