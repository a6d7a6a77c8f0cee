"""Python objects to JSON values and back, observed through process_export_payload_pyobject."""
import collections
import datetime
import decimal
import enum
import math
import os
import sys

import pytest

import vessa_core

np = pytest.importorskip("numpy")

UNSUPPORTED = (
    "unsupported value type for export payload processing: expected None, bool, int, float, "
    "str, list, tuple or dict"
)


def canonical(obj):
    """The payload as the module read it, converted back to Python objects."""
    return vessa_core.process_export_payload_pyobject(obj, None)[0]


def typed(v):
    """`v` with every leaf tagged by its exact type, so 1 and 1.0 and True differ."""
    if isinstance(v, dict):
        return ("dict", [(k, typed(x)) for k, x in v.items()])
    if isinstance(v, list):
        return ("list", [typed(x) for x in v])
    if isinstance(v, float):
        return ("float", math.copysign(1.0, v), abs(v))
    return (type(v).__name__, v)


class Color(enum.IntEnum):
    RED = 3


class Mode(str, enum.Enum):
    FAST = "fast"


class Indexable:
    def __index__(self):
        return 7


class MyInt(int):
    pass


class MyFloat(float):
    pass


class MyStr(str):
    pass


class MyList(list):
    pass


class MyDict(dict):
    pass


Point = collections.namedtuple("Point", "x y")

CONVERTED = [  # (id, object, expected canonical object)
    ("true", True, True),
    ("false", False, False),
    ("one", 1, 1),
    ("negative", -5, -5),
    ("int64 max", 2**63 - 1, 2**63 - 1),
    ("2**63 to float", 2**63, float(2**63)),
    ("below int64 to float", -(2**63) - 1, -float(2**63)),
    ("float stays float", 1.0, 1.0),
    ("negative zero", -0.0, -0.0),
    ("nan", float("nan"), None),
    ("inf", float("inf"), None),
    ("-inf", float("-inf"), None),
    ("IntEnum", Color.RED, 3),
    ("str enum", Mode.FAST, "fast"),
    ("namedtuple", Point(1, "a"), [1, "a"]),
    ("OrderedDict", collections.OrderedDict([("b", 1), ("a", 2)]), {"a": 2, "b": 1}),
    ("Decimal", decimal.Decimal("1.5"), 1.5),
    ("__index__", Indexable(), 7),
    ("tuple", (1, "a"), [1, "a"]),
    ("list", [1, "a"], [1, "a"]),
    ("keys sorted", {"b": 1, "a": 2, "é": 3, "B": 4}, {"B": 4, "a": 2, "b": 1, "é": 3}),
    ("int subclass", MyInt(4), 4),
    ("float subclass", MyFloat(2.5), 2.5),
    ("str subclass", MyStr("s"), "s"),
    ("list subclass", MyList([1]), [1]),
    ("dict subclass", MyDict(k=None), {"k": None}),
    ("empties", {"l": [], "t": (), "d": {}}, {"d": {}, "l": [], "t": []}),
    ("numpy bool", np.bool_(True), True),
    ("numpy int", np.int64(-3), -3),
    ("numpy float", np.float64(0.25), 0.25),
    ("nested", {"x": [None, {"y": (True, 2.5)}]}, {"x": [None, {"y": [True, 2.5]}]}),
]


@pytest.mark.parametrize(("obj", "expected"), [c[1:] for c in CONVERTED], ids=[c[0] for c in CONVERTED])
def test_python_objects_convert_by_the_ordered_type_tests(obj, expected):
    assert typed(canonical(obj)) == typed(expected)
    assert typed(canonical({"k": obj})) == typed({"k": expected})


def test_objects_come_back_as_dicts_in_key_byte_order():
    back = canonical({"b": 1, "a": 2, "\u00e9": 3, "B": 4})
    assert list(back) == ["B", "a", "b", "\u00e9"]


REFUSED = [  # (id, object, exception type, message)
    ("huge int", 10**400, TypeError, UNSUPPORTED),
    ("bytes", b"x", TypeError, UNSUPPORTED),
    ("bytearray", bytearray(b"x"), TypeError, UNSUPPORTED),
    ("set", {1, 2}, TypeError, UNSUPPORTED),
    ("frozenset", frozenset(), TypeError, UNSUPPORTED),
    ("object", object(), TypeError, UNSUPPORTED),
    ("datetime", datetime.datetime(2026, 1, 1), TypeError, UNSUPPORTED),
    ("mapping proxy", type.__dict__["__dict__"].__get__(int), TypeError, UNSUPPORTED),
    ("lone surrogate value", "\ud800", TypeError, UNSUPPORTED),
    ("int key", {1: "x"}, TypeError, "'int' object cannot be cast as 'str'"),
    ("nested failure", {"a": [1, {"b": {3}}]}, TypeError, UNSUPPORTED),
]


