"""Struct bytes checked against the official protobuf runtime, and the byte tables."""

import json
import math

import pytest
from google.protobuf import json_format, struct_pb2
from hypothesis import given, settings
from hypothesis import strategies as st

import vessa_core

TABLE = [  # (JSON text, Struct bytes, member count)
    ("{}", b"", 0),
    ("[]", b"", 0),
    ("[1,2]", b"", 0),
    ("null", b"", 0),
    ("true", b"", 0),
    ("3", b"", 0),
    ('"x"', b"", 0),
    ('{"a": null}', bytes.fromhex("0A070A0161120208 00"), 1),
    ('{"": 1}', bytes.fromhex("0A0B1209110000000000 00F03F"), 1),
    (
        '{"b": 1, "a": 2}',
        bytes.fromhex("0A0E0A016112091100000000000000 40 0A0E0A01621209110000000000 00F03F"),
        2,
    ),
    ('{"k": 18446744073709551615}', bytes.fromhex("0A0E0A016B1209 11 000000000000F043"), 1),
    ('{"k": 9007199254740993}', bytes.fromhex("0A0E0A016B1209 11 0000000000004043"), 1),
    (
        '{"s": "", "t": false, "o": {}, "l": []}',
        bytes.fromhex(
            "0A070A016C12023200 0A070A016F12022A00 0A070A017312021A00 0A070A017412022000"
        ),
        4,
    ),
]


@pytest.mark.parametrize(("text", "expected", "count"), TABLE, ids=[t for t, _, _ in TABLE])
def test_struct_bytes_match_the_table(text, expected, count):
    assert vessa_core.object_to_protobuf_struct_bytes(text) == expected
    assert vessa_core.object_to_protobuf_struct_field_count(text) == count


def test_keys_are_written_in_utf8_byte_order():
    data = vessa_core.object_to_protobuf_struct_bytes('{"é": 1, "a": 2, "Z": 3}')
    assert set(struct_pb2.Struct.FromString(data).fields) == {"Z", "a", "é"}
    positions = [data.index(key.encode()) for key in ("Z", "a", "é")]
    assert positions == sorted(positions)


def test_text_that_is_not_json_is_a_value_error():
    with pytest.raises(ValueError) as info:
        vessa_core.object_to_protobuf_struct_bytes("{")
    assert str(info.value).startswith("invalid json: ")


def as_doubles(value):
    """The JSON value the Struct carries: every number as the nearest double."""
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, (int, float)):
        return float(value)
    if isinstance(value, list):
        return [as_doubles(v) for v in value]
    return {k: as_doubles(v) for k, v in value.items()}


json_scalars = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**64 - 1)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text()
)
json_values = st.recursive(
    json_scalars,
    lambda children: st.lists(children, max_size=4) | st.dictionaries(st.text(), children, max_size=4),
    max_leaves=30,
)


@settings(max_examples=300, deadline=None)
@given(st.dictionaries(st.text(), json_values, max_size=6))
def test_official_runtime_reads_back_the_same_value(value):
    text = json.dumps(value, ensure_ascii=False)
    data = vessa_core.object_to_protobuf_struct_bytes(text)
    message = struct_pb2.Struct.FromString(data)
    # The Struct carries the canonical value, whose floats may have moved in the round trip.
    canonical = as_doubles(json.loads(vessa_core.normalize_json(text)))
    assert json_format.MessageToDict(message) == canonical
    assert vessa_core.object_to_protobuf_struct_field_count(text) == len(value)
    # The runtime builds the same message from the value itself.
    peer = struct_pb2.Struct()
    peer.update(canonical)
    assert message == peer


def test_float_bits_survive():
    data = vessa_core.object_to_protobuf_struct_bytes('{"z": -0.0, "t": 5e-324}')
    fields = struct_pb2.Struct.FromString(data).fields
    assert math.copysign(1.0, fields["z"].number_value) == -1.0
    assert fields["t"].number_value == 5e-324


def deep_value(levels, bottom):
    value = bottom
    for i in range(levels):
        value = {f"k{i}": value, "s": "x" * (i % 3)} if i % 2 else [value, i]
    return {"top": value}


@pytest.mark.parametrize(
    "value",
    [
        # Lengths of one, two and three bytes at every level of nesting.
        {"s": "a" * 127, "t": "b" * 128, "u": "c" * 20000, "k" * 200: ["d" * 300]},
        # The reader allows 127 levels; these stay just inside.
        deep_value(120, {"big": "y" * 5000}),
        deep_value(125, ["z" * 200] * 3),
        {"é\u00e9" * 70: {"\\u00e9-escaped": "\u00e9" * 100, "n": [1.5, -0.0, 10**20]}},
    ],
    ids=["long-strings-and-keys", "deep-with-large-bottom", "very-deep", "escaped"],
)
def test_multi_byte_lengths_and_deep_nesting_read_back(value):
    for text in (json.dumps(value), json.dumps(value, ensure_ascii=False, indent=1)):
        data = vessa_core.object_to_protobuf_struct_bytes(text)
        peer = struct_pb2.Struct()
        peer.update(json.loads(vessa_core.normalize_json(text)))
        # Byte for byte what the runtime writes (its reader stops far short of
        # these depths, its writer does not).
        assert data == peer.SerializeToString(deterministic=True)
