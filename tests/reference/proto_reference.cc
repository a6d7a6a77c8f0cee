/*
 * Builds core message trees and encodings from parsed JSON and schema documents, for comparison
 * against the core's own paths in differential tests. write_tape_value walks a JsonTape
 * recursively and feeds each value to a SchemaDocumentWriter, and encode_schema_document then
 * turns that writer's state into bytes. json_to_protobuf_value and json_object_to_struct call each
 * other down a JsonValue tree, while json_schema_from_value recurses through "properties" and
 * "items". encode_export_spans_request measures the whole message in one pass and fills an exactly
 * sized buffer in a second pass.
 */
#include "tests/reference/proto_reference.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/schema_proto.h"
#include "core/wire.h"

namespace vessa::reference {
namespace {

using core::JsonObject;
using core::JsonValue;

// The int32 a schema document member gives: the low 32 bits of a JSON integer
// that fits in a signed 64-bit integer.
std::optional<std::int32_t> schema_int32(const JsonValue& v) {
  std::int64_t n = 0;
  // to_int64 fails on a non-integer or an out-of-range number; the caller then leaves its field
  // unchanged.
  if (!v.is_number() || !v.as_number().to_int64(n)) return std::nullopt;
  // For example, n = 4294967297 (2^32 + 1) keeps only its low bits and yields 1.
  return core::low_32_bits(core::as_varint(n));
}

// Hands the value at entry `at` of `tape`, and all it holds, to `writer`.
void write_tape_value(const core::JsonTape& tape, std::uint32_t at, core::SchemaDocumentWriter& writer) {
  const core::TapeEntry& e = tape.entry(at);
  switch (e.kind) {
    case core::TapeKind::Null:
      writer.null();
      return;
    case core::TapeKind::True:
    case core::TapeKind::False:
      writer.boolean(e.kind == core::TapeKind::True);
      return;
    case core::TapeKind::Integer: {
      std::int64_t v = 0;
      const char* const end = e.text + e.size;
      // The text must parse with no error and be consumed to its end; anything else falls back to
      // the double in e.number.
      const auto [ptr, ec] = std::from_chars(e.text, end, v);
      if (ec == std::errc() && ptr == end) {
        writer.integer(v, e.number);
      } else {
        writer.floating(e.number);  // past the signed 64-bit range
      }
      return;
    }
    case core::TapeKind::Float:
    case core::TapeKind::FloatText:
      writer.floating(e.number);
      return;
    case core::TapeKind::String:
    case core::TapeKind::EscapedString:
    case core::TapeKind::Piece:
      writer.string(core::SchemaDocumentWriter::text(e.view()));
      return;
    case core::TapeKind::Array: {
      const std::uint32_t array = writer.open_array();
      // A container's children start at the next entry and stop before links.end, the index just
      // past its last descendant.
      for (std::uint32_t i = at + 1; i < e.links.end;) {
        write_tape_value(tape, i, writer);
        // Jumping to a nested container's links.end skips entries its recursive call already
        // wrote. For [[1], 2] at entry 0, i goes 1 → 3, skipping entry 2 (the inner 1).
        i = tape.entry(i).is_container() ? tape.entry(i).links.end : i + 1;
      }
      // The handle from open_array, plus the direct element count in e.size, closes the array.
      writer.close_array(array, e.size);
      return;
    }
    case core::TapeKind::Object: {
      const auto object = writer.open_object();
      // Object members come from a side table rather than the entry sequence; each member's value
      // is a tape index passed to the recursive call.
      const core::TapeMember* const members = tape.members(e);
      for (std::uint32_t k = 0; k < e.size; ++k) {
        writer.key(core::SchemaDocumentWriter::text(members[k].key_view()));
        write_tape_value(tape, members[k].value, writer);
      }
      writer.close_object(object);
      return;
    }
  }
}

}  // namespace

std::string encode_schema_document(const core::JsonTape* document, core::SchemaDocumentWriter* given) {
  core::SchemaDocumentWriter fresh;
  // A caller's writer keeps whatever earlier documents left in it; with none given, a local writer
  // starts empty.
  core::SchemaDocumentWriter& writer = given != nullptr ? *given : fresh;
  if (document == nullptr) {
    writer.null();
  } else {
    write_tape_value(*document, 0, writer);
  }
  return writer.finish();
}

core::Value json_to_protobuf_value(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      return core::Value::null();
    case JsonValue::Kind::Bool:
      return core::Value::boolean(value.as_bool());
    case JsonValue::Kind::Number:
      // Integers pass through to_double, so magnitudes past 2^53 can lose precision.
      return core::Value::number(value.as_number().to_double());
    case JsonValue::Kind::String:
      return core::Value::string(value.as_string());
    case JsonValue::Kind::Array: {
      core::ListValue list;
      list.values.reserve(value.as_array().size());
      for (const JsonValue& element : value.as_array()) {
        list.values.push_back(json_to_protobuf_value(element));
      }
      return core::Value::list(std::move(list));
    }
    case JsonValue::Kind::Object:
      // Objects recurse through json_object_to_struct, which calls back here for each member
      // value.
      return core::Value::structure(json_object_to_struct(value));
  }
  return core::Value();  // unreachable: every kind is handled above
}

