// Export payload processing: canonical value, member decoding, schema, hashes, Struct bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_value.h"
#include "core/schema.h"
#include "core/types.h"

namespace vessa::core {

/// Strict standard Base64 (canonical padding, zero leftover bits, no whitespace).
/// Returns nullopt for any text that is not in that form.
std::optional<std::string> decode_base64_strict(std::string_view text);

/// `bytes` read as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

/// Processes one payload. `schema_merges_json` absent means no rules; present
/// (even empty) it must be valid schema merges text.
Result<ExportPayloadValueResult> process_export_payload_value(
    const JsonValue& payload, std::optional<std::string_view> schema_merges_json);

/// The same for a payload the caller hands over, which saves copying it.
Result<ExportPayloadValueResult> process_export_payload_value(
    JsonValue&& payload, std::optional<std::string_view> schema_merges_json);

/// A top-level member of the decoded payload that differs from the normalized
/// one: its position among the members and its decoded value.
struct DecodedMember {
  std::size_t index;
  JsonValue value;
};

/// What the Python-object form needs. The decoded payload is not built: it is
/// `normalized_value` with `decoded_members` in place of the members at their
/// positions (none when no rule changed anything).
struct ExportPayloadObjects {
  JsonValue normalized_value;
  std::vector<DecodedMember> decoded_members;  // in member order
  SchemaMerges schema_merges;                  // the rules, for the schema's annotations
  std::string value_hash;
  std::string schema_hash;
  std::string proto_struct_bytes;
};

/// process_export_payload_value without building the decoded copy or the schema
/// document: both hashes are taken over texts written straight from the value.
Result<ExportPayloadObjects> process_export_payload_objects(
    JsonValue&& payload, std::optional<std::string_view> schema_merges_json);

/// The texts of process_export_payload: canonical payload, decoded payload,
/// value hash, schema, schema hash, and the Struct bytes.
struct ExportPayloadTexts {
  std::string normalized_json;
  std::string decoded_json;
  std::string value_hash;
  std::string schema_json;
  std::string schema_hash;
  std::string proto_struct_bytes;
};

Result<ExportPayloadTexts> process_export_payload(std::string_view payload_json,
                                                  std::optional<std::string_view> schema_merges_json);

}  // namespace vessa::core
