// Message roads the core does without, kept for differential tests: the
// JsonValue to Struct and schema document to JsonSchema conversions as message
// trees, schema documents on a tape, the span builder in one call, the export
// request encoded from decoded spans, and the map order check as a yes or no.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/export_request_proto.h"
#include "core/json_tape.h"
#include "core/json_value.h"
#include "core/protobuf_struct.h"
#include "core/span_proto.h"

namespace vessa::reference {

/// The Value of one JSON value: null, bool, number (integers to the nearest
/// double), string, list or struct. Copies every string; never fails.
core::Value json_to_protobuf_value(const core::JsonValue& value);

/// The Struct of a JSON object, one entry per member; an empty Struct for any
/// other kind. Never fails.
core::Struct json_object_to_struct(const core::JsonValue& value);

/// The JsonSchema of a schema document: fields read from the members of the
/// same names, a missing or ill-typed member leaving its field at the default;
/// the default schema when `document` is not an object. Never fails.
core::JsonSchema json_schema_from_value(const core::JsonValue& document);

/// The encoding of the schema document at entry 0 of `document` (null: JSON
/// null), its values handed to core::SchemaDocumentWriter in tape order: the
/// road of documents read from text. `writer`, when given, is one that may
/// have encoded other documents before.
std::string encode_schema_document(const core::JsonTape* document, core::SchemaDocumentWriter* writer = nullptr);

/// The encoded Span of `input` (core::SpanWriter in one call). Fails only when
/// given Struct bytes do not decode (input first), with a serialization error
/// holding the decoder's text.
core::Result<std::string> build_span_proto_bytes(const core::SpanBuildInput& input);

/// orlo.vessa.backend.v1.ExportSpansRequest as a message tree.
struct ExportSpansRequest {
  std::string observable_service_id;
  std::string environment;
  std::string sdk_version;
  std::string sdk_instance_id;
  std::vector<core::Span> spans;
};

/// The encoding of `request` as a top-level message, in one buffer of exact
/// size: the four texts when not empty, then one element per span, each as
/// core::encode_span writes it, in order. Never fails.
std::string encode_export_spans_request(const ExportSpansRequest& request);

/// sort_span_maps as a yes or no with the bytes: for a span it takes, `out`
/// holds its encode_span bytes (a canonical span copied as it is); false, and
/// `out` unspecified, for any other.
bool reorder_span_maps(std::string_view data, std::string& out);

}  // namespace vessa::reference
