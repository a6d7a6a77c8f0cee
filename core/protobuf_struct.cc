#include "core/protobuf_struct.h"

#include <cstring>

#include "core/json_read.h"
#include "core/json_tape.h"
#include "core/normalize.h"

namespace vessa::core {
namespace {

constexpr std::uint32_t field(StructField f) { return static_cast<std::uint32_t>(f); }
constexpr std::uint32_t field(MapEntryField f) { return static_cast<std::uint32_t>(f); }
constexpr std::uint32_t field(ValueField f) { return static_cast<std::uint32_t>(f); }
constexpr std::uint32_t field(ListValueField f) { return static_cast<std::uint32_t>(f); }

// Every key of these three messages fits in one byte.
constexpr char tag(std::uint32_t number, WireType type) {
  return static_cast<char>(make_key(number, type));
}
constexpr char entry_tag = tag(field(StructField::fields), WireType::LengthDelimited);
constexpr char list_element_tag = tag(field(ListValueField::values), WireType::LengthDelimited);
constexpr char key_tag = tag(field(MapEntryField::key), WireType::LengthDelimited);
constexpr char value_tag = tag(field(MapEntryField::value), WireType::LengthDelimited);
constexpr char null_tag = tag(field(ValueField::null_value), WireType::Varint);
constexpr char number_tag = tag(field(ValueField::number_value), WireType::SixtyFourBit);
constexpr char string_tag = tag(field(ValueField::string_value), WireType::LengthDelimited);
constexpr char bool_tag = tag(field(ValueField::bool_value), WireType::Varint);
constexpr char struct_tag = tag(field(ValueField::struct_value), WireType::LengthDelimited);
constexpr char list_tag = tag(field(ValueField::list_value), WireType::LengthDelimited);

constexpr std::size_t number_body_size = 9;  // tag and 8 bytes
constexpr std::size_t bool_body_size = 2;    // tag and 00 or 01

// The key part of a map entry: left out for the empty key.
std::size_t entry_key_size(std::string_view key) {
  return key.empty() ? 0 : 1 + delimited_size(key.size());
}

char* put_entry_key(char* out, std::string_view key) {
  if (key.empty()) return out;
  *out++ = key_tag;
  return put_delimited(out, key);
}

// ---- Struct, Value and ListValue.
//
// Only struct and list members record a size: every other Value body size is
// cheap to recompute in the write pass from the member alone.

std::size_t list_body_size(const ListValue& list, NestedSizes& sizes);
char* write_list_body(const ListValue& list, NestedSizes& sizes, char* out);

bool has_recorded_size(const Value& v) {
  return v.kind() == Value::Kind::Struct || v.kind() == Value::Kind::List;
}

// The Value body size, given the recorded body size `inner` of a struct or list member.
std::size_t value_body_size_given(const Value& v, std::size_t inner) {
  switch (v.kind()) {
    case Value::Kind::None:
      return 0;
    case Value::Kind::Null:
      return 1 + varint_size(as_varint(v.as_null().number));
    case Value::Kind::Number:
      return number_body_size;
    case Value::Kind::String:
      return 1 + delimited_size(v.as_string().size());
    case Value::Kind::Bool:
      return bool_body_size;
    case Value::Kind::Struct:
    case Value::Kind::List:
      return 1 + delimited_size(inner);
  }
  return 0;  // unreachable: every kind is handled above
}

std::size_t value_body_size(const Value& v, NestedSizes& sizes) {
  if (!has_recorded_size(v)) return value_body_size_given(v, 0);
  std::size_t slot = sizes.reserve();
  std::size_t inner = v.kind() == Value::Kind::Struct ? struct_body_size(v.as_struct(), sizes)
                                                       : list_body_size(v.as_list(), sizes);
  sizes.fill(slot, inner);
  return 1 + delimited_size(inner);
}

char* write_value_body(const Value& v, NestedSizes& sizes, char* out) {
  switch (v.kind()) {
    case Value::Kind::None:
      return out;
    case Value::Kind::Null:
      *out++ = null_tag;
      return put_varint(out, as_varint(v.as_null().number));
    case Value::Kind::Number:
      *out++ = number_tag;
      return put_double(out, v.as_number());
    case Value::Kind::String:
      *out++ = string_tag;
      return put_delimited(out, v.as_string());
    case Value::Kind::Bool:
      *out++ = bool_tag;
      *out++ = v.as_bool() ? '\x01' : '\x00';
      return out;
    case Value::Kind::Struct:
      *out++ = struct_tag;
      out = put_varint(out, sizes.take());
      return write_struct_body(v.as_struct(), sizes, out);
    case Value::Kind::List:
      *out++ = list_tag;
      out = put_varint(out, sizes.take());
      return write_list_body(v.as_list(), sizes, out);
  }
  return out;  // unreachable: every kind is handled above
}

std::size_t list_body_size(const ListValue& list, NestedSizes& sizes) {
  std::size_t total = 0;
  for (const Value& v : list.values) total += 1 + delimited_size(value_body_size(v, sizes));
  return total;
}

char* write_list_body(const ListValue& list, NestedSizes& sizes, char* out) {
  for (const Value& v : list.values) {
    std::size_t body = value_body_size_given(v, has_recorded_size(v) ? sizes.peek() : 0);
    *out++ = list_element_tag;
    out = put_varint(out, body);
    out = write_value_body(v, sizes, out);
  }
  return out;
}

// The entry body: key part, then the value part unless the value is empty.
std::size_t entry_body_size(std::string_view key, const Value& v, std::size_t value_body) {
  return entry_key_size(key) + (v.empty() ? 0 : 1 + delimited_size(value_body));
}

// ---- The fused path: a JsonValue written as the Value it converts to.

bool is_container(const JsonValue& v) { return v.is_object() || v.is_array(); }

std::size_t json_object_body_size(const JsonObject& object, NestedSizes& sizes);
std::size_t json_array_body_size(const JsonArray& array, NestedSizes& sizes);
char* write_json_object_body(const JsonObject& object, NestedSizes& sizes, char* out);
char* write_json_array_body(const JsonArray& array, NestedSizes& sizes, char* out);

std::size_t json_value_body_size_given(const JsonValue& v, std::size_t inner) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      return 2;  // 08 00
    case JsonValue::Kind::Bool:
      return bool_body_size;
    case JsonValue::Kind::Number:
      return number_body_size;
    case JsonValue::Kind::String:
      return 1 + delimited_size(v.as_string().size());
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
      return 1 + delimited_size(inner);
  }
  return 0;  // unreachable: every kind is handled above
}

