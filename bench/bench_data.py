"""Bench inputs made here, from a fixed seed, so every clone times the same bytes.

- `sdk_payloads`: small recorded payloads shaped like what the SDK sees for HTTP calls
  (5 to 50 top-level members, nested objects and arrays, non-ASCII text and escapes,
  integers beyond 2**53, floats, and in about a third of them a `body` member holding the
  standard Base64 of an embedded JSON text).
- `coordinates_text`: a float-heavy GeoJSON-like document, coordinate pairs written with
  15 to 17 significant digits (the way C's `%.17g` and many GIS exporters write them).
- `large_text`: one large array of records, for throughput and peak memory.

Standard library only; the same seed gives the same text on every machine and version.
"""
from __future__ import annotations

import base64
import json
import random
import re

SEED = 20261216

WORDS = (
    "alpha beta gamma delta order user account invoice item cart session token region "
    "shard price amount currency status retry cache tenant device agent locale route "
    "handler trace metric event batch queue payload export schema value result error "
    "reason message warning"
).split()
NON_ASCII = ["café", "naïve", "Zürich", "São Paulo", "東京", "Москва", "😀 ok", "façade",
             "Ελλάδα", "español ñ"]
ESCAPES = 'quote "q" back\\slash\ttab'
METHODS = ["GET", "POST", "PUT", "PATCH", "DELETE"]
HEADERS = ["content-type", "accept", "user-agent", "x-request-id", "authorization",
           "cache-control", "accept-encoding", "x-forwarded-for", "traceparent",
           "content-length", "cookie", "x-api-version", "if-none-match", "etag", "vary"]
BODY_RULES = {"body": {"encoding": 1, "decoded_type": 1}}


def _words(rng: random.Random, lo: int, hi: int) -> str:
    length = rng.randint(lo, hi)
    out: list[str] = []
    used = 0
    while used < length:
        x = rng.random()
        w = rng.choice(NON_ASCII) if x < 0.06 else ESCAPES if x < 0.08 else rng.choice(WORDS)
        out.append(w)
        used += len(w) + 1
    return " ".join(out)


def _scalar(rng: random.Random):
    x = rng.random()
    if x < 0.30:
        return _words(rng, 3, 40)
    if x < 0.50:
        return rng.randint(0, 100_000)
    if x < 0.55:
        return rng.randint(-(2**31), -1)
    if x < 0.60:
        return rng.randint(2**53, 2**63 - 1)
    if x < 0.78:
        return round(rng.lognormvariate(0, 3), rng.randint(0, 6))
    if x < 0.82:
        return rng.uniform(-1e6, 1e6)
    if x < 0.92:
        return rng.random() < 0.5
    return None


def _value(rng: random.Random, depth: int):
    x = rng.random()
    if depth < 3 and x < 0.15:
        return {f"{rng.choice(WORDS)}_{i}": _value(rng, depth + 1) for i in range(rng.randint(1, 6))}
    if depth < 3 and x < 0.25:
        return [_value(rng, depth + 1) for _ in range(rng.randint(0, 6))]
    return _scalar(rng)


def _order_body(rng: random.Random) -> dict:
    return {
        "id": rng.randint(1, 10**9),
        "name": _words(rng, 3, 20),
        "items": [{"sku": f"{rng.choice(WORDS)}-{rng.randint(100, 999)}", "qty": rng.randint(1, 9),
                   "price": round(rng.uniform(0.5, 500), 2)} for _ in range(rng.randint(0, 5))],
        "flags": {w: rng.random() < 0.5 for w in rng.sample(WORDS, rng.randint(1, 4))},
    }


