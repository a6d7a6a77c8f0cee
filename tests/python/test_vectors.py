"""The golden vectors in vectors/ replay exactly, and agree with hashlib and the official protobuf runtime."""
import hashlib
import importlib.util
import json
from pathlib import Path

import pytest
from google.protobuf import json_format, struct_pb2

import vessa_core

VECTORS = Path(__file__).resolve().parents[2] / "vectors"


def lines(name):
    with open(VECTORS / name, encoding="ascii") as file:
        return [json.loads(line) for line in file]


def raises(call, message):
    try:
        call()
    except ValueError as error:
        return str(error) == message
    return False


def failures(name, check):
    """Every line of `name` through `check`; the cases whose check is false."""
    cases = lines(name)
    assert cases, f"{name} is empty"
    return [f"{name}:{number} {case['case']}" for number, case in enumerate(cases, 1) if not check(case)]


def reencoded(message_type, data):
    """The official runtime's deterministic encoding of what it decoded from `data`.

    It orders map keys as the module does except where one key is a prefix of another
    or is empty, so Struct bytes are compared by content instead (struct_carries)."""
    message = message_type.FromString(data)
    message.DiscardUnknownFields()
    return message.SerializeToString(deterministic=True)


def as_doubles(value):
    if isinstance(value, dict):
        return {key: as_doubles(item) for key, item in value.items()}
    if isinstance(value, list):
        return [as_doubles(item) for item in value]
    if isinstance(value, int) and not isinstance(value, bool):
        return float(value)
    return value


def struct_carries(struct_bytes, canonical):
    """The official runtime reads from the Struct bytes the canonical value, numbers as doubles."""
    value = json.loads(canonical)
    decoded = json_format.MessageToDict(struct_pb2.Struct.FromString(struct_bytes))
    return decoded == (as_doubles(value) if isinstance(value, dict) else {})


def check_canonical(case):
    text, canonical, digest, struct_bytes = case["input"], case["canonical"], case["sha256"], bytes.fromhex(case["struct_hex"])
    return (vessa_core.normalize_and_hash(text) == (canonical, digest)
            and vessa_core.normalize_json(text) == canonical
            and vessa_core.deterministic_hash(text) == digest
            and vessa_core.object_to_protobuf_struct_bytes(text) == struct_bytes
            and vessa_core.object_to_protobuf_struct_field_count(text) == case["struct_field_count"]
            and hashlib.sha256(canonical.encode()).hexdigest() == digest
            and struct_carries(struct_bytes, canonical)
            and len(struct_pb2.Struct.FromString(struct_bytes).fields) == case["struct_field_count"])


def check_invalid(case):
    functions = (vessa_core.normalize_json, vessa_core.deterministic_hash, vessa_core.normalize_and_hash,
                 vessa_core.object_to_protobuf_struct_bytes, vessa_core.object_to_protobuf_struct_field_count)
    return all(raises(lambda f=f: f(case["input"]), case["error"]) for f in functions)


def check_payload(case):
    payload, merges = case["payload_json"], case["schema_merges_json"]
    if "error" in case:
        return raises(lambda: vessa_core.process_export_payload(payload, merges), case["error"])
    struct_bytes = bytes.fromhex(case["struct_hex"])
    expected = (case["canonical"], case["decoded"], case["value_hash"], case["schema"], case["schema_hash"], struct_bytes)
    return (vessa_core.process_export_payload(payload, merges) == expected
            and vessa_core.normalize_json(payload) == case["canonical"]
            and hashlib.sha256(case["decoded"].encode()).hexdigest() == case["value_hash"]
            and hashlib.sha256(case["schema"].encode()).hexdigest() == case["schema_hash"]
            and vessa_core.object_to_protobuf_struct_bytes(payload) == struct_bytes
            and struct_carries(struct_bytes, case["canonical"]))


def span_arguments(fields):
    return {name: bytes.fromhex(value) if name.endswith("_struct_bytes") and value is not None else value
            for name, value in fields.items()}


def test_canonical_vectors():
    assert failures("canonical.jsonl", check_canonical) == []


def test_invalid_json_vectors():
    assert failures("invalid_json.jsonl", check_invalid) == []


def test_payload_vectors():
    assert failures("payloads.jsonl", check_payload) == []


def test_span_vectors(proto):
    def check(case):
        arguments = span_arguments(case["fields"])
        if "error" in case:
            return raises(lambda: vessa_core.build_span_proto_bytes_pyobject(**arguments), case["error"])
        span = bytes.fromhex(case["span_hex"])
        return (list(case["fields"]) == list(vessa_core.build_span_proto_bytes_pyobject.__text_signature__[1:-1].split(", "))
                and vessa_core.build_span_proto_bytes_pyobject(**arguments) == span
                and reencoded(proto.span.Span, span) == span)

    assert failures("spans.jsonl", check) == []


def test_export_request_vectors(proto):
    def check(case):
        texts = [case[name] for name in ("observable_service_id", "environment", "sdk_version", "sdk_instance_id")]
        spans = [bytes.fromhex(span) for span in case["spans_hex"]]
        if "error" in case:
            return raises(lambda: vessa_core.build_export_spans_request_bytes_pyobject(*texts, spans), case["error"])
        request = bytes.fromhex(case["request_hex"])
        peer = proto.export.ExportSpansRequest(observable_service_id=texts[0], environment=texts[1],
                                               sdk_version=texts[2], sdk_instance_id=texts[3],
                                               spans=[proto.span.Span.FromString(span) for span in spans])
        peer.DiscardUnknownFields()
        return (vessa_core.build_export_spans_request_bytes_pyobject(*texts, spans) == request
                and peer.SerializeToString(deterministic=True) == request)

    assert failures("export_requests.jsonl", check) == []


def test_generator_writes_the_committed_files():
    spec = importlib.util.spec_from_file_location("vectors_generate", VECTORS / "generate.py")
    generate = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generate)
    assert sorted(generate.FILES) == sorted(p.name for p in VECTORS.glob("*.jsonl"))
    for name, cases in generate.FILES.items():
        assert (VECTORS / name).read_text(encoding="ascii") == generate.render(cases), f"run vectors/generate.py: {name}"
