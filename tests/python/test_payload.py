"""Export payload processing: canonical value, member decoding, schema documents, hashes."""
import base64
import binascii
import hashlib
import json
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vessa_core


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def process(payload, merges=None):
    return vessa_core.process_export_payload(payload, merges)


def decoded_member(text, rule):
    """The decoded value of member `m` holding `text` under `rule`."""
    return json.loads(process(json.dumps({"m": text}), json.dumps({"m": rule}))[1])["m"]


def test_result_fields_and_which_value_feeds_which():
    out = process('{"b":1,"a":2}', None)
    schema = '{"properties":{"a":{"properties":{},"type":1},"b":{"properties":{},"type":1}},"type":6}'
    assert out[:5] == ('{"a":2,"b":1}', '{"a":2,"b":1}', sha('{"a":2,"b":1}'), schema, sha(schema))
    assert out[5] == vessa_core.object_to_protobuf_struct_bytes('{"a":2,"b":1}')
    assert process('{"b":1,"a":2}', "{}") == out


def test_embedded_json_member_is_decoded_for_hash_and_schema_only():
    body = base64.b64encode(b'{"z":[1],"y":"v"}').decode()
    payload = json.dumps({"body": body, "status": 200})
    rules = '{"body":{"encoding":1,"decoded_type":1}}'
    canonical, decoded, value_hash, schema, schema_hash, struct = process(payload, rules)
    assert canonical == '{"body":"%s","status":200}' % body
    assert decoded == '{"body":{"y":"v","z":[1]},"status":200}'
    assert value_hash == sha(decoded)
    assert json.loads(schema)["properties"]["body"] == {
        "decoded_type": 1, "encoding": 1, "type": 6,
        "properties": {"y": {"properties": {}, "type": 2},
                       "z": {"items": {"properties": {}, "type": 1}, "properties": {}, "type": 7}},
    }
    assert schema_hash == sha(schema)
    assert struct == vessa_core.object_to_protobuf_struct_bytes(canonical)

    objects = vessa_core.process_export_payload_pyobject(
        {"status": 200, "body": body}, {"body": {"encoding": 1, "decoded_type": 1}})
    assert objects == (json.loads(canonical), value_hash, json.loads(schema), schema_hash, struct)
    assert list(objects[0]) == ["body", "status"]


DECODING = [  # (id, member text, rule, decoded member)
    ("base64 only", base64.b64encode(b'{"a":1}').decode(), {"encoding": 1}, '{"a":1}'),
    ("json only", '{"a":1}', {"decoded_type": 1}, {"a": 1}),
    ("json code 2 keeps string", '{"a":1}', {"decoded_type": 2}, '{"a":1}'),
    ("bad json keeps string", "[1,", {"decoded_type": 1}, "[1,"),
    ("null text", "null", {"decoded_type": 1}, None),
    ("spaces around", " 5 ", {"decoded_type": 1}, 5),
    ("missing padding", "eyJhIjoxfQ", {"encoding": 1}, "eyJhIjoxfQ"),
    ("url-safe alphabet", "-_-_", {"encoding": 1}, "-_-_"),
    ("line break", "eyJh\nIjoxfQ==", {"encoding": 1}, "eyJh\nIjoxfQ=="),
    ("empty decodes to empty", "", {"encoding": 1}, ""),
    ("invalid utf-8", base64.b64encode(b"a\xff\xe2\x82b").decode(), {"encoding": 1}, "a\ufffd\ufffdb"),
    ("base64 fails, json still read", "[1]", {"encoding": 1, "decoded_type": 1}, [1]),
    ("other codes do nothing", "e30=", {"encoding": 2, "decoded_type": 1}, "e30="),
]


@pytest.mark.parametrize(("text", "rule", "expected"), [c[1:] for c in DECODING], ids=[c[0] for c in DECODING])
def test_member_decoding_never_fails_the_call(text, rule, expected):
    assert decoded_member(text, rule) == expected


