"""Native core of the vessa tracing SDK: canonical JSON, hashing, schemas and protocol bytes.

Every function takes only positional-or-keyword parameters, all required (an optional
value is passed as ``None``). Text that is not JSON raises ``ValueError`` whose message
starts with "invalid json: " and ends with the line and column of the fault.
The reference is in ``docs/`` of the source tree.
"""

from collections.abc import Iterator, Mapping
from typing import Any, Optional, Protocol, SupportsFloat, SupportsIndex, TypeVar, Union, type_check_only

from typing_extensions import Literal, NotRequired, TypeAlias, TypedDict

__all__ = [
    "normalize_json",
    "deterministic_hash",
    "normalize_and_hash",
    "object_to_protobuf_struct_bytes",
    "object_to_protobuf_struct_field_count",
    "process_export_payload",
    "process_export_payload_pyobject",
    "build_span_proto_bytes_pyobject",
    "build_export_spans_request_bytes_pyobject",
]

__version__: str

# The names below exist only for type checkers (the aliases carry a leading
# underscore, as stub-only names do): import them under `if typing.TYPE_CHECKING:`.

_T_co = TypeVar("_T_co", covariant=True)

@type_check_only
class _ListOrTuple(Protocol[_T_co]):
    # What list and tuple have and bytes, str, set and dict lack: `in` takes any
    # object (bytes wants a buffer or an int), plus index() and count(). A protocol
    # rather than Sequence, so that bytes is refused; covariant, so that a
    # list[int] variable is accepted where list[_JsonInput] would not be.
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[_T_co]: ...
    def __getitem__(self, index: int, /) -> _T_co: ...
    def __contains__(self, value: object, /) -> bool: ...
    def index(self, value: Any, /) -> int: ...
    def count(self, value: Any, /) -> int: ...

_JsonInput: TypeAlias = Union[
    None,
    bool,
    str,
    SupportsIndex,  # int, IntEnum, numpy integers: integers while they fit 64 bits
    SupportsFloat,  # float, Decimal, Fraction, numpy floats: floats, NaN and inf as null
    list["_JsonInput"],
    tuple["_JsonInput", ...],
    dict[str, "_JsonInput"],
    _ListOrTuple["_JsonInput"],
    Mapping[str, "_JsonInput"],  # dict and its subclasses at run time
]
"""What a payload may hold: the Python values the module converts to JSON."""

@type_check_only
class MergeRule(TypedDict, total=False):
    """A rule for one top-level member; a missing key or ``None`` leaves the field absent."""

    encoding: Optional[SupportsIndex]  # 1: the member's string is standard Base64
    decoded_type: Optional[SupportsIndex]  # 1: the member's string is JSON text
    match_importance: Optional[SupportsFloat]  # copied into the schema as a float

_MergeRuleInput: TypeAlias = Union[
    MergeRule,
    Mapping[str, Union[SupportsIndex, SupportsFloat, None]],  # a dict built before the call
    _ListOrTuple[Union[SupportsIndex, SupportsFloat, None]],  # [encoding, decoded_type, match_importance]
]
_SchemaMerges: TypeAlias = Mapping[str, _MergeRuleInput]
"""Rules by top-level member name, as ``process_export_payload_pyobject`` takes them."""

_SchemaType: TypeAlias = Literal[1, 2, 3, 4, 6, 7]
"""1 number, 2 string, 3 boolean, 4 null, 6 object, 7 array (5 is never produced)."""

@type_check_only
class SchemaDocument(TypedDict):
    """The inferred schema of a value, as ``process_export_payload_pyobject`` returns it."""

    type: _SchemaType
    properties: dict[str, "SchemaDocument"]  # empty unless the value is an object
    items: NotRequired["SchemaDocument"]  # the first element's schema, for a non-empty array
    encoding: NotRequired[int]  # from the rule of a top-level member
    decoded_type: NotRequired[int]
    match_importance: NotRequired[float]

def normalize_json(payload_json: str) -> str:
    """Return the canonical compact JSON text of a JSON text.

    Members of every object are sorted by the bytes of their keys, whitespace is
    dropped, and strings and numbers get one fixed form.
    """

def deterministic_hash(payload_json: str) -> str:
    """Return the SHA-256 of the canonical text of a JSON text, as 64 lowercase hex digits."""

def normalize_and_hash(payload_json: str) -> tuple[str, str]:
    """Return the canonical text of a JSON text and its SHA-256, in one pass."""

def object_to_protobuf_struct_bytes(payload_json: str) -> bytes:
    """Return the canonical value of a JSON text as ``google.protobuf.Struct`` bytes.

    A top level that is not an object gives an empty Struct (``b""``).
    """

def object_to_protobuf_struct_field_count(payload_json: str) -> int:
    """Return the number of top-level members of that Struct (0 for a non-object)."""

def process_export_payload(
    payload_json: str, schema_merges_json: Optional[str]
) -> tuple[str, str, str, str, str, bytes]:
    """Process one recorded payload given as JSON text: five texts and the Struct bytes.

    Returns ``(canonical, decoded, value_hash, schema, schema_hash, struct_bytes)``:
    the canonical text, the text with the members that ``schema_merges_json`` selects
    decoded (Base64 and/or embedded JSON), the hash of the decoded payload, its schema
    document, the schema's hash, and the canonical payload as Struct bytes.
    """

def process_export_payload_pyobject(
    payload: _JsonInput, schema_merges: Optional[_SchemaMerges]
) -> tuple[Any, str, SchemaDocument, str, bytes]:
    """Process one recorded payload given as Python objects: five results.

    Returns ``(canonical, value_hash, schema, schema_hash, struct_bytes)``, the
    canonical payload and the schema document as new Python objects.
    """

def build_span_proto_bytes_pyobject(
    trace_id: str,
    span_id: str,
    parent_span_id: str,
    name: str,
    package_name: str,
    instrumentation_name: str,
    submodule_name: str,
    package_type: SupportsIndex,
    environment: Optional[str],
    kind: SupportsIndex,
    input_schema: Union[SchemaDocument, _JsonInput],
    output_schema: Union[SchemaDocument, _JsonInput],
    input_schema_hash: str,
    output_schema_hash: str,
    input_value_hash: str,
    output_value_hash: str,
    status_code: SupportsIndex,
    status_message: str,
    is_pre_app_start: bool,
    is_root_span: bool,
    timestamp_seconds: SupportsIndex,
    timestamp_nanos: SupportsIndex,
    duration_seconds: SupportsIndex,
    duration_nanos: SupportsIndex,
    metadata: _JsonInput,
    input_value: _JsonInput,
    output_value: _JsonInput,
    input_value_proto_struct_bytes: Optional[bytes],
    output_value_proto_struct_bytes: Optional[bytes],
) -> bytes:
    """Return the ``orlo.vessa.core.v1.Span`` bytes of one recorded span.

    ``package_type`` must be 0-11, ``kind`` 0-5 and ``status_code`` 0-2 (else
    ``ValueError``). Struct bytes, when given, win over the matching value.
    """

def build_export_spans_request_bytes_pyobject(
    observable_service_id: str,
    environment: str,
    sdk_version: str,
    sdk_instance_id: str,
    spans: list[bytes],
) -> bytes:
    """Return the ``orlo.vessa.backend.v1.ExportSpansRequest`` bytes of a list of encoded spans.

    Each span is decoded and re-encoded canonically; one that does not decode
    raises ``ValueError``.
    """
