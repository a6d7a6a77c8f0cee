"""Span and export-request bytes, checked byte for byte and against the official runtime."""
import json
import math
import random

import pytest
from google.protobuf import descriptor
from google.protobuf import json_format
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vessa_core

FD = descriptor.FieldDescriptor

PARAMS = [
    "trace_id", "span_id", "parent_span_id", "name", "package_name", "instrumentation_name",
    "submodule_name", "package_type", "environment", "kind", "input_schema", "output_schema",
    "input_schema_hash", "output_schema_hash", "input_value_hash", "output_value_hash",
    "status_code", "status_message", "is_pre_app_start", "is_root_span", "timestamp_seconds",
    "timestamp_nanos", "duration_seconds", "duration_nanos", "metadata", "input_value",
    "output_value", "input_value_proto_struct_bytes", "output_value_proto_struct_bytes",
]
TEXTS = PARAMS[:7] + PARAMS[12:16] + ["status_message"]
EMPTY = dict(
    {name: "" for name in TEXTS},
    package_type=0, environment=None, kind=0, input_schema=None, output_schema=None,
    status_code=0, is_pre_app_start=False, is_root_span=False, timestamp_seconds=0,
    timestamp_nanos=0, duration_seconds=0, duration_nanos=0, metadata=None, input_value=None,
    output_value=None, input_value_proto_struct_bytes=None, output_value_proto_struct_bytes=None,
)
BASE = "4A00 5200 5A00 6200 920100 A20100 AA0100 BA0100"


def build(**overrides):
    return vessa_core.build_span_proto_bytes_pyobject(**dict(EMPTY, **overrides))


def hx(text):
    return bytes.fromhex(text.replace(" ", ""))


SPAN_BYTES = [  # (id, overrides, expected bytes in hex)
    ("all empty", {}, BASE),
    ("environment empty", {"environment": ""}, BASE + " C20100"),
    ("environment prod", {"environment": "prod"}, BASE + " C201 04 70726F64"),
    ("root span", {"is_root_span": True}, "4A00 5200 5A00 6200 920100 A20100 AA0100 B00101 BA0100"),
    ("timestamp", {"timestamp_seconds": 1, "timestamp_nanos": -1},
     "4A00 5200 5A00 6200 920100 A201 0D 0801 10FFFFFFFFFFFFFFFFFF01 AA0100 BA0100"),
    ("bytes win", {"input_value_proto_struct_bytes": b"", "input_value": {"a": 1}}, BASE),
    ("value not an object", {"input_value": [1, 2]}, BASE),
    ("metadata", {"metadata": {"k": "v"}},
     "4A00 5200 5A00 6200 920100 A20100 AA0100 BA01 0A 0A080A016B12031A0176"),
    ("schema document", {"input_schema": {"type": 6, "properties": {"a": {"type": 2}}, "items": None}},
     "4A00 5200 5A0D 0806 1207 0A0161 12020802 1A00 6200 920100 A20100 AA0100 BA0100"),
    ("float type is no type", {"input_schema": {"type": 6.0}}, BASE),
    ("low 32 bits of encoding", {"input_schema": {"encoding": 4294967297}},
     "4A00 5200 5A02 2001 6200 920100 A20100 AA0100 BA0100"),
    ("match importance as double", {"input_schema": {"match_importance": 1}},
     "4A00 5200 5A09 31000000000000F03F 6200 920100 A20100 AA0100 BA0100"),
    ("properties not an object", {"input_schema": {"properties": []}}, BASE),
    ("schema a string", {"input_schema": "x"}, BASE),
    ("schema type -1", {"output_schema": {"type": -1}},
     "4A00 5200 5A00 620B 08FFFFFFFFFFFFFFFFFF01 920100 A20100 AA0100 BA0100"),
    ("first texts", {"trace_id": "t", "kind": 5, "status_code": 2, "status_message": "m"},
     "0A0174 4A00 5200 5A00 6200 880105 9201 05 0802 12016D A20100 AA0100 BA0100"),
]


