"""The JSON reader as callers see it: what it accepts, the values it makes, its messages."""
import json

import pytest

import vessa_core

CONTROL = "control character (\\u0000-\\u001F) found while parsing a string"
SYNTAX_ERRORS = [  # (input text, reader message with position)
    ("", "EOF while parsing a value at line 1 column 0"),
    ("   ", "EOF while parsing a value at line 1 column 3"),
    ("\n", "EOF while parsing a value at line 2 column 0"),
    ("[1", "EOF while parsing a list at line 1 column 2"),
    ('{"a":1', "EOF while parsing an object at line 1 column 6"),
    ('"abc', "EOF while parsing a string at line 1 column 4"),
    ("[1,]", "trailing comma at line 1 column 4"),
    ('{"a":1,}', "trailing comma at line 1 column 8"),
    ("[1 2]", "expected `,` or `]` at line 1 column 4"),
    ('{"a":1 "b":2}', "expected `,` or `}` at line 1 column 8"),
    ('{"a" 1}', "expected `:` at line 1 column 6"),
    ("{1:2}", "key must be a string at line 1 column 2"),
    ("1 2", "trailing characters at line 1 column 3"),
    ("nul", "EOF while parsing a value at line 1 column 3"),
    ("nulx", "expected ident at line 1 column 4"),
    ("+1", "expected value at line 1 column 1"),
    ("\ufeff1", "expected value at line 1 column 1"),  # a byte-order mark is not whitespace
    ("01", "invalid number at line 1 column 2"),
    ("1.", "EOF while parsing a value at line 1 column 2"),
    ("-x", "invalid number at line 1 column 2"),
    ("1e400", "number out of range at line 1 column 5"),
    ("1e21474836480", "number out of range at line 1 column 12"),
    ('"a\tb"', CONTROL + " at line 1 column 3"),
    ('"a\nb"', CONTROL + " at line 2 column 0"),
    ('"\\x"', "invalid escape at line 1 column 3"),
    ('"\\u12x4"', "invalid escape at line 1 column 7"),
    ('"\\udc00"', "lone leading surrogate in hex escape at line 1 column 7"),
    ('"\\ud800"', "unexpected end of hex escape at line 1 column 8"),
    ('"\\ud800\\u0041"', "lone leading surrogate in hex escape at line 1 column 13"),
    ('"é" x', "trailing characters at line 1 column 6"),  # columns count bytes
    ("[1,\r\n]", "trailing comma at line 2 column 1"),
    ("[" * 128 + "]" * 128, "recursion limit exceeded at line 1 column 128"),
]


@pytest.mark.parametrize(
    ("text", "message"), SYNTAX_ERRORS, ids=[repr(t[:20]) for t, _ in SYNTAX_ERRORS])
def test_syntax_errors_name_the_position(text, message):
    with pytest.raises(ValueError) as info:
        vessa_core.normalize_json(text)
    assert str(info.value) == "invalid json: " + message


VALUES = [  # (input text, canonical text): numbers keep their kind, escapes are decoded
    ("0", "0"),
    ("-0", "-0.0"),
    ("1.0", "1.0"),
    ("1E2", "100.0"),
    ("18446744073709551615", "18446744073709551615"),
    ("18446744073709551616", "1.8446744073709552e+19"),
    ("-9223372036854775808", "-9223372036854775808"),
    ("-9223372036854775809", "-9.223372036854776e+18"),
    # read as the double written 1.2345678901234567e+20 (not the nearest); that text reads back
    # as the double written ...68, which the round trip keeps
    ("123456789012345680000", "1.2345678901234568e+20"),
    ("100000000000000000000e-20", "1.0"),
    ("1e-400", "0.0"),
    ("-1e-400", "-0.0"),
    ("0e99999999999", "0.0"),
    ('"\\u0009\\/\\u00e9"', '"\\t/é"'),
    ('"\\ud83d\\ude00"', '"\U0001F600"'),
    ('{"b":1,"a":2,"b":3}', '{"a":2,"b":3}'),
    (' { "a" : [ 1 , 2 ] } ', '{"a":[1,2]}'),
    ("[" * 127 + "]" * 127, "[" * 127 + "]" * 127),
]


@pytest.mark.parametrize(("text", "expected"), VALUES, ids=[repr(t[:20]) for t, _ in VALUES])
def test_values_read_as_specified(text, expected):
    assert vessa_core.normalize_json(text) == expected


@pytest.mark.parametrize("text", ['{"x":[1,"a\\"b",null,true,{"y":-5}]}', '["\\u0000", "\\u001f"]'])
def test_integer_and_string_documents_agree_with_the_standard_library(text):
    assert json.loads(vessa_core.normalize_json(text)) == json.loads(text)
