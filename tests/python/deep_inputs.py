"""Inputs nested as deep as the module accepts, built the same way for the small-stack test
(test_small_stack.py) and the native-stack bench (bench/bench_stack.py, which imports this
file by its path: it needs nothing of the test suite but this module, and this module needs
nothing but vessa_core).

Each builder takes the number of nesting levels and, where the two differ, what the
innermost level holds.
"""
import json

import vessa_core

SPAN_EMPTY = dict(
    trace_id="", span_id="", parent_span_id="", name="", package_name="",
    instrumentation_name="", submodule_name="", package_type=0, environment=None, kind=0,
    input_schema=None, output_schema=None, input_schema_hash="", output_schema_hash="",
    input_value_hash="", output_value_hash="", status_code=0, status_message="",
    is_pre_app_start=False, is_root_span=False, timestamp_seconds=0, timestamp_nanos=0,
    duration_seconds=0, duration_nanos=0, metadata=None, input_value=None, output_value=None,
    input_value_proto_struct_bytes=None, output_value_proto_struct_bytes=None,
)
UNKNOWN_FIELD = b"\xf0\x01\x00"  # field 30, varint 0: the span is decoded and encoded again


def span(**fields):
    """The bytes of a span with every field empty but `fields`."""
    return vessa_core.build_span_proto_bytes_pyobject(**dict(SPAN_EMPTY, **fields))


def struct_bytes(value):
    return vessa_core.object_to_protobuf_struct_bytes(json.dumps(value))


def objects_text(levels, innermost):
    """`levels` nested objects: the text `innermost` inside `levels - 1` objects of one member."""
    return '{"a":' * (levels - 1) + innermost + "}" * (levels - 1)


def arrays_text(levels, inner=""):
    """`levels` nested arrays around the text `inner`."""
    return "[" * levels + inner + "]" * levels


def objects(levels, leaf):
    """`levels` nested dicts, the innermost a copy of `leaf`."""
    v = dict(leaf)
    for _ in range(levels - 1):
        v = {"o": v}
    return v


def lists(levels, leaf):
    """A dict holding `levels - 1` nested lists, the innermost a copy of `leaf` (at one
    level, the dict holds `leaf[0]` itself)."""
    if levels == 1:
        return {"a": leaf[0]}
    v = list(leaf)
    for _ in range(levels - 2):
        v = [v]
    return {"a": v}


def items_schema(levels, **members):
    """`levels` schemas, each but the innermost an array schema of the one below; `members`
    are added to each array schema."""
    v = {"type": 2}
    for _ in range(levels - 1):
        v = {"type": 7, "items": v, **members}
    return v


def properties_schema(levels):
    """`levels` schemas, each the only property of the one above (two containers each)."""
    v = {"type": 2}
    for _ in range(levels - 1):
        v = {"type": 6, "properties": {"p": v}}
    return v
