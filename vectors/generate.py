"""Writes the golden vectors of vectors/*.jsonl from the cases below and the installed module.

Run from anywhere: `python vectors/generate.py` rewrites the files next to this script;
`python vectors/generate.py --check` only reports whether they are up to date. The output
depends on nothing but the cases and the module: no clock, no hash seed, and the random
floats come from a fixed seed.
"""
import base64
import json
import random
import struct
import sys
from pathlib import Path

import vessa_core

HERE = Path(__file__).resolve().parent


# ---------------------------------------------------------------- canonical JSON


def nested(depth, leaf="1"):
    text = leaf
    for level in range(depth):
        text = f'{{"k{level % 10}":{text}}}' if level % 2 else f"[{text}]"
    return text


def floats_that_move(count, draw, seed):
    """The first `count` doubles of a seeded draw whose canonical text names another double."""
    rng = random.Random(seed)
    found = []
    while len(found) < count:
        x = draw(rng)
        if float(vessa_core.normalize_json(repr(x))) != x:
            found.append(repr(x))
    return found


def finite_bits(rng):
    while True:
        x = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if x == x and abs(x) != float("inf"):
            return x


CANONICAL = [  # (case, input text)
    ("layout and key order", '{ "b" : 1 , "a" : [ true , null , 2.50 , "x\\/y" ] }'),
    ("whitespace: the four bytes", ' \t\r\n{\t"a"\r:\n[ ]\n}\r\n '),
    ("duplicate keys: the later value wins", '{"b":1,"a":2,"b":3}'),
    ("duplicate keys nested, kinds differ", '{"a":{"x":1,"x":{"y":2},"x":[3]}}'),
    ("key order is UTF-8 byte order", '{"é":1,"b":2,"B":3,"aa":4,"a":5,"":6,"a\\u0000":7}'),
    ("key order: BMP private use against a supplementary character (UTF-16 order differs)",
     '{"\\uff61":1,"\\ud83d\\ude00":2,"\\ue000":3}'),
    ("string escapes: the short forms", '"\\" \\\\ \\/ \\b \\f \\n \\r \\t"'),
    ("string escapes: every control character", '"' + "".join(f"\\u{c:04x}" for c in range(32)) + '"'),
    ("string escapes: upper-case hex digits", '"\\u001F\\u00E9\\uD83D\\uDE00"'),
    ("DEL and U+2028/U+2029 stay raw", '"\\u007f\\u2028\\u2029"'),
    ("non-ASCII escaped in", '"\\u00e9\\u4e2d\\u6587\\ud83d\\ude00"'),
    ("non-ASCII raw in", '"é中文😀 ok"'),
    ("combining characters are not normalized", '["e\\u0301","\\u00e9"]'),
    ("U+0000 inside a string and a key", '{"\\u0000":"a\\u0000b"}'),
    ("top-level string", '"a"'),
    ("top-level number with spaces", " 7 "),
    ("top-level literals", "[true,false,null]"),
    ("empty containers", '[{},[],{"a":[]},[{}]]'),
    ("integer zero and negative zero", "[0,-0,0.0,-0.0]"),
    ("integers at 2^53", "[9007199254740991,9007199254740992,9007199254740993]"),
    ("integers at 2^63", "[9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854775809]"),
    ("integers at 2^64", "[18446744073709551615,18446744073709551616,-18446744073709551616]"),
    ("integer with 21 digits is a long float", "[100000000000000000000,1000000000000000000000]"),
    ("integer with 40 digits", "1234567890123456789012345678901234567890"),
    ("float forms", "[1.0,1E2,1e2,100,2.50,0.1,0.30000000000000004,123.456,-2.5]"),
    ("float layout boundaries", "[0.00001,0.000001,0.0000015,1e-7,1e15,1e16,1e21,1e22,9007199254740992.0]"),
    ("float extremes", "[5e-324,2.2250738585072014e-308,1.7976931348623157e308,-1.7976931348623157e308]"),
    ("underflow is zero", "[1e-400,-1e-400,0e999999,1e-2147483648,-0e-5]"),
    ("huge exponent on zero", "0e2147483648"),
    ("long fraction: digits past 19 are ignored", "[3.14159265358979323846264338327950288,0.1000000000000000055511151231257827]"),
    ("long float moves on the first read", "123456789012345680000"),
    ("a float the re-read moves", "7.370437700706684e+208"),
    ("and moves again", "7.370437700706686e+208"),
    ("exponent forms", "[1e0,1E+0,1e-0,1.5e+300,1.5E-300,12e3,-0.5e-3]"),
    ("127 levels of arrays", "[" * 127 + "]" * 127),
    ("127 levels of mixed arrays and objects", nested(127)),
    ("Struct: empty key", '{"": 1}'),
    ("Struct: every value kind", '{"s":"","t":false,"f":true,"n":null,"o":{},"l":[],"d":-1.5,"i":3}'),
    ("Struct: integers become doubles", '{"k":18446744073709551615,"j":9007199254740993,"m":-9223372036854775808}'),
    ("Struct: multi-byte lengths", '{"long":"' + "x" * 200 + '","nested":{"a":[' + ",".join(["1"] * 40) + "]}}"),
    ("Struct: array of objects", '{"rows":[{"b":1,"a":2},{"c":[null]}]}'),
]
CANONICAL += [(f"random double that moves ({i + 1})", x) for i, x in enumerate(floats_that_move(12, finite_bits, 1))]
CANONICAL += [(f"random.random() that moves ({i + 1})", x)
              for i, x in enumerate(floats_that_move(8, lambda rng: rng.random() * 10 ** rng.randrange(0, 19), 2))]