@pytest.mark.parametrize(("overrides", "expected"), [c[1:] for c in SPAN_BYTES], ids=[c[0] for c in SPAN_BYTES])
def test_span_bytes(overrides, expected):
    assert build(**overrides) == hx(expected)


SPAN_ERRORS = [  # (id, overrides, exception type, message)
    ("package_type 12", {"package_type": 12}, ValueError, "invalid package_type enum: 12"),
    ("package_type -1", {"package_type": -1}, ValueError, "invalid package_type enum: -1"),
    ("kind -1", {"kind": -1}, ValueError, "invalid kind enum: -1"),
    ("status 3", {"status_code": 3}, ValueError, "invalid status_code enum: 3"),
    ("package first", {"package_type": 12, "kind": 9}, ValueError, "invalid package_type enum: 12"),
    ("int32 overflow", {"kind": 2**31}, OverflowError, "out of range integral type conversion attempted"),
    ("int64 overflow", {"timestamp_seconds": 2**64}, OverflowError, None),
    ("int from float", {"timestamp_nanos": 1.5}, TypeError,
     "argument 'timestamp_nanos': 'float' object cannot be interpreted as an integer"),
    ("bool from int", {"is_root_span": 1}, TypeError,
     "argument 'is_root_span': 'int' object cannot be cast as 'bool'"),
    ("bool from None", {"is_pre_app_start": None}, TypeError,
     "argument 'is_pre_app_start': 'NoneType' object cannot be cast as 'bool'"),
    ("text from int", {"status_message": 3}, TypeError,
     "argument 'status_message': 'int' object cannot be cast as 'str'"),
    ("bytes kind", {"output_value_proto_struct_bytes": bytearray()}, TypeError, "expected bytes or None"),
    ("value converted even when bytes win", {"input_value": {1, 2}, "input_value_proto_struct_bytes": b""},
     TypeError, None),
    ("bad struct bytes", {"input_value_proto_struct_bytes": b"\x07"}, ValueError,
     "serialization error: failed to decode Protobuf message: invalid wire type value: 7"),
    ("bad output struct", {"output_value_proto_struct_bytes": b"\x0a\x05\x12\x03\x1a\x01\xff"}, ValueError,
     "serialization error: failed to decode Protobuf message: Value.kind: Struct.fields: "
     "invalid string value: data is not UTF-8 encoded"),
    ("enum checked before struct bytes", {"kind": 6, "input_value_proto_struct_bytes": b"\x07"}, ValueError,
     "invalid kind enum: 6"),
]


@pytest.mark.parametrize(("overrides", "exc_type", "message"), [c[1:] for c in SPAN_ERRORS], ids=[c[0] for c in SPAN_ERRORS])
def test_span_builder_errors(overrides, exc_type, message):
    with pytest.raises(exc_type) as info:
        build(**overrides)
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message


def test_numpy_bool_is_a_boolean():
    np = pytest.importorskip("numpy")
    assert build(is_root_span=np.bool_(True)) == build(is_root_span=True)


def test_the_29_parameters_bind_by_keyword_in_any_order():
    import inspect

    assert list(inspect.signature(vessa_core.build_span_proto_bytes_pyobject).parameters) == PARAMS
    args = dict(EMPTY, trace_id="t")
    positional = vessa_core.build_span_proto_bytes_pyobject(*[args[p] for p in PARAMS])
    assert vessa_core.build_span_proto_bytes_pyobject(**dict(reversed(list(args.items())))) == positional
    with pytest.raises(TypeError) as info:
        vessa_core.build_export_spans_request_bytes_pyobject()
    assert str(info.value) == (
        "build_export_spans_request_bytes_pyobject() missing 5 required positional arguments: "
        "'observable_service_id', 'environment', 'sdk_version', 'sdk_instance_id', and 'spans'")


def request(spans, service="", env="", version="", instance=""):
    return vessa_core.build_export_spans_request_bytes_pyobject(service, env, version, instance, spans)


