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


EXTRA_BENCHES = []

if __name__ == "__main__":
    main()