INVALID = [  # (case, input text): every reader message, with its position
    ("empty text", ""),
    ("only whitespace", "   "),
    ("a line feed alone", "\n"),
    ("trailing comma in an array", "[1,]"),
    ("trailing comma in an object", '{"a":1,}'),
    ("missing comma", "[1 2]"),
    ("missing comma in an object", '{"a":1 "b":2}'),
    ("missing colon", '{"a" 1}'),
    ("key not a string", "{1:2}"),
    ("key missing after a comma", '{"a":1,2}'),
    ("trailing characters", "1 2"),
    ("leading zero", "01"),
    ("fraction without digits", "1."),
    ("fraction with a letter", "1.x"),
    ("minus alone", "-"),
    ("minus and a letter", "-x"),
    ("exponent without digits", "1e"),
    ("exponent with a letter", "1e+x"),
    ("plus sign", "+1"),
    ("leading point", ".5"),
    ("NaN", "NaN"),
    ("Infinity", "Infinity"),
    ("literal cut short", "nul"),
    ("literal misspelt", "nulx"),
    ("literal followed by letters", "nullx"),
    ("number out of range", "1e400"),
    ("exponent overflow", "1e2147483648"),
    ("unclosed array", "[1"),
    ("unclosed object", '{"a":1'),
    ("unclosed string", '"abc'),
    ("unknown escape", '"\\x"'),
    ("bad hex digit", '"\\u00g0"'),
    ("short unicode escape", '"\\u12"'),
    ("lone trailing surrogate", '"\\udc00"'),
    ("lone leading surrogate", '"\\ud800"'),
    ("leading surrogate then another escape", '"\\ud800\\n"'),
    ("leading surrogate then a leading surrogate", '"\\ud800\\ud800"'),
    ("raw tab in a string", '"a\tb"'),
    ("raw line feed in a string, reported on the next line", '["a",\n "b\nc"]'),
    ("error on line 3 after multi-byte characters", '{\n"é":\n  [1,,]}'),
    ("128 levels of arrays", "[" * 128 + "]" * 128),
    ("128 levels of objects", '{"a":' * 128 + "1" + "}" * 128),
]


def canonical_line(case, text):
    canonical, digest = vessa_core.normalize_and_hash(text)
    return {"case": case, "input": text, "canonical": canonical, "sha256": digest,
            "struct_hex": vessa_core.object_to_protobuf_struct_bytes(text).hex(),
            "struct_field_count": vessa_core.object_to_protobuf_struct_field_count(text)}


def invalid_line(case, text):
    try:
        vessa_core.normalize_json(text)
    except ValueError as error:
        return {"case": case, "input": text, "error": str(error)}
    raise AssertionError(f"{case}: {text!r} was read")


# ---------------------------------------------------------------- payloads


def b64(text):
    return base64.b64encode(text.encode()).decode()