@pytest.mark.parametrize(("obj", "exc_type", "message"), [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_unsupported_objects_are_refused(obj, exc_type, message):
    with pytest.raises(exc_type) as info:
        vessa_core.process_export_payload_pyobject(obj, None)
    assert type(info.value) is exc_type
    assert str(info.value) == message


def test_lone_surrogate_key_raises_unicode_encode_error():
    with pytest.raises(UnicodeEncodeError):
        vessa_core.process_export_payload_pyobject({"\ud800": 1}, None)


def nested_lists(depth):
    v = []
    for _ in range(depth - 1):
        v = [v]
    return v


def test_depth_bound_raises_recursion_error_whatever_the_interpreter_limit():
    # 1024 levels convert; the canonical round trip then refuses them as too deep for text.
    with pytest.raises(ValueError) as info:
        vessa_core.process_export_payload_pyobject(nested_lists(1024), None)
    assert str(info.value) == "serialization error: recursion limit exceeded at line 1 column 128"
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        for deep in (nested_lists(1025), nested_lists(200_000)):
            with pytest.raises(RecursionError):
                vessa_core.process_export_payload_pyobject(deep, None)
    finally:
        sys.setrecursionlimit(old)


def test_round_trip_depth_limit_is_127_levels():
    assert vessa_core.process_export_payload_pyobject(nested_lists(127), None)[0] == nested_lists(127)
    with pytest.raises(ValueError) as info:
        vessa_core.process_export_payload_pyobject(nested_lists(128), None)
    assert str(info.value) == "serialization error: recursion limit exceeded at line 1 column 128"


class IndexStr(str):
    def __index__(self):
        return 5


def test_one_str_object_met_as_key_and_as_value_is_read_by_its_own_rule_each_time():
    # A key is read as text whatever its class; a value by the ordered type
    # tests, which make this str subclass an integer. Met again, each stays so.
    s = IndexStr("k")
    plain = "v" * 3
    payload = {s: s, plain: [plain, s, {s: plain}], "z": [s, s]}
    assert typed(canonical(payload)) == typed({"k": 5, "vvv": ["vvv", 5, {"k": "vvv"}], "z": [5, 5]})


def test_a_self_containing_list_stops_at_the_depth_bound():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        vessa_core.process_export_payload_pyobject(loop, None)


def test_list_that_shrinks_while_converted_ends_early():
    items = []

    class Shrinker:
        def __index__(self):
            del items[1:]
            return 1

    items.extend([Shrinker(), 2, 3])
    assert canonical(items) == [1]


def test_dict_that_grows_while_converted_is_a_fault():
    d = {}

    class Grower:
        def __index__(self):
            d["zz"] = 1
            return 1

    d["a"] = Grower()
    with pytest.raises(BaseException) as info:
        vessa_core.process_export_payload_pyobject(d, None)
    assert type(info.value).__module__ == "native_runtime"
    assert type(info.value).__name__ == "FaultException"
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "dictionary changed size during iteration"


def test_a_fault_that_comes_back_through_python_code_is_raised_again():
    class Reentrant:
        def __index__(self):
            d = {}

            class Grower:
                def __index__(self):
                    d["zz"] = 1
                    return 1

            d["a"] = Grower()
            vessa_core.process_export_payload_pyobject(d, None)
            return 1

    with pytest.raises(BaseException) as info:
        vessa_core.process_export_payload_pyobject([Reentrant()], None)
    assert type(info.value).__name__ == "FaultException"
    assert str(info.value) == "dictionary changed size during iteration"


def test_conversion_keeps_reference_counts():
    payload = {"k": [1, 2.5, "s", None, True], "n": {"x": (1,)}}
    key = "k"
    before = (sys.getrefcount(payload), sys.getrefcount(key), sys.getrefcount(payload["k"]))
    for _ in range(1000):
        vessa_core.process_export_payload_pyobject(payload, {"k": {"encoding": 1}})
        with pytest.raises(TypeError):
            vessa_core.process_export_payload_pyobject({key: {1, 2}}, None)
    assert (sys.getrefcount(payload), sys.getrefcount(key), sys.getrefcount(payload["k"])) == before


class DistinctStr(str):
    """Equal texts that a dict still keeps apart."""

    def __eq__(self, other):
        return self is other

    def __hash__(self):
        return id(self)


@pytest.mark.parametrize("order", [("b", "a", "c"), ("c", "b", "a"), ("a", "c", "b")])
def test_keys_of_equal_text_keep_the_later_value_and_sort_by_bytes(order):
    payload = {}
    for rank, key in enumerate(order):
        payload[DistinctStr("k")] = rank
        payload[key] = key
    canonical = vessa_core.process_export_payload_pyobject(payload, None)[0]
    assert list(canonical.items()) == [("a", "a"), ("b", "b"), ("c", "c"), ("k", 2)]


def test_members_sort_by_utf8_bytes_beyond_the_first_eight():
    keys = ["prefix00b", "prefix00", "prefix00a", "prefix00\x00", "prefix0", "é", "Z", "prefix00ab"]
    canonical = vessa_core.process_export_payload_pyobject({k: 1 for k in keys}, None)[0]
    assert list(canonical) == sorted(keys, key=lambda k: k.encode())


def nested_dicts(depth, leaf):
    v = leaf
    for _ in range(depth):
        v = {"k": v, "a": 0.1}
    return v


@pytest.mark.parametrize("depth", [128, 300, 1024])
def test_round_trip_depth_error_points_at_the_128th_bracket_in_key_order(depth):
    # Each level writes {"a":0.1,"k": before the next bracket: 13 bytes.
    with pytest.raises(ValueError) as info:
        vessa_core.process_export_payload_pyobject(nested_dicts(depth, 1), None)
    assert str(info.value) == f"serialization error: recursion limit exceeded at line 1 column {13 * 127 + 1}"
    for below in (nested_dicts(127, 1), nested_dicts(126, [])):
        assert canonical(below) == below


class Raising:
    """__index__ raises the given exception; __float__ gives 2.5."""

    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc

    def __float__(self):
        return 2.5


@pytest.mark.parametrize("exc", [ValueError("x"), TypeError("x"), OverflowError("x"), LookupError("x")])
def test_a_failed_type_test_is_dropped_when_its_exception_is_an_ordinary_one(exc):
    assert canonical([Raising(exc)]) == [2.5]


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), GeneratorExit(), MemoryError()])
def test_exceptions_beyond_ordinary_errors_end_the_conversion(exc):
    with pytest.raises(type(exc)):
        vessa_core.process_export_payload_pyobject({"a": [Raising(exc)]}, None)
    with pytest.raises(type(exc)):
        vessa_core.process_export_payload_pyobject({}, {"a": [Raising(exc)]})


