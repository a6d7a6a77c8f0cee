"""Native stack each function uses at its deepest accepted input, and per nesting level.

Run: python bench/bench_stack.py [case ...]

Each case runs in a subprocess, on a thread whose stack the script allocates and paints
with a pattern (through ctypes and pthread_create); after the call the lowest overwritten
byte gives the high-water mark. The same call at depth 1 gives the fixed part (interpreter
frames, argument conversion); the difference divided by the extra levels is the cost of
one nesting level. The script prints both, with the result checked against a call made on
the main thread.
"""
from __future__ import annotations

import ctypes
import subprocess
import sys
from pathlib import Path

import vessa_core

# The deep inputs are built as the small-stack test builds them, by the one module both use.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import deep_inputs  # noqa: E402
from deep_inputs import UNKNOWN_FIELD, items_schema, properties_schema, span  # noqa: E402
from deep_inputs import struct_bytes as span_struct  # noqa: E402

STACK = 16 << 20
PATTERN = 0xA5

TEXT_FUNCTIONS = {
    "normalize_json": vessa_core.normalize_json,
    "deterministic_hash": vessa_core.deterministic_hash,
    "normalize_and_hash": vessa_core.normalize_and_hash,
    "struct_bytes": vessa_core.object_to_protobuf_struct_bytes,
    "struct_field_count": vessa_core.object_to_protobuf_struct_field_count,
    "process_export_payload": lambda t: vessa_core.process_export_payload(t, "{}"),
}


def objects_text(levels):
    """`levels` nested objects, the innermost with one member."""
    return deep_inputs.objects_text(levels, '{"a":1}')


def arrays_text(levels):
    """An object holding `levels - 1` nested arrays (so Struct functions see them too)."""
    return '{"a":' + deep_inputs.arrays_text(levels - 1, "1") + "}"


def objects(levels):
    return deep_inputs.objects(levels, {"leaf": 1})


def lists(levels):
    """An object holding `levels - 1` nested lists."""
    return deep_inputs.lists(levels, [1])


def cases():
    """name -> (function of the depth giving the call to make, deepest accepted depth).

    The arguments are built before the call is returned, so that only the call itself
    runs on the measured stack.
    """
    def bind(fn, *args, **kwargs):
        return lambda: fn(*args, **kwargs)

    table = {}
    for name, fn in TEXT_FUNCTIONS.items():
        table[f"{name}/objects"] = (lambda d, fn=fn: bind(fn, objects_text(d)), 127)
        table[f"{name}/arrays"] = (lambda d, fn=fn: bind(fn, arrays_text(d)), 127)
    pyobj = vessa_core.process_export_payload_pyobject
    table["payload_pyobject/objects"] = (lambda d: bind(pyobj, objects(d), {}), 127)
    table["payload_pyobject/lists"] = (lambda d: bind(pyobj, lists(d), {}), 127)
    table["payload_pyobject/objects-failing"] = (lambda d: bind(err, pyobj, objects(d), {}), 1024)
    table["span/value objects"] = (lambda d: bind(span, input_value=objects(d)), 1024)
    table["span/value lists"] = (lambda d: bind(span, metadata=lists(d)), 1024)
    table["span/schema items"] = (lambda d: bind(span, input_schema=items_schema(d)), 1024)
    table["span/schema properties"] = (
        lambda d: bind(span, input_schema=properties_schema(d)), 1024)
    table["span/struct bytes objects"] = (
        lambda d: bind(span, input_value_proto_struct_bytes=span_struct(objects(d))), 33)
    table["span/struct bytes lists"] = (
        lambda d: bind(span, input_value_proto_struct_bytes=span_struct(lists(d))), 49)
    request = vessa_core.build_export_spans_request_bytes_pyobject

    def export(**fields):
        # An unknown field 30 at the end: the span is decoded and encoded again.
        return bind(request, "s", "e", "v", "i", [span(**fields) + UNKNOWN_FIELD])

    table["export/metadata objects"] = (lambda d: export(metadata=objects(d)), 33)
    table["export/metadata lists"] = (lambda d: export(metadata=lists(d)), 49)
    table["export/schema items"] = (lambda d: export(input_schema=items_schema(d)), 99)
    table["export/schema properties"] = (lambda d: export(input_schema=properties_schema(d)), 50)
    return table


def err(fn, *args):
    try:
        return fn(*args)
    except Exception as e:  # the clean error is the result
        return (type(e).__name__, str(e))


def high_water(fn):
    """Bytes of a painted thread stack that `fn()` touched, and its result."""
    libc = ctypes.CDLL(None, use_errno=True)
    stack = (ctypes.c_char * STACK)()
    ctypes.memset(stack, PATTERN, STACK)
    attr = ctypes.create_string_buffer(128)
    assert libc.pthread_attr_init(attr) == 0
    assert libc.pthread_attr_setstack(attr, ctypes.c_void_p(ctypes.addressof(stack)),
                                      ctypes.c_size_t(STACK)) == 0
    box = {}

    @ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)
    def run(_):
        box["result"] = fn()
        return None

    thread = ctypes.c_ulong()
    assert libc.pthread_create(ctypes.byref(thread), attr, run, None) == 0
    assert libc.pthread_join(thread, None) == 0
    raw = ctypes.string_at(stack, STACK)
    untouched = len(raw) - len(raw.lstrip(bytes([PATTERN])))
    return STACK - untouched, box["result"]


def child(name, depth):
    make, _ = cases()[name]
    call = make(depth)
    expected = call()
    used, got = high_water(call)
    assert got == expected, (name, depth)
    print(used)


def measure(name, depth):
    out = subprocess.run([sys.executable, __file__, "--child", name, str(depth)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        return None
    return int(out.stdout.split()[-1])


def main(argv):
    if argv[:1] == ["--child"]:
        child(argv[1], int(argv[2]))
        return
    table = cases()
    names = argv or list(table)
    print(f"{'case':36} {'depth':>6} {'stack KiB':>10} {'at depth 1':>11} {'bytes/level':>12}")
    for name in names:
        _, depth = table[name]
        deep = measure(name, depth)
        base = measure(name, 1)
        if deep is None or base is None:
            print(f"{name:36} {depth:6} {'failed':>10}")
            continue
        per = (deep - base) / (depth - 1)
        print(f"{name:36} {depth:6} {deep / 1024:10.1f} {base / 1024:11.1f} {per:12.0f}")


if __name__ == "__main__":
    main(sys.argv[1:])