BODY = b64('{"id":7,"name":"Ada","tags":["x",1]}')
PAYLOADS = [  # (case, payload_json, schema_merges_json or None)
    ("no rules", '{"b":1,"a":2}', None),
    ("empty rules are no rules", '{"b":1,"a":2}', "{}"),
    ("schema of every kind", '{"user":{"tags":["x",1],"name":"a"},"count":3,"ok":true,"z":null,"e":[],"f":1.5}', None),
    ("array items: the first element only", '[[],{"a":1}]', None),
    ("top-level scalar", '"x"', None),
    ("top-level array with rules: nothing applies", '[{"a":"e30="}]', '{"a":{"encoding":1,"decoded_type":1}}'),
    ("Base64 of JSON, decoded twice", '{"status":201,"body":"' + BODY + '"}',
     '{"body":{"encoding":1,"decoded_type":1,"match_importance":0.5}}'),
    ("Base64 only: a string", '{"body":"' + BODY + '"}', '{"body":{"encoding":1}}'),
    ("JSON only", '{"j":"{\\"b\\":1,\\"a\\":[true]}"}', '{"j":{"decoded_type":1}}'),
    ("JSON text null, a number with spaces, broken JSON",
     '{"n":"null","s":" 5 ","x":"[1,"}', '{"n":[null,1],"s":[null,1],"x":[null,1]}'),
    ("JSON text of a scalar string", '{"q":"\\"inner\\""}', '{"q":[null,1]}'),
    ("Base64 without padding stays", '{"b":"eyJhIjoxfQ"}', '{"b":[1,1]}'),
    ("Base64 URL-safe alphabet stays", '{"b":"-_8="}', '{"b":[1]}'),
    ("Base64 with a line break stays", '{"b":"eyJh\\nIjoxfQ=="}', '{"b":[1]}'),
    ("Base64 with surplus padding stays", '{"b":"eQ==="}', '{"b":[1]}'),
    ("Base64 with non-zero leftover bits stays", '{"b":"QR=="}', '{"b":[1]}'),
    ("Base64 empty string decodes to empty", '{"b":""}', '{"b":[1]}'),
    ("Base64 of bytes that are not UTF-8: U+FFFD per maximal invalid sequence",
     '{"b":"' + base64.b64encode(b"a\xff\xc3(\xe2\x82\xf0\x9f\x98b").decode() + '"}', '{"b":[1]}'),
    ("Base64 of non-ASCII UTF-8", '{"b":"' + b64("é中😀") + '"}', '{"b":[1]}'),
    ("rules on members that are not strings: annotations only",
     '{"n":5,"o":{"a":1},"l":["e30="]}', '{"n":[1,1],"o":[1,1],"l":[1,1]}'),
    ("a rule for a nested name does nothing", '{"b":{"a":"e30="}}', '{"a":[1,1]}'),
    ("a rule for a missing name does nothing", '{"a":1}', '{"zz":[1,1,1]}'),
    ("a name with dots is not a path", '{"a.b":"x","a":{"b":"y"}}', '{"a.b":[5]}'),
    ("other codes are copied, not applied", '{"a":"e30=","b":"{}"}', '{"a":{"encoding":2},"b":{"decoded_type":2}}'),
    ("zero and negative codes are written", '{"a":"x"}', '{"a":{"encoding":0,"decoded_type":-1,"match_importance":0}}'),
    ("i32 limits", '{"a":"x","b":"y"}', '{"a":[-2147483648],"b":[2147483647]}'),
    ("match_importance integer becomes a float", '{"a":"x"}', '{"a":{"match_importance":1}}'),
    ("match_importance large and tiny", '{"a":1,"b":2}', '{"a":[null,null,1e300],"b":[null,null,-5e-324]}'),
    ("null fields are absent", '{"a":"x"}', '{"a":{"encoding":null,"decoded_type":null,"match_importance":null}}'),
    ("empty rules add nothing", '{"a":"x","b":"y"}', '{"a":{},"b":[]}'),
    ("array form, short", '{"a":"x"}', '{"a":[1,null,0.25]}'),
    ("unknown rule members are skipped", '{"a":"x"}', '{"a":{"encoding":3,"note":[1,{"x":[2,{"y":null}]}],"Encoding":9}}'),
    ("the later rule for a name wins", '{"a":"e30="}', '{"a":{"encoding":1},"a":{"decoded_type":1}}'),
    ("rules apply in name order, to the top level only", '{"b":"' + b64('{"a":"e30="}') + '","a":"e30="}',
     '{"b":[1,1],"a":[1,1]}'),
    ("a decoded member may nest past 127 levels", '{"deep":' + json.dumps("[" * 127 + "]" * 127) + "}",
     '{"deep":[null,1]}'),
    ("a decoded member of 128 levels stays a string", '{"deep":' + json.dumps("[" * 128 + "]" * 128) + "}",
     '{"deep":[null,1]}'),
    ("floats move in the canonical payload, and in the decoded member", '{"f":7.370437700706684e+208,"j":"[0.1,7.370437700706684e+208]"}',
     '{"j":[null,1]}'),
    ("duplicates in the payload and in the decoded member", '{"a":1,"a":2,"j":"{\\"x\\":1,\\"x\\":2}"}', '{"j":[null,1]}'),
    ("rules with escapes in names", '{"\\u00e9":"e30=","a\\"b":"e30="}', '{"é":[1],"a\\u0022b":[1]}'),
    ("whitespace around the rules", '{"a":"x"}', ' \n{ "a" : [ 1 ] } \t'),
    ("a skipped rule member has no nesting limit", '{"a":"x"}', '{"a":{"note":' + "[" * 200 + "]" * 200 + "}}"),
]
PAYLOAD_ERRORS = [
    ("invalid payload", "[1,]", None),
    ("both invalid: the payload is reported", "{", "["),
    ("empty rules text", "{}", ""),
    ("rules not an object", "{}", "[]"),
    ("rules a string", "{}", '"a"'),
    ("a rule that is a boolean", "{}", '{"a":true}'),
    ("a rule that is a number", "{}", '{"a":1}'),
    ("a rule that is null", "{}", '{"a":null}'),
    ("encoding a float", "{}", '{"a":{"encoding":1.0}}'),
    ("encoding out of i32", "{}", '{"a":{"encoding":2147483648}}'),
    ("decoded_type below i32", "{}", '{"a":{"decoded_type":-2147483649}}'),
    ("encoding a string", "{}", '{"a":{"encoding":"base64"}}'),
    ("decoded_type a boolean", "{}", '{"a":{"decoded_type":true}}'),
    ("match_importance a string", "{}", '{"a":{"match_importance":"x"}}'),
    ("match_importance an array", "{}", '{"a":[null,null,[]]}'),
    ("a rule field twice", "{}", '{"a":{"encoding":1,"encoding":2}}'),
    ("a rule field twice, the first null", "{}", '{"a":{"decoded_type":null,"decoded_type":1}}'),
    ("array form with four items", "{}", '{"a":[1,1,1,1]}'),
    ("array form element a string", "{}", '{"a":["1"]}'),
    ("trailing characters after the rules", "{}", '{"a":[]} x'),
    ("skipped member with a broken number", "{}", '{"a":{"note":1.}}'),
    ("skipped member with a trailing comma", "{}", '{"a":{"note":[1,]}}'),
    ("rules invalid while the payload is not an object", "[1]", '{"a":{"encoding":1,"encoding":2}}'),
]


