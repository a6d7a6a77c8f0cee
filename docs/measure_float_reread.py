"""Measures how often the canonical text of a float names a different double.

The canonical writer prints the shortest digits of a double; the module then reads
those digits back with its own number reader, which is not correctly rounded for every
text, and writes what it read. This script counts the doubles for which the canonical
text differs from the shortest round-trip digits of the double that went in
(`float(canonical) != x`), for two kinds of doubles:

- "bits": uniformly random 64-bit patterns, the non-finite ones skipped (every binade
  equally likely, so most values are very large or very small);
- "random.random() * 10**k": ordinary values, uniform in [0, 10**k), which carry
  16 or 17 significant digits;
- "round(random.random() * 10**k, 2)": values with two decimals, as prices and
  measurements often have;
- "up to 15 significant digits": 1 to 15 random digits at a random decimal exponent,
  split at 1e15, where the canonical layout starts to append ".0" to 16 integer digits.

Each double goes in twice: as a Python float (`process_export_payload_pyobject`, the
exact double is written and read once) and as the text `repr(x)` (`normalize_json`, the
shortest text is read, written and read again). Fixed seed; run with
`python docs/measure_float_reread.py [samples]`.
"""
import math
import random
import struct
import sys

import vessa_core


def moved_object(x: float) -> bool:
    return vessa_core.process_export_payload_pyobject(x, None)[0] != x


def moved_text(x: float) -> bool:
    return float(vessa_core.normalize_json(repr(x))) != x


def random_bits(rng: random.Random) -> float:
    while True:
        x = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(x):
            return x


def short_decimal(low, high):
    def draw(rng):
        while True:
            digits = rng.randrange(1, 16)
            x = float(f"{rng.randrange(10 ** (digits - 1), 10 ** digits)}e{rng.randrange(-7, 22) - digits + 1}")
            if low <= x < high:
                return x
    return draw


def ulps_moved(x: float) -> int:
    y = vessa_core.process_export_payload_pyobject(x, None)[0]
    return abs(struct.unpack("<q", struct.pack("<d", y))[0] - struct.unpack("<q", struct.pack("<d", x))[0])


def measure(name, draw, samples):
    rng = random.Random(20261216)
    xs = [draw(rng) for _ in range(samples)]
    by_object = sum(map(moved_object, xs)) / samples
    by_text = sum(map(moved_text, xs)) / samples
    widest = max(map(ulps_moved, xs))
    print(f"| {name} | {samples} | {by_object:.2%} | {by_text:.2%} | {widest} |")


def main() -> None:
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    print("| doubles | samples | moved (Python float in) | moved (repr text in) | widest move (ulps) |")
    print("|---|---|---|---|---|")
    measure("random 64-bit patterns, finite", random_bits, samples)
    for k in (0, 2, 4, 6, 9, 12, 15, 18):
        measure(f"random.random() * 10**{k}", lambda rng, k=k: rng.random() * 10**k, samples)
    for k in (2, 4, 6, 9):
        measure(f"round(random.random() * 10**{k}, 2)", lambda rng, k=k: round(rng.random() * 10**k, 2), samples)
    measure("up to 15 significant digits, 1e-7 to 1e15", short_decimal(1e-7, 1e15), samples)
    measure("up to 15 significant digits, 1e15 to 1e16", short_decimal(1e15, 1e16), samples)
    measure("up to 15 significant digits, 1e16 to 1e22", short_decimal(1e16, 1e22), samples)


if __name__ == "__main__":
    main()