def test_rules_reach_only_top_level_string_members():
    out = process('{"n":5,"o":{"m":"e30="}}', '{"n":{"encoding":1,"decoded_type":1},"m":{"encoding":1}}')
    assert out[1] == out[0]
    schema = json.loads(out[3])
    assert schema["properties"]["n"] == {"decoded_type": 1, "encoding": 1, "properties": {}, "type": 1}
    assert "encoding" not in schema["properties"]["o"]["properties"]["m"]


@pytest.mark.parametrize(("payload", "schema"), [
    ("[1,2]", '{"items":{"properties":{},"type":1},"properties":{},"type":7}'),
    ('"x"', '{"properties":{},"type":2}'),
    ("null", '{"properties":{},"type":4}'),
])
def test_non_object_payloads_have_no_struct(payload, schema):
    out = process(payload, '{"x":{"encoding":1}}')
    assert (out[0], out[3], out[5]) == (payload, schema, b"")


SCHEMA_DOCUMENTS = [  # (payload, rules, written schema document)
    ('{"user":{"tags":["x",1],"name":"a"},"count":3,"ok":true,"z":null,"e":[]}', None,
     '{"properties":{"count":{"properties":{},"type":1},"e":{"properties":{},"type":7},'
     '"ok":{"properties":{},"type":3},"user":{"properties":{"name":{"properties":{},"type":2},'
     '"tags":{"items":{"properties":{},"type":2},"properties":{},"type":7}},"type":6},'
     '"z":{"properties":{},"type":4}},"type":6}'),
    ('{"count":3}', '{"count":{"encoding":1,"decoded_type":1,"match_importance":0.5}}',
     '{"properties":{"count":{"decoded_type":1,"encoding":1,"match_importance":0.5,'
     '"properties":{},"type":1}},"type":6}'),
    ('{"a":"x"}', '{"a":{"match_importance":1}}',
     '{"properties":{"a":{"match_importance":1.0,"properties":{},"type":2}},"type":6}'),
    ('{"b":{"a":"x"}}', '{"a":{"match_importance":1}}',
     '{"properties":{"b":{"properties":{"a":{"properties":{},"type":2}},"type":6}},"type":6}'),
    ('{"a":1}', '{"a":{"encoding":0}}', '{"properties":{"a":{"encoding":0,"properties":{},"type":1}},"type":6}'),
    ('{"a":1}', '{"a":{"encoding":null}}', '{"properties":{"a":{"properties":{},"type":1}},"type":6}'),
    ('{"a":1}', '{"a":{"encoding":-7,"note":[1,{"x":2}]}}',
     '{"properties":{"a":{"encoding":-7,"properties":{},"type":1}},"type":6}'),
    ('{"a":1}', '{"a":[1,null,0.25]}',
     '{"properties":{"a":{"encoding":1,"match_importance":0.25,"properties":{},"type":1}},"type":6}'),
    ('{"a":1}', '{"a":[]}', '{"properties":{"a":{"properties":{},"type":1}},"type":6}'),
    ('{"a":1}', '{"a":{"encoding":1},"a":{"decoded_type":1}}',
     '{"properties":{"a":{"decoded_type":1,"properties":{},"type":1}},"type":6}'),
    ('{"a":1}', '{"a":{"match_importance":1e400}}', None),
    ('[[],{"a":1}]', None, '{"items":{"properties":{},"type":7},"properties":{},"type":7}'),
    ('{"\\u00e9":1,"a":2,"B":3}', None,
     '{"properties":{"B":{"properties":{},"type":1},"a":{"properties":{},"type":1},'
     '"\u00e9":{"properties":{},"type":1}},"type":6}'),
    ("18446744073709551615", None, '{"properties":{},"type":1}'),
    ("true", None, '{"properties":{},"type":3}'),
]


@pytest.mark.parametrize(("payload", "rules", "schema"), SCHEMA_DOCUMENTS)
def test_schema_documents(payload, rules, schema):
    if schema is None:  # the rules themselves are refused
        with pytest.raises(ValueError):
            process(payload, rules)
        return
    assert process(payload, rules)[3] == schema