REQUEST_BYTES = [  # (id, args, spans, expected hex)
    ("empty", ("", "", "", ""), [], ""),
    ("service only", ("svc", "", "", ""), [], "0A03737663"),
    ("two empty spans", ("", "", "", ""), [b"", b""], "2A00 2A00"),
    ("field order fixed", ("", "", "", ""), [hx("880101 0A0161")], "2A06 0A0161 880101"),
    ("unknown field dropped", ("", "", "", ""), [hx("F00101 0A0161")], "2A03 0A0161"),
    ("last trace_id wins", ("", "", "", ""), [hx("0A0161 0A0162")], "2A03 0A0162"),
    ("all four texts", ("a", "b", "c", "d"), [], "0A0161 120162 1A0163 220164"),
]


@pytest.mark.parametrize(("args", "spans", "expected"), [c[1:] for c in REQUEST_BYTES], ids=[c[0] for c in REQUEST_BYTES])
def test_export_request_bytes(args, spans, expected):
    assert request(spans, *args) == hx(expected)


REQUEST_ERRORS = [  # (id, spans, exception type, message)
    ("tuple", (b"",), TypeError, "spans must be a list of bytes"),
    ("bytearray element", [b"", bytearray()], TypeError, "each span must be bytes"),
    ("bad span", [b"\x07"], ValueError,
     "serialization error: failed to decode span proto bytes: failed to decode Protobuf message: "
     "invalid wire type value: 7"),
    ("second span bad", [b"", b"\x88\x01"], ValueError,
     "serialization error: failed to decode span proto bytes: failed to decode Protobuf message: "
     "Span.kind: invalid varint"),
    ("kind as bytes", [b"\x8a\x01\x00"], ValueError,
     "serialization error: failed to decode span proto bytes: failed to decode Protobuf message: "
     "Span.kind: invalid wire type: LengthDelimited (expected Varint)"),
]


@pytest.mark.parametrize(("spans", "exc_type", "message"), [c[1:] for c in REQUEST_ERRORS], ids=[c[0] for c in REQUEST_ERRORS])
def test_export_request_errors(spans, exc_type, message):
    with pytest.raises(exc_type) as info:
        request(spans)
    assert str(info.value) == message


def nested_objects(levels):
    v = {"leaf": 1}
    for _ in range(levels - 1):
        v = {"o": v}
    return v


def test_nesting_budget_in_export_request():
    ok = build(metadata=nested_objects(33))
    deep = build(metadata=nested_objects(34))  # the builder itself has no such limit
    assert request([ok])
    with pytest.raises(ValueError) as info:
        request([deep])
    assert str(info.value).endswith("recursion limit reached")
    assert str(info.value).startswith(
        "serialization error: failed to decode span proto bytes: failed to decode Protobuf message: "
        "Struct.fields: Value.kind: Struct.fields: ")
    assert str(info.value).endswith("Span.metadata: recursion limit reached")


def test_deep_python_values_build_without_exhausting_the_stack():
    v = None
    for _ in range(1023):
        v = {"k": v}
    assert len(build(metadata=v, input_value=v, input_schema=v)) > 1023 * 4


# Interoperability with the official runtime.

