"""Native core of the vessa tracing SDK: canonical JSON, hashing, schemas and protocol bytes.

Every function takes only positional-or-keyword parameters, all required.
"""

__all__ = [
    "normalize_json",
    "deterministic_hash",
    "normalize_and_hash",
]

def normalize_json(payload_json: str) -> str:
    """Return the canonical compact JSON text of ``payload_json``.

    Members of every object are sorted by the bytes of their keys, whitespace is
    dropped, and strings and numbers get one fixed form. Raises ``ValueError``
    ("invalid json: ... at line L column C") for text that is not one JSON value.
    """

def deterministic_hash(payload_json: str) -> str:
    """Return the SHA-256 of the canonical text, as 64 lowercase hex digits."""

def normalize_and_hash(payload_json: str) -> tuple[str, str]:
    """Return ``(canonical_text, sha256_hex)`` of ``payload_json`` in one pass."""
