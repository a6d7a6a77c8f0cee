"""A hostile caller: hooks that drop the caller's references or raise the user's signal,
threads with small stacks, and an exhausted address space."""
import ctypes
import gc
import os
import subprocess
import sys
import textwrap

import pytest

import vessa_core

SPAN_ARGS = dict(
    span_id="s" * 16, parent_span_id="", name="n", package_name="p", instrumentation_name="i",
    submodule_name="m", package_type=1, environment=None, kind=1, input_schema=None,
    output_schema=None, input_schema_hash="", output_schema_hash="", input_value_hash="",
    output_value_hash="", status_code=0, status_message="", is_pre_app_start=False,
    is_root_span=True, timestamp_seconds=1, timestamp_nanos=2, duration_seconds=3,
    duration_nanos=4, metadata=None, input_value=None, output_value=None,
    input_value_proto_struct_bytes=None, output_value_proto_struct_bytes=None,
)


# ---- Arguments stay alive for the whole call, whoever else drops them.

def call_with_own_dict(function, kwargs):
    """Calls as a C caller does: the module receives `kwargs` itself as its keyword dict."""
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    return call(function, (), kwargs)


def call_with_keywords(function, kwargs):
    """Calls as Python code does; the interpreter copies `kwargs` into a dict of its own."""
    return function(**kwargs)


def clear_keyword_dicts(hook):
    """Empties every dict that holds the span's keyword arguments and refers to `hook`
    directly or through one container (as gc.get_referrers lets any code find them), then
    reuses the freed memory with strings of the trace_id's size."""
    for holder in [hook, *gc.get_referrers(hook)]:
        for d in gc.get_referrers(holder):
            if isinstance(d, dict) and "trace_id" in d:
                d.clear()
    return ["%032d" % i for i in range(2000)]


class DropsKeywordsInIndex:
    def __index__(self):
        self.churn = clear_keyword_dicts(self)
        return 1


class DropsKeywordsInFloat:
    def __float__(self):
        self.churn = clear_keyword_dicts(self)
        return 1.5


HOSTILE_ARGUMENTS = [  # (id, overrides: the hook's place)
    ("__index__ of package_type", lambda: {"package_type": DropsKeywordsInIndex()}),
    ("__float__ inside metadata", lambda: {"metadata": {"x": DropsKeywordsInFloat()}}),
]


@pytest.mark.parametrize("caller", [call_with_own_dict, call_with_keywords])
@pytest.mark.parametrize(("place", "overrides"), HOSTILE_ARGUMENTS, ids=[p for p, _ in HOSTILE_ARGUMENTS])
def test_arguments_outlive_a_hook_that_drops_the_keyword_dict(proto, caller, place, overrides):
    # Made at run time, so that the keyword dict holds the only reference.
    trace_id = "".join(format(b, "02x") for b in os.urandom(16))
    expected = trace_id.encode()
    kwargs = dict(SPAN_ARGS, trace_id=trace_id, **overrides())
    del trace_id
    span = proto.span.Span.FromString(caller(vessa_core.build_span_proto_bytes_pyobject, kwargs))
    assert span.trace_id.encode() == expected
    assert span.package_type == 1
    assert kwargs == {}  # the hook ran and emptied the caller's dict
    if "metadata" in place:
        assert dict(span.metadata) == {"x": 1.5}


# ---- The user's signal, an exit and an exhausted heap pass through the type tests.

def raiser(exc):
    def hook(*_):
        raise exc
    return hook


def with_hook(method, exc):
    """An object whose `method` raises `exc` (the numpy boolean test calls `__bool__` on a
    type that says it is numpy's bool_)."""
    if method == "__bool__":
        return type("bool_", (), {"__module__": "numpy", "__bool__": raiser(exc)})()
    return type("Hooked", (), {method: raiser(exc)})()


class RaisingModuleName(type):
    """A metaclass whose `__module__` (read by the numpy boolean test) raises."""
    exc = None

    @property
    def __module__(cls):
        raise RaisingModuleName.exc


SIGNALS = [KeyboardInterrupt(), SystemExit(3), GeneratorExit(), MemoryError()]
HOOKS = ["__bool__", "__index__", "__float__", "type.__module__"]


def hooked(method, exc):
    if method == "type.__module__":
        RaisingModuleName.exc = exc
        return RaisingModuleName("Hooked", (), {})()
    return with_hook(method, exc)


def value_calls(obj):
    """Every place a Python value is converted by the ordered type tests."""
    return [
        lambda: vessa_core.process_export_payload_pyobject({"a": [obj]}, None),
        lambda: vessa_core.process_export_payload_pyobject(1, {"a": {"match_importance": obj}}),
        lambda: vessa_core.build_span_proto_bytes_pyobject(
            **dict(SPAN_ARGS, trace_id="t", metadata={"a": obj})),
    ]