MERGES_ERRORS = [  # (schema merges text, message after "invalid json: ")
    ("", "EOF while parsing a value at line 1 column 0"),
    ("[]", "invalid type: sequence, expected a map at line 1 column 0"),
    ('"x"', 'invalid type: string "x", expected a map at line 1 column 3'),
    ('{"a":true}', "invalid type: boolean `true`, expected struct MergeRule at line 1 column 9"),
    ('{"a":"x"}', 'invalid type: string "x", expected struct MergeRule at line 1 column 8'),
    ('{"a":{"encoding":1.0}}', "invalid type: floating point `1.0`, expected i32 at line 1 column 20"),
    ('{"a":{"encoding":2147483648}}', "invalid value: integer `2147483648`, expected i32 at line 1 column 27"),
    ('{"a":{"encoding":-2147483649}}', "invalid value: integer `-2147483649`, expected i32 at line 1 column 28"),
    ('{"a":{"encoding":[1]}}', "invalid type: sequence, expected i32 at line 1 column 17"),
    ('{"a":{"decoded_type":{}}}', "invalid type: map, expected i32 at line 1 column 21"),
    ('{"a":{"match_importance":"x"}}', 'invalid type: string "x", expected f64 at line 1 column 28'),
    ('{"a":{"encoding":1,"encoding":2}}', "duplicate field `encoding` at line 1 column 29"),
    ('{"a":{"encoding":null,"encoding":2}}', "duplicate field `encoding` at line 1 column 32"),
    ('{"a":[1,1,1,1]}', "trailing characters at line 1 column 13"),
    ('{"a":{}} x', "trailing characters at line 1 column 10"),
    ('{"a":{"x":[1,]}}', "expected value at line 1 column 14"),
]


@pytest.mark.parametrize(("merges", "message"), MERGES_ERRORS)
def test_schema_merges_reader_messages(merges, message):
    with pytest.raises(ValueError) as info:
        process('{"a":1}', merges)
    assert str(info.value) == "invalid json: " + message


def test_failure_order():
    with pytest.raises(ValueError) as info:  # the payload is reported before the merges
        process("[1,]", "[]")
    assert str(info.value) == "invalid json: trailing comma at line 1 column 4"
    with pytest.raises(ValueError):  # bad merges fail even when no rule could apply
        process('"x"', "[]")
    with pytest.raises(TypeError) as info:  # the second argument is never converted
        vessa_core.process_export_payload(1, 2)
    assert str(info.value) == "argument 'payload_json': 'int' object cannot be cast as 'str'"
    with pytest.raises(TypeError) as info:
        vessa_core.process_export_payload("{}", 2)
    assert str(info.value) == "argument 'schema_merges_json': 'int' object cannot be cast as 'str'"


def test_python_schema_merges_are_read_as_their_json_text():
    with pytest.raises(ValueError) as info:
        vessa_core.process_export_payload_pyobject({"a": 1}, {"a": {"encoding": True}})
    assert str(info.value) == "invalid json: invalid type: boolean `true`, expected i32 at line 1 column 21"
    out = vessa_core.process_export_payload_pyobject({"a": 1}, {"a": (1, None, 0.5)})
    assert out[2]["properties"]["a"] == {"encoding": 1, "match_importance": 0.5, "properties": {}, "type": 1}
    with pytest.raises(TypeError):
        vessa_core.process_export_payload_pyobject({"a": 1}, {"a": {"encoding": {1}}})


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=40))
def test_base64_member_decodes_like_python(data):
    text = base64.b64encode(data).decode()
    assert decoded_member(text, {"encoding": 1}) == data.decode("utf-8", "replace")


def python_accepts_strictly(text):
    try:
        raw = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None
    return raw if base64.b64encode(raw).decode() == text else None