def payload_line(case, payload_json, merges_json):
    canonical, decoded, value_hash, schema, schema_hash, struct_bytes = vessa_core.process_export_payload(
        payload_json, merges_json)
    return {"case": case, "payload_json": payload_json, "schema_merges_json": merges_json,
            "canonical": canonical, "decoded": decoded, "value_hash": value_hash, "schema": schema,
            "schema_hash": schema_hash, "struct_hex": struct_bytes.hex()}


def payload_error_line(case, payload_json, merges_json):
    try:
        vessa_core.process_export_payload(payload_json, merges_json)
    except ValueError as error:
        return {"case": case, "payload_json": payload_json, "schema_merges_json": merges_json, "error": str(error)}
    raise AssertionError(f"{case}: no error")


# ---------------------------------------------------------------- spans and export requests

SPAN_PARAMETERS = [
    "trace_id", "span_id", "parent_span_id", "name", "package_name", "instrumentation_name",
    "submodule_name", "package_type", "environment", "kind", "input_schema", "output_schema",
    "input_schema_hash", "output_schema_hash", "input_value_hash", "output_value_hash",
    "status_code", "status_message", "is_pre_app_start", "is_root_span", "timestamp_seconds",
    "timestamp_nanos", "duration_seconds", "duration_nanos", "metadata", "input_value",
    "output_value", "input_value_proto_struct_bytes", "output_value_proto_struct_bytes",
]
EMPTY_SPAN = dict(
    trace_id="", span_id="", parent_span_id="", name="", package_name="", instrumentation_name="",
    submodule_name="", package_type=0, environment=None, kind=0, input_schema=None, output_schema=None,
    input_schema_hash="", output_schema_hash="", input_value_hash="", output_value_hash="",
    status_code=0, status_message="", is_pre_app_start=False, is_root_span=False, timestamp_seconds=0,
    timestamp_nanos=0, duration_seconds=0, duration_nanos=0, metadata=None, input_value=None,
    output_value=None, input_value_proto_struct_bytes=None, output_value_proto_struct_bytes=None,
)
assert list(EMPTY_SPAN) == SPAN_PARAMETERS


