"""Side-by-side timings of vessa_core against the tools a user would otherwise pick.

Run: python -m pip install '.[bench]' && python bench/bench_module.py [--quick]

Every row times the candidates in the same process, interleaved, and reports medians and
ratios (the machines are shared and noisy; absolute times move from run to run). Beside
each timing a check shows that the candidates agree where they should.
"""
from __future__ import annotations

import argparse
import gc
import hashlib
import json
import statistics
import sys
import time
from pathlib import Path

import orjson

import vessa_core

DATA = Path(__file__).resolve().parents[1].parent / "shared" / "bench-data"


def median_seconds(fn, arg, repeats: int, target: float) -> float:
    """Median time of one call, from `repeats` samples of about `target` seconds each."""
    n = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            fn(arg)
        dt = time.perf_counter() - t0
        if dt >= target / 4:
            break
        n *= 2
    n = max(1, int(n * target / max(dt, 1e-9)))
    samples = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(n):
            fn(arg)
        samples.append((time.perf_counter() - t0) / n)
    return statistics.median(samples)


def compare(rows, arg, repeats, target):
    """Times each (name, fn) on `arg`, interleaving the candidates round by round."""
    gc.collect()
    results = {name: [] for name, _ in rows}
    for _ in range(3):
        for name, fn in rows:
            results[name].append(median_seconds(fn, arg, repeats, target / 3))
    return {name: statistics.median(v) for name, v in results.items()}


def orjson_road(text: str):
    canonical = orjson.dumps(orjson.loads(text), option=orjson.OPT_SORT_KEYS)
    return canonical, hashlib.sha256(canonical).hexdigest()


def stdlib_road(text: str):
    canonical = json.dumps(json.loads(text), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return canonical, hashlib.sha256(canonical.encode()).hexdigest()


def bench_normalize_and_hash(args):
    print("normalize_and_hash vs orjson (loads + dumps(OPT_SORT_KEYS) + sha256) and json + hashlib")
    print(f"{'file':40} {'size KB':>8} {'vessa MB/s':>11} {'orjson MB/s':>12} {'json MB/s':>10} "
          f"{'x orjson':>9} {'x json':>7}  same-text")
    files = sorted(p for p in DATA.glob("*.json"))
    total = {"vessa": 0.0, "orjson": 0.0, "json": 0.0}
    total_bytes = 0
    worst = None
    for path in files:
        text = path.read_text(encoding="utf-8")
        size = len(text.encode())
        ours, theirs = vessa_core.normalize_and_hash(text), orjson_road(text)
        same = "yes" if ours[0].encode() == theirs[0] else "no (float or escape forms differ)"
        assert ours[1] == hashlib.sha256(ours[0].encode()).hexdigest()
        t = compare(
            [("vessa", vessa_core.normalize_and_hash), ("orjson", orjson_road), ("json", stdlib_road)],
            text, args.repeats, args.target,
        )
        for k in total:
            total[k] += t[k]
        total_bytes += size
        ratio = t["orjson"] / t["vessa"]
        worst = ratio if worst is None else min(worst, ratio)
        mbs = {k: size / v / 1e6 for k, v in t.items()}
        print(f"{path.name:40} {size / 1024:8.1f} {mbs['vessa']:11.1f} {mbs['orjson']:12.1f} "
              f"{mbs['json']:10.1f} {ratio:9.2f} {t['json'] / t['vessa']:7.2f}  {same}")
    print(f"{'whole corpus':40} {total_bytes / 1024:8.1f} {total_bytes / total['vessa'] / 1e6:11.1f} "
          f"{total_bytes / total['orjson'] / 1e6:12.1f} {total_bytes / total['json'] / 1e6:10.1f} "
          f"{total['orjson'] / total['vessa']:9.2f} {total['json'] / total['vessa']:7.2f}")
    print(f"slowest file vs orjson: {worst:.2f}x")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="fewer, shorter samples")
    args = parser.parse_args()
    args.repeats = 3 if args.quick else 7
    args.target = 0.1 if args.quick else 0.3
    print(f"Python {sys.version.split()[0]}, orjson {orjson.__version__}")
    bench_normalize_and_hash(args)
    for extra in EXTRA_BENCHES:
        extra(args)