std::size_t json_value_body_size(const JsonValue& v, NestedSizes& sizes) {
  if (!is_container(v)) return json_value_body_size_given(v, 0);
  std::size_t slot = sizes.reserve();
  std::size_t inner = v.is_object() ? json_object_body_size(v.as_object(), sizes)
                                    : json_array_body_size(v.as_array(), sizes);
  sizes.fill(slot, inner);
  return 1 + delimited_size(inner);
}

char* write_json_value_body(const JsonValue& v, NestedSizes& sizes, char* out) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      *out++ = null_tag;
      *out++ = '\x00';
      return out;
    case JsonValue::Kind::Bool:
      *out++ = bool_tag;
      *out++ = v.as_bool() ? '\x01' : '\x00';
      return out;
    case JsonValue::Kind::Number:
      *out++ = number_tag;
      return put_double(out, v.as_number().to_double());
    case JsonValue::Kind::String:
      *out++ = string_tag;
      return put_delimited(out, v.as_string());
    case JsonValue::Kind::Array:
      *out++ = list_tag;
      out = put_varint(out, sizes.take());
      return write_json_array_body(v.as_array(), sizes, out);
    case JsonValue::Kind::Object:
      *out++ = struct_tag;
      out = put_varint(out, sizes.take());
      return write_json_object_body(v.as_object(), sizes, out);
  }
  return out;  // unreachable: every kind is handled above
}