@settings(max_examples=500, deadline=None)
@given(st.one_of(
    st.text(alphabet="AQgw+/=-_ \nZz09", max_size=12),
    st.binary(max_size=9).map(lambda b: base64.b64encode(b).decode()).flatmap(
        lambda s: st.sampled_from([s, s.rstrip("="), s + "=", s + "====", " " + s, s.replace("A", "-")])),
))
def test_base64_accepts_exactly_the_canonical_forms(text):
    raw = python_accepts_strictly(text)
    expected = text if raw is None else raw.decode("utf-8", "replace")
    assert decoded_member(text, {"encoding": 1}) == expected


def test_base64_leftover_bits_must_be_zero():
    assert base64.b64decode("QR==") == base64.b64decode("QQ==")
    assert decoded_member("QQ==", {"encoding": 1}) == "A"
    assert decoded_member("QR==", {"encoding": 1}) == "QR=="
    assert decoded_member("QUF=", {"encoding": 1}) == "QUF="
    assert decoded_member("QUE=", {"encoding": 1}) == "AA"


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=24))
def test_lossy_utf8_matches_python_replace(data):
    text = base64.b64encode(data).decode()
    assert decoded_member(text, {"encoding": 1}) == data.decode("utf-8", "replace")


KEYS = st.sampled_from(["a", "B", "body", "é", 'q"', "back\\", "tab\t", "\x01", "", "😀", "type"])
# Floats that every reader turns back into the same double, so that a payload object
# and its json.dumps text are the same value.
EXACT_FLOATS = st.integers(-(2**40), 2**40).map(lambda i: i / 64)
SCALARS = st.one_of(
    st.none(), st.booleans(), st.integers(-(2**63), 2**63 - 1), EXACT_FLOATS, st.text(max_size=8))
VALUES = st.recursive(
    SCALARS,
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.dictionaries(KEYS, inner, max_size=5)),
    max_leaves=20)
# Member texts that the rules can decode: Base64 of JSON, plain JSON, or neither.
ENCODED = VALUES.flatmap(lambda v: st.sampled_from([
    base64.b64encode(json.dumps(v).encode()).decode(), json.dumps(v), "not json"]))
RULES = st.dictionaries(KEYS, st.fixed_dictionaries({}, optional={
    "encoding": st.sampled_from([None, 0, 1, 2, -7]),
    "decoded_type": st.sampled_from([None, 0, 1, -2147483648]),
    "match_importance": st.one_of(st.none(), EXACT_FLOATS, st.sampled_from([-0.0, 1e300, 3e-7])),
}), max_size=4)


@settings(max_examples=400, deadline=None)
@given(st.one_of(VALUES, st.dictionaries(KEYS, st.one_of(VALUES, ENCODED), max_size=8)),
       st.one_of(st.none(), RULES))
def test_object_results_match_the_text_results(payload, rules):
    """Both forms give the same hashes and bytes, and objects equal to the texts, key order
    included: the schema objects and the schema text come from separate code."""
    canonical, value_hash, schema, schema_hash, struct = vessa_core.process_export_payload_pyobject(
        payload, rules)
    texts = process(json.dumps(payload), None if rules is None else json.dumps(rules))
    assert (value_hash, schema_hash, struct) == (texts[2], texts[4], texts[5])
    assert (value_hash, schema_hash) == (sha(texts[1]), sha(texts[3]))
    assert json.dumps(canonical) == json.dumps(json.loads(texts[0]))
    assert json.dumps(schema) == json.dumps(json.loads(texts[3]))


def test_schema_objects_are_fresh_and_unshared():
    payload = {"a": [{"x": 1}], "b": {"x": 1}, "c": 1}
    first = vessa_core.process_export_payload_pyobject(payload, {"c": {"encoding": 2}})
    second = vessa_core.process_export_payload_pyobject(payload, {"c": {"encoding": 2}})
    dicts = []

    def walk(v):
        if isinstance(v, dict):
            dicts.append(v)
            for x in v.values():
                walk(x)
        elif isinstance(v, list):
            for x in v:
                walk(x)

    for out in (first, second):
        walk(out[0])
        walk(out[2])
    assert len({id(d) for d in dicts}) == len(dicts)
    first[2]["properties"]["a"]["items"]["properties"]["x"]["type"] = 0
    assert second[2]["properties"]["a"]["items"]["properties"]["x"]["type"] == 1


