"""Random and mutated inputs through every function of the module.

Only clean Python exceptions may come out; anything else (a crash, a sanitizer
report, an exception of another type) is a fault. Meant for a build with
-DVESSA_SANITIZE=ON, run with the sanitizer runtimes preloaded:

    LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \\
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1 \\
    PYTHONPATH=build/asan python tests/fuzz/fuzz_functions.py --seed 1 --seconds 300
"""

import argparse
import random
import time
from pathlib import Path

import vessa_core as v

EXPECTED_ERRORS = (ValueError, TypeError, RecursionError, OverflowError, UnicodeError, MemoryError)

# Pieces of JSON text that mutations insert: structure, escapes, numbers at
# the edges, control bytes, surrogates and multi-byte characters.
ATOMS = ['{', '}', '[', ']', ',', ':', '"', '\\', '\\u', 'd800', '0', '-', '1e400', '1.5',
         'true', 'nul', ' ', '\n', '\x00', 'é', '\ud800', '😀', '"a"', '9' * 30, '.', 'e', '+']

# Leaves for random Python values, including ones the conversion refuses.
LEAVES = [None, True, False, 0, -1, 2**64, 2**70, -2**63, 1.5, float("nan"), float("inf"),
          -0.0, 1e308, 5e-324, "", "x", "\ud800", "é😀", b"x", object(), 3j]
KEYS = ["a", "b", "body", "é", "", "\ud800", 1, None]

# A valid argument list for build_span_proto_bytes_pyobject; mutations replace a few.
SPAN_ARGS = ["t" * 32, "s" * 16, "", "n", "p", "i", "m", 1, None, 2, {"type": 6}, None,
             "h", "h", "h", "h", 0, "", False, True, 1, 2, 3, 4, {"k": 1}, {"a": 1}, [1],
             None, None]
INPUT_STRUCT_BYTES = 27  # index of input_value_proto_struct_bytes in SPAN_ARGS


def recorded_payloads():
    """Recorded payloads to mutate, when the benchmark data sits beside the checkout."""
    corpus = Path(__file__).resolve().parents[2].parent / "shared" / "bench-data" / "sdk_payloads.jsonl"
    if corpus.exists():
        lines = [line for line in corpus.read_text(encoding="utf-8").splitlines() if line.strip()]
        return lines[:200]
    return ['{"a": [1, 2.5, "x"], "b": {"c": null, "d": true}, "body": "eyJpZCI6IDd9"}']


class Fuzzer:
    def __init__(self, seed):
        self.rnd = random.Random(seed)

    def text(self, t):
        t = list(t)
        for _ in range(self.rnd.randint(1, 4)):
            op = self.rnd.random()
            i = self.rnd.randint(0, len(t))
            if op < 0.4 and t:
                del t[min(i, len(t) - 1)]
            elif op < 0.8:
                t.insert(i, self.rnd.choice(ATOMS))
            else:  # a slice of the text copied elsewhere
                t[i:i] = t[self.rnd.randint(0, max(0, len(t) - 1)):][:self.rnd.randint(0, 20)]
        return "".join(t)

    def bytes(self, b):
        b = bytearray(b)
        for _ in range(self.rnd.randint(1, 4)):
            op = self.rnd.random()
            i = self.rnd.randint(0, len(b))
            if op < 0.3 and b:
                del b[min(i, len(b) - 1)]
            elif op < 0.6:
                b.insert(i, self.rnd.randrange(256))
            elif op < 0.8 and b:
                b[min(i, len(b) - 1)] = self.rnd.randrange(256)
            else:
                b = b[:i]
        return bytes(b)

    def value(self, depth=0):
        r = self.rnd.random()
        if depth > 4 or r < 0.5:
            return self.rnd.choice(LEAVES)
        if r < 0.7:
            return [self.value(depth + 1) for _ in range(self.rnd.randint(0, 4))]
        if r < 0.8:
            return tuple(self.value(depth + 1) for _ in range(self.rnd.randint(0, 3)))
        return {self.rnd.choice(KEYS): self.value(depth + 1) for _ in range(self.rnd.randint(0, 4))}


def call(f, *args):
    try:
        return f(*args)
    except EXPECTED_ERRORS:
        return None


def round_of_calls(fz, payloads, good_span):
    rnd = fz.rnd
    if rnd.random() < 0.8:
        text = fz.text(rnd.choice(payloads))
    else:
        text = "".join(rnd.choice(ATOMS) for _ in range(rnd.randint(0, 30)))
    for f in (v.normalize_json, v.deterministic_hash, v.normalize_and_hash,
              v.object_to_protobuf_struct_bytes, v.object_to_protobuf_struct_field_count):
        call(f, text)
    merges = rnd.choice([None, '{"body": {"encoding": 1, "decoded_type": 1}}', '{"body": {"encoding": 2}}',
                         fz.text('{"body": {"encoding": 1, "decoded_type": 1, "match_importance": 0.5}}')])
    call(v.process_export_payload, text, merges)
    call(v.process_export_payload_pyobject, fz.value(), rnd.choice([None, {"body": {"encoding": 1}}, fz.value()]))

    args = list(SPAN_ARGS)
    for _ in range(rnd.randint(1, 3)):
        args[rnd.randrange(len(args))] = fz.value() if rnd.random() < 0.7 else fz.bytes(good_span)
    span = call(v.build_span_proto_bytes_pyobject, *args)
    spans = [rnd.choice([good_span, fz.bytes(good_span), span or b"", b""]) for _ in range(rnd.randint(0, 3))]
    call(v.build_export_spans_request_bytes_pyobject, "svc", "env", "1", "id", spans)

    args = list(SPAN_ARGS)
    args[INPUT_STRUCT_BYTES] = fz.bytes(v.object_to_protobuf_struct_bytes(rnd.choice(payloads)))
    call(v.build_span_proto_bytes_pyobject, *args)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()
    fz = Fuzzer(args.seed)
    payloads = recorded_payloads()
    good_span = v.build_span_proto_bytes_pyobject(*SPAN_ARGS)
    deadline = time.time() + args.seconds
    rounds = 0
    while time.time() < deadline:
        round_of_calls(fz, payloads, good_span)
        rounds += 1
    print(f"{rounds} rounds, no fault")


if __name__ == "__main__":
    main()
