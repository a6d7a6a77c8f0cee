"""Side-by-side timings of vessa_core against what a user would otherwise write.

Run from a clone:

    python -m pip install '.[bench]' && python bench/bench_module.py --quick

Every row times its candidates in one process, interleaved sample by sample (the order
flips every round), on thread CPU time, and reports the median (p50) and p99 per call of
each, and the ratio of the best alternative's time to the module's (above 1: the module
is faster). Two rows compare the module with itself instead (an indented text against its
compact form; results kept in batches against results dropped): there the ratio is a cost,
below 1.3 is the aim. Beside each row a check shows that the candidates agree.

Inputs: the bench makes its own (fixed seed, see bench_data.py): SDK-like payloads, a
float-heavy coordinates file and a large file. Public JSON files are timed too when a
folder of them is found (`--data DIR`; by default a `shared/bench-data` folder beside the
checkout or one of its parents); a `sdk_payloads.jsonl` there replaces the generated
payloads. Whatever is missing is named in the output and its rows are skipped.

Results go to OUT/bench.json and, with matplotlib, OUT/bench.png (`--out`, default
bench/out). Peak memory is measured in child processes, one per function, on the large file.
"""
from __future__ import annotations

import argparse
import base64
import gc
import hashlib
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import bench_data

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def missing(what: str, why: str) -> None:
    print(f"  skipped: {what} ({why})")
    RESULTS["missing"].append({"what": what, "why": why})


try:
    import vessa_core
except ImportError as exc:  # nothing to time without the module
    sys.exit(f"vessa_core is not installed ({exc}); run: python -m pip install '.[bench]'")

try:
    import orjson
except ImportError:
    orjson = None
try:
    from google.protobuf import struct_pb2
except ImportError:
    struct_pb2 = None

RESULTS: dict = {"meta": {}, "rows": [], "peak_rss": [], "missing": []}


