// orlo.vessa.core.v1.Span with SpanStatus (JsonSchema: core/schema_proto.h): the
// in-memory messages, their encoder (span_encode.cc), the span builder (span_builder.cc), the decoder
// (proto_decode.cc) and the canonical check (proto_canonical.cc). The layout of
// every Span field comes from span_field_list (span_fields.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_value.h"
#include "core/protobuf_struct.h"
#include "core/schema_proto.h"
#include "core/span_fields.h"
#include "core/wire.h"

namespace vessa::core {

/// Field numbers of orlo.vessa.core.v1.SpanStatus.
enum class SpanStatusField : std::uint32_t { code = 1, message = 2 };

/// Field numbers of google.protobuf.Timestamp and google.protobuf.Duration.
enum class TimeField : std::uint32_t { seconds = 1, nanos = 2 };

/// orlo.vessa.core.v1.SpanStatus.
struct SpanStatus {
  std::int32_t code = 0;
  std::string message;
  friend bool operator==(const SpanStatus&, const SpanStatus&) = default;
};

/// google.protobuf.Timestamp, held as given: `nanos` is never normalized.
struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

/// google.protobuf.Duration, held as given.
struct Duration {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend bool operator==(const Duration&, const Duration&) = default;
};

/// orlo.vessa.core.v1.Span. Enums are kept as the numbers read or given;
/// std::nullopt marks an absent message or optional field.
struct Span {
  std::string trace_id;
  std::string span_id;
  std::string parent_span_id;
  std::string name;
  std::string package_name;
  std::string instrumentation_name;
  std::string submodule_name;
  std::int32_t package_type = 0;
  std::optional<Struct> input_value;
  std::optional<Struct> output_value;
  std::optional<JsonSchema> input_schema;
  std::optional<JsonSchema> output_schema;
  std::string input_schema_hash;
  std::string output_schema_hash;
  std::string input_value_hash;
  std::string output_value_hash;
  std::int32_t kind = 0;
  std::optional<SpanStatus> status;
  bool is_pre_app_start = false;
  std::optional<Timestamp> timestamp;
  std::optional<Duration> duration;
  bool is_root_span = false;
  std::optional<Struct> metadata;
  std::optional<std::string> environment;
  std::optional<std::string> id;

  friend bool operator==(const Span&, const Span&) = default;
};

/// Calls `f` with the member of `span` (a Span or a const Span) that holds
/// `field`; returns what `f` returns. The one place a field meets its member.
template <typename S, typename F>
decltype(auto) visit_span_member(S& span, SpanField field, F&& f) {
  switch (field) {
    case SpanField::trace_id:
      return f(span.trace_id);
    case SpanField::span_id:
      return f(span.span_id);
    case SpanField::parent_span_id:
      return f(span.parent_span_id);
    case SpanField::name:
      return f(span.name);
    case SpanField::package_name:
      return f(span.package_name);
    case SpanField::instrumentation_name:
      return f(span.instrumentation_name);
    case SpanField::submodule_name:
      return f(span.submodule_name);
    case SpanField::package_type:
      return f(span.package_type);
    case SpanField::input_value:
      return f(span.input_value);
    case SpanField::output_value:
      return f(span.output_value);
    case SpanField::input_schema:
      return f(span.input_schema);
    case SpanField::output_schema:
      return f(span.output_schema);
    case SpanField::input_schema_hash:
      return f(span.input_schema_hash);
    case SpanField::output_schema_hash:
      return f(span.output_schema_hash);
    case SpanField::input_value_hash:
      return f(span.input_value_hash);
    case SpanField::output_value_hash:
      return f(span.output_value_hash);
    case SpanField::kind:
      return f(span.kind);
    case SpanField::status:
      return f(span.status);
    case SpanField::is_pre_app_start:
      return f(span.is_pre_app_start);
    case SpanField::timestamp:
      return f(span.timestamp);
    case SpanField::duration:
      return f(span.duration);
    case SpanField::is_root_span:
      return f(span.is_root_span);
    case SpanField::metadata:
      return f(span.metadata);
    case SpanField::environment:
      return f(span.environment);
    case SpanField::id:
      return f(span.id);
  }
  VESSA_CHECK(false, "visit_span_member: a SpanField without a member");
  return f(span.trace_id);  // unreachable
}

/// One step of a decode failure's path: the message and the field it passed out of.
struct ProtoPathEntry {
  std::string_view message;  // static text: "Span", "Value", ...
  std::string_view field;    // static text: "input_value", "kind", ...
  friend bool operator==(const ProtoPathEntry&, const ProtoPathEntry&) = default;
};

/// Why decoding failed, and where: `path` lists the innermost message first.
struct ProtoDecodeError {
  std::string description;
  std::vector<ProtoPathEntry> path;

