// Deterministic hashing: SHA-256 of the canonical compact text of a value.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_tape.h"
#include "core/json_value.h"
#include "core/normalize.h"

namespace vessa::core {

/// The SHA-256 digest of `bytes` as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

/// The hash of the compact text of `value`. Never fails in practice: the
/// writer cannot; the error type leaves room for a failed write.
Result<std::string> hash_json_value_deterministic(const JsonValue& value);

/// The canonical text of a JSON text and the hash of that text.
struct NormalizedHash {
  CanonicalText normalized;
  std::string hash;
};

/// What `normalize_json` returns for `text`, and its hash; `collapse_from` as
/// for `normalize_json`.
Result<NormalizedHash> normalize_and_hash(std::string_view text,
                                          std::size_t collapse_from = collapse_text_size);

/// The hash part of `normalize_and_hash`.
Result<std::string> deterministic_hash(std::string_view text, std::size_t collapse_from = collapse_text_size);

}  // namespace vessa::core
