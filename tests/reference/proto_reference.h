// Message roads the core does without, kept for differential tests: the
// JsonValue to Struct and schema document to JsonSchema conversions as message
// trees, and the span builder in one call.
#pragma once

#include <string>

#include "core/error.h"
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

/// The encoded Span of `input` (core::SpanWriter in one call). Fails only when
/// given Struct bytes do not decode (input first), with a serialization error
/// holding the decoder's text.
core::Result<std::string> build_span_proto_bytes(const core::SpanBuildInput& input);

}  // namespace vessa::reference