std::size_t json_object_body_size(const JsonObject& object, NestedSizes& sizes) {
  std::size_t total = 0;
  for (const auto& [key, v] : object) {
    std::size_t entry = entry_key_size(key) + 1 + delimited_size(json_value_body_size(v, sizes));
    total += 1 + delimited_size(entry);
  }
  return total;
}

std::size_t json_array_body_size(const JsonArray& array, NestedSizes& sizes) {
  std::size_t total = 0;
  for (const JsonValue& v : array) total += 1 + delimited_size(json_value_body_size(v, sizes));
  return total;
}

char* write_json_object_body(const JsonObject& object, NestedSizes& sizes, char* out) {
  for (const auto& [key, v] : object) {
    std::size_t body = json_value_body_size_given(v, is_container(v) ? sizes.peek() : 0);
    *out++ = entry_tag;
    out = put_varint(out, entry_key_size(key) + 1 + delimited_size(body));
    out = put_entry_key(out, key);
    *out++ = value_tag;
    out = put_varint(out, body);
    out = write_json_value_body(v, sizes, out);
  }
  return out;
}

char* write_json_array_body(const JsonArray& array, NestedSizes& sizes, char* out) {
  for (const JsonValue& v : array) {
    std::size_t body = json_value_body_size_given(v, is_container(v) ? sizes.peek() : 0);
    *out++ = list_element_tag;
    out = put_varint(out, body);
    out = write_json_value_body(v, sizes, out);
  }
  return out;
}

// ---- The tape path: the tape of a JSON text written as the Struct it converts to.

// The number_value of a number entry: a float as settled, an integer from its
// text (at most 20 digits within 64 bits) rounded to the nearest double.
double tape_number(const TapeEntry& e) {
  if (e.kind != TapeKind::Integer) return tape_float(e);
  const char* p = e.text;
  const char* const end = p + e.size;
  const bool negative = *p == '-';
  if (negative) ++p;
  std::uint64_t u = 0;
  for (; p != end; ++p) u = u * 10 + static_cast<std::uint64_t>(*p - '0');
  // Rounding to nearest is symmetric: -(double)u is the double of -u.
  return negative ? -static_cast<double>(u) : static_cast<double>(u);
}

std::size_t tape_object_body_size(const JsonTape& tape, const TapeEntry& object,
                                  NestedSizes& sizes);
char* write_tape_object_body(const JsonTape& tape, const TapeEntry& object, NestedSizes& sizes,
                             char* out);

std::size_t tape_value_body_size_given(const TapeEntry& e, std::size_t inner) {
  switch (e.kind) {
    case TapeKind::Null:
      return 2;  // 08 00
    case TapeKind::True:
    case TapeKind::False:
      return bool_body_size;
    case TapeKind::Integer:
    case TapeKind::Float:
    case TapeKind::FloatText:
      return number_body_size;
    case TapeKind::String:
    case TapeKind::EscapedString:
      return 1 + delimited_size(e.size);
    case TapeKind::Array:
    case TapeKind::Object:
      return 1 + delimited_size(inner);
  }
  return 0;  // unreachable: every kind is handled above
}

std::size_t tape_value_body_size(const JsonTape& tape, std::uint32_t i, NestedSizes& sizes) {
  const TapeEntry& e = tape.entry(i);
  if (!e.is_container()) return tape_value_body_size_given(e, 0);
  const std::size_t slot = sizes.reserve();
  std::size_t inner = 0;
  if (e.kind == TapeKind::Object) {
    inner = tape_object_body_size(tape, e, sizes);
  } else {
    std::uint32_t element = i + 1;
    for (std::uint32_t k = 0; k < e.size; ++k) {
      inner += 1 + delimited_size(tape_value_body_size(tape, element, sizes));
      element = tape.next(element);
    }
  }
  sizes.fill(slot, inner);
  return 1 + delimited_size(inner);
}