def recorded_span():
    """The fields of one span as the SDK builds them, from two processed payloads."""
    request = {"method": "POST", "url": "https://api.example.com/users", "body": {"name": "Ada", "ratio": 0.1}}
    response = {"status": 201, "headers": {"content-type": "application/json"}, "body": BODY}
    _, in_hash, in_schema, in_schema_hash, in_struct = vessa_core.process_export_payload_pyobject(request, None)
    _, out_hash, out_schema, out_schema_hash, out_struct = vessa_core.process_export_payload_pyobject(
        response, {"body": {"encoding": 1, "decoded_type": 1, "match_importance": 0.5}})
    return dict(
        trace_id="4bf92f3577b34da6a3ce929d0e0e4736", span_id="00f067aa0ba902b7", parent_span_id="b7ad6b7169203331",
        name="POST /users", package_name="http", instrumentation_name="requests", submodule_name="adapters",
        package_type=1, environment="prod", kind=3, input_schema=in_schema, output_schema=out_schema,
        input_schema_hash=in_schema_hash, output_schema_hash=out_schema_hash, input_value_hash=in_hash,
        output_value_hash=out_hash, status_code=1, status_message="", is_pre_app_start=False, is_root_span=True,
        timestamp_seconds=1700000000, timestamp_nanos=123456789, duration_seconds=0, duration_nanos=1250000,
        metadata={"sdk": "python", "attempt": 1}, input_value=None, output_value=None,
        input_value_proto_struct_bytes=in_struct, output_value_proto_struct_bytes=out_struct)


def nested_objects(depth):
    value = {"leaf": 1}
    for _ in range(depth - 1):
        value = {"o": value}
    return value