# ---------------------------------------------------------------------------------------
# Timing


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    k = (len(ordered) - 1) * q
    lo = int(k)
    hi = min(lo + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (k - lo)


def race(candidates: dict, calls: int, budget: float, min_rounds: int = 15, max_rounds: int = 5000) -> dict:
    """Times `candidates` (name -> fn(round) running `calls` calls) interleaved.

    Returns name -> per-call thread CPU seconds, one value per round.
    """
    for fn in candidates.values():  # warm caches, interned keys and allocator pools
        fn(0)
    gc.collect()
    names = list(candidates)
    samples: dict[str, list[float]] = {name: [] for name in names}
    clock = time.thread_time_ns
    start = time.perf_counter()
    rounds = 0
    while rounds < min_rounds or (rounds < max_rounds and time.perf_counter() - start < budget):
        for name in names if rounds % 2 == 0 else reversed(names):
            fn = candidates[name]
            t0 = clock()
            fn(rounds)
            samples[name].append((clock() - t0) / 1e9 / calls)
        rounds += 1
    return samples


def calls_for(fn, floor_seconds: float = 0.002) -> int:
    """How many calls of `fn()` make one sample of at least `floor_seconds`."""
    fn()
    n = 1
    while True:
        t0 = time.thread_time_ns()
        for _ in range(n):
            fn()
        if (time.thread_time_ns() - t0) / 1e9 >= floor_seconds or n >= 1 << 16:
            return n
        n *= 2


def summary(values: list[float]) -> dict:
    return {"p50": statistics.median(values), "p99": percentile(values, 0.99),
            "mean": statistics.fmean(values), "samples": len(values)}


def record(group: str, name: str, subject: str, samples: dict, *, kind: str = "speedup",
           alternatives: list[str] | None = None, note: str = "", **extra) -> dict:
    """Stores a row: stats per candidate and ratios of each alternative against `subject`."""
    stats = {k: summary(v) for k, v in samples.items()}
    alternatives = alternatives if alternatives is not None else [k for k in samples if k != subject]
    ratios = {}
    for alt in alternatives:
        if kind == "speedup":  # alternative time / module time
            ratios[alt] = {q: stats[alt][q] / stats[subject][q] for q in ("p50", "p99", "mean")}
        else:  # cost of the subject relative to its baseline `alt`
            ratios[alt] = {q: stats[subject][q] / stats[alt][q] for q in ("p50", "p99", "mean")}
    row = {"group": group, "name": name, "subject": subject, "kind": kind, "stats": stats,
           "ratios": ratios, "note": note, **extra}
    RESULTS["rows"].append(row)
    return row


def fmt_time(seconds: float) -> str:
    if seconds >= 1e-3:
        return f"{seconds * 1e3:8.2f} ms"
    return f"{seconds * 1e6:8.2f} us"


def print_row(row: dict) -> None:
    subject = row["stats"][row["subject"]]
    parts = [f"{row['name']:34} {row['subject']}: p50 {fmt_time(subject['p50'])} p99 {fmt_time(subject['p99'])}"]
    for alt, r in row["ratios"].items():
        s = row["stats"][alt]
        parts.append(f"    {alt:44} p50 {fmt_time(s['p50'])} p99 {fmt_time(s['p99'])}   "
                     f"ratio p50 {r['p50']:5.2f}x  p99 {r['p99']:5.2f}x")
    print("\n".join(parts))


# ---------------------------------------------------------------------------------------
# Inputs


def find_data_dir(arg: str | None) -> Path | None:
    if arg:
        path = Path(arg)
        return path if path.is_dir() else None
    for parent in [ROOT, *ROOT.parents]:
        candidate = parent / "shared" / "bench-data"
        if candidate.is_dir():
            return candidate
    return None


def load_inputs(args) -> dict:
    data_dir = find_data_dir(args.data)
    if args.data and data_dir is None:
        print(f"--data {args.data}: no such folder; public files are skipped")
    inputs: dict = {"files": []}
    payload_file = data_dir / "sdk_payloads.jsonl" if data_dir else None
    if payload_file and payload_file.is_file():
        lines = [ln for ln in payload_file.read_text(encoding="utf-8").splitlines() if ln.strip()]
        inputs["payload_source"] = str(payload_file)
    else:
        lines = bench_data.sdk_payloads(600 if args.quick else 2000)
        inputs["payload_source"] = f"generated (seed {bench_data.SEED})"
    inputs["payloads"] = [(text, json.loads(text)) for text in lines]
    coordinates = bench_data.coordinates_text(1_000_000 if args.quick else 2_000_000)
    inputs["coordinates"] = coordinates
    large_size = 8_000_000 if args.quick else 64_000_000
    inputs["large"] = bench_data.large_text(large_size, lines)
    inputs["files"].append(("generated/coordinates.json", coordinates))
    inputs["files"].append(("generated/records-large.json", inputs["large"]))
    if data_dir is None:
        where = args.data or "a shared/bench-data folder beside the checkout"
        missing("public JSON files", f"none found at {where}; pass --data DIR to time a folder of .json files")
    else:
        public = sorted(data_dir.glob("*.json"))
        if not public:
            missing("public JSON files", f"no .json files in {data_dir}")
        for path in public:
            inputs["files"].append((path.name, path.read_text(encoding="utf-8")))
        inputs["data_dir"] = str(data_dir)
    return inputs


# ---------------------------------------------------------------------------------------
# Rows


def orjson_road(text: str):
    canonical = orjson.dumps(orjson.loads(text), option=orjson.OPT_SORT_KEYS)
    return canonical, hashlib.sha256(canonical).hexdigest()


def bench_normalize_and_hash(inputs, args) -> None:
    print("\n== normalize_and_hash per file, against orjson loads + dumps(OPT_SORT_KEYS) + sha256")
    if orjson is None:
        return missing("normalize_and_hash rows", "orjson is not installed: pip install '.[bench]'")
    speedups = []
    for name, text in inputs["files"]:
        size = len(text.encode())
        calls = calls_for(lambda: vessa_core.normalize_and_hash(text))
        ours, theirs = vessa_core.normalize_and_hash(text), orjson_road(text)
        same = ours[0].encode() == theirs[0]
        samples = race({"vessa_core": lambda _: [vessa_core.normalize_and_hash(text) for _ in range(calls)],
                        "orjson+hashlib": lambda _: [orjson_road(text) for _ in range(calls)]},
                       calls, args.budget)
        row = record("normalize_and_hash", name, "vessa_core", samples, bytes=size,
                     note="same canonical text as orjson" if same else "float or escape forms differ from orjson")
        mbs = size / row["stats"]["vessa_core"]["p50"] / 1e6
        r = row["ratios"]["orjson+hashlib"]
        speedups.append(r["p50"])
        print(f"{name:34} {size / 1024:9.1f} KB  {mbs:7.1f} MB/s  vs orjson p50 {r['p50']:5.2f}x  "
              f"p99 {r['p99']:5.2f}x  {'' if same else '(texts differ: ' + row['note'] + ')'}")
    if speedups:
        RESULTS["summary"]["normalize_and_hash median over files"] = statistics.median(speedups)
        RESULTS["summary"]["normalize_and_hash slowest file"] = min(speedups)
        print(f"median over {len(speedups)} files: {statistics.median(speedups):.2f}x; slowest file {min(speedups):.2f}x")


FRESH_CHILD = """
import json, resource, sys, time
sys.path[:0] = json.loads(sys.argv[4])
import bench_module as b
text = open(sys.argv[1], encoding="utf-8").read()
fn = {"vessa_core": b.vessa_core.normalize_and_hash, "orjson+hashlib": b.orjson_road}[sys.argv[2]]
times, faults = [], []
start = time.perf_counter()
while len(times) < 15 or time.perf_counter() - start < float(sys.argv[3]):
    f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    t0 = time.thread_time_ns()
    fn(text)
    times.append((time.thread_time_ns() - t0) / 1e9)
    faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0)
print(json.dumps({"samples": times[1:], "faults": faults[1:]}))
"""


def bench_fresh(inputs, args) -> None:
    """Repeated calls on one large text, each road alone in a new process.

    The other rows run after the 64 MB file has left the C library's heap large, and
    interleave the roads, whose blocks hold each other's memory in place. A process that
    calls one function again and again on a large text, with nothing else in between,
    shows what handing memory back to the system and faulting it in again costs.
    """
    print("\n== normalize_and_hash, repeated calls on one text, each road alone in a new process")
    if orjson is None:
        return missing("fresh process rows", "orjson is not installed: pip install '.[bench]'")
    chosen = [(n, t) for n, t in inputs["files"]
              if n in ("generated/coordinates.json", "citm_catalog.json", "twitter.json")]
    paths = json.dumps([str(HERE), *sys.path])
    roads = ["vessa_core", "orjson+hashlib"]
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in chosen:
            path = Path(tmp) / "input.json"
            path.write_text(text, encoding="utf-8")
            samples: dict = {r: [] for r in roads}
            faults: dict = {r: [] for r in roads}
            for turn in range(4):  # the two roads' processes alternate
                for road in roads if turn % 2 == 0 else reversed(roads):
                    done = subprocess.run([sys.executable, "-c", FRESH_CHILD, str(path), road,
                                           str(args.budget / 2), paths],
                                          capture_output=True, text=True, check=True)
                    child = json.loads(done.stdout.splitlines()[-1])
                    samples[road] += child["samples"]
                    faults[road] += child["faults"]
            per_call = {r: statistics.median(f) for r, f in faults.items()}
            row = record("fresh process", name, "vessa_core", samples, bytes=len(text.encode()),
                         faults=per_call, note=f"page faults per call: {per_call['vessa_core']:.0f} "
                                               f"(orjson road {per_call['orjson+hashlib']:.0f})")
            print_row(row)
            print(f"    {row['note']}")


def bench_indented(inputs, args) -> None:
    print("\n== the same document indented against compact (cost of the indented form)")
    docs = [("generated/coordinates.json", inputs["coordinates"])]
    docs += [(name, text) for name, text in inputs["files"] if name in ("mesh.json", "citm_catalog.json")]
    for name, text in docs:
        flat = bench_data.compact(text)
        pretty = bench_data.indented(flat)
        assert vessa_core.normalize_and_hash(flat) == vessa_core.normalize_and_hash(pretty)
        calls = calls_for(lambda: vessa_core.normalize_and_hash(pretty))
        cands = {"indented": lambda _: [vessa_core.normalize_and_hash(pretty) for _ in range(calls)],
                 "compact": lambda _: [vessa_core.normalize_and_hash(flat) for _ in range(calls)]}
        if orjson is not None:
            cands["orjson indented"] = lambda _: [orjson_road(pretty) for _ in range(calls)]
            cands["orjson compact"] = lambda _: [orjson_road(flat) for _ in range(calls)]
        samples = race(cands, calls, args.budget)
        row = record("indented vs compact", name, "indented", samples, kind="cost", alternatives=["compact"],
                     bytes_compact=len(flat.encode()), bytes_indented=len(pretty.encode()))
        line = (f"{name:34} {len(flat.encode()) / 1024:8.0f} KB compact, {len(pretty.encode()) / 1024:8.0f} KB indented: "
                f"indented costs p50 {row['ratios']['compact']['p50']:.2f}x p99 {row['ratios']['compact']['p99']:.2f}x")
        if orjson is not None:
            ref = statistics.median(samples["orjson indented"]) / statistics.median(samples["orjson compact"])
            row["orjson_cost_p50"] = ref
            line += f" (orjson road: {ref:.2f}x)"
        print(line)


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


def python_road(obj, rules):
    """What the module's payload call does, written with orjson, hashlib and protobuf."""
    decoded = obj
    if rules and isinstance(obj.get("body"), str):
        try:
            decoded = dict(obj, body=orjson.loads(base64.b64decode(obj["body"], validate=True)))
        except ValueError:
            pass
    canonical = orjson.loads(orjson.dumps(obj, option=orjson.OPT_SORT_KEYS))
    value_hash = hashlib.sha256(orjson.dumps(decoded, option=orjson.OPT_SORT_KEYS)).hexdigest()
    schema = python_schema(decoded)
    schema_hash = hashlib.sha256(orjson.dumps(schema, option=orjson.OPT_SORT_KEYS)).hexdigest()
    message = struct_pb2.Struct()
    message.update(obj)
    return canonical, value_hash, schema, schema_hash, message.SerializeToString()


def payload_batches(payloads, calls):
    n = len(payloads)
    return lambda r: payloads[(r * calls) % n:(r * calls) % n + calls] or payloads[:calls]


def bench_payloads(inputs, args) -> None:
    payloads = [(text, obj, bench_data.BODY_RULES if "body" in obj else None) for text, obj in inputs["payloads"]]
    sizes = sorted(len(t.encode()) for t, _, _ in payloads)
    print(f"\n== process_export_payload_pyobject, {len(payloads)} SDK payloads ({inputs['payload_source']}; "
          f"{sizes[0]}-{sizes[-1]} B, median {statistics.median(sizes):.0f} B), per payload")
    if orjson is None:
        return missing("payload rows", "orjson is not installed: pip install '.[bench]'")
    process = vessa_core.process_export_payload_pyobject
    calls = 20
    batch = payload_batches(payloads, calls)

    def module(r):
        for _, obj, rules in batch(r):
            process(obj, rules)

    def orjson_pair(r):
        for text, obj, _ in batch(r):
            orjson.dumps(obj)
            orjson.loads(text)

    cands = {"vessa_core": module, "orjson.dumps(obj)+orjson.loads(text)": orjson_pair}
    if struct_pb2 is None:
        missing("Python road", "protobuf is not installed")
    else:
        def python(r):
            for _, obj, rules in batch(r):
                python_road(obj, rules)
        cands["Python road"] = python
        for text, obj, rules in payloads[:100]:
            ours = process(obj, rules)
            assert struct_pb2.Struct.FromString(ours[4]) == struct_pb2.Struct.FromString(
                vessa_core.object_to_protobuf_struct_bytes(text))
    samples = race(cands, calls, args.budget * 3)
    row = record("process_export_payload_pyobject", "SDK payloads", "vessa_core", samples,
                 note="Python road: orjson + hashlib + a Python schema walk + Struct.update")
    print_row(row)
    print("    (Python road: orjson + hashlib + a Python schema walk + Struct.update + SerializeToString)")
    bench_kept(payloads, args)
    if struct_pb2 is not None:
        bench_struct(payloads, args)


def bench_kept(payloads, args) -> None:
    """Results appended to a list cleared at 10,000 against results dropped at once."""
    print("\n== results kept in batches of 10,000 (append, clear at 10,000) against results dropped")
    process = vessa_core.process_export_payload_pyobject
    chunk = 500
    n = len(payloads)
    kept: list = []
    kept_orjson: list = []

    def chunk_of(r):
        start = (r * chunk) % n
        items = payloads[start:start + chunk]
        return items + payloads[:chunk - len(items)]

    def dropped(r):
        for _, obj, rules in chunk_of(r):
            process(obj, rules)

    def keeping(r):
        for _, obj, rules in chunk_of(r):
            kept.append(process(obj, rules))
            if len(kept) >= 10_000:
                kept.clear()

    def orjson_dropped(r):
        for text, _, _ in chunk_of(r):
            orjson.loads(text)

    def orjson_keeping(r):
        for text, _, _ in chunk_of(r):
            kept_orjson.append(orjson.loads(text))
            if len(kept_orjson) >= 10_000:
                kept_orjson.clear()

    # Each candidate runs a whole cycle of 10,000 calls in turn (samples of 500 calls), so
    # no pile of kept results is alive while another candidate runs. "kept, GC off" keeps
    # them with the cyclic collector disabled for its cycle: what is left of the cost then
    # is the memory the pile takes (new pages, and freeing it cold), the rest is the
    # collector walking the pile.
    cycles = 2 if args.quick else 5
    cands = {"kept": keeping, "dropped": dropped, "kept, GC off": keeping,
             "orjson.loads kept": orjson_keeping, "orjson.loads dropped": orjson_dropped}
    samples: dict[str, list[float]] = {name: [] for name in cands}
    for fn in cands.values():
        fn(0)
    kept.clear()
    kept_orjson.clear()
    gc.collect()
    for cycle in range(cycles):
        for name in cands if cycle % 2 == 0 else reversed(list(cands)):
            if name == "kept, GC off":
                gc.disable()
            for r in range(10_000 // chunk):
                t0 = time.thread_time_ns()
                cands[name](cycle * 10_000 // chunk + r)
                samples[name].append((time.thread_time_ns() - t0) / 1e9 / chunk)
            gc.enable()
    kept.clear()
    kept_orjson.clear()
    row = record("kept results", "process_export_payload_pyobject", "kept", samples, kind="cost",
                 alternatives=["dropped"], note=f"{cycles} cycles of 10,000 calls; mean is the whole cost")
    ref = statistics.fmean(samples["orjson.loads kept"]) / statistics.fmean(samples["orjson.loads dropped"])
    row["orjson_cost_mean"] = ref
    gc_off = statistics.fmean(samples["kept, GC off"]) / statistics.fmean(samples["dropped"])
    row["gc_off_cost_mean"] = gc_off
    r = row["ratios"]["dropped"]
    print(f"kept {fmt_time(row['stats']['kept']['mean'])} vs dropped {fmt_time(row['stats']['dropped']['mean'])} "
          f"per call (mean over {cycles} cycles): kept costs {r['mean']:.2f}x (p50 {r['p50']:.2f}x, p99 {r['p99']:.2f}x), "
          f"{gc_off:.2f}x with the cyclic GC off; orjson.loads kept the same way: {ref:.2f}x")


def bench_struct(payloads, args) -> None:
    print("\n== object_to_protobuf_struct_bytes (JSON text in) against Struct.update(obj) + SerializeToString")
    calls = 50
    batch = payload_batches(payloads, calls)
    to_struct = vessa_core.object_to_protobuf_struct_bytes

    def module(r):
        for text, _, _ in batch(r):
            to_struct(text)

    def official(r):
        for _, obj, _ in batch(r):
            message = struct_pb2.Struct()
            message.update(obj)
            message.SerializeToString()

    samples = race({"vessa_core": module, "Struct.update+SerializeToString": official}, calls, args.budget * 2)
    print_row(record("object_to_protobuf_struct_bytes", "SDK payloads", "vessa_core", samples))


def generated_classes():
    import importlib

    import grpc_tools
    from grpc_tools import protoc

    schemas = ROOT / "schemas"
    out = tempfile.mkdtemp(prefix="vessa-bench-")
    files = sorted(str(p.relative_to(schemas)) for p in schemas.rglob("*.proto"))
    well_known = Path(grpc_tools.__file__).parent / "_proto"
    if protoc.main(["protoc", f"-I{schemas}", f"-I{well_known}", f"--python_out={out}", *files]) != 0:
        raise RuntimeError("protoc failed on schemas/")
    sys.path.insert(0, out)
    return (importlib.import_module("orlo.vessa.core.v1.span_pb2"),
            importlib.import_module("orlo.vessa.backend.v1.export_pb2"))


def span_fields(obj_in, obj_out, i: int) -> dict:
    _, in_hash, in_schema, in_schema_hash, in_struct = vessa_core.process_export_payload_pyobject(obj_in, None)
    _, out_hash, out_schema, out_schema_hash, out_struct = vessa_core.process_export_payload_pyobject(obj_out, None)
    return dict(
        trace_id=f"{0x4bf92f3577b34da6a3ce929d0e0e4736 + i:032x}", span_id=f"{0x00f067aa0ba902b7 + i:016x}",
        parent_span_id="a3ce929d0e0e4736", name="POST /api/orders", package_name="requests",
        instrumentation_name="http", submodule_name="send", package_type=1, environment="production", kind=2,
        input_schema=in_schema, output_schema=out_schema, input_schema_hash=in_schema_hash,
        output_schema_hash=out_schema_hash, input_value_hash=in_hash, output_value_hash=out_hash,
        status_code=1, status_message="OK", is_pre_app_start=False, is_root_span=i == 0,
        timestamp_seconds=1765800000 + i, timestamp_nanos=123456789, duration_seconds=0,
        duration_nanos=4500000, metadata={"sdk": "python", "host": "web-1"}, input_value=None,
        output_value=None, input_value_proto_struct_bytes=in_struct, output_value_proto_struct_bytes=out_struct,
    )


def official_span(span_pb2, f, deterministic=False) -> bytes:
    def fill_schema(message, doc):
        message.type = doc["type"]
        for key, sub in doc["properties"].items():
            fill_schema(message.properties[key], sub)
        if "items" in doc:
            fill_schema(message.items, doc["items"])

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
    return span.SerializeToString(deterministic=deterministic)


def bench_spans(inputs, args) -> None:
    print("\n== spans and export requests against the official runtime's generated classes")
    if struct_pb2 is None:
        return missing("span and export request rows", "protobuf is not installed: pip install '.[bench]'")
    try:
        span_pb2, export_pb2 = generated_classes()
    except ImportError:
        return missing("span and export request rows", "grpcio-tools is not installed: pip install '.[bench]'")
    from google.protobuf.internal import api_implementation

    RESULTS["meta"]["protobuf_runtime"] = api_implementation.Type()
    objs = [obj for _, obj in inputs["payloads"]]
    fields = [span_fields(objs[(2 * i) % len(objs)], objs[(2 * i + 1) % len(objs)], i) for i in range(100)]
    build = vessa_core.build_span_proto_bytes_pyobject
    ours = [build(**f) for f in fields]
    gc.collect()
    gc.freeze()
    for data, f in zip(ours[:10], fields):
        assert span_pb2.Span.FromString(data) == span_pb2.Span.FromString(official_span(span_pb2, f))
    calls = 10
    samples = race({"vessa_core": lambda r: [build(**fields[(r * calls + k) % 100]) for k in range(calls)],
                    "generated Span class": lambda r: [official_span(span_pb2, fields[(r * calls + k) % 100])
                                                       for k in range(calls)]},
                   calls, args.budget)
    row = record("build_span_proto_bytes_pyobject", f"spans of {statistics.median(map(len, ours)) / 1024:.1f} KB",
                 "vessa_core", samples)
    print_row(row)

    ident = ("svc-checkout", "production", "0.1.0", "instance-1")
    request = vessa_core.build_export_spans_request_bytes_pyobject

    def official_request(spans):
        message = export_pb2.ExportSpansRequest(observable_service_id=ident[0], environment=ident[1],
                                                sdk_version=ident[2], sdk_instance_id=ident[3])
        for data in spans:
            message.spans.add().ParseFromString(data)
        return message.SerializeToString()

    written_by_runtime = [official_span(span_pb2, f, deterministic=True) for f in fields]
    for label, spans in (("100 spans built by the module", ours),
                         ("100 spans written by the runtime", written_by_runtime)):
        assert export_pb2.ExportSpansRequest.FromString(request(*ident, spans)) == \
            export_pb2.ExportSpansRequest.FromString(official_request(spans))
        calls = calls_for(lambda: request(*ident, spans))
        samples = race({"vessa_core": lambda _: [request(*ident, spans) for _ in range(calls)],
                        "parse+serialize": lambda _: [official_request(spans) for _ in range(calls)]},
                       calls, args.budget)
        row = record("build_export_spans_request_bytes_pyobject", label, "vessa_core", samples,
                     span_bytes=sum(map(len, spans)))
        mbs = sum(map(len, spans)) / row["stats"]["vessa_core"]["p50"] / 1e6
        print_row(row)
        print(f"    ({mbs:.0f} MB/s of span bytes)")


# ---------------------------------------------------------------------------------------
# Peak memory, one child process per function so each starts from the same floor

RSS_CHILD = r"""
import hashlib, json, resource, sys
import vessa_core
try:
    import orjson
except ImportError:
    orjson = None
path, what = sys.argv[1], sys.argv[2]

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

text = open(path, encoding="utf-8").read()
try:  # Linux: reset the high-water mark to what is resident now
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base, peak = status("VmRSS:"), lambda: status("VmHWM:")
except OSError:  # elsewhere: the process's own high-water mark (it includes reading the file)
    scale = 1 if sys.platform == "darwin" else 1024
    peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * scale
    base = peak()
if what == "orjson+hashlib":
    canonical = orjson.dumps(orjson.loads(text), option=orjson.OPT_SORT_KEYS)
    hashlib.sha256(canonical).hexdigest()
else:
    getattr(vessa_core, what)(text)
print(json.dumps({"base": base, "peak": peak()}))
"""


def bench_peak_rss(inputs, args) -> None:
    text = inputs["large"]
    size = len(text.encode())
    print(f"\n== peak RSS above the input, {size / 1e6:.0f} MB generated records file (child process each)")
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False, encoding="utf-8") as f:
        f.write(text)
    try:
        whats = ["normalize_and_hash", "object_to_protobuf_struct_bytes"] + (["orjson+hashlib"] if orjson else [])
        for what in whats:
            out = subprocess.run([sys.executable, "-c", RSS_CHILD, f.name, what], capture_output=True, text=True)
            if out.returncode != 0:
                print(f"{what:34} failed: {out.stderr.strip().splitlines()[-1:]}")
                continue
            m = json.loads(out.stdout)
            above = m["peak"] - m["base"]
            RESULTS["peak_rss"].append({"function": what, "input_bytes": size, "base_bytes": m["base"],
                                        "peak_bytes": m["peak"], "above_input_bytes": above,
                                        "multiple_of_input": above / size})
            print(f"{what:34} peak {m['peak'] / 1e6:7.0f} MB, {above / 1e6:6.0f} MB above the floor "
                  f"({above / size:.2f}x the input)")
    finally:
        os.unlink(f.name)


# ---------------------------------------------------------------------------------------


def versions() -> dict:
    meta = {"python": sys.version.split()[0], "platform": platform.platform(), "machine": platform.machine(),
            "cpus": os.cpu_count(), "vessa_core": getattr(vessa_core, "__version__", "unknown"),
            "clock": "thread CPU time (time.thread_time_ns)"}
    if orjson is not None:
        meta["orjson"] = orjson.__version__
    try:
        import google.protobuf

        meta["protobuf"] = google.protobuf.__version__
    except ImportError:
        pass
    return meta


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="short samples and smaller inputs (about a minute)")
    parser.add_argument("--data", metavar="DIR", help="folder of public .json files (and optionally sdk_payloads.jsonl)")
    parser.add_argument("--out", metavar="DIR", default=str(HERE / "out"), help="where bench.json and bench.png go")
    parser.add_argument("--only", metavar="GROUP", action="append",
                        help="run only these rows: files, fresh, indented, payloads, spans, rss (repeatable)")
    args = parser.parse_args()
    args.budget = 0.4 if args.quick else 2.5
    started = time.perf_counter()
    RESULTS["meta"] = versions()
    RESULTS["meta"].update(quick=args.quick, date=time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()))
    RESULTS["summary"] = {}
    print("  ".join(f"{k} {v}" for k, v in RESULTS["meta"].items() if k not in ("platform", "date")))
    inputs = load_inputs(args)
    RESULTS["meta"]["payload_source"] = inputs["payload_source"]
    RESULTS["meta"]["data_dir"] = inputs.get("data_dir")
    # The inputs live for the whole run: the cyclic GC need not walk them in every row.
    gc.collect()
    gc.freeze()
    groups = {"files": bench_normalize_and_hash, "fresh": bench_fresh, "indented": bench_indented,
              "payloads": bench_payloads, "spans": bench_spans, "rss": bench_peak_rss}
    for name, fn in groups.items():
        if not args.only or name in args.only:
            fn(inputs, args)
    RESULTS["meta"]["seconds"] = round(time.perf_counter() - started, 1)
    RESULTS["meta"]["bench_peak_rss_bytes"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    print()
    try:
        import bench_plot
    except ImportError as exc:
        missing("the PNG", f"{exc}; pip install '.[bench]' brings matplotlib")
    else:
        bench_plot.draw(RESULTS, out / "bench.png")
        print(f"wrote {out / 'bench.png'}")
    (out / "bench.json").write_text(json.dumps(RESULTS, indent=1) + "\n")
    print(f"wrote {out / 'bench.json'}")
    if RESULTS["missing"]:
        print("missing: " + "; ".join(f"{m['what']} ({m['why']})" for m in RESULTS["missing"]))
    print(f"done in {RESULTS['meta']['seconds']:.0f} s")


if __name__ == "__main__":
    main()