SMALL_STACK_SCRIPT = r"""
import sys, threading, vessa_core

# Inputs stay alive until the process ends: CPython 3.13 itself overflows a 64 KiB thread
# stack when it frees a 1024-deep dict there, whatever the module does.
KEEP = []

def nest(depth, make, leaf=1):
    v = leaf
    for _ in range(depth):
        v = make(v)
    KEEP.append(v)
    return v

results = []

def run():
    cases = [
        (lambda: nest(127, lambda v: [v]), None),
        (lambda: nest(1024, lambda v: {"k": v}), None),
        (lambda: nest(1025, lambda v: (v,)), None),
        (lambda: nest(100_000, lambda v: [v]), None),
        (lambda: {"a": 1}, lambda: nest(1000, lambda v: {"k": v})),
        (lambda: {"body": '{"x":' * 127 + "1" + "}" * 127}, lambda: {"body": {"decoded_type": 1}}),
    ]
    for payload, merges in cases:
        try:
            vessa_core.process_export_payload_pyobject(payload(), merges and merges())
            results.append("ok")
        except (ValueError, RecursionError) as e:
            results.append(type(e).__name__)

threading.stack_size(int(sys.argv[1]) * 1024)
t = threading.Thread(target=run)
t.start()
t.join()
print(" ".join(results))
"""


# Sanitizer builds give every native frame redzones (the core's JSON reader, which nests
# one call per level up to its limit, takes several KiB per level there), so they get a
# larger stack.
SMALL_STACK_KIB = 1024 if "libasan" in os.environ.get("LD_PRELOAD", "") else 64


def test_deep_values_convert_on_a_64_kib_thread_stack():
    import subprocess

    out = subprocess.run([sys.executable, "-c", SMALL_STACK_SCRIPT, str(SMALL_STACK_KIB)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["ok", "ValueError", "RecursionError", "RecursionError", "ok", "ok"]
