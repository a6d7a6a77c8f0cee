"""The module's main job, end to end: recorded payloads become an export request.

An instrumented call recorded an input and an output value. Each is processed once
(canonical form, hashes, schema, Struct bytes); the results become one span, and a
batch of spans becomes the bytes the SDK sends to the backend.

Every input here is fixed, the span's timestamps included, so the output is the same
on every run and every machine: the last line is a fingerprint of the export request.
"""
import base64
import hashlib
import json

import vessa_core

# Names of the codes a schema document carries (JsonSchemaType, EncodingType and
# DecodedType in schemas/orlo/vessa/core/v1/span.proto).
SCHEMA_TYPES = {0: "UNSPECIFIED", 1: "NUMBER", 2: "STRING", 3: "BOOLEAN", 4: "NULL", 5: "UNKNOWN",
                6: "OBJECT", 7: "ORDERED_LIST", 8: "UNORDERED_LIST"}
ENCODINGS = {0: "UNSPECIFIED", 1: "BASE64"}
DECODED_TYPES = {0: "UNSPECIFIED", 1: "JSON"}


def describe(schema, name="(payload)", depth=1):
    """The schema document as an indented tree, each code followed by its name."""
    line = f"{'  ' * depth}{name}: type {schema['type']} {SCHEMA_TYPES[schema['type']]}"
    if "encoding" in schema:
        line += f", encoding {schema['encoding']} {ENCODINGS[schema['encoding']]}"
    if "decoded_type" in schema:
        line += f", decoded_type {schema['decoded_type']} {DECODED_TYPES[schema['decoded_type']]}"
    if "match_importance" in schema:
        line += f", match_importance {schema['match_importance']}"
    lines = [line]
    for key, sub in schema["properties"].items():
        lines += describe(sub, key, depth + 1)
    if "items" in schema:
        lines += describe(schema["items"], "(items)", depth + 1)
    return lines


# What the SDK recorded for one outgoing HTTP call; the response body is Base64 JSON.
request_value = {"method": "POST", "url": "https://api.example.com/users", "body": {"name": "Ada"}}
response_value = {
    "status": 201,
    "headers": {"content-type": "application/json"},
    "body": base64.b64encode(json.dumps({"id": 7, "name": "Ada", "tags": ["admin"]}).encode()).decode(),
}
# The body member holds Base64 (encoding 1) of JSON text (decoded_type 1).
rules = {"body": {"encoding": 1, "decoded_type": 1, "match_importance": 0.5}}

_, in_hash, in_schema, in_schema_hash, in_struct = vessa_core.process_export_payload_pyobject(
    request_value, None)
canonical, out_hash, out_schema, out_schema_hash, out_struct = vessa_core.process_export_payload_pyobject(
    response_value, rules)
print(f"vessa_core {vessa_core.__version__}")
print("output canonical :", json.dumps(canonical, separators=(",", ":")))
print("output value hash:", out_hash, "(of the decoded payload)")
print("output schema hash:", out_schema_hash)
print("output schema (codes with their names in span.proto):")
print("\n".join(describe(out_schema)))

span = vessa_core.build_span_proto_bytes_pyobject(
    trace_id="4bf92f3577b34da6a3ce929d0e0e4736", span_id="00f067aa0ba902b7", parent_span_id="",
    name="POST /users", package_name="http", instrumentation_name="requests", submodule_name="",
    package_type=1, environment="prod", kind=3,
    input_schema=in_schema, output_schema=out_schema,
    input_schema_hash=in_schema_hash, output_schema_hash=out_schema_hash,
    input_value_hash=in_hash, output_value_hash=out_hash,
    status_code=1, status_message="", is_pre_app_start=False, is_root_span=True,
    # 2025-12-15 12:00:00.250 UTC, fixed so that the bytes below never change.
    timestamp_seconds=1_765_800_000, timestamp_nanos=250_000_000, duration_seconds=0, duration_nanos=1_250_000,
    metadata={"sdk": "python"}, input_value=None, output_value=None,
    input_value_proto_struct_bytes=in_struct, output_value_proto_struct_bytes=out_struct,
)
export = vessa_core.build_export_spans_request_bytes_pyobject(
    observable_service_id="svc-checkout", environment="prod", sdk_version="0.1.0",
    sdk_instance_id="instance-1", spans=[span])
print(f"span: {len(span)} bytes (package_type 1 HTTP, kind 3 CLIENT, status 1 OK); "
      f"export request: {len(export)} bytes")
print("export request starts:", export[:24].hex(" "))
print("export request sha256:", hashlib.sha256(export).hexdigest())