@pytest.mark.parametrize("exc", SIGNALS, ids=[type(e).__name__ for e in SIGNALS])
@pytest.mark.parametrize("method", HOOKS)
def test_a_signal_raised_in_a_type_test_reaches_the_caller_unchanged(method, exc):
    for call in value_calls(hooked(method, exc)):
        with pytest.raises(type(exc)) as info:
            call()
        assert info.value is exc


@pytest.mark.parametrize("exc", SIGNALS, ids=[type(e).__name__ for e in SIGNALS])
def test_a_signal_raised_by_an_integer_argument_reaches_the_caller_unchanged(exc):
    with pytest.raises(type(exc)) as info:
        vessa_core.build_span_proto_bytes_pyobject(
            **dict(SPAN_ARGS, trace_id="t", package_type=with_hook("__index__", exc)))
    assert info.value is exc


def test_an_ordinary_exception_in_a_type_test_is_still_dropped():
    class IndexFails:
        __index__ = raiser(ValueError("no index"))

        def __float__(self):
            return 2.5

    assert vessa_core.process_export_payload_pyobject([IndexFails()], None)[0] == [2.5]
    with pytest.raises(TypeError) as info:
        vessa_core.process_export_payload_pyobject([with_hook("__float__", ArithmeticError())], None)
    assert str(info.value).startswith("unsupported value type for export payload processing")


# ---- Small thread stacks: every Python-object function at its deepest accepted input and
# one deeper, on a 64 KiB thread stack, gives what it gives on the main thread.

SMALL_STACK = """
import sys, threading
import vessa_core
SPAN_ARGS = {span_args!r}
# Every input stays alive until the process ends: CPython 3.13 itself overflows a 64 KiB
# thread stack when it frees a 1024-deep dict there, whatever the module does.
KEEP = []

def lists(depth, leaf=1):
    v = leaf
    for _ in range(depth):
        v = [v]
    KEEP.append(v)
    return v

def dicts(depth, leaf=1):
    v = leaf
    for _ in range(depth):
        v = {{"k": v}}
    KEEP.append(v)
    return v

def schema(depth):
    v = {{"properties": {{}}, "type": 1}}
    for _ in range(depth - 1):
        v = {{"properties": {{"k": v}}, "type": 6}}
    KEEP.append(v)
    return v

def span(**overrides):
    return vessa_core.build_span_proto_bytes_pyobject(**dict(SPAN_ARGS, trace_id="t", **overrides))

def outcome(call):
    try:
        return ("ok", call())
    except BaseException as e:
        return (type(e).__name__, str(e))

call = lambda: {call}
on_main = outcome(call)
threading.stack_size({stack_kib} * 1024)
on_small = []
thread = threading.Thread(target=lambda: on_small.append(outcome(call)))
thread.start()
thread.join()
assert on_small == [on_main], (on_small, on_main)
print(on_main[0], on_main[1] if on_main[0] != "ok" else "")
"""

TOO_DEEP = "RecursionError maximum nesting depth of 1024 exceeded while converting a Python object"
TEXT_DEPTH = "ValueError serialization error: recursion limit exceeded at line 1 column 128"

STACK_CASES = [  # (id, call, start of the printed outcome)
    ("payload 127 lists", "vessa_core.process_export_payload_pyobject(lists(127), None)", "ok"),
    ("payload 128 lists", "vessa_core.process_export_payload_pyobject(lists(128), None)",
     TEXT_DEPTH),
    ("payload 1024 lists", "vessa_core.process_export_payload_pyobject(lists(1024), None)",
     TEXT_DEPTH),
    ("payload 1025 lists", "vessa_core.process_export_payload_pyobject(lists(1025), None)",
     TOO_DEEP),
    ("payload 127 dicts under rules",
     "vessa_core.process_export_payload_pyobject(dicts(127), {'k': {'match_importance': 1}})",
     "ok"),
    ("payload 1024 dicts failing at the leaf",
     "vessa_core.process_export_payload_pyobject(dicts(1024, leaf=object()), None)",
     "TypeError unsupported value type"),
    ("payload 1025 dicts", "vessa_core.process_export_payload_pyobject(dicts(1025), None)",
     TOO_DEEP),
    ("merges 1024 failing at the leaf",
     "vessa_core.process_export_payload_pyobject(1, dicts(1024, leaf=set()))",
     "TypeError unsupported value type"),
    ("merges 1024", "vessa_core.process_export_payload_pyobject(1, lists(1024))",
     "ValueError invalid json: invalid type: sequence"),
    ("merges 1025", "vessa_core.process_export_payload_pyobject(1, dicts(1025))", TOO_DEEP),
    ("span metadata 1024", "span(metadata=dicts(1024))", "ok"),
    ("span metadata 1025", "span(metadata=dicts(1025))", TOO_DEEP),
    ("span input value 1024 lists", "span(input_value=lists(1024))", "ok"),
    ("span output value 1025", "span(output_value=lists(1025))", TOO_DEEP),
    ("span schema of a 127-level payload", "span(input_schema=schema(128))", "ok"),
    ("span schema 512", "span(input_schema=schema(512))", "ok"),
    ("span schema 513", "span(output_schema=schema(513))", TOO_DEEP),
    ("span schema 1024 lists", "span(input_schema=lists(1024))", "ok"),
    ("span schema 1025 lists", "span(input_schema=lists(1025))", TOO_DEEP),
    ("export request", "vessa_core.build_export_spans_request_bytes_pyobject("
     "'s', 'e', 'v', 'i', [span(metadata=dicts(33))] * 3)", "ok"),
    ("export request one deeper", "vessa_core.build_export_spans_request_bytes_pyobject("
     "'s', 'e', 'v', 'i', [span(metadata=dicts(34))])", "ValueError serialization error"),
]


