import decimal
import hashlib
import json
import math
import re
import struct

import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

import vessa_core

CANONICAL = [  # (input text, canonical text): one row per rule
    ('{ "b" : 1 , "a" : [ true , null , 2.50 , "x\\/y" ] }', '{"a":[true,null,2.5,"x/y"],"b":1}'),
    ('{"b":1,"a":2,"b":3}', '{"a":2,"b":3}'),
    ('"\\u00e9"', '"é"'),
    ('"\\u001F"', '"\\u001f"'),
    ('"\\u0009"', '"\\t"'),
    ("1E2", "100.0"),
    ("100", "100"),
    ("1.0", "1.0"),
    ("-0", "-0.0"),
    ("1e-7", "1e-7"),
    ("0.000001", "1e-6"),
    ("1e21", "1e+21"),
    ("123456789012345680000", "1.2345678901234568e+20"),
    ("7.370437700706684e+208", "7.370437700706686e+208"),
    ("7.370437700706686e+208", "7.370437700706688e+208"),
    ("18446744073709551615", "18446744073709551615"),
    ("18446744073709551616", "1.8446744073709552e+19"),
    ("-9223372036854775808", "-9223372036854775808"),
    ('"a"', '"a"'),
    ("  7  ", "7"),
]


@pytest.mark.parametrize(("text", "expected"), CANONICAL, ids=[t for t, _ in CANONICAL])
def test_normalize_json_writes_canonical_text_and_hashes_it(text, expected):
    assert vessa_core.normalize_json(text) == expected
    digest = hashlib.sha256(expected.encode()).hexdigest()
    assert vessa_core.deterministic_hash(text) == digest
    assert vessa_core.normalize_and_hash(text) == (expected, digest)


HASHES = [
    ("{}", "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"),
    ('{"b":1,"a":2}', "d3626ac30a87e6f7a6428233b3c68299976865fa5508e4267c5415c76af7a772"),
    ('{ "a" : 2 , "b" : 1 }', "d3626ac30a87e6f7a6428233b3c68299976865fa5508e4267c5415c76af7a772"),
    ('{"a":2,"b":1,"a":2}', "d3626ac30a87e6f7a6428233b3c68299976865fa5508e4267c5415c76af7a772"),
]


@pytest.mark.parametrize(("text", "digest"), HASHES, ids=[t for t, _ in HASHES])
def test_deterministic_hash_known_answers(text, digest):
    assert vessa_core.deterministic_hash(text) == digest


def test_integer_and_float_hash_differently_escapes_do_not():
    assert vessa_core.deterministic_hash('{"a":1}') != vessa_core.deterministic_hash('{"a":1.0}')
    assert vessa_core.deterministic_hash('"\\u00e9"') == vessa_core.deterministic_hash('"é"')


ERRORS = [
    ("", "invalid json: EOF while parsing a value at line 1 column 0"),
    ("{", "invalid json: EOF while parsing an object at line 1 column 1"),
    ("[1,]", "invalid json: trailing comma at line 1 column 4"),
    #    ^ column 4
    ("[" * 128 + "]" * 128, "invalid json: recursion limit exceeded at line 1 column 128"),
]


@pytest.mark.parametrize(("text", "message"), ERRORS, ids=["empty", "open", "comma", "deep"])
@pytest.mark.parametrize("function", ["normalize_json", "deterministic_hash", "normalize_and_hash"])
def test_invalid_text_raises_with_the_reader_position(function, text, message):
    with pytest.raises(ValueError) as info:
        getattr(vessa_core, function)(text)
    assert str(info.value) == message


# JSON values without floats and with integers that fit in 64 bits: the
# canonical text reads back to the same value, and the hash is its SHA-256.
json_values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**64 - 1)
    | st.text(),
    lambda children: st.lists(children, max_size=5)
    | st.dictionaries(st.text(max_size=8), children, max_size=5),
    max_leaves=30,
)


@given(json_values, st.booleans())
def test_canonical_text_keeps_the_value_and_is_what_is_hashed(value, pretty):
    text = json.dumps(value, indent=2 if pretty else None, ensure_ascii=pretty)
    normalized, digest = vessa_core.normalize_and_hash(text)
    assert json.loads(normalized) == json.loads(text)
    assert digest == hashlib.sha256(normalized.encode()).hexdigest()
    assert vessa_core.normalize_json(text) == normalized
    assert vessa_core.deterministic_hash(text) == digest
    assert vessa_core.normalize_json(normalized) == normalized