def python_schema(value):
    """The schema document a Python user would compute by walking the value."""
    if isinstance(value, bool):
        return {"properties": {}, "type": 3}
    if value is None:
        return {"properties": {}, "type": 4}
    if isinstance(value, (int, float)):
        return {"properties": {}, "type": 1}
    if isinstance(value, str):
        return {"properties": {}, "type": 2}
    if isinstance(value, (list, tuple)):
        doc = {"properties": {}, "type": 7}
        if value:
            doc["items"] = python_schema(value[0])
        return doc
    return {"properties": {k: python_schema(v) for k, v in value.items()}, "type": 6}


def sdk_payloads():
    lines = (DATA / "sdk_payloads.jsonl").read_text(encoding="utf-8").splitlines()
    return [(line, json.loads(line)) for line in lines if line.strip()]


BODY_RULES = {"body": {"encoding": 1, "decoded_type": 1}}


def bench_sdk_payloads(args):
    from google.protobuf import struct_pb2

    payloads = sdk_payloads()
    sizes = [len(t.encode()) for t, _ in payloads]
    print(f"process_export_payload_pyobject on {len(payloads)} SDK payloads "
          f"({min(sizes)}-{max(sizes)} B, median {statistics.median(sizes):.0f} B), per payload")

    def module_call(items):
        for _, obj in items:
            vessa_core.process_export_payload_pyobject(obj, BODY_RULES if "body" in obj else None)

    def orjson_text_road(items):
        for text, _ in items:
            hashlib.sha256(orjson.dumps(orjson.loads(text), option=orjson.OPT_SORT_KEYS)).hexdigest()

    def python_road(items):
        for _, obj in items:
            canonical = orjson.dumps(obj, option=orjson.OPT_SORT_KEYS)
            hashlib.sha256(canonical).hexdigest()
            schema = python_schema(obj)
            hashlib.sha256(orjson.dumps(schema, option=orjson.OPT_SORT_KEYS)).hexdigest()
            message = struct_pb2.Struct()
            message.update(obj)
            message.SerializeToString()

    def struct_module(items):
        for text, _ in items:
            vessa_core.object_to_protobuf_struct_bytes(text)

    def struct_official(items):
        for _, obj in items:
            message = struct_pb2.Struct()
            message.update(obj)
            message.SerializeToString()

    # Correctness beside the timing: the hashes agree with hashlib over our canonical text,
    # and the official runtime reads our Struct bytes back to the same value.
    for text, obj in payloads[:200]:
        canonical, value_hash, *_ , struct_bytes = vessa_core.process_export_payload_pyobject(obj, None)
        assert value_hash == hashlib.sha256(vessa_core.normalize_json(text).encode()).hexdigest()
        assert struct_pb2.Struct.FromString(struct_bytes) == struct_pb2.Struct.FromString(
            vessa_core.object_to_protobuf_struct_bytes(text))
    n = len(payloads)
    t = compare([("module", module_call), ("orjson text road", orjson_text_road),
                 ("python road", python_road)], payloads, max(3, args.repeats // 2), args.target * 3)
    for name in ("module", "orjson text road", "python road"):
        print(f"  {name:22} {t[name] / n * 1e6:8.2f} us")
    print(f"  module vs orjson text road: {t['orjson text road'] / t['module']:.2f}x; "
          f"vs python road: {t['python road'] / t['module']:.2f}x")
    t = compare([("module", struct_module), ("official", struct_official)], payloads,
                max(3, args.repeats // 2), args.target * 3)
    print(f"object_to_protobuf_struct_bytes {t['module'] / n * 1e6:.2f} us vs official Struct.update + "
          f"SerializeToString {t['official'] / n * 1e6:.2f} us: {t['official'] / t['module']:.2f}x")
    print()


def generated_classes():
    import importlib
    import tempfile

    import grpc_tools
    from grpc_tools import protoc

    schemas = Path(__file__).resolve().parents[1] / "schemas"
    out = tempfile.mkdtemp()
    files = sorted(str(p.relative_to(schemas)) for p in schemas.rglob("*.proto"))
    well_known = Path(grpc_tools.__file__).parent / "_proto"
    assert protoc.main(["protoc", f"-I{schemas}", f"-I{well_known}", f"--python_out={out}", *files]) == 0
    sys.path.insert(0, out)
    return (importlib.import_module("orlo.vessa.core.v1.span_pb2"),
            importlib.import_module("orlo.vessa.backend.v1.export_pb2"))


def bench_spans(args):
    span_pb2, export_pb2 = generated_classes()
    payloads = sdk_payloads()
    _, obj_in = payloads[0]
    _, obj_out = payloads[1]
    _, in_hash, in_schema, in_schema_hash, in_struct = vessa_core.process_export_payload_pyobject(obj_in, None)
    _, out_hash, out_schema, out_schema_hash, out_struct = vessa_core.process_export_payload_pyobject(obj_out, None)
    fields = dict(
        trace_id="4bf92f3577b34da6a3ce929d0e0e4736", span_id="00f067aa0ba902b7", parent_span_id="a3ce929d0e0e4736",
        name="POST /api/orders", package_name="requests", instrumentation_name="http", submodule_name="send",
        package_type=1, environment="production", kind=2, input_schema=in_schema, output_schema=out_schema,
        input_schema_hash=in_schema_hash, output_schema_hash=out_schema_hash, input_value_hash=in_hash,
        output_value_hash=out_hash, status_code=1, status_message="OK", is_pre_app_start=False,
        is_root_span=True, timestamp_seconds=1765800000, timestamp_nanos=123456789, duration_seconds=0,
        duration_nanos=4500000, metadata={"sdk": "python", "host": "web-1"}, input_value=None,
        output_value=None, input_value_proto_struct_bytes=in_struct, output_value_proto_struct_bytes=out_struct,
    )

    def fill_schema(message, doc):
        message.type = doc["type"]
        for key, sub in doc["properties"].items():
            fill_schema(message.properties[key], sub)
        if "items" in doc:
            fill_schema(message.items, doc["items"])

    def official_span(f):
        span = span_pb2.Span(
            trace_id=f["trace_id"], span_id=f["span_id"], parent_span_id=f["parent_span_id"], name=f["name"],
            package_name=f["package_name"], instrumentation_name=f["instrumentation_name"],
            submodule_name=f["submodule_name"], package_type=f["package_type"], kind=f["kind"],
            input_schema_hash=f["input_schema_hash"], output_schema_hash=f["output_schema_hash"],
            input_value_hash=f["input_value_hash"], output_value_hash=f["output_value_hash"],
            is_pre_app_start=f["is_pre_app_start"], is_root_span=f["is_root_span"], environment=f["environment"])
        span.input_value.ParseFromString(f["input_value_proto_struct_bytes"])
        span.output_value.ParseFromString(f["output_value_proto_struct_bytes"])
        fill_schema(span.input_schema, f["input_schema"])
        fill_schema(span.output_schema, f["output_schema"])
        span.status.code = f["status_code"]
        span.status.message = f["status_message"]
        span.timestamp.seconds, span.timestamp.nanos = f["timestamp_seconds"], f["timestamp_nanos"]
        span.duration.seconds, span.duration.nanos = f["duration_seconds"], f["duration_nanos"]
        span.metadata.update(f["metadata"])
        return span.SerializeToString()

    ours = vessa_core.build_span_proto_bytes_pyobject(**fields)
    assert span_pb2.Span.FromString(ours) == span_pb2.Span.FromString(official_span(fields))
    t = compare([("module", lambda f: vessa_core.build_span_proto_bytes_pyobject(**f)),
                 ("official", official_span)], fields, args.repeats, args.target)
    print(f"build_span_proto_bytes_pyobject ({len(ours)} B span): {t['module'] * 1e6:.2f} us vs official "
          f"generated classes {t['official'] * 1e6:.2f} us: {t['official'] / t['module']:.2f}x")

    spans = [ours] * 100
    ident = ("svc-checkout", "production", "0.1.0", "instance-1")

    def official_request(items):
        request = export_pb2.ExportSpansRequest(
            observable_service_id=ident[0], environment=ident[1], sdk_version=ident[2], sdk_instance_id=ident[3])
        for data in items:
            request.spans.add().ParseFromString(data)
        return request.SerializeToString()

    ours_req = vessa_core.build_export_spans_request_bytes_pyobject(*ident, spans)
    assert export_pb2.ExportSpansRequest.FromString(ours_req) == export_pb2.ExportSpansRequest.FromString(
        official_request(spans))
    t = compare([("module", lambda s: vessa_core.build_export_spans_request_bytes_pyobject(*ident, s)),
                 ("official", official_request)], spans, args.repeats, args.target)
    print(f"build_export_spans_request_bytes_pyobject (100 spans): {t['module'] * 1e6:.1f} us vs official "
          f"parse + serialize {t['official'] * 1e6:.1f} us: {t['official'] / t['module']:.2f}x")
    print()


EXTRA_BENCHES = [bench_sdk_payloads, bench_spans]

if __name__ == "__main__":
    main()