# Sanitizer builds give every native frame redzones (the core's JSON reader takes several
# KiB per level there), so they get a larger stack.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
STACK_KIB = 1024 if SANITIZED else 64


def run_python(source, **kwargs):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", source], capture_output=True, text=True,
                          env=env, timeout=300, **kwargs)


@pytest.mark.parametrize(("call", "expected"), [c[1:] for c in STACK_CASES], ids=[c[0] for c in STACK_CASES])
def test_deepest_inputs_on_a_64_kib_thread_stack(call, expected):
    run = run_python(SMALL_STACK.format(span_args=SPAN_ARGS, call=call, stack_kib=STACK_KIB))
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.startswith(expected)


# ---- An exhausted address space: every failure is a MemoryError and the process lives on.
# Each call runs on a thread of its own: the first C++ exception a thread throws needs
# memory of its own, and a thread's first call is where an exhausted heap used to end the
# process ("cannot allocate memory for thread-local data: ABORT").

LIMITED = """
import ctypes, json, resource, threading
import vessa_core
SPAN_ARGS = {span_args!r}
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
libc.mallopt(-8, 1)  # M_ARENA_MAX: every thread takes its memory from the heap the limit bounds
payload = [{{"k%05d" % i: [i, "v" * (i % 9), {{"x": i * 0.5, "y": None}}]}} for i in range(20000)]
text = json.dumps(payload)
CALLS = {{
    "process_export_payload_pyobject":
        lambda: vessa_core.process_export_payload_pyobject({{"p": payload}}, {{"p": {{"encoding": 1}}}}),
    "process_export_payload": lambda: vessa_core.process_export_payload(text, None),
    "normalize_and_hash": lambda: vessa_core.normalize_and_hash(text),
    "object_to_protobuf_struct_bytes": lambda: vessa_core.object_to_protobuf_struct_bytes(
        '{{"p":' + text + '}}'),
    "build_span_proto_bytes_pyobject": lambda: vessa_core.build_span_proto_bytes_pyobject(
        **dict(SPAN_ARGS, trace_id="t", metadata={{"p": payload}})),
}}
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
ballast = (ctypes.c_void_p * 400000)()

def mapped():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

def exhaust_heap():
    n, size = 0, 1 << 16
    while size >= 16 and n < len(ballast):
        p = libc.malloc(size)
        if p:
            ballast[n] = p
            n += 1
        else:
            size //= 2
    return n

outcomes = []

def run(call, margin, exhausted):
    libc.malloc_trim(0)
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + margin, hard))
    n = exhaust_heap() if exhausted else 0
    try:
        call()
        outcomes.append("ok")
    except MemoryError:
        outcomes.append("MemoryError")
    except BaseException as e:
        outcomes.append("%s: %s" % (type(e).__name__, e))
    finally:
        for i in range(n):
            libc.free(ballast[i])
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))

for margin, exhausted in {trials!r}:
    thread = threading.Thread(target=run, args=(CALLS[{name!r}], margin, exhausted))
    thread.start()
    thread.join()
print(sorted(set(outcomes)))
"""

LIMITED_FUNCTIONS = ["process_export_payload_pyobject", "process_export_payload", "normalize_and_hash",
                     "object_to_protobuf_struct_bytes", "build_span_proto_bytes_pyobject"]
needs_address_space_limits = pytest.mark.skipif(
    SANITIZED or not sys.platform.startswith("linux"),
    reason="a sanitizer reserves its own address space; the limit and the heap are glibc's")


def run_limited(name, trials):
    run = run_python(LIMITED.format(span_args=SPAN_ARGS, name=name, trials=trials))
    assert run.returncode == 0, run.stderr[-2000:]
    return run.stdout.strip()


@needs_address_space_limits
@pytest.mark.parametrize("name", LIMITED_FUNCTIONS)
def test_a_call_that_finds_the_heap_exhausted_raises_memory_error(name):
    assert run_limited(name, [(1 << 20, True)] * 3) == "['MemoryError']"


@needs_address_space_limits
@pytest.mark.parametrize("name", LIMITED_FUNCTIONS)
def test_every_failure_under_a_tight_address_space_is_memory_error(name):
    # From no room at all to enough for the call, in steps that end it at different places.
    margins = [(step * 640 << 10, False) for step in range(40)]
    assert run_limited(name, margins) == "['MemoryError', 'ok']"