# Long ASCII runs among characters of every UTF-8 length and width: the str of
# such a canonical text is made of pieces, and must be the one str.
mixed_texts = st.lists(
    st.integers(0, 600).map("ab/c".__mul__)
    | st.sampled_from(["\u00e9", "\u00ff", "\u0100", "\u20ac", "\u65e5\u672c", "\U0001f600", "\x7f", "\n", "\x01", '"']),
    max_size=12,
).map("".join)


@given(st.lists(mixed_texts, min_size=1, max_size=4))
def test_texts_mixing_long_ascii_runs_and_wide_characters(strings):
    expected = json.dumps(strings, ensure_ascii=False, separators=(",", ":"))
    digest = hashlib.sha256(expected.encode()).hexdigest()
    for text in (json.dumps(strings, ensure_ascii=False), json.dumps(strings, indent=1)):
        assert vessa_core.normalize_and_hash(text) == (expected, digest)
        assert vessa_core.normalize_json(text) == expected


# The same mix at the sizes where the str is made in pieces (long texts) and
# where it is made whole from UTF-16 units (shorter ones), and across the size
# between them.
@pytest.mark.parametrize("records", [1, 30, 110, 125, 140, 400])
def test_long_and_short_texts_mixing_ascii_runs_and_wide_characters(records):
    wide = ["\u0416\u0436 \u65e5\u672c", "\u00e9", "\u20ac" * 40, "\uffff\u0100"]
    value = [{"text": "a/b" * (100 + i % 300), "name": wide[i % len(wide)], "i": i} for i in range(records)]
    text = json.dumps(value, ensure_ascii=False, indent=1)
    expected = json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    assert vessa_core.normalize_and_hash(text) == (expected, hashlib.sha256(expected.encode()).hexdigest())


@given(st.floats(allow_nan=False, allow_infinity=False))
def test_floats_hash_their_normalized_text(value):
    normalized, digest = vessa_core.normalize_and_hash(json.dumps([value]))
    assert digest == hashlib.sha256(normalized.encode()).hexdigest()
    assert normalized.startswith("[") and ("." in normalized or "e" in normalized)


# A model of the float round trip, written from its rules: Python's repr gives
# the shortest digits (nearest first), `canonical_float_text` lays them out,
# `reader_float` is the module reader's arithmetic (the digits as an integer
# converted to a float, then one multiplication or division by the float
# nearest to a power of ten, or repeated division by 1e308 below 10^-308).
def canonical_float_text(x: float) -> str:
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    if x == 0:
        return sign + "0.0"
    _, digit_tuple, exponent = decimal.Decimal(repr(abs(x))).normalize().as_tuple()
    digits = "".join(map(str, digit_tuple))
    e = exponent + len(digits) - 1
    n = len(digits)
    if -5 <= e <= -1:
        body = "0." + "0" * (-e - 1) + digits
    elif 0 <= e <= 15:
        body = digits[: e + 1] + "." + digits[e + 1 :] if e < n - 1 else digits + "0" * (e - n + 1) + ".0"
    else:
        body = digits[0] + ("." + digits[1:] if n > 1 else "") + ("e-" if e < 0 else "e+") + str(abs(e))
    return sign + body


def reader_float(text: str) -> float:
    m = re.fullmatch(r"(-?)(\d+)(?:\.(\d+))?(?:[eE]([+-]?\d+))?", text)
    assert m and len((m[2] + (m[3] or "")).lstrip("0")) <= 19, text
    s = int(m[2] + (m[3] or ""))
    e = int(m[4] or 0) - len(m[3] or "")
    v = float(s)
    while e < -308 and v != 0.0:
        v /= 1e308
        e += 308
    if e >= 0:
        v *= float(10**e)
    elif e >= -308:
        v /= float(10**-e)
    assert not math.isinf(v), text
    return -v if m[1] else v


@settings(max_examples=3000, deadline=None)
@given(st.one_of(st.integers(0, 2**64 - 1).map(lambda b: struct.unpack("<d", b.to_bytes(8, "little"))[0]),
                 st.floats(allow_nan=False, allow_infinity=False)))
def test_float_round_trip_matches_its_model(x):
    assume(math.isfinite(x))
    for text in (canonical_float_text(x), repr(x)):
        first = reader_float(text)
        settled = reader_float(canonical_float_text(first))
        assert vessa_core.normalize_json(text) == canonical_float_text(settled)
        assert vessa_core.normalize_json(f'{{"x":[{text}]}}') == f'{{"x":[{canonical_float_text(settled)}]}}'