def _payload(rng: random.Random) -> dict:
    p: dict = {}
    if rng.random() < 0.5:
        p["method"] = rng.choice(METHODS)
        p["url"] = f"https://api.example.test/v{rng.randint(1, 3)}/{rng.choice(WORDS)}/{rng.randint(1, 99999)}"
        p["query"] = {rng.choice(WORDS): _words(rng, 1, 12) for _ in range(rng.randint(0, 4))}
    else:
        p["status_code"] = rng.choice([200, 200, 200, 201, 204, 301, 400, 404, 500, 503])
        p["elapsed_ms"] = round(rng.lognormvariate(3, 1), 3)
    p["headers"] = {h: _words(rng, 4, 60) for h in rng.sample(HEADERS, rng.randint(2, 10))}
    x = rng.random()
    if x < 0.35:
        embedded = json.dumps(_order_body(rng), separators=(",", ":"), ensure_ascii=False)
        p["body"] = base64.b64encode(embedded.encode()).decode("ascii")
    elif x < 0.70:
        p["body"] = _order_body(rng)
    else:
        p["body"] = _words(rng, 0, 80)
    members = rng.randint(5, 50)
    i = 0
    while len(p) < members:
        p[f"{rng.choice(WORDS)}_{i}"] = _value(rng, 1)
        i += 1
    keys = list(p)
    rng.shuffle(keys)  # insertion order is not key order: canonicalization has work to do
    return {k: p[k] for k in keys}


def sdk_payloads(count: int = 2000, seed: int = SEED) -> list[str]:
    """`count` payload texts of 200 B to 5 KB, half compact and half with ", " and ": "."""
    rng = random.Random(seed)
    out: list[str] = []
    while len(out) < count:
        p = _payload(rng)
        if rng.random() < 0.5:
            text = json.dumps(p, ensure_ascii=False)
        else:
            text = json.dumps(p, ensure_ascii=False, separators=(",", ":"))
        if 200 <= len(text.encode()) <= 5000:
            out.append(text)
    return out


def _coordinate(rng: random.Random, center: float, spread: float) -> str:
    digits = rng.choice((15, 16, 17))
    text = format(center + rng.uniform(-spread, spread), f".{digits}g")
    return text if ("." in text or "e" in text) else text + ".0"


def coordinates_text(target_bytes: int = 2_000_000, seed: int = SEED) -> str:
    """A GeoJSON-like FeatureCollection of lines and polygons, compact, about `target_bytes`."""
    rng = random.Random(seed + 1)
    features: list[str] = []
    size = 0
    n = 0
    while size < target_bytes:
        lon, lat = rng.uniform(-170, 170), rng.uniform(-80, 80)
        points = ",".join(f"[{_coordinate(rng, lon, 0.05)},{_coordinate(rng, lat, 0.05)}]"
                          for _ in range(rng.randint(8, 120)))
        if rng.random() < 0.5:
            geometry = f'{{"type":"LineString","coordinates":[{points}]}}'
        else:
            geometry = f'{{"type":"Polygon","coordinates":[[{points}]]}}'
        properties = json.dumps({"id": n, "name": _words(rng, 3, 16), "elevation": round(rng.uniform(0, 3000), 3)},
                                separators=(",", ":"), ensure_ascii=False)
        feature = f'{{"type":"Feature","properties":{properties},"geometry":{geometry}}}'
        features.append(feature)
        size += len(feature) + 1
        n += 1
    return '{"type":"FeatureCollection","features":[' + ",".join(features) + "]}"


def large_text(target_bytes: int, payloads: list[str], seed: int = SEED) -> str:
    """A compact array of records `{"seq", "payload"}` drawn from `payloads`, about `target_bytes`."""
    rng = random.Random(seed + 2)
    parts: list[str] = []
    size = 2
    seq = 0
    while size < target_bytes:
        record = f'{{"seq":{seq},"payload":{payloads[rng.randrange(len(payloads))]}}}'
        parts.append(record)
        size += len(record.encode()) + 1
        seq += 1
    return "[" + ",".join(parts) + "]"


_TOKEN = re.compile(r'"(?:[^"\\]|\\.)*"|[{}\[\],:]|[^\s{}\[\],:"]+')


def compact(text: str) -> str:
    """`text` without whitespace outside strings (numbers kept as written)."""
    return "".join(_TOKEN.findall(text))


def indented(text: str) -> str:
    """The same document as `text`, two spaces per level (numbers kept as written)."""
    out: list[str] = []
    depth = 0
    previous = ""
    for token in _TOKEN.findall(text):
        if token in "}]" and previous not in ("{", "["):
            depth -= 1
            out.append("\n" + "  " * depth)
        elif token in "}]":
            depth -= 1
        elif previous in ("{", "[") or previous == ",":
            out.append("\n" + "  " * depth)
        out.append(": " if token == ":" else token)
        if token in ("{", "["):
            depth += 1
        previous = token
    return "".join(out)