SPAN_FIELDS = [  # (name, number, type) as the module writes them
    ("trace_id", 1, FD.TYPE_STRING), ("span_id", 2, FD.TYPE_STRING),
    ("parent_span_id", 3, FD.TYPE_STRING), ("name", 4, FD.TYPE_STRING),
    ("package_name", 5, FD.TYPE_STRING), ("instrumentation_name", 6, FD.TYPE_STRING),
    ("submodule_name", 7, FD.TYPE_STRING), ("package_type", 8, FD.TYPE_ENUM),
    ("input_value", 9, FD.TYPE_MESSAGE), ("output_value", 10, FD.TYPE_MESSAGE),
    ("input_schema", 11, FD.TYPE_MESSAGE), ("output_schema", 12, FD.TYPE_MESSAGE),
    ("input_schema_hash", 13, FD.TYPE_STRING), ("output_schema_hash", 14, FD.TYPE_STRING),
    ("input_value_hash", 15, FD.TYPE_STRING), ("output_value_hash", 16, FD.TYPE_STRING),
    ("kind", 17, FD.TYPE_ENUM), ("status", 18, FD.TYPE_MESSAGE),
    ("is_pre_app_start", 19, FD.TYPE_BOOL), ("timestamp", 20, FD.TYPE_MESSAGE),
    ("duration", 21, FD.TYPE_MESSAGE), ("is_root_span", 22, FD.TYPE_BOOL),
    ("metadata", 23, FD.TYPE_MESSAGE), ("environment", 24, FD.TYPE_STRING),
    ("id", 25, FD.TYPE_STRING),
]
SCHEMA_FIELDS = [
    ("type", 1, FD.TYPE_ENUM), ("properties", 2, FD.TYPE_MESSAGE), ("items", 3, FD.TYPE_MESSAGE),
    ("encoding", 4, FD.TYPE_ENUM), ("decoded_type", 5, FD.TYPE_ENUM),
    ("match_importance", 6, FD.TYPE_DOUBLE),
]


def test_proto_files_agree_with_the_module(proto):
    for message, table in ((proto.span.Span, SPAN_FIELDS), (proto.span.JsonSchema, SCHEMA_FIELDS)):
        fields = message.DESCRIPTOR.fields_by_name
        assert sorted(fields) == sorted(name for name, _, _ in table)
        for name, number, kind in table:
            assert (fields[name].number, fields[name].type) == (number, kind), name
    status = proto.span.SpanStatus.DESCRIPTOR.fields_by_name
    assert (status["code"].number, status["message"].number) == (1, 2)
    spans = proto.export.ExportSpansRequest.DESCRIPTOR.fields_by_name
    assert [(f.name, f.number) for f in proto.export.ExportSpansRequest.DESCRIPTOR.fields] == [
        ("observable_service_id", 1), ("environment", 2), ("sdk_version", 3), ("sdk_instance_id", 4), ("spans", 5)]
    assert spans["spans"].message_type.full_name == "orlo.vessa.core.v1.Span"
    for name in ("environment", "id"):
        assert proto.span.Span.DESCRIPTOR.fields_by_name[name].has_presence
    for name in ("encoding", "decoded_type", "match_importance"):
        assert proto.span.JsonSchema.DESCRIPTOR.fields_by_name[name].has_presence


json_leaf = st.one_of(
    st.none(), st.booleans(), st.integers(-(2**63), 2**63 - 1),
    st.floats(allow_nan=False, allow_infinity=False), st.text(max_size=8))
json_values = st.recursive(
    json_leaf,
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.dictionaries(st.text(max_size=6), inner, max_size=4)),
    max_leaves=12)
json_objects = st.dictionaries(st.text(max_size=6), json_values, max_size=5)
text = st.text(max_size=12)
int32 = st.integers(-(2**31), 2**31 - 1)
int64 = st.integers(-(2**63), 2**63 - 1)


@st.composite
def spans(draw):
    input_value = draw(json_objects)
    output_value = draw(st.one_of(st.none(), json_objects))
    schema = vessa_core.process_export_payload_pyobject(input_value, None)[2]
    args = dict(EMPTY)
    args.update({name: draw(text) for name in TEXTS})
    args.update(
        package_type=draw(st.integers(0, 11)), kind=draw(st.integers(0, 5)),
        status_code=draw(st.integers(0, 2)), environment=draw(st.one_of(st.none(), text)),
        input_schema=schema, output_schema=draw(st.one_of(st.none(), st.just(schema))),
        is_pre_app_start=draw(st.booleans()), is_root_span=draw(st.booleans()),
        timestamp_seconds=draw(int64), timestamp_nanos=draw(int32),
        duration_seconds=draw(int64), duration_nanos=draw(int32),
        metadata=draw(st.one_of(st.none(), json_objects)), input_value=input_value,
        output_value=output_value,
    )
    if draw(st.booleans()) and output_value is not None:
        # Struct bytes carry the canonical value of the text they were made from, and
        # normalizing is not idempotent for every float: expect what that text normalizes to.
        canonical = vessa_core.normalize_json(json.dumps(output_value))
        args["output_value_proto_struct_bytes"] = vessa_core.object_to_protobuf_struct_bytes(canonical)
        args["output_value"] = json.loads(vessa_core.normalize_json(canonical))
    return args


