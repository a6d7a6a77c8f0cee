#include "tests/reference/proto_reference.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vessa::reference {
namespace {

using core::JsonObject;
using core::JsonValue;

// A JSON integer that fits in a signed 64-bit integer.
std::optional<std::int64_t> signed_integer(const JsonValue& v) {
  if (!v.is_number()) return std::nullopt;
  const core::JsonNumber& n = v.as_number();
  if (n.is_negative()) return n.as_negative();
  if (n.is_unsigned() && n.as_unsigned() <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    return static_cast<std::int64_t>(n.as_unsigned());
  }
  return std::nullopt;
}

// The low 32 bits as a signed 32-bit number.
std::int32_t low_32_bits(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

}  // namespace

core::Value json_to_protobuf_value(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      return core::Value::null();
    case JsonValue::Kind::Bool:
      return core::Value::boolean(value.as_bool());
    case JsonValue::Kind::Number:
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
  return core::Struct{core::KeyOrderedMap<core::Value>::from_sorted_unique(std::move(entries))};
}

core::JsonSchema json_schema_from_value(const JsonValue& document) {
  core::JsonSchema schema;
  if (!document.is_object()) return schema;
  const JsonObject& object = document.as_object();
  if (const JsonValue* type = object.find("type")) {
    if (auto v = signed_integer(*type)) schema.type = low_32_bits(*v);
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
    schema.items = std::make_unique<core::JsonSchema>(json_schema_from_value(*items));
  }
  if (const JsonValue* encoding = object.find("encoding")) {
    if (auto v = signed_integer(*encoding)) schema.encoding = low_32_bits(*v);
  }
  if (const JsonValue* decoded_type = object.find("decoded_type")) {
    if (auto v = signed_integer(*decoded_type)) schema.decoded_type = low_32_bits(*v);
  }
  if (const JsonValue* importance = object.find("match_importance"); importance && importance->is_number()) {
    schema.match_importance = importance->as_number().to_double();
  }
  return schema;
}

core::Result<std::string> build_span_proto_bytes(const core::SpanBuildInput& input) {
  core::SpanWriter writer;
  auto size = writer.prepare(input);
  if (!size) return size.error();
  std::string out(size.value(), '\0');
  writer.write(out.data());
  return out;
}

}  // namespace vessa::reference
