// The one list of orlo.vessa.core.v1.Span fields: number, rule (which gives the
// wire type) and name. The encoder, the span builder, the decoder and the
// canonical check all read a field's layout from this list, and the one Span
// writer below lays fields out by it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/wire.h"

namespace vessa::core {

/// Field numbers of orlo.vessa.core.v1.Span.
enum class SpanField : std::uint32_t {
  trace_id = 1,
  span_id = 2,
  parent_span_id = 3,
  name = 4,
  package_name = 5,
  instrumentation_name = 6,
  submodule_name = 7,
  package_type = 8,
  input_value = 9,
  output_value = 10,
  input_schema = 11,
  output_schema = 12,
  input_schema_hash = 13,
  output_schema_hash = 14,
  input_value_hash = 15,
  output_value_hash = 16,
  kind = 17,
  status = 18,
  is_pre_app_start = 19,
  timestamp = 20,
  duration = 21,
  is_root_span = 22,
  metadata = 23,
  environment = 24,
  id = 25,
};

/// How a Span field is held, when it is written and what its payload is.
enum class SpanFieldRule : std::uint8_t {
  text,           // string; written when not empty
  optional_text,  // optional string; written when present, also when empty
  int32,          // enum; written when not 0, sign-extended to 64 bits
  flag,           // bool; written when true, as 01
  structure,      // google.protobuf.Struct; written when present
  schema,         // JsonSchema; written when present
  status,         // SpanStatus; written when present
  timestamp,      // google.protobuf.Timestamp; written when present
  duration,       // google.protobuf.Duration; written when present
};

/// The wire type of every field of `rule`.
constexpr WireType wire_type(SpanFieldRule rule) {
  switch (rule) {
    case SpanFieldRule::int32:
    case SpanFieldRule::flag:
      return WireType::Varint;
    case SpanFieldRule::text:
    case SpanFieldRule::optional_text:
    case SpanFieldRule::structure:
    case SpanFieldRule::schema:
    case SpanFieldRule::status:
    case SpanFieldRule::timestamp:
    case SpanFieldRule::duration:
      return WireType::LengthDelimited;
  }
  return WireType::LengthDelimited;  // unreachable: every rule is named above
}

/// One Span field: its number, its rule and its name in decode failure paths.
struct SpanFieldInfo {
  SpanField field;
  SpanFieldRule rule;
  std::string_view name;
};

/// Every Span field, in field-number order (the order of the encoding).
inline constexpr std::array<SpanFieldInfo, 25> span_field_list = {{
    {SpanField::trace_id, SpanFieldRule::text, "trace_id"},
    {SpanField::span_id, SpanFieldRule::text, "span_id"},
    {SpanField::parent_span_id, SpanFieldRule::text, "parent_span_id"},
    {SpanField::name, SpanFieldRule::text, "name"},
    {SpanField::package_name, SpanFieldRule::text, "package_name"},
    {SpanField::instrumentation_name, SpanFieldRule::text, "instrumentation_name"},
    {SpanField::submodule_name, SpanFieldRule::text, "submodule_name"},
    {SpanField::package_type, SpanFieldRule::int32, "package_type"},
    {SpanField::input_value, SpanFieldRule::structure, "input_value"},
    {SpanField::output_value, SpanFieldRule::structure, "output_value"},
    {SpanField::input_schema, SpanFieldRule::schema, "input_schema"},
    {SpanField::output_schema, SpanFieldRule::schema, "output_schema"},
    {SpanField::input_schema_hash, SpanFieldRule::text, "input_schema_hash"},
    {SpanField::output_schema_hash, SpanFieldRule::text, "output_schema_hash"},
    {SpanField::input_value_hash, SpanFieldRule::text, "input_value_hash"},
    {SpanField::output_value_hash, SpanFieldRule::text, "output_value_hash"},
    {SpanField::kind, SpanFieldRule::int32, "kind"},
    {SpanField::status, SpanFieldRule::status, "status"},
    {SpanField::is_pre_app_start, SpanFieldRule::flag, "is_pre_app_start"},
    {SpanField::timestamp, SpanFieldRule::timestamp, "timestamp"},
    {SpanField::duration, SpanFieldRule::duration, "duration"},
    {SpanField::is_root_span, SpanFieldRule::flag, "is_root_span"},
    {SpanField::metadata, SpanFieldRule::structure, "metadata"},
    {SpanField::environment, SpanFieldRule::optional_text, "environment"},
    {SpanField::id, SpanFieldRule::optional_text, "id"},
}};

/// The list's position of `field`: the numbers run from 1 without a gap.
constexpr std::size_t span_field_index(SpanField field) { return field_number(field) - 1; }

constexpr bool span_field_list_is_dense() {
  for (std::size_t i = 0; i < span_field_list.size(); ++i) {
    if (span_field_index(span_field_list[i].field) != i) return false;
  }
  return true;
}
static_assert(span_field_list_is_dense(), "span_field_list: numbers 1 to 25, ascending");

/// The field numbered `number`, or null for a number Span does not know.
constexpr const SpanFieldInfo* find_span_field(std::uint64_t number) {
  return number - 1 < span_field_list.size() ? &span_field_list[number - 1] : nullptr;
}

/// The payload of one Span field as the writer takes it: for text rules the
/// text, for int32 and flag the varint (0 writes nothing), for message rules
/// the encoded body. `present` marks an optional text or a message as written.
struct SpanFieldValue {
  bool present = false;
  std::uint64_t varint = 0;
  std::string_view bytes;
};

/// The payloads of all Span fields, by field. Views: the owner of the bytes
/// keeps them alive while the values are written.
class SpanFieldValues {
 public:
  SpanFieldValue& operator[](SpanField field) noexcept { return values_[span_field_index(field)]; }
  const SpanFieldValue& operator[](SpanField field) const noexcept {
    return values_[span_field_index(field)];
  }

  void set_text(SpanField field, std::string_view text) noexcept { (*this)[field].bytes = text; }
  void set_int32(SpanField field, std::int32_t v) noexcept { (*this)[field].varint = as_varint(v); }
  void set_flag(SpanField field, bool v) noexcept { (*this)[field].varint = v ? 1 : 0; }
  /// An optional text or a message body: present, with these bytes.
  void set_present(SpanField field, std::string_view bytes) noexcept {
    (*this)[field] = SpanFieldValue{true, 0, bytes};
  }

 private:
  std::array<SpanFieldValue, span_field_list.size()> values_{};
};

/// Bytes of the Span body that write_span_fields writes for `values`.
std::size_t span_fields_size(const SpanFieldValues& values) noexcept;

/// Writes the Span body of `values` at `out` (span_fields_size bytes), fields in
/// number order, each when its rule says so; returns the new end.
char* write_span_fields(const SpanFieldValues& values, char* out) noexcept;

}  // namespace vessa::core
