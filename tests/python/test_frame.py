"""The call frame shared by every function: binding, argument kinds, errors, module surface."""
import ctypes
import inspect
import subprocess
import sys
import textwrap

import pytest

import vessa_core

FUNCTIONS = [  # (name, parameters) in registration order
    ("normalize_json", ["payload_json"]),
    ("deterministic_hash", ["payload_json"]),
    ("normalize_and_hash", ["payload_json"]),
    ("object_to_protobuf_struct_bytes", ["payload_json"]),
    ("object_to_protobuf_struct_field_count", ["payload_json"]),
    ("process_export_payload", ["payload_json", "schema_merges_json"]),
    ("process_export_payload_pyobject", ["payload", "schema_merges"]),
    ("build_span_proto_bytes_pyobject", [
        "trace_id", "span_id", "parent_span_id", "name", "package_name", "instrumentation_name",
        "submodule_name", "package_type", "environment", "kind", "input_schema", "output_schema",
        "input_schema_hash", "output_schema_hash", "input_value_hash", "output_value_hash",
        "status_code", "status_message", "is_pre_app_start", "is_root_span", "timestamp_seconds",
        "timestamp_nanos", "duration_seconds", "duration_nanos", "metadata", "input_value",
        "output_value", "input_value_proto_struct_bytes", "output_value_proto_struct_bytes"]),
    ("build_export_spans_request_bytes_pyobject", [
        "observable_service_id", "environment", "sdk_version", "sdk_instance_id", "spans"]),
]
REGISTERED = FUNCTIONS


def test_module_surface():
    assert vessa_core.__doc__ == ""
    assert vessa_core.__all__ == [name for name, _ in REGISTERED]
    for name, params in REGISTERED:
        f = getattr(vessa_core, name)
        assert f.__doc__ is None
        assert f.__module__ == "vessa_core"
        assert f.__self__ is vessa_core
        assert f.__text_signature__ == "(" + ", ".join(params) + ")"
        sig = inspect.signature(f)
        assert list(sig.parameters) == params
        assert all(
            p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD and p.default is inspect.Parameter.empty
            for p in sig.parameters.values()
        )


class StrSubclass(str):
    pass


BINDING_ERRORS = [  # (function name, args, kwargs, exception type, message)
    ("normalize_json", (), {}, TypeError,
     "normalize_json() missing 1 required positional argument: 'payload_json'"),
    ("normalize_json", ("{}", "{}"), {}, TypeError,
     "normalize_json() takes 1 positional arguments but 2 were given"),
    ("normalize_json", ("{}", "{}"), {"x": 1}, TypeError,
     "normalize_json() takes 1 positional arguments but 2 were given"),
    ("normalize_json", (), {"x": "{}"}, TypeError,
     "normalize_json() got an unexpected keyword argument 'x'"),
    ("normalize_json", (), {"Payload_json": "{}"}, TypeError,
     "normalize_json() got an unexpected keyword argument 'Payload_json'"),
    ("normalize_json", ("{}",), {"payload_json": "{}"}, TypeError,
     "normalize_json() got multiple values for argument 'payload_json'"),
    ("normalize_json", (5,), {}, TypeError,
     "argument 'payload_json': 'int' object cannot be cast as 'str'"),
    ("normalize_json", (b"{}",), {}, TypeError,
     "argument 'payload_json': 'bytes' object cannot be cast as 'str'"),
    ("normalize_json", (None,), {}, TypeError,
     "argument 'payload_json': 'NoneType' object cannot be cast as 'str'"),
    ("normalize_json", (), {"payload_json": 1.5}, TypeError,
     "argument 'payload_json': 'float' object cannot be cast as 'str'"),
    ("process_export_payload", (), {}, TypeError,
     "process_export_payload() missing 2 required positional arguments: 'payload_json' and 'schema_merges_json'"),
    ("process_export_payload", (), {"schema_merges_json": "[]"}, TypeError,
     "process_export_payload() missing 1 required positional argument: 'payload_json'"),
    ("process_export_payload", ("{}",), {"schema_merges_json": None, "payload_json": "{}"}, TypeError,
     "process_export_payload() got multiple values for argument 'payload_json'"),
    ("normalize_json", ("[1,]",), {}, ValueError,
     "invalid json: trailing comma at line 1 column 4"),
]


@pytest.mark.parametrize(("name", "args", "kwargs", "exc_type", "message"), BINDING_ERRORS)
def test_binding_and_kind_errors(name, args, kwargs, exc_type, message):
    with pytest.raises(exc_type) as info:
        getattr(vessa_core, name)(*args, **kwargs)
    assert type(info.value) is exc_type
    assert str(info.value) == message
    assert info.value.__cause__ is None


def test_keyword_and_positional_calls_agree_and_subclass_is_text():
    assert vessa_core.normalize_json(payload_json='{"b":1}') == vessa_core.normalize_json('{"b":1}')
    assert vessa_core.normalize_json(StrSubclass(' [1] ')) == "[1]"


def test_lone_surrogate_raises_the_interpreters_error_without_prefix():
    with pytest.raises(UnicodeEncodeError) as info:
        vessa_core.normalize_json('"\ud800"')
    assert not str(info.value).startswith("argument")


def test_arguments_keep_their_reference_counts():
    text = '{"a": [1, 2.5, "x"]}'
    bad = 12345678901
    before = (sys.getrefcount(text), sys.getrefcount(bad))
    for _ in range(1000):
        vessa_core.normalize_and_hash(text)
        with pytest.raises(TypeError):
            vessa_core.normalize_json(bad)
    assert (sys.getrefcount(text), sys.getrefcount(bad)) == before


def test_a_second_init_returns_the_same_module():
    init = ctypes.PyDLL(vessa_core.__file__).PyInit_vessa_core
    init.restype = ctypes.py_object
    assert init() is vessa_core
    assert vessa_core.__all__ == [name for name, _ in REGISTERED]


def test_sub_interpreter_import_is_refused():
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no sub-interpreter runner in this interpreter")
    code = textwrap.dedent(
        """
        import _testcapi, vessa_core
        rc = _testcapi.run_in_subinterp("import vessa_core")
        print("rc", rc)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert "rc -1" in out.stdout
    assert "ImportError" in out.stderr and "sub-interpreters" in out.stderr
