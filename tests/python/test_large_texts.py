"""Texts of 16 MiB or more are read collapsing each closed container into the output
(canonical text, Struct bytes) as they go: their results are those of their small parts."""
import hashlib
import json

from google.protobuf import json_format, struct_pb2

import vessa_core

# Records whose keys come out of order, repeat with container values, carry escapes,
# non-ASCII text, floats the round trip moves and nesting; `{n}` varies each one.
RECORDS = [
    '{{"b": {{"y": [1, {{"q": "\\u00e9"}}], "x": null}}, "a": [{n}, 2.50, "s"], "\\u0063": true}}',
    '{{"d": [1], "d": {{"k": [{n}]}}, "c": [], "e": {{}}}}',
    '[{n}, 7.370437700706684e+208, {{"z": "\\ud83d\\ude00", "Z": [[[]]]}}, "\\"\\\\"]',
    '{{"id": {n}, "name": "caf\u00e9", "tags": ["x", "y"], "ok": false, "v": -0.0, "pad": "{pad}"}}',
]
PAD = "x" * 8000  # fewer records to reach the size
SIZE = (16 << 20) + 1000


def large_text():
    """The records repeated past 16 MiB in an object's list, and the texts of each."""
    parts, size, n = [], 0, 0
    while size < SIZE:
        part = RECORDS[n % len(RECORDS)].format(n=n, pad=PAD)
        parts.append(part)
        size += len(part.encode()) + 2
        n += 1
    return '{"records": [' + ", ".join(parts) + '], "count": %d}' % n, parts


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def field(tag, body):
    """A length-delimited field whose key is the one byte `tag`."""
    return bytes([tag]) + varint(len(body)) + body


def value_bytes(part):
    """The google.protobuf.Value of a record's canonical value, by the official runtime."""
    value = json_format.ParseDict(json.loads(vessa_core.normalize_json(part)), struct_pb2.Value())
    return value.SerializeToString(deterministic=True)


def test_a_large_text_gives_what_its_records_give():
    text, parts = large_text()
    canonical = '{"count":%d,"records":[%s]}' % (
        len(parts), ",".join(vessa_core.normalize_json(p) for p in parts))
    digest = hashlib.sha256(canonical.encode()).hexdigest()
    assert vessa_core.normalize_and_hash(text) == (canonical, digest)
    assert vessa_core.normalize_json(text) == canonical
    assert vessa_core.deterministic_hash(text) == digest

    # Struct entries: 0A len (0A len key, 12 len Value); a list's Value is 32 len ListValue,
    # whose elements are 0A len Value.
    elements = b"".join(field(0x0A, value_bytes(p)) for p in parts)
    records = field(0x0A, field(0x0A, b"records") + field(0x12, field(0x32, elements)))
    count = vessa_core.object_to_protobuf_struct_bytes('{"count": %d}' % len(parts))
    assert vessa_core.object_to_protobuf_struct_bytes(text) == count + records
    assert vessa_core.object_to_protobuf_struct_field_count(text) == 2


def test_a_large_text_reports_errors_as_a_small_one():
    text, _ = large_text()
    broken = text[:-1] + "]"
    column = len(broken.encode())
    for function in (vessa_core.normalize_and_hash, vessa_core.object_to_protobuf_struct_bytes,
                     vessa_core.object_to_protobuf_struct_field_count):
        try:
            function(broken)
        except ValueError as e:
            assert str(e) == f"invalid json: expected `,` or `}}` at line 1 column {column}"
        else:
            raise AssertionError("no error")