SPANS = [  # (case, the fields that differ from EMPTY_SPAN)
    ("every field empty: the always-present messages", {}),
    ("environment present and empty", {"environment": ""}),
    ("environment prod", {"environment": "prod"}),
    ("both booleans true", {"is_pre_app_start": True, "is_root_span": True}),
    ("highest enum values", {"package_type": 11, "kind": 5, "status_code": 2}),
    ("status with a message", {"status_code": 2, "status_message": "timeout after 30 s"}),
    ("timestamp and duration taken as given", {"timestamp_seconds": 1, "timestamp_nanos": -1,
                                               "duration_seconds": -9223372036854775808, "duration_nanos": 2147483647}),
    ("every text field", {name: f"{name}-é" for name in SPAN_PARAMETERS[:7] + SPAN_PARAMETERS[12:16]}),
    ("a text of 300 bytes: two-byte length", {"name": "n" * 300}),
    ("metadata", {"metadata": {"k": "v"}}),
    ("metadata of every kind, keys sorted", {"metadata": {"s": "é", "n": None, "t": True, "f": False, "i": -3,
                                                          "d": 0.1, "big": 18446744073709551615, "l": [1, [], {}], "o": {"b": 1, "a": 2}}}),
    ("metadata not an object: empty Struct", {"metadata": [1, 2]}),
    ("values as objects", {"input_value": {"q": "ada", "limit": 10}, "output_value": {"rows": [{"id": 7}]}}),
    ("values not objects: empty Structs", {"input_value": "x", "output_value": [1]}),
    ("empty Struct bytes win over a value", {"input_value_proto_struct_bytes": b"", "input_value": {"a": 1}}),
    ("Struct bytes are decoded and written again", {"output_value_proto_struct_bytes":
                                                     vessa_core.object_to_protobuf_struct_bytes('{"b":[1,"x"],"a":null}')}),
    ("Struct bytes with an object at level 33 decode", {"input_value_proto_struct_bytes":
                                                         vessa_core.object_to_protobuf_struct_bytes(json.dumps(nested_objects(33)))}),
    ("Struct bytes re-encoded canonically: unknown field dropped, key order", {"input_value_proto_struct_bytes": bytes.fromhex(
        "0a0a0a016212051a03787878" "0a0a0a016112051a03797979" "9801" "01")}),
    ("schema document", {"input_schema": {"type": 6, "properties": {"a": {"type": 2}}, "items": None}}),
    ("schema properties in key order", {"input_schema": {"type": 6, "properties": {"b": {"type": 2}, "a": {"type": 1}, "é": {"type": 4}}}}),
    ("schema with every field", {"output_schema": {"type": 7, "items": {"type": 6, "properties": {}}, "properties": {},
                                                   "encoding": 1, "decoded_type": 1, "match_importance": 0.5}}),
    ("schema float type is no type", {"input_schema": {"type": 6.0}}),
    ("schema low 32 bits of encoding", {"input_schema": {"encoding": 4294967297}}),
    ("schema type above the 64-bit range is no type", {"input_schema": {"type": 9223372036854775808}}),
    ("schema match_importance integer as double", {"input_schema": {"match_importance": 1}}),
    ("schema properties not an object", {"input_schema": {"properties": []}}),
    ("schema a string", {"input_schema": "x"}),
    ("schema type -1: ten bytes", {"output_schema": {"type": -1}}),
    ("schema encoding 0 is written", {"output_schema": {"encoding": 0, "decoded_type": 0, "match_importance": 0.0}}),
    ("a recorded span", recorded_span()),
]
SPAN_ERRORS = [
    ("package_type 12", {"package_type": 12}),
    ("package_type -1", {"package_type": -1}),
    ("kind 6", {"kind": 6}),
    ("kind -1", {"kind": -1}),
    ("status_code 3", {"status_code": 3}),
    ("package_type is checked first", {"package_type": 12, "kind": 9, "status_code": 7}),
    ("Struct bytes with wire type 7", {"input_value_proto_struct_bytes": b"\x07"}),
    ("Struct bytes with field number 0", {"input_value_proto_struct_bytes": b"\x00"}),
    ("Struct string not UTF-8", {"output_value_proto_struct_bytes": bytes.fromhex("0a080a016112031a01ff")}),
    ("Struct bytes cut short", {"input_value_proto_struct_bytes": bytes.fromhex("0a05")}),
    ("input Struct bytes are checked first", {"input_value_proto_struct_bytes": b"\x07",
                                              "output_value_proto_struct_bytes": b"\x00"}),
    ("Struct bytes with an object at level 34", {"input_value_proto_struct_bytes":
                                                  vessa_core.object_to_protobuf_struct_bytes(json.dumps(nested_objects(34)))}),
]


def to_fields(overrides):
    fields = dict(EMPTY_SPAN, **overrides)
    return {name: value.hex() if isinstance(value, bytes) else value for name, value in fields.items()}


def from_fields(fields):
    return {name: bytes.fromhex(value) if name.endswith("_struct_bytes") and value is not None else value
            for name, value in fields.items()}


def span_line(case, overrides):
    fields = to_fields(overrides)
    return {"case": case, "fields": fields,
            "span_hex": vessa_core.build_span_proto_bytes_pyobject(**from_fields(fields)).hex()}


def span_error_line(case, overrides):
    fields = to_fields(overrides)
    try:
        vessa_core.build_span_proto_bytes_pyobject(**from_fields(fields))
    except ValueError as error:
        return {"case": case, "fields": fields, "error": str(error)}
    raise AssertionError(f"{case}: no error")


