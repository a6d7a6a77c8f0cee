// Export payload processing: canonical value, member decoding, schema, hashes, Struct bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_tape.h"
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

/// The top-level members of the decoded payload that differ from the
/// canonical ones, as splices into the canonical payload's tape, with what
/// they view.
struct DecodedMembers {
  std::vector<TapeSplice> splices;  // in member order
  std::vector<std::unique_ptr<JsonTape>> tapes;
  std::vector<std::unique_ptr<std::string>> texts;  // decoded Base64, viewed by the tapes
};

/// What one payload yields besides its canonical value, which stays in the
/// tape it was processed in. The decoded payload is that tape with
/// `decoded.splices` applied.
struct PayloadTapeResult {
  SchemaMerges merges;  // the rules, for the schema's annotations
  DecodedMembers decoded;
  std::string value_hash;
  std::string schema_hash;
  std::string proto_struct_bytes;
};

/// The texts the text form returns besides the hashes.
struct PayloadTexts {
  std::string normalized_json;
  std::string decoded_json;
  std::string schema_json;
};

/// process_export_payload_value over a payload held as a tape, without a
/// value tree: the round trip settles the tape in place, and every result is
/// written from it. Fills `texts` when given.
Result<PayloadTapeResult> process_export_payload_tape(
    JsonTape& tape, std::optional<std::string_view> schema_merges_json,
    PayloadTexts* texts = nullptr);

/// The same but for the schema: `schema_hash` is left empty, for a caller that
/// walks the schema document itself, a `SchemaTextSink` among its sinks, and
/// hashes that text (as `process_export_payload_tape` does).
Result<PayloadTapeResult> process_export_payload_tape_but_schema(
    JsonTape& tape, std::optional<std::string_view> schema_merges_json,
    PayloadTexts* texts = nullptr);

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
