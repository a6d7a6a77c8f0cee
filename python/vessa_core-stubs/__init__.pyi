"""Native core of the vessa tracing SDK: canonical JSON, hashing, schemas and protocol bytes.

Every function takes only positional-or-keyword parameters, all required (an optional
value is passed as ``None``). Text that is not JSON raises ``ValueError`` whose message
starts with "invalid json: " and ends with the line and column of the fault.
"""

from typing import Any, Optional

__all__ = [
    "normalize_json",
    "deterministic_hash",
    "normalize_and_hash",
    "object_to_protobuf_struct_bytes",
    "object_to_protobuf_struct_field_count",
    "process_export_payload",
    "process_export_payload_pyobject",
    "build_span_proto_bytes_pyobject",
    "build_export_spans_request_bytes_pyobject",
]

def normalize_json(payload_json: str) -> str:
    """Return the canonical compact JSON text of ``payload_json``.

    Members of every object are sorted by the bytes of their keys, whitespace is
    dropped, and strings and numbers get one fixed form.
    """

def deterministic_hash(payload_json: str) -> str:
    """Return the SHA-256 of the canonical text, as 64 lowercase hex digits."""

def normalize_and_hash(payload_json: str) -> tuple[str, str]:
    """Return ``(canonical_text, sha256_hex)`` of ``payload_json`` in one pass."""

def object_to_protobuf_struct_bytes(payload_json: str) -> bytes:
    """Return the canonical value encoded as a ``google.protobuf.Struct``.

    A top level that is not an object gives an empty Struct (``b""``).
    """

def object_to_protobuf_struct_field_count(payload_json: str) -> int:
    """Return the number of top-level members of that Struct (0 for a non-object)."""

def process_export_payload(
    payload_json: str, schema_merges_json: Optional[str]
) -> tuple[str, str, str, str, str, bytes]:
    """Process one recorded payload given as JSON text.

    Returns ``(canonical, decoded, value_hash, schema, schema_hash, struct_bytes)``:
    the canonical text, the text with the members that ``schema_merges_json`` selects
    decoded (Base64 and/or embedded JSON), the hash of the decoded payload, its schema
    document, the schema's hash, and the canonical payload as Struct bytes.
    """

def process_export_payload_pyobject(
    payload: Any, schema_merges: Any
) -> tuple[Any, str, dict[str, Any], str, bytes]:
    """Process one recorded payload given as Python objects.

    Returns ``(canonical, value_hash, schema, schema_hash, struct_bytes)``, the
    canonical payload and the schema document as new Python objects.
    """

def build_span_proto_bytes_pyobject(
    trace_id: str,
    span_id: str,
    parent_span_id: str,
    name: str,
    package_name: str,
    instrumentation_name: str,
    submodule_name: str,
    package_type: int,
    environment: Optional[str],
    kind: int,
    input_schema: Any,
    output_schema: Any,
    input_schema_hash: str,
    output_schema_hash: str,
    input_value_hash: str,
    output_value_hash: str,
    status_code: int,
    status_message: str,
    is_pre_app_start: bool,
    is_root_span: bool,
    timestamp_seconds: int,
    timestamp_nanos: int,
    duration_seconds: int,
    duration_nanos: int,
    metadata: Any,
    input_value: Any,
    output_value: Any,
    input_value_proto_struct_bytes: Optional[bytes],
    output_value_proto_struct_bytes: Optional[bytes],
) -> bytes:
    """Return the encoded ``orlo.vessa.core.v1.Span`` of one recorded span.

    ``package_type`` must be 0-11, ``kind`` 0-5 and ``status_code`` 0-2 (else
    ``ValueError``). Struct bytes, when given, win over the matching value.
    """

def build_export_spans_request_bytes_pyobject(
    observable_service_id: str,
    environment: str,
    sdk_version: str,
    sdk_instance_id: str,
    spans: list[bytes],
) -> bytes:
    """Return the encoded ``orlo.vessa.backend.v1.ExportSpansRequest`` of encoded spans.

    Each span is decoded and re-encoded canonically; one that does not decode
    raises ``ValueError``.
    """