def as_doubles(v):
    """A JSON value as a Struct holds it: every number a double."""
    if isinstance(v, bool) or v is None or isinstance(v, str):
        return v
    if isinstance(v, (int, float)):
        return float(v)
    if isinstance(v, list):
        return [as_doubles(x) for x in v]
    return {k: as_doubles(x) for k, x in v.items()}


def struct_to_python(s):
    return json_format.MessageToDict(s) if s.fields else {}


def same_json(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same_json(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_json(x, y) for x, y in zip(a, b))
    return a == b and type(a) is type(b)


def check_schema(message, document):
    if not isinstance(document, dict):
        assert message.ByteSize() == 0
        return
    assert message.type == document.get("type", 0)
    assert sorted(message.properties) == sorted(document.get("properties", {}))
    for key, sub in document.get("properties", {}).items():
        check_schema(message.properties[key], sub)
    assert message.HasField("items") == ("items" in document)
    if "items" in document:
        check_schema(message.items, document["items"])
    for name in ("encoding", "decoded_type", "match_importance"):
        assert message.HasField(name) == (name in document)
        if name in document:
            assert getattr(message, name) == document[name]


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(spans())
def test_official_runtime_reads_every_span_field_by_field(proto, args):
    data = vessa_core.build_span_proto_bytes_pyobject(**args)
    span = proto.span.Span.FromString(data)
    for name in TEXTS[:11]:
        assert getattr(span, name) == args[name], name
    assert (span.package_type, span.kind) == (args["package_type"], args["kind"])
    assert (span.status.code, span.status.message) == (args["status_code"], args["status_message"])
    assert span.HasField("status") and span.HasField("timestamp") and span.HasField("duration")
    assert (span.timestamp.seconds, span.timestamp.nanos) == (args["timestamp_seconds"], args["timestamp_nanos"])
    assert (span.duration.seconds, span.duration.nanos) == (args["duration_seconds"], args["duration_nanos"])
    assert (span.is_pre_app_start, span.is_root_span) == (args["is_pre_app_start"], args["is_root_span"])
    assert span.HasField("environment") == (args["environment"] is not None)
    assert span.environment == (args["environment"] or "")
    assert not span.HasField("id")
    for name in ("input_value", "output_value", "metadata"):
        assert span.HasField(name)
        expected = args[name] if args[name] is not None else {}
        assert same_json(struct_to_python(getattr(span, name)), as_doubles(expected)), name
    check_schema(span.input_schema, args["input_schema"])
    check_schema(span.output_schema, args["output_schema"])

    # The export request carries it through unchanged, whatever runtime serialized it.
    official = span.SerializeToString()
    req = proto.export.ExportSpansRequest.FromString(request([data, official], "svc", "prod", "1.0", "i"))
    assert (req.observable_service_id, req.environment, req.sdk_version, req.sdk_instance_id) == (
        "svc", "prod", "1.0", "i")
    assert list(req.spans) == [span, span]
    assert request([official]) == request([data])
    assert request([span.SerializeToString(deterministic=True)]) == request([data])


@settings(max_examples=100, deadline=None)
@given(st.builds(dict, trace_id=text, kind=st.integers(-5, 99), environment=st.one_of(st.none(), text),
                 id=st.one_of(st.none(), text), is_root_span=st.booleans()))
def test_module_reads_what_the_official_runtime_writes(proto, fields):
    span = proto.span.Span(trace_id=fields["trace_id"], kind=fields["kind"], is_root_span=fields["is_root_span"])
    for name in ("environment", "id"):
        if fields[name] is not None:
            setattr(span, name, fields[name])
    span.input_schema.properties["a"].match_importance = 0.0
    span.input_schema.properties["b"].type = 6
    data = span.SerializeToString(deterministic=True)
    req = proto.export.ExportSpansRequest.FromString(request([data]))
    assert req.spans[0] == span
    assert req.spans[0].SerializeToString(deterministic=True) == data


class SubDict(dict):
    """A dict subclass: a schema document holding one takes the general conversion."""


SCHEMA_SCALARS = st.one_of(
    st.none(), st.booleans(), st.integers(-(2**70), 2**70), st.floats(allow_nan=True, allow_infinity=True),
    st.text(max_size=3), st.sampled_from(["\ud800", "é"]))
SCHEMA_KEYS = st.sampled_from(["type", "properties", "items", "encoding", "decoded_type",
                               "match_importance", "other", "", "é", "\ud800"])
SCHEMA_DOCS = st.recursive(
    SCHEMA_SCALARS,
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.tuples(inner),
                            st.dictionaries(st.one_of(SCHEMA_KEYS, st.text(max_size=2)), inner, max_size=5)),
    max_leaves=25)


