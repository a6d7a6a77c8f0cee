"""The text functions and the span decoders at their deepest accepted input, and just past
it, on a 64 KiB thread stack (test_hostile.py does the same for Python values nested up to
the conversion's bound).

Each call runs on a thread started with `threading.stack_size(64 * 1024)` and must give
what the same call gives on the main thread: the result, or the same clean exception.
"""
import os
import threading

import pytest

import deep_inputs
import vessa_core
from deep_inputs import UNKNOWN_FIELD, arrays_text, properties_schema, span, struct_bytes

# Sanitizer builds give every native frame redzones, so they get a larger stack.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
SMALL_STACK = (1024 if SANITIZED else 64) * 1024
TEXT_DEPTH = 127  # the 128th opening bracket fails
OBJECT_LEVELS = 33  # Struct objects whose members the decoding budget reaches
SCHEMA_LEVELS = 100  # a Span's schema field and 99 nested `items`: the decoding budget


def request(spans):
    return vessa_core.build_export_spans_request_bytes_pyobject("svc", "env", "1", "id", spans)


def objects_text(levels):
    return deep_inputs.objects_text(levels, '{"a":[1.5,"s",null]}')


def objects(levels):
    """`levels` nested dicts, the innermost with a few scalar members."""
    return deep_inputs.objects(levels, {"leaf": 1.5, "s": "x", "n": None})


def lists(levels):
    """A dict holding `levels - 1` nested lists."""
    return deep_inputs.lists(levels, [1, "x"])


def items_schema(levels):
    return deep_inputs.items_schema(levels, match_importance=0.5)


def text_cases():
    functions = [
        vessa_core.normalize_json,
        vessa_core.deterministic_hash,
        vessa_core.normalize_and_hash,
        vessa_core.object_to_protobuf_struct_bytes,
        vessa_core.object_to_protobuf_struct_field_count,
        lambda text: vessa_core.process_export_payload(text, "{}"),
        lambda text: vessa_core.process_export_payload('{"m": 1}', '{"m": %s}' % text),
    ]
    names = ["normalize_json", "deterministic_hash", "normalize_and_hash",
             "struct_bytes", "struct_field_count", "process_export_payload",
             "process_export_payload merges"]
    for name, fn in zip(names, functions):
        for depth in (TEXT_DEPTH, TEXT_DEPTH + 1):
            for shape, text in (("objects", objects_text(depth)), ("arrays", arrays_text(depth))):
                yield f"{name} {shape} {depth}", fn, (text,)


def decoder_cases():
    for levels in (OBJECT_LEVELS, OBJECT_LEVELS + 1):
        # A trailing empty field 2 makes the bytes non-canonical: they are decoded.
        yield f"span struct bytes {levels}", span, (), dict(
            input_value_proto_struct_bytes=struct_bytes(objects(levels)) + b"\x12\x00")
    deep_span = span(metadata=objects(OBJECT_LEVELS), input_value=lists(49),
                     input_schema=items_schema(SCHEMA_LEVELS),
                     output_schema=properties_schema(SCHEMA_LEVELS // 2))
    yield "export request deepest", request, ([deep_span + UNKNOWN_FIELD],)
    too_deep = span(input_schema=items_schema(SCHEMA_LEVELS + 1))
    yield "export request too deep", request, ([too_deep + UNKNOWN_FIELD],)


CASES = [(c[0], c[1], c[2], c[3] if len(c) > 3 else {}) for c in [*text_cases(), *decoder_cases()]]


def outcome(fn, args, kwargs):
    try:
        return "result", fn(*args, **kwargs)
    except Exception as e:  # the clean error is the outcome
        return type(e), str(e)


def on_small_stack(fn, args, kwargs):
    box = []
    old = threading.stack_size(SMALL_STACK)
    try:
        thread = threading.Thread(target=lambda: box.append(outcome(fn, args, kwargs)))
        thread.start()
        thread.join()
    finally:
        threading.stack_size(old)
    return box[0]


@pytest.mark.parametrize(("fn", "args", "kwargs"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_deepest_inputs_on_a_small_thread_stack(fn, args, kwargs):
    assert on_small_stack(fn, args, kwargs) == outcome(fn, args, kwargs)


def test_the_deepest_inputs_are_the_limits():
    """The cases above sit at the limits: one level less passes where one more fails."""
    assert outcome(vessa_core.normalize_json, (arrays_text(TEXT_DEPTH),), {})[0] == "result"
    assert outcome(vessa_core.normalize_json, (arrays_text(TEXT_DEPTH + 1),), {})[0] is ValueError
    assert outcome(span, (), dict(input_value_proto_struct_bytes=struct_bytes(
        objects(OBJECT_LEVELS)) + b"\x12\x00"))[0] == "result"
    assert outcome(span, (), dict(input_value_proto_struct_bytes=struct_bytes(
        objects(OBJECT_LEVELS + 1)) + b"\x12\x00"))[0] is ValueError
    ok = span(input_schema=items_schema(SCHEMA_LEVELS)) + UNKNOWN_FIELD
    too_deep = span(input_schema=items_schema(SCHEMA_LEVELS + 1)) + UNKNOWN_FIELD
    assert outcome(request, ([ok],), {})[0] == "result"
    assert outcome(request, ([too_deep],), {})[0] is ValueError
