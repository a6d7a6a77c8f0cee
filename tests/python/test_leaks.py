"""Each function, called many times on an input that succeeds and on one that fails
late (after it built most of its work), keeps the process's memory flat."""
import base64
import gc
import json
import os
import sys

import pytest

import vessa_core

ITEMS = [{"id": i, "name": f"n{i}", "v": i * 1.5, "tags": ["a", "é"], "ok": i % 2 == 0} for i in range(20)]
PAYLOAD = {"body": base64.b64encode(json.dumps({"k": ITEMS[:3]}).encode()).decode(), "items": ITEMS}
TEXT = json.dumps(PAYLOAD)  # about 2 KB
BROKEN_TEXT = TEXT[:-1] + ",}"  # fails at its last bytes: "trailing comma"
MERGES = '{"body": {"encoding": 1, "decoded_type": 1, "match_importance": 0.5}}'
STRUCT = vessa_core.object_to_protobuf_struct_bytes(TEXT)
BROKEN_STRUCT = STRUCT + b"\x07"  # a last field with no wire type

SPAN = dict(
    trace_id="t" * 32, span_id="s" * 16, parent_span_id="", name="n", package_name="p",
    instrumentation_name="i", submodule_name="m", package_type=1, environment="prod", kind=2,
    input_schema={"type": 6, "properties": {"a": {"type": 1, "match_importance": 0.5}}},
    output_schema=None, input_schema_hash="h", output_schema_hash="h", input_value_hash="h",
    output_value_hash="h", status_code=0, status_message="", is_pre_app_start=False,
    is_root_span=True, timestamp_seconds=1, timestamp_nanos=2, duration_seconds=3,
    duration_nanos=4, metadata={"k": "v"}, input_value=PAYLOAD, output_value=None,
    input_value_proto_struct_bytes=None, output_value_proto_struct_bytes=STRUCT,
)
BROKEN_SPAN = dict(SPAN, output_value_proto_struct_bytes=BROKEN_STRUCT)
SPAN_BYTES = vessa_core.build_span_proto_bytes_pyobject(**SPAN)
# An unknown field makes a span non-canonical, so the builder decodes and encodes it again.
SPANS = [SPAN_BYTES + b"\xf8\xff\x03\x01"] * 3
BROKEN_SPANS = SPANS + [SPAN_BYTES + b"\x07"]

CASES = [  # (function, arguments that succeed, arguments that fail)
    (vessa_core.normalize_json, (TEXT,), (BROKEN_TEXT,)),
    (vessa_core.deterministic_hash, (TEXT,), (BROKEN_TEXT,)),
    (vessa_core.normalize_and_hash, (TEXT,), (BROKEN_TEXT,)),
    (vessa_core.process_export_payload, (TEXT, MERGES), (TEXT, MERGES[:-1])),
    (vessa_core.process_export_payload_pyobject, (PAYLOAD, json.loads(MERGES)),
     ({"items": ITEMS + [{1, 2}]}, None)),
    (vessa_core.object_to_protobuf_struct_bytes, (TEXT,), (BROKEN_TEXT,)),
    (vessa_core.object_to_protobuf_struct_field_count, (TEXT,), (BROKEN_TEXT,)),
    (vessa_core.build_span_proto_bytes_pyobject, SPAN, BROKEN_SPAN),
    (vessa_core.build_export_spans_request_bytes_pyobject, ("svc", "prod", "1.0", "id", SPANS),
     ("svc", "prod", "1.0", "id", BROKEN_SPANS)),
]

CALLS = 2000
# A leak of one object per call would add CALLS blocks; the tolerance absorbs
# caches that the interpreter fills once (type caches, interned strings).
BLOCK_SLACK = 200
# One leaked copy of an input or a result is at least 1 KB per call, 2 MB over
# all calls; the allocator may keep a few arenas more than before.
RSS_SLACK = 1024 * 1024


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def under_asan():
    # The sanitizer keeps freed memory in quarantine, so RSS grows there by design.
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


def call(function, args):
    return function(**args) if isinstance(args, dict) else function(*args)


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads RSS from /proc")
@pytest.mark.parametrize(("function", "good", "bad"), CASES, ids=[c[0].__name__ for c in CASES])
def test_repeated_calls_keep_memory_flat(function, good, bad):
    def run(calls):
        for _ in range(calls):
            call(function, good)
            try:
                call(function, bad)
            except (ValueError, TypeError):
                pass
            else:
                raise AssertionError("the failing input succeeded")

    run(CALLS // 10)  # warm up: caches, arenas, the first exception objects
    gc.collect()
    blocks, rss = sys.getallocatedblocks(), rss_bytes()
    run(CALLS)
    gc.collect()
    assert sys.getallocatedblocks() - blocks < BLOCK_SLACK
    if not under_asan():
        assert rss_bytes() - rss < RSS_SLACK