std::size_t tape_object_body_size(const JsonTape& tape, const TapeEntry& object,
                                  NestedSizes& sizes) {
  std::size_t total = 0;
  const TapeMember* member = tape.members(object);
  for (std::uint32_t k = 0; k < object.size; ++k, ++member) {
    const std::size_t entry = entry_key_size(member->key_view()) + 1 +
                              delimited_size(tape_value_body_size(tape, member->value, sizes));
    total += 1 + delimited_size(entry);
  }
  return total;
}

char* write_tape_value_body(const JsonTape& tape, std::uint32_t i, NestedSizes& sizes, char* out) {
  const TapeEntry& e = tape.entry(i);
  switch (e.kind) {
    case TapeKind::Null:
      *out++ = null_tag;
      *out++ = '\x00';
      return out;
    case TapeKind::True:
    case TapeKind::False:
      *out++ = bool_tag;
      *out++ = e.kind == TapeKind::True ? '\x01' : '\x00';
      return out;
    case TapeKind::Integer:
    case TapeKind::Float:
    case TapeKind::FloatText:
      *out++ = number_tag;
      return put_double(out, tape_number(e));
    case TapeKind::String:
    case TapeKind::EscapedString:
      *out++ = string_tag;
      return put_delimited(out, e.view());
    case TapeKind::Array: {
      *out++ = list_tag;
      out = put_varint(out, sizes.take());
      std::uint32_t element = i + 1;
      for (std::uint32_t k = 0; k < e.size; ++k) {
        const TapeEntry& v = tape.entry(element);
        const std::size_t body = tape_value_body_size_given(v, v.is_container() ? sizes.peek() : 0);
        *out++ = list_element_tag;
        out = put_varint(out, body);
        out = write_tape_value_body(tape, element, sizes, out);
        element = tape.next(element);
      }
      return out;
    }
    case TapeKind::Object:
      *out++ = struct_tag;
      out = put_varint(out, sizes.take());
      return write_tape_object_body(tape, e, sizes, out);
  }
  return out;  // unreachable: every kind is handled above
}

char* write_tape_object_body(const JsonTape& tape, const TapeEntry& object, NestedSizes& sizes,
                             char* out) {
  const TapeMember* member = tape.members(object);
  for (std::uint32_t k = 0; k < object.size; ++k, ++member) {
    const TapeEntry& v = tape.entry(member->value);
    const std::size_t body = tape_value_body_size_given(v, v.is_container() ? sizes.peek() : 0);
    const std::string_view key = member->key_view();
    *out++ = entry_tag;
    out = put_varint(out, entry_key_size(key) + 1 + delimited_size(body));
    out = put_entry_key(out, key);
    *out++ = value_tag;
    out = put_varint(out, body);
    out = write_tape_value_body(tape, member->value, sizes, out);
  }
  return out;
}

// The Struct bytes of a tape whose floats are settled: those of its top-level
// object, zero bytes for any other value.
std::string encode_tape_as_struct(const JsonTape& tape) {
  const TapeEntry& root = tape.entry(0);
  if (root.kind != TapeKind::Object) return std::string();
  NestedSizes sizes;
  std::string out(tape_object_body_size(tape, root, sizes), '\0');
  char* end = write_tape_object_body(tape, root, sizes, out.data());
  VESSA_CHECK(end == out.data() + out.size() && sizes.consumed(),
              "json tape struct: size and write passes disagree");
  return out;
}

}  // namespace

bool operator==(const Struct& a, const Struct& b) { return a.fields == b.fields; }

bool operator==(const ListValue& a, const ListValue& b) { return a.values == b.values; }

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == Value::Kind::Number) {
    return std::bit_cast<std::uint64_t>(a.as_number()) == std::bit_cast<std::uint64_t>(b.as_number());
  }
  return a.kind_ == b.kind_;
}

std::size_t struct_body_size(const Struct& s, NestedSizes& sizes) {
  std::size_t total = 0;
  for (const auto& [key, v] : s.fields) {
    total += 1 + delimited_size(entry_body_size(key, v, value_body_size(v, sizes)));
  }
  return total;
}

