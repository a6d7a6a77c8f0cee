"""Calls a type checker sees: checked by test_typing.py with `mypy --strict`, never run.

A line that must fail ends in `# E: <error code>`; every other line must pass.
"""
from __future__ import annotations

import collections
import datetime
import decimal
import enum
import fractions
from typing import TYPE_CHECKING, Any

import numpy as np

import vessa_core

if TYPE_CHECKING:
    from vessa_core import MergeRule, SchemaDocument


class Level(enum.IntEnum):
    HIGH = 1


# Text functions take str and return what they say.
text: str = vessa_core.normalize_json('{"b":1,"a":2}')
digest: str = vessa_core.deterministic_hash("{}")
canonical_text, hash_text = vessa_core.normalize_and_hash("[1]")
struct_bytes: bytes = vessa_core.object_to_protobuf_struct_bytes('{"a":1}')
count: int = vessa_core.object_to_protobuf_struct_field_count('{"a":1}')
six = vessa_core.process_export_payload('{"a":1}', None)
decoded_text: str = six[1]
six_bytes: bytes = six[5]
vessa_core.normalize_json(b"{}")  # E: arg-type
vessa_core.normalize_json(None)  # E: arg-type
vessa_core.deterministic_hash({"a": 1})  # E: arg-type
vessa_core.process_export_payload("{}")  # E: call-arg
vessa_core.process_export_payload("{}", {"a": {"encoding": 1}})  # E: arg-type
hash_bytes: bytes = vessa_core.deterministic_hash("{}")  # E: assignment
count_text: str = vessa_core.object_to_protobuf_struct_field_count("{}")  # E: assignment
schema_text_bytes: bytes = six[3]  # E: assignment
vessa_core.normalize_json(text="{}")  # E: call-arg

# Payloads: what the value conversion accepts, nested in any way.
ints: list[int] = [1, 2]
pairs: dict[str, tuple[int, str]] = {"a": (1, "x")}
rows: list[dict[str, float | None]] = [{"x": 0.5, "y": None}]
vessa_core.process_export_payload_pyobject(ints, None)
vessa_core.process_export_payload_pyobject(pairs, None)
vessa_core.process_export_payload_pyobject(rows, None)
vessa_core.process_export_payload_pyobject({"a": [1, (2.5, "x")], "b": {"c": None, "d": True}}, None)
vessa_core.process_export_payload_pyobject(decimal.Decimal("1.5"), None)
vessa_core.process_export_payload_pyobject([fractions.Fraction(1, 3), Level.HIGH], None)
vessa_core.process_export_payload_pyobject([np.int64(7), np.float32(0.5), np.bool_(True)], None)
vessa_core.process_export_payload_pyobject(collections.OrderedDict(a=1), None)
mixed: dict[str, Any] = {"status": 201, "headers": {"content-type": "text/plain"}, "body": None}
vessa_core.process_export_payload_pyobject(mixed, None)
vessa_core.process_export_payload_pyobject(b"{}", None)  # E: arg-type
vessa_core.process_export_payload_pyobject(bytearray(b"{}"), None)  # E: arg-type
vessa_core.process_export_payload_pyobject({1, 2}, None)  # E: arg-type
vessa_core.process_export_payload_pyobject(datetime.date(2024, 1, 1), None)  # E: arg-type
vessa_core.process_export_payload_pyobject(object(), None)  # E: arg-type
vessa_core.process_export_payload_pyobject({1: "x"}, None)  # E: dict-item
vessa_core.process_export_payload_pyobject({"a": {1, 2}}, None)  # E: dict-item
vessa_core.process_export_payload_pyobject([b"x"], None)  # E: arg-type
vessa_core.process_export_payload_pyobject(payload={}, merges=None)  # E: call-arg

