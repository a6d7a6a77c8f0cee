// The bodies of the module's functions: convert arguments already bound by the
// frame, call the core, and build the result objects.
#pragma once

#include <optional>

#include "bindings/frame.h"

namespace vessa::bindings {

// Returns the core's normalized text; built with the argument as source, so an ASCII payload's
// output is decoded without being looked over first.
Outcome normalize_json(Text payload_json);
Outcome deterministic_hash(Text payload_json);
// Returns a tuple of two strs: the normalized text, then its hash.
Outcome normalize_and_hash(Text payload_json);
Outcome object_to_protobuf_struct_bytes(Text payload_json);
Outcome object_to_protobuf_struct_field_count(Text payload_json);
// None for the merges passes none to the core; returns six members, the last bytes.
Outcome process_export_payload(Text payload_json, std::optional<Text> schema_merges_json);
// Walks the payload into the thread's kept tape, whose room is kept again after a success; returns
// five members.
Outcome process_export_payload_pyobject(PyObject* payload, PyObject* schema_merges);
// Package_type must be below 12, kind below 6 and status_code below 3; a negative value also
// fails, as ValueError.
Outcome build_span_proto_bytes_pyobject(
    Text trace_id, Text span_id, Text parent_span_id, Text name, Text package_name,
    Text instrumentation_name, Text submodule_name, std::int32_t package_type,
    std::optional<Text> environment, std::int32_t kind, PyObject* input_schema,
    PyObject* output_schema, Text input_schema_hash, Text output_schema_hash,
    Text input_value_hash, Text output_value_hash, std::int32_t status_code, Text status_message,
    bool is_pre_app_start, bool is_root_span, std::int64_t timestamp_seconds,
    std::int32_t timestamp_nanos, std::int64_t duration_seconds, std::int32_t duration_nanos,
    PyObject* metadata, PyObject* input_value, PyObject* output_value,
    PyObject* input_value_proto_struct_bytes, PyObject* output_value_proto_struct_bytes);
// Spans must be a list whose every item is bytes, else TypeError.
Outcome build_export_spans_request_bytes_pyobject(Text observable_service_id, Text environment,
                                                  Text sdk_version, Text sdk_instance_id,
                                                  PyObject* spans);

}  // namespace vessa::bindings