class Text(str):
    pass


class Number(float):
    pass


class Count(int):
    pass


@pytest.mark.parametrize("payload, expected", [
    ({Text("k"): Text("v")}, {"k": "v"}),
    ({"k": [Number(1.5), Count(7), Text("x")]}, {"k": [1.5, 7, "x"]}),
    ({"b": "x" * 40, "a": [2**63 - 1, -(2**63), 2**63, 0.1, -0.0, 1e300]},
     {"a": [2**63 - 1, -(2**63), 2.0**63, 0.1, -0.0, 1e300], "b": "x" * 40}),
    ([float("nan"), "é😀", {"z": 1, "é": 2, "a": 3}], [None, "é😀", {"a": 3, "z": 1, "é": 2}]),
])
def test_canonical_objects_have_exact_types(payload, expected):
    """Leaves and keys of the canonical payload are plain str, int and float, whatever
    subclass the payload held, and equal the canonical value, key order included."""
    canonical = vessa_core.process_export_payload_pyobject(payload, None)[0]
    assert json.dumps(canonical) == json.dumps(expected)

    def walk(v):
        if isinstance(v, dict):
            for k, x in v.items():
                assert type(k) is str
                walk(x)
        elif isinstance(v, list):
            for x in v:
                walk(x)
        else:
            assert type(v) in (str, int, float, bool, type(None))

    walk(canonical)


def test_a_dict_yielding_more_entries_than_its_size_is_a_fault():
    d = {}

    class Swapper:
        def __index__(self):
            del d["a"]
            d["c"] = 1
            return 1

    d["a"] = Swapper()
    d["b"] = 2
    with pytest.raises(BaseException) as info:
        vessa_core.process_export_payload_pyobject(d, None)
    assert type(info.value).__name__ == "FaultException"
    assert str(info.value) == "dictionary keys changed during iteration"


def test_result_objects_release_what_they_share_with_the_payload():
    key, text, big, weight = "member", "a text longer than fifteen bytes", 2**40 + 1, 2.75
    payload = {key: [text, big, weight], "body": text, "z": {key: text}}
    all_rules = (None, {"body": {"encoding": 1, "decoded_type": 1}}, {key: {"decoded_type": 2}})
    counts = [sys.getrefcount(o) for o in (key, text, big, weight)]
    for rules in all_rules:
        results = [vessa_core.process_export_payload_pyobject(payload, rules) for _ in range(50)]
        assert all(r[0] == payload for r in results)
        del results
        assert [sys.getrefcount(o) for o in (key, text, big, weight)] == counts


def test_calls_made_during_a_call_and_after_any_call_give_the_same_results():
    """A thread keeps its last payload's tape for the next call: a call made by a type test
    in the middle of another, a call after a failed one and a call after a payload larger
    than what a thread keeps give what the same call gives alone."""
    small = {"b": [1, 2.5, "x"], "a": {"k": 2**40}, "body": "eyJ6IjogWzEsIDJdfQ=="}
    large = {f"key{i}": [i, i / 4, f"text {i}"] for i in range(3000)}
    rules = {"body": {"encoding": 1, "decoded_type": 1}}
    alone = vessa_core.process_export_payload_pyobject(small, rules)
    inner = []

    class Calls:
        def __index__(self):
            inner.append(vessa_core.process_export_payload_pyobject(small, rules))
            return 7

    outer = vessa_core.process_export_payload_pyobject({"n": Calls(), **small}, rules)
    assert inner == [alone]
    assert outer[0] == {"n": 7, **small}
    with pytest.raises(TypeError):
        vessa_core.process_export_payload_pyobject({"a": [1, object()]}, None)
    assert vessa_core.process_export_payload_pyobject(small, rules) == alone
    big = vessa_core.process_export_payload_pyobject(large, None)
    assert big[0] == dict(sorted(large.items()))
    assert vessa_core.process_export_payload_pyobject(small, rules) == alone
    assert vessa_core.process_export_payload_pyobject(large, None) == big