core::Struct json_object_to_struct(const JsonValue& value) {
  if (!value.is_object()) return core::Struct{};
  std::vector<core::KeyOrderedMap<core::Value>::Entry> entries;
  entries.reserve(value.as_object().size());
  // The object's members are already in key byte order with unique keys.
  for (const auto& [key, member] : value.as_object()) {
    entries.emplace_back(key, json_to_protobuf_value(member));
  }
  // from_sorted_unique relies on the order noted above and does no sorting of its own.
  return core::Struct{core::KeyOrderedMap<core::Value>::from_sorted_unique(std::move(entries))};
}

core::JsonSchema json_schema_from_value(const JsonValue& document) {
  core::JsonSchema schema;
  if (!document.is_object()) return schema;
  const JsonObject& object = document.as_object();
  if (const JsonValue* type = object.find("type")) {
    // A "type" that is not an int64-sized integer leaves the default in place.
    if (auto v = schema_int32(*type)) schema.type = *v;
  }
  if (const JsonValue* properties = object.find("properties"); properties && properties->is_object()) {
    std::vector<core::KeyOrderedMap<core::JsonSchema>::Entry> entries;
    entries.reserve(properties->as_object().size());
    // The object's members are already in key byte order with unique keys.
    for (const auto& [key, member] : properties->as_object()) {
      entries.emplace_back(key, json_schema_from_value(member));
    }
    schema.properties = core::KeyOrderedMap<core::JsonSchema>::from_sorted_unique(std::move(entries));
  }
  if (const JsonValue* items = object.find("items")) {
    // Any "items" value is converted, so a non-object still yields a default schema rather than no
    // items.
    schema.items = std::make_unique<core::JsonSchema>(json_schema_from_value(*items));
  }
  if (const JsonValue* encoding = object.find("encoding")) {
    // Unlike "type", a present but unusable member sets the field to nullopt.
    schema.encoding = schema_int32(*encoding);
  }
  if (const JsonValue* decoded_type = object.find("decoded_type")) {
    schema.decoded_type = schema_int32(*decoded_type);
  }
  if (const JsonValue* importance = object.find("match_importance"); importance && importance->is_number()) {
    schema.match_importance = importance->as_number().to_double();
  }
  return schema;
}

core::Result<std::string> build_span_proto_bytes(const core::SpanBuildInput& input) {
  core::SpanWriter writer;
  // prepare reports the exact encoded size or the error, before any buffer is allocated.
  auto size = writer.prepare(input);
  if (!size) return size.error();
  std::string out(size.value(), '\0');
  // write fills exactly the prepared number of bytes.
  writer.write(out.data());
  return out;
}

std::string encode_export_spans_request(const ExportSpansRequest& request) {
  using core::ExportSpansRequestField;
  using core::field_number;
  // The order of this array fixes the order of the text fields in the output.
  const std::pair<ExportSpansRequestField, std::string_view> texts[] = {
      {ExportSpansRequestField::observable_service_id, request.observable_service_id},
      {ExportSpansRequestField::environment, request.environment},
      {ExportSpansRequestField::sdk_version, request.sdk_version},
      {ExportSpansRequestField::sdk_instance_id, request.sdk_instance_id},
  };
  const std::uint32_t spans_field = field_number(ExportSpansRequestField::spans);
  std::size_t total = 0;
  for (const auto& [field, text] : texts) total += core::string_field_size(field_number(field), text);
  std::vector<std::string> spans;
  spans.reserve(request.spans.size());
  for (const core::Span& span : request.spans) {
    // Each span is encoded once here and kept, so the write pass copies bytes instead of encoding
    // again; its cost is key plus length prefix plus body.
    total += core::key_size(spans_field) +
             core::delimited_size(spans.emplace_back(core::encode_span(span)).size());
  }
  std::string out(total, '\0');
  char* p = out.data();
  // Each put_ call returns the position just past what it wrote, chaining the writes through p.
  for (const auto& [field, text] : texts) p = core::put_string_field(p, field_number(field), text);
  for (const std::string& span : spans) {
    p = core::put_delimited(core::put_key(p, spans_field, core::WireType::LengthDelimited), span);
  }
  // A mismatch means a size function and its put_ counterpart disagree about some field.
  VESSA_CHECK(p == out.data() + out.size(), "export request: size and write passes disagree");
  return out;
}

bool reorder_span_maps(std::string_view data, std::string& out) {
  // On "canonical" sort_span_maps leaves the reordering to the caller, so the input is copied out
  // unchanged; on "reordered" it has already filled out.
  switch (core::sort_span_maps(data, out)) {
    case core::SpanMapOrder::canonical:
      out.assign(data);
      return true;
    case core::SpanMapOrder::reordered:
      return true;
    case core::SpanMapOrder::other:
      return false;
  }
  return false;  // unreachable: every outcome is named above
}

}  // namespace vessa::reference