def schema_outcome(document):
    try:
        return build(input_schema=document, output_schema=document)
    except Exception as exc:  # the outcome compared is the exception's type and text
        return type(exc), str(exc)


@settings(max_examples=300, deadline=None)
@given(SCHEMA_DOCS)
def test_schema_documents_of_plain_objects_build_as_through_the_general_conversion(document):
    # Wrapping the document in a dict subclass routes it through the JsonValue
    # conversion; plain built-in objects are encoded straight from Python.
    assert schema_outcome({"items": document, "properties": {"p": document}}) == schema_outcome(
        SubDict(items=document, properties={"p": document}))


def with_fresh_keys(document):
    """The document rebuilt with every dict key an equal str that is not the interned one."""
    if isinstance(document, dict):
        return {"".join(list(key)) + "": with_fresh_keys(value) for key, value in document.items()}
    if isinstance(document, list):
        return [with_fresh_keys(x) for x in document]
    return document


def as_sub_dicts(document):
    """The document with every dict a SubDict: all of it takes the general conversion."""
    if isinstance(document, dict):
        return SubDict({key: as_sub_dicts(value) for key, value in document.items()})
    if isinstance(document, list):
        return [as_sub_dicts(x) for x in document]
    return document


def test_fresh_keys_are_not_the_interned_ones():
    import sys
    assert with_fresh_keys({"type": 1}).popitem()[0] is not sys.intern("type")


@settings(max_examples=200, deadline=None)
@given(SCHEMA_DOCS)
def test_schema_keys_read_alike_whether_interned_or_not(document):
    assert schema_outcome(with_fresh_keys(document)) == schema_outcome(document)


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(json_objects)
def test_schema_documents_of_the_payload_road_build_as_through_the_general_conversion(value):
    schema = vessa_core.process_export_payload_pyobject(value, None)[2]
    merged = vessa_core.process_export_payload_pyobject(
        value, {key: {"encoding": 1, "decoded_type": 1, "match_importance": 0.5} for key in value})[2]
    for document in (schema, merged):
        assert schema_outcome(document) == schema_outcome(as_sub_dicts(document))
        assert schema_outcome(document) == schema_outcome(with_fresh_keys(document))