  /// "failed to decode Protobuf message: " + "Msg.field: " per path entry + description.
  std::string to_string() const;
};

/// Decoding starts a top-level message with this budget; each nested message,
/// map entry or group costs one, and entering one needs a budget above 0.
constexpr std::uint32_t decode_nesting_budget = 100;

/// The encoding of `span` as a top-level message, in one buffer of exact size.
/// Never fails.
std::string encode_span(const Span& span);

/// Reads a top-level Span. Unknown fields are checked and dropped; repeated
/// scalars keep the last value, repeated messages merge.
Result<Span, ProtoDecodeError> decode_span(std::string_view data);

/// Reads a top-level google.protobuf.Struct.
Result<Struct, ProtoDecodeError> decode_struct(std::string_view data);

/// True when `data` decodes as a Span and encode_span gives `data` back byte for
/// byte: fields in order and written exactly when the encoder writes them,
/// shortest varints, map keys ascending, no unknown fields. A quick check that
/// lets a canonical span be copied instead of decoded and encoded again.
bool is_canonical_span(std::string_view data);

/// What sort_span_maps found: `data` already canonical, its maps put in order
/// in `out`, or neither.
enum class SpanMapOrder : std::uint8_t { canonical, reordered, other };

/// When `data` decodes as a Span whose encode_span bytes differ from `data` at
/// most in the order of map entries (Struct.fields, JsonSchema.properties; no
/// key repeated in a map): `canonical` when they are `data` itself (`out` left
/// as it is), else `reordered` with those bytes in `out` (`data` with each
/// map's entries moved into key byte order, the same length). Otherwise
/// `other`, `out` unspecified; the caller decodes and encodes instead. A caller
/// that sees spans out of map order one after another checks each once.
SpanMapOrder sort_span_maps(std::string_view data, std::string& out);

/// True when `data` decodes as a top-level Struct and encode_struct gives `data`
/// back byte for byte, by the same rules as is_canonical_span. Allocates nothing.
bool is_canonical_struct(std::string_view data);

/// The encoded bodies of a SpanStatus, a Timestamp and a Duration. Never fail.
std::string encode_span_status(const SpanStatus& status);
std::string encode_timestamp(const Timestamp& time);
std::string encode_duration(const Duration& time);

/// The fields of one span for SpanWriter, borrowed for the call.
/// Enum ranges are checked by the caller; numbers are used as given.
struct SpanBuildInput {
  std::string_view trace_id;
  std::string_view span_id;
  std::string_view parent_span_id;
  std::string_view name;
  std::string_view package_name;
  std::string_view instrumentation_name;
  std::string_view submodule_name;
  std::int32_t package_type = 0;
  std::optional<std::string_view> environment;  // present when given, also empty
  std::int32_t kind = 0;
  /// The encoded schemas (SchemaDocumentWriter::finish); always written, empty
  /// for the default schema.
  std::string_view input_schema;
  std::string_view output_schema;
  std::string_view input_schema_hash;
  std::string_view output_schema_hash;
  std::string_view input_value_hash;
  std::string_view output_value_hash;
  std::int32_t status_code = 0;
  std::string_view status_message;
  bool is_pre_app_start = false;
  bool is_root_span = false;
  std::int64_t timestamp_seconds = 0;
  std::int32_t timestamp_nanos = 0;
  std::int64_t duration_seconds = 0;
  std::int32_t duration_nanos = 0;
  /// The values as the Struct bytes of their objects (the tape's Struct writer):
  /// empty for a value that is absent or no object, the empty Struct.
  std::string_view metadata;
  std::string_view input_value;
  std::string_view output_value;
  /// Pre-encoded Struct bytes; when given they win over `input_value`.
  std::optional<std::string_view> input_value_proto_struct_bytes;
  std::optional<std::string_view> output_value_proto_struct_bytes;
};

/// The encoded Span of a SpanBuildInput, in two steps, so that a caller can write
/// the span straight into a buffer of its own: prepare() checks the given Struct bytes
/// and sizes every part, write() fills exactly size() bytes, once. Keeps views of
/// the texts and bytes `input` points to; they must outlive the writer.
class SpanWriter {
 public:
  SpanWriter() = default;
  SpanWriter(const SpanWriter&) = delete;  // views into itself
  SpanWriter& operator=(const SpanWriter&) = delete;

  /// The span's size; fails only when given Struct bytes do not decode (input
  /// first), with a serialization error holding the decoder's text.
  Result<std::size_t> prepare(const SpanBuildInput& input);
  std::size_t size() const noexcept { return size_; }
  /// Writes the span at `out`, which holds size() bytes.
  void write(char* out) const;

 private:
  SpanFieldValues values_;
  std::string input_owned_;  // given Struct bytes encoded again here, when not canonical
  std::string output_owned_;
  std::string status_;
  std::string timestamp_;
  std::string duration_;
  std::size_t size_ = 0;
};

}  // namespace vessa::core
