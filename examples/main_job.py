"""The module's main job, end to end: recorded payloads become an export request.

An instrumented call recorded an input and an output value. Each is processed once
(canonical form, hashes, schema, Struct bytes); the results become one span, and a
batch of spans becomes the bytes the SDK sends to the backend.
"""
import base64
import json
import time

import vessa_core

# What the SDK recorded for one outgoing HTTP call; the response body is Base64 JSON.
request_value = {"method": "POST", "url": "https://api.example.com/users", "body": {"name": "Ada"}}
response_value = {
    "status": 201,
    "headers": {"content-type": "application/json"},
    "body": base64.b64encode(json.dumps({"id": 7, "name": "Ada"}).encode()).decode(),
}
# The body member holds Base64 (encoding 1) of JSON text (decoded_type 1).
rules = {"body": {"encoding": 1, "decoded_type": 1, "match_importance": 0.5}}

_, in_hash, in_schema, in_schema_hash, in_struct = vessa_core.process_export_payload_pyobject(
    request_value, None)
canonical, out_hash, out_schema, out_schema_hash, out_struct = vessa_core.process_export_payload_pyobject(
    response_value, rules)
print("output canonical :", json.dumps(canonical, separators=(",", ":")))
print("output value hash:", out_hash, "(of the decoded payload)")
print("output schema    :", json.dumps(out_schema["properties"]["body"], sort_keys=True))

now = time.time_ns()
span = vessa_core.build_span_proto_bytes_pyobject(
    trace_id="4bf92f3577b34da6a3ce929d0e0e4736", span_id="00f067aa0ba902b7", parent_span_id="",
    name="POST /users", package_name="http", instrumentation_name="requests", submodule_name="",
    package_type=1, environment="prod", kind=2,
    input_schema=in_schema, output_schema=out_schema,
    input_schema_hash=in_schema_hash, output_schema_hash=out_schema_hash,
    input_value_hash=in_hash, output_value_hash=out_hash,
    status_code=1, status_message="", is_pre_app_start=False, is_root_span=True,
    timestamp_seconds=now // 10**9, timestamp_nanos=now % 10**9, duration_seconds=0, duration_nanos=1_250_000,
    metadata={"sdk": "python"}, input_value=None, output_value=None,
    input_value_proto_struct_bytes=in_struct, output_value_proto_struct_bytes=out_struct,
)
export = vessa_core.build_export_spans_request_bytes_pyobject(
    observable_service_id="svc-checkout", environment="prod", sdk_version="0.1.0",
    sdk_instance_id="instance-1", spans=[span])
print(f"span: {len(span)} bytes; export request: {len(export)} bytes")
print("export request starts:", export[:24].hex(" "))