char* write_struct_body(const Struct& s, NestedSizes& sizes, char* out) {
  for (const auto& [key, v] : s.fields) {
    std::size_t body = value_body_size_given(v, has_recorded_size(v) ? sizes.peek() : 0);
    *out++ = entry_tag;
    out = put_varint(out, entry_body_size(key, v, body));
    out = put_entry_key(out, key);
    if (v.empty()) continue;
    *out++ = value_tag;
    out = put_varint(out, body);
    out = write_value_body(v, sizes, out);
  }
  return out;
}

Value json_to_protobuf_value(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      return Value::null();
    case JsonValue::Kind::Bool:
      return Value::boolean(value.as_bool());
    case JsonValue::Kind::Number:
      return Value::number(value.as_number().to_double());
    case JsonValue::Kind::String:
      return Value::string(value.as_string());
    case JsonValue::Kind::Array: {
      ListValue list;
      list.values.reserve(value.as_array().size());
      for (const JsonValue& element : value.as_array()) {
        list.values.push_back(json_to_protobuf_value(element));
      }
      return Value::list(std::move(list));
    }
    case JsonValue::Kind::Object:
      return Value::structure(json_object_to_struct(value));
  }
  return Value();  // unreachable: every kind is handled above
}

Struct json_object_to_struct(const JsonValue& value) {
  if (!value.is_object()) return Struct{};
  std::vector<KeyOrderedMap<Value>::Entry> entries;
  entries.reserve(value.as_object().size());
  // The object's members are already in key byte order with unique keys.
  for (const auto& [key, member] : value.as_object()) {
    entries.emplace_back(key, json_to_protobuf_value(member));
  }
  return Struct{KeyOrderedMap<Value>::from_sorted_unique(std::move(entries))};
}

std::string encode_struct(const Struct& s) {
  NestedSizes sizes;
  std::string out(struct_body_size(s, sizes), '\0');
  char* end = write_struct_body(s, sizes, out.data());
  VESSA_CHECK(end == out.data() + out.size() && sizes.consumed(),
              "struct: size and write passes disagree");
  return out;
}

std::string encode_json_object_as_struct(const JsonValue& value) {
  if (!value.is_object()) return std::string();
  NestedSizes sizes;
  std::string out(json_object_body_size(value.as_object(), sizes), '\0');
  char* end = write_json_object_body(value.as_object(), sizes, out.data());
  VESSA_CHECK(end == out.data() + out.size() && sizes.consumed(),
              "json struct: size and write passes disagree");
  return out;
}

// ---- Operations over JSON text: parse, normalize, then convert.

Result<std::string> object_to_protobuf_struct_bytes(std::string_view payload_json) {
  if (JsonTape::fits(payload_json.size())) {
    auto tape = read_json_tape(payload_json);
    if (!tape) return CoreError::invalid_json(tape.error().to_string());
    if (settle_tape_floats(tape.value())) return encode_tape_as_struct(tape.value());
    // A float that does not read back: the route below reports it.
  }
  auto parsed = parse_json(payload_json);
  if (!parsed) return std::move(parsed).error();
  auto normalized = json_roundtrip_normalize(std::move(parsed).value());
  if (!normalized) return std::move(normalized).error();
  return encode_json_object_as_struct(normalized.value());
}

Result<std::uint32_t> object_to_protobuf_struct_field_count(std::string_view payload_json) {
  if (JsonTape::fits(payload_json.size())) {
    auto tape = read_json_tape(payload_json);
    if (!tape) return CoreError::invalid_json(tape.error().to_string());
    if (settle_tape_floats(tape.value())) {
      const TapeEntry& root = tape.value().entry(0);
      return root.kind == TapeKind::Object ? root.size : std::uint32_t{0};
    }
  }
  auto parsed = parse_json(payload_json);
  if (!parsed) return std::move(parsed).error();
  auto normalized = json_roundtrip_normalize(std::move(parsed).value());
  if (!normalized) return std::move(normalized).error();
  const JsonValue& v = normalized.value();
  return v.is_object() ? static_cast<std::uint32_t>(v.as_object().size()) : std::uint32_t{0};
}

}  // namespace vessa::core
