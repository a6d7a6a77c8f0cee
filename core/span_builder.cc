// The span builder: a SpanBuildInput written as a Span through the one Span
// writer, with schemas given encoded by their documents' writer (core/schema_proto.h)
// and values as their Struct bytes.
#include <string>
#include <utility>

#include "core/span_proto.h"

namespace vessa::core {
namespace {

// The body of a Span's Struct field: given bytes as they are when canonical,
// else decoded and encoded again; without bytes, the value's Struct bytes
// `value`. Fails only when the given bytes do not decode.
Result<std::string_view> struct_field_body(const std::optional<std::string_view>& bytes,
                                           std::string_view value, std::string& owned) {
  if (!bytes) return value;
  if (is_canonical_struct(*bytes)) return *bytes;
  auto decoded = decode_struct(*bytes);
  if (!decoded) return CoreError::serialization(decoded.error().to_string());
  owned = encode_struct(decoded.value());
  return std::string_view(owned);
}

}  // namespace

// The fields of one span in the one Span writer's form: Struct bodies are
// copied when canonical, schemas come encoded, and no Span is built.
Result<std::size_t> SpanWriter::prepare(const SpanBuildInput& input) {
  values_ = SpanFieldValues{};
  auto input_value = struct_field_body(input.input_value_proto_struct_bytes, input.input_value,
                                       input_owned_);
  if (!input_value) return input_value.error();
  auto output_value = struct_field_body(input.output_value_proto_struct_bytes,
                                        input.output_value, output_owned_);
  if (!output_value) return output_value.error();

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
  v.set_present(SpanField::input_schema, input.input_schema);
  v.set_present(SpanField::output_schema, input.output_schema);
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
  v.set_present(SpanField::metadata, input.metadata);
  if (input.environment) v.set_present(SpanField::environment, *input.environment);
  size_ = span_fields_size(values_);
  return size_;
}

void SpanWriter::write(char* out) const {
  char* end = write_span_fields(values_, out);
  VESSA_CHECK(end == out + size_, "span builder: size and write passes disagree");
}

}  // namespace vessa::core