class Twin(str):
    """A str equal only to itself: a dict may hold two keys of one text."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return self is other

    def __ne__(self, other):
        return self is not other


def with_twins(document, earlier):
    """The document with a twin key put before each of its dict keys, holding `earlier`."""
    if isinstance(document, dict):
        twinned = {}
        for key, value in document.items():
            twinned[Twin(key)] = earlier
            twinned[key] = with_twins(value, earlier)
        return twinned
    if isinstance(document, list):
        return [with_twins(x, earlier) for x in document]
    return document


@settings(max_examples=200, deadline=None)
@given(SCHEMA_DOCS, st.sampled_from([{"type": 9, "properties": {"q": {}}, "items": 1, "encoding": 5}, 3, None]))
def test_schema_keys_of_one_text_read_as_the_later_alone(document, earlier):
    assert schema_outcome(with_twins(document, earlier)) == schema_outcome(document)


def wide_schema(width, inner):
    return {"type": 6, "properties": {f"p{i:04}": {"type": 6, "match_importance": 0.5, "properties": {
        f"q{j:03}": {"type": 2, "encoding": 1, "decoded_type": -1} for j in range(inner)}} for i in range(width)}}


def chain(levels, leaf):
    return leaf if levels == 0 else {"items": chain(levels - 1, leaf), "type": 7, "properties": {}}


LONG_BODY_SCHEMAS = [
    {"type": 6, "properties": {"k" * 200: {"type": 2}}},  # an entry of two-byte length
    {"type": 6, "properties": {"k" * 20000: {"type": 2}, "a": {"type": 1}}},  # three-byte lengths
    wide_schema(3, 10),
    wide_schema(60, 40),  # tens of KB: bodies of three-byte lengths, the buffer grown several times
    chain(25, {"type": 6, "properties": {"x" * 300: {"type": 1}}}),  # every level moves its body
    chain(25, {"type": 2}),
    {"type": 6, "properties": {"z": {"type": 1}, "é": {}, "": {"type": 3}, "a": 3, "b": "x", "c": [1],
                               "d": None, "e": {"other": 1}, "f": {"items": 5}, "g": {"items": {}},
                               "h": {"properties": {"y" * 130: {}}}, "i": {"properties": {"": 1}}}},
    # Names out of order that agree in their first 8 bytes or are prefixes of each other.
    {"type": 6, "properties": {name: {"type": i % 7 + 1} for i, name in enumerate(
        ["zzzzzzzzz", "abcdefghij", "abcdefgh", "abcdefgi", "abcdefgh\x00", "abcdefg", "abcdefgz",
         "aaaaaaaaé", "aaaaaaaa", "abcdefgh\x7f", "abcdefghé", "b", "abcdefgha"])}},
]


@pytest.mark.parametrize("document", LONG_BODY_SCHEMAS)
def test_long_schema_bodies_build_as_through_the_general_conversion(document):
    expected = schema_outcome(as_sub_dicts(document))
    assert not isinstance(expected, tuple)
    assert schema_outcome(document) == expected
    assert schema_outcome(with_fresh_keys(document)) == expected


def items_chain(levels, leaf, wrap=dict):
    document = leaf
    for _ in range(levels):
        document = wrap(items=document, type=7)
    return document


@pytest.mark.parametrize("levels", range(1016, 1026))
def test_schema_leaves_near_the_depth_limit_build_as_through_the_general_conversion(levels):
    leaf = {"type": 6, "properties": {"a": {"properties": {}, "type": 2}, "b": {"type": 0, "properties": {}}}}
    assert schema_outcome(items_chain(levels, leaf)) == schema_outcome(
        items_chain(levels, as_sub_dicts(leaf), SubDict))


class EmptiesDicts:
    """An integer by __index__ whose conversion empties the dicts given, then
    fills the memory they let go with other texts of their names' length."""

    def __init__(self, *dicts):
        self.dicts = dicts

    def __index__(self):
        for d in self.dicts:
            d.clear()
        self.filler = ["".join(random.choice("XYZ") for _ in range(30)) for _ in range(5000)]
        return 3


def test_property_names_outlive_a_type_test_that_drops_them():
    def properties(seed):
        # Names made here, held by the dict alone.
        rng = random.Random(seed)
        return {"".join(rng.choice("abcdefgh") for _ in range(30)): {"type": i % 8, "properties": {}}
                for i in range(12)}

    for seed in range(20):
        dropped = properties(seed)
        document = {"type": 6, "properties": dropped, "other": EmptiesDicts(dropped)}
        assert build(input_schema=document, output_schema=None) == build(
            input_schema={"type": 6, "properties": properties(seed), "other": 3}, output_schema=None)