RECORDED = vessa_core.build_span_proto_bytes_pyobject(**recorded_span())
IDENTITY = ("svc-checkout", "prod", "0.1.0", "instance-1")
REQUESTS = [  # (case, the four texts, spans)
    ("nothing", ("", "", "", ""), []),
    ("service id only", ("svc", "", "", ""), []),
    ("identity only", IDENTITY, []),
    ("two empty spans", ("", "", "", ""), [b"", b""]),
    ("one recorded span, byte-identical inside", IDENTITY, [RECORDED]),
    ("spans keep their order", IDENTITY, [bytes.fromhex("0a0132"), bytes.fromhex("0a0131"), RECORDED]),
    ("fields re-ordered by number", ("", "", "", ""), [bytes.fromhex("880103" "0a0174")]),
    ("unknown fields dropped (varint, fixed, group, length)", ("", "", "", ""),
     [bytes.fromhex("f00101" "f9010102030405060708" "f301" "f80105" "f401" "fa01026869" "0a0174")]),
    ("a field given twice keeps the last", ("", "", "", ""), [bytes.fromhex("0a0161" "0a0162")]),
    ("message fields given twice are merged", ("", "", "", ""), [bytes.fromhex("92010208019201041202" "6f6b")]),
    ("enum values outside the builder's ranges pass", ("", "", "", ""), [bytes.fromhex("4063" "880163")]),
    ("id (field 25) survives, also empty", ("", "", "", ""), [bytes.fromhex("ca0100"), bytes.fromhex("ca010178")]),
    ("non-ASCII identity", ("сервис", "прод", "0.1.0-é", "😀"), []),
]
REQUEST_ERRORS = [
    ("wire type 7", ("", "", "", ""), [b"\x07"]),
    ("field number 0", ("", "", "", ""), [b"\x00"]),
    ("kind length-delimited", ("", "", "", ""), [bytes.fromhex("8a01020801")]),
    ("trace_id not UTF-8", ("", "", "", ""), [bytes.fromhex("0a01ff")]),
    ("only the second span is malformed", IDENTITY, [RECORDED, bytes.fromhex("0a05")]),
    ("end group without a start", ("", "", "", ""), [bytes.fromhex("f401")]),
    ("varint of eleven bytes", ("", "", "", ""), [bytes.fromhex("40" + "ff" * 10 + "01")]),
    ("metadata nested 34 levels", ("", "", "", ""),
     [vessa_core.build_span_proto_bytes_pyobject(**dict(EMPTY_SPAN, metadata=nested_objects(34)))]),
]


def request_line(case, texts, spans):
    line = {"case": case, **dict(zip(("observable_service_id", "environment", "sdk_version", "sdk_instance_id"), texts)),
            "spans_hex": [span.hex() for span in spans]}
    try:
        line["request_hex"] = vessa_core.build_export_spans_request_bytes_pyobject(*texts, spans).hex()
    except ValueError as error:
        line["error"] = str(error)
    return line


# ---------------------------------------------------------------- files

FILES = {
    "canonical.jsonl": [canonical_line(*case) for case in CANONICAL],
    "invalid_json.jsonl": [invalid_line(*case) for case in INVALID],
    "payloads.jsonl": [payload_line(*case) for case in PAYLOADS] + [payload_error_line(*case) for case in PAYLOAD_ERRORS],
    "spans.jsonl": [span_line(*case) for case in SPANS] + [span_error_line(*case) for case in SPAN_ERRORS],
    "export_requests.jsonl": [request_line(*case) for case in REQUESTS + REQUEST_ERRORS],
}


def render(lines):
    # ASCII only (JSON escapes for the rest): every JSON reader gets the same strings, and
    # no line splitter mistakes a raw U+2028 for a line end.
    return "".join(json.dumps(line, ensure_ascii=True) + "\n" for line in lines)


def main():
    stale = [name for name, lines in FILES.items()
             if not (HERE / name).exists() or (HERE / name).read_text(encoding="ascii") != render(lines)]
    if "--check" in sys.argv[1:]:
        print("stale: " + ", ".join(stale) if stale else "up to date")
        sys.exit(1 if stale else 0)
    for name, lines in FILES.items():
        (HERE / name).write_text(render(lines), encoding="ascii", newline="\n")
        print(f"{name}: {len(lines)} lines")


if __name__ == "__main__":
    main()