# Schema merges: dict rules, rules built beforehand, the array form, None.
built = {"body": {"encoding": 1, "decoded_type": 1, "match_importance": 0.5}}
typed_rule: MergeRule = {"encoding": 1, "match_importance": None}
vessa_core.process_export_payload_pyobject({"body": "e30="}, built)
vessa_core.process_export_payload_pyobject({"body": "e30="}, {"body": typed_rule})
vessa_core.process_export_payload_pyobject({"body": "e30="}, {"body": {"decoded_type": Level.HIGH}})
vessa_core.process_export_payload_pyobject({"body": "e30="}, {"body": (1, None, 0.5)})
vessa_core.process_export_payload_pyobject({"body": "e30="}, {"body": [1, 1]})
vessa_core.process_export_payload_pyobject({"body": "e30="}, {"body": {"encoding": "base64"}})  # E: dict-item
vessa_core.process_export_payload_pyobject({"body": "e30="}, {"body": 1})  # E: dict-item
vessa_core.process_export_payload_pyobject({"body": "e30="}, ["body"])  # E: arg-type
vessa_core.process_export_payload_pyobject({"body": "e30="}, '{"body":{"encoding":1}}')  # E: arg-type
wrong_rule: MergeRule = {"encodng": 1}  # E: typeddict-unknown-key

# The schema document comes back typed and goes into a span as it is.
canonical, value_hash, schema, schema_hash, value_struct = vessa_core.process_export_payload_pyobject(
    {"a": 1}, None)
code: int = schema["type"]
members: dict[str, SchemaDocument] = schema["properties"]
first_items = schema.get("items")
importance: float | None = schema["properties"]["a"].get("match_importance")
schema_type_text: str = schema["type"]  # E: assignment
schema["kind"]  # E: typeddict-item
schema["properties"]["a"]["encodng"]  # E: typeddict-item
value_hash_bytes: bytes = value_hash  # E: assignment
anything: Any = canonical

span: bytes = vessa_core.build_span_proto_bytes_pyobject(
    trace_id="t", span_id="s", parent_span_id="", name="n", package_name="http",
    instrumentation_name="requests", submodule_name="", package_type=1, environment=None,
    kind=Level.HIGH, input_schema=schema, output_schema=None, input_schema_hash=schema_hash,
    output_schema_hash="", input_value_hash=value_hash, output_value_hash="", status_code=0,
    status_message="", is_pre_app_start=False, is_root_span=True, timestamp_seconds=1,
    timestamp_nanos=np.int32(5), duration_seconds=0, duration_nanos=0, metadata={"k": "v"},
    input_value=None, output_value=[1], input_value_proto_struct_bytes=value_struct,
    output_value_proto_struct_bytes=None)
vessa_core.build_span_proto_bytes_pyobject(  # E: call-arg
    "t", "s", "", "n", "http", "requests", "", 1, None, 1, schema, None, "", "", "", "", 0, "",
    False, True, 1, 0, 0, 0, None, None, None, None)
vessa_core.build_span_proto_bytes_pyobject(
    "t", "s", "", "n", "http", "requests", "", "http", None, 1, schema, None,  # E: arg-type
    "", "", "", "", 0, "", False, True, 1, 0, 0, 0, None, None, None, None, None)
vessa_core.build_span_proto_bytes_pyobject(
    "t", "s", "", "n", "http", "requests", "", 1, None, 1, schema, None, "", "", "", "", 0, "",
    False, True, 1.5, 0, 0, 0, None, None, None, None, None)  # E: arg-type
vessa_core.build_span_proto_bytes_pyobject(
    "t", "s", "", "n", "http", "requests", "", 1, None, 1, schema, None, "", "", "", "", 0, "",
    False, True, 1, 0, 0, 0, {"at": datetime.datetime.now()}, None, None, None, None)  # E: dict-item
vessa_core.build_span_proto_bytes_pyobject(
    "t", "s", "", "n", "http", "requests", "", 1, None, 1, schema, None, "", "", "", "", 0, "",
    False, True, 1, 0, 0, 0, None, None, None, "0a00", None)  # E: arg-type
vessa_core.build_span_proto_bytes_pyobject(
    "t", "s", "", "n", "http", "requests", "", 1, None, 1, schema, None, "", "", "", "", 0, "",
    "yes", True, 1, 0, 0, 0, None, None, None, None, None)  # E: arg-type

request: bytes = vessa_core.build_export_spans_request_bytes_pyobject("svc", "prod", "0.1.0", "i-1", [span])
vessa_core.build_export_spans_request_bytes_pyobject("svc", "prod", "0.1.0", "i-1", (span,))  # E: arg-type
vessa_core.build_export_spans_request_bytes_pyobject("svc", "prod", "0.1.0", "i-1", [span.hex()])  # E: list-item
vessa_core.build_export_spans_request_bytes_pyobject("svc", None, "0.1.0", "i-1", [span])  # E: arg-type
