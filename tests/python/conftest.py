"""Shared fixtures: Python classes generated from schemas/*.proto by the official compiler."""
import importlib
import sys
from pathlib import Path

import pytest

SCHEMAS = Path(__file__).resolve().parents[2] / "schemas"


@pytest.fixture(scope="session")
def proto(tmp_path_factory):
    """The generated modules: `proto.span` (orlo.vessa.core.v1) and `proto.export` (backend)."""
    from grpc_tools import protoc  # a test extra: the official compiler, bundled
    import grpc_tools

    out = tmp_path_factory.mktemp("generated")
    well_known = Path(grpc_tools.__file__).parent / "_proto"
    files = sorted(str(p.relative_to(SCHEMAS)) for p in SCHEMAS.rglob("*.proto"))
    args = ["protoc", f"-I{SCHEMAS}", f"-I{well_known}", f"--python_out={out}", *files]
    assert protoc.main(args) == 0, "protoc failed on schemas/"
    sys.path.insert(0, str(out))
    try:
        span = importlib.import_module("orlo.vessa.core.v1.span_pb2")
        export = importlib.import_module("orlo.vessa.backend.v1.export_pb2")
    finally:
        sys.path.remove(str(out))

    class Generated:
        pass

    generated = Generated()
    generated.span = span
    generated.export = export
    return generated
