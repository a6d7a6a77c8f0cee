/*
 * Turns an export payload, given as a JSON text or value, into its normalized text, its decoded
 * text, a hash of the decoded text, a schema and its hash, and protobuf Struct bytes.
 * process_export_payload picks the road. A text that fits a tape is read into one and goes through
 * process_export_payload_tape, which settles floats in place, splices in decoded members and
 * writes the texts, schema and Struct bytes straight from the tape. A longer text is parsed into a
 * JsonValue and takes the value road, process_export_payload_value. Schema merges name root-object
 * members whose string is to be base64-decoded, read as JSON, or both, and both roads apply them.
 * The strict base64 decoder and the lossy UTF-8 decoder serve both roads.
 */
#include "core/payload.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "core/block_cache.h"
#include "core/hash.h"
#include "core/json_canonical.h"
#include "core/json_read.h"
#include "core/json_tape_read.h"
#include "core/json_write.h"
#include "core/normalize.h"
#include "core/protobuf_struct.h"
#include "core/schema.h"
#include "core/schema_write.h"
#include "core/utf8.h"

namespace vessa::core {
namespace {

// Compared against a MergeRule's encoding and decoded_type fields; any other value there turns
// that step off.
constexpr std::int32_t encoding_base64 = 1;
constexpr std::int32_t decoded_type_json = 1;

// Marks a byte outside the alphabet, '=' included. Its top two bits are set while every alphabet
// index is below 64, which the per-group check relies on.
constexpr std::uint8_t base64_invalid = 0xFF;

// Built at compile time: each alphabet byte maps to its index, every other byte to base64_invalid.
constexpr std::array<std::uint8_t, 256> make_base64_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = base64_invalid;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr auto base64_table = make_base64_table();

// Written by decode_utf8_lossy in place of each byte run that is not a complete sequence.
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Applies one rule to a member value; leaves it alone when a step does not apply or fails.
// Returns whether the value changed.
bool decode_member(JsonValue& value, const MergeRule& rule) {
  bool changed = false;
  if (rule.encoding == encoding_base64 && value.is_string()) {
    if (auto bytes = decode_base64_strict(value.as_string())) {
      value = JsonValue(decode_utf8_lossy(*bytes));
      changed = true;
    }
  }
  // Runs after the base64 step and sees its result, so a base64 string holding JSON text becomes
  // the parsed value; a text that does not parse leaves the string as the first step left it.
  if (rule.decoded_type == decoded_type_json && value.is_string()) {
    auto parsed = read_json_text(value.as_string());
    if (parsed) {
      value = std::move(parsed).value();
      changed = true;
    }
  }
  return changed;
}

// A member that is not a string, or a rule with neither step turned on, is left as it is.
bool rule_applies(const JsonValue& member, const MergeRule& rule) {
  return member.is_string() &&
         (rule.encoding == encoding_base64 || rule.decoded_type == decoded_type_json);
}

// The value road, the reference of the tape road: every result from a value
// tree, as the definitions state them.
ExportPayloadValueResult process_normalized(JsonValue normalized, const SchemaMerges& merges) {
  ExportPayloadValueResult r;
  // decoded_value starts as a copy, so `normalized` stays unchanged for the Struct bytes and is
  // moved into the result only after its last read.
  r.decoded_value = normalized;
  // Only the members of a root object are decoded; a rule naming an absent member does nothing.
  if (!merges.empty() && r.decoded_value.is_object()) {
    for (auto& [name, member] : r.decoded_value.as_object()) {
      const auto rule = merges.find(name);
      if (rule != merges.end() && rule_applies(member, rule->second)) decode_member(member, rule->second);
    }
  }
  // The schema and both hashes come from the decoded value, the Struct bytes from the normalized
  // one.
  r.schema = generate_schema_json_value(r.decoded_value, merges, true);
  r.value_hash = sha256_hex(write_json_text(r.decoded_value));
  r.schema_hash = sha256_hex(write_json_text(r.schema));
  r.proto_struct_bytes = encode_json_object_as_struct(normalized);
  r.normalized_value = std::move(normalized);
  return r;
}

Result<SchemaMerges> read_merges(std::optional<std::string_view> merges_json) {
  // No merges text means an empty rule set, not an error.
  if (!merges_json) return SchemaMerges();
  return parse_schema_merges(*merges_json);
}

// The tape road's member decoding: for each rule, in name order, the member of
// that name when its string decodes; the decoded value becomes a tape of its
// own, its floats as read (the decoded payload is not normalized).
DecodedMembers decode_members(const JsonTape& tape, const SchemaMerges& merges) {
  DecodedMembers decoded;
  const TapeEntry& root = tape.entry(0);
  if (merges.empty() || root.kind != TapeKind::Object) return decoded;
  const TapeMember* const members = tape.members(root);
  // k only moves forward: the merge names and the tape's members are walked together in ascending
  // order, so each member is passed once.
  std::uint32_t k = 0;
  for (const auto& [name, rule] : merges) {
    if (rule.encoding != encoding_base64 && rule.decoded_type != decoded_type_json) continue;
    while (k < root.size && members[k].key_view() < std::string_view(name)) ++k;
    // Members are used up: no later, greater name can match.
    if (k == root.size) break;
    if (members[k].key_view() != std::string_view(name)) continue;
    const TapeEntry& value = tape.entry(members[k].value);
    if (value.kind != TapeKind::String && value.kind != TapeKind::EscapedString) continue;
    std::string_view text = value.view();
    const std::string* decoded_text = nullptr;
    // Each decoded string is owned through a unique_ptr in decoded.texts, so views taken of it
    // stay valid while that vector grows.
    if (rule.encoding == encoding_base64) {
      if (auto bytes = decode_base64_strict(text)) {
        decoded.texts.push_back(std::make_unique<std::string>(decode_utf8_lossy(*bytes)));
        decoded_text = decoded.texts.back().get();
        text = *decoded_text;
      }
    }
    std::unique_ptr<JsonTape> replacement;
    // A text too long for a tape, or one that does not parse, gets no JSON replacement.
    if (rule.decoded_type == decoded_type_json && JsonTape::fits(text.size())) {
      if (auto parsed = read_json_tape(text)) replacement = std::make_unique<JsonTape>(std::move(parsed).value());
    }
    // Base64 decoded but no JSON replacement: the member becomes a one-string tape holding the
    // decoded text. When neither step succeeded, the member is left as it is.
    if (replacement == nullptr && decoded_text != nullptr) {
      JsonTapeBuilder builder(1);
      builder.string(text);
      replacement = std::make_unique<JsonTape>(std::move(builder).finish());
    }
    if (replacement == nullptr) continue;
    replacement->set_floats_final();
    // The splice names the member by its index k in the root object; the tape it points to stays
    // alive in decoded.tapes.
    decoded.splices.push_back({k, replacement.get()});
    decoded.tapes.push_back(std::move(replacement));
  }
  return decoded;
}

}  // namespace

// Accepts only padded input whose length is a multiple of four; an empty text decodes to an empty
// string.
std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const std::size_t groups = text.size() / 4;
  if (groups == 0) return std::string();
  std::string out(3 * groups, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // Every group but the last has no padding: four valid symbols ("=" is
  // none), three bytes.
  for (std::size_t g = 1; g < groups; ++g, p += 4, o += 3) {
    const std::uint32_t a = base64_table[p[0]];
    const std::uint32_t b = base64_table[p[1]];
    const std::uint32_t c = base64_table[p[2]];
    const std::uint32_t d = base64_table[p[3]];
    if (((a | b | c | d) & 0xC0) != 0) return std::nullopt;  // an invalid symbol
    const std::uint32_t bits = a << 18 | b << 12 | c << 6 | d;
    o[0] = static_cast<char>(bits >> 16);
    o[1] = static_cast<char>(bits >> 8 & 0xFF);
    o[2] = static_cast<char>(bits & 0xFF);
  }
  // Example: "TWE=" has pad 1; its three symbols give the 18 bits 79236, whose low two bits are 0,
  // so it decodes to the two bytes 77 and 97.
  const std::size_t pad = p[3] == '=' ? (p[2] == '=' ? 2 : 1) : 0;
  std::uint32_t bits = 0;
  for (std::size_t k = 0; k < 4 - pad; ++k) {
    const std::uint8_t v = base64_table[p[k]];
    if (v == base64_invalid) return std::nullopt;  // also "=" before the padding
    bits = bits << 6 | v;
  }
  if (pad == 0) {
    o[0] = static_cast<char>(bits >> 16);
    o[1] = static_cast<char>(bits >> 8 & 0xFF);
    o[2] = static_cast<char>(bits & 0xFF);
  } else if (pad == 1) {  // 18 bits: two bytes and two leftover bits
    // Leftover bits must be zero, so each byte string has exactly one accepted encoding.
    if ((bits & 0x3) != 0) return std::nullopt;
    o[0] = static_cast<char>(bits >> 10);
    o[1] = static_cast<char>(bits >> 2 & 0xFF);
    out.resize(out.size() - 1);
  } else {  // 12 bits: one byte and four leftover bits
    if ((bits & 0xF) != 0) return std::nullopt;
    o[0] = static_cast<char>(bits >> 4);
    out.resize(out.size() - 2);
  }
  return out;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // Bytes below 0x80 are copied in runs. From any other byte, utf8_subpart reports how many bytes
  // to take and whether they form a complete sequence; a complete one is copied as it is, an
  // incomplete one becomes a single replacement_character.
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      // Copy the ASCII run in one piece.
      std::size_t j = i + 1;
      while (j < n && s[j] < 0x80) ++j;
      out.append(bytes.data() + i, j - i);
      i = j;
      continue;
    }
    bool complete = false;
    const std::size_t k = utf8_subpart(s + i, n - i, complete);
    if (complete) {
      out.append(bytes.data() + i, k);
    } else {
      out += replacement_character;
    }
    i += k;
  }
  return out;
}

Result<ExportPayloadValueResult> process_export_payload_value(
    const JsonValue& payload, std::optional<std::string_view> schema_merges_json) {
  return process_export_payload_value(JsonValue(payload), schema_merges_json);
}

Result<ExportPayloadValueResult> process_export_payload_value(
    JsonValue&& payload, std::optional<std::string_view> schema_merges_json) {
  // Normalization runs before the merges text is read, so an error in the payload is reported
  // ahead of one in the merges.
  auto normalized = json_roundtrip_normalize(std::move(payload));
  if (!normalized) return normalized.error();
  auto merges = read_merges(schema_merges_json);
  if (!merges) return merges.error();
  return process_normalized(std::move(normalized).value(), merges.value());
}

Result<PayloadTapeResult> process_export_payload_tape_but_schema(
    JsonTape& tape, std::optional<std::string_view> schema_merges_json, PayloadTexts* texts) {
  // Settles the tape's floats in place first; on failure the tape is left as it was and the round
  // trip's error is returned.
  if (auto failed = roundtrip_tape(tape)) return std::move(*failed);
  auto merges = read_merges(schema_merges_json);
  if (!merges) return merges.error();
  PayloadTapeResult r;
  r.merges = std::move(merges).value();
  r.decoded = decode_members(tape, r.merges);
  const std::span<const TapeSplice> splices = r.decoded.splices;
  {
    // The decoded payload's text, hashed where it is written.
    const std::size_t bound = spliced_text_size_bound(tape, splices);
    // The block is sized by the bound, so writing never grows it, and the text is hashed straight
    // from it.
    const CharBlock buffer = take_char_block(bound);
    std::size_t size = 0;
    VESSA_CHECK(write_canonical_json(tape, splices, buffer.get(), size),
                "json tape: a settled value failed to write");
    const std::string_view text(buffer.get(), size);
    r.value_hash = sha256_hex(text);
    if (texts != nullptr) {
      texts->decoded_json.assign(text);
      // Without splices the decoded and normalized texts are the same bytes, so a copy stands in
      // for a second write.
      if (splices.empty()) {
        texts->normalized_json = texts->decoded_json;
      } else {
        VESSA_CHECK(write_canonical_json(tape, texts->normalized_json),
                    "json tape: a settled value failed to write");
      }
    }
  }
  StructBytesWriter struct_writer;
  // Written from the tape alone, without the splices, so the Struct bytes hold the normalized
  // payload, not the decoded one.
  r.proto_struct_bytes.assign(struct_writer.write(tape));
  return r;
}

Result<PayloadTapeResult> process_export_payload_tape(
    JsonTape& tape, std::optional<std::string_view> schema_merges_json, PayloadTexts* texts) {
  // Everything but the schema is done first; the schema is then written from the same tape and
  // splices, with the rules kept in r->merges.
  auto r = process_export_payload_tape_but_schema(tape, schema_merges_json, texts);
  if (!r) return r;
  const std::span<const TapeSplice> splices = r->decoded.splices;
  std::string schema;
  write_schema_json_text(tape, splices, r->merges, schema);
  r->schema_hash = sha256_hex(schema);
  if (texts != nullptr) texts->schema_json = std::move(schema);
  return r;
}

Result<ExportPayloadTexts> process_export_payload(
    std::string_view payload_json, std::optional<std::string_view> schema_merges_json) {
  ExportPayloadTexts out;
  // A text that fits a tape takes the tape road, with its texts collected so they can be moved
  // into the result.
  if (JsonTape::fits(payload_json.size())) {
    auto tape = read_json_tape(payload_json);
    if (!tape) return CoreError::invalid_json(tape.error().to_string());
    PayloadTexts texts;
    auto r = process_export_payload_tape(tape.value(), schema_merges_json, &texts);
    if (!r) return r.error();
    out.normalized_json = std::move(texts.normalized_json);
    out.decoded_json = std::move(texts.decoded_json);
    out.value_hash = std::move(r->value_hash);
    out.schema_json = std::move(texts.schema_json);
    out.schema_hash = std::move(r->schema_hash);
    out.proto_struct_bytes = std::move(r->proto_struct_bytes);
    return out;
  }
  // A text too long for a tape takes the value road.
  auto value = parse_json(payload_json);
  if (!value) return value.error();
  auto r = process_export_payload_value(std::move(value).value(), schema_merges_json);
  if (!r) return r.error();
  // The value road writes the three texts from its trees after processing.
  out.normalized_json = write_json_text(r->normalized_value);
  out.decoded_json = write_json_text(r->decoded_value);
  out.value_hash = std::move(r->value_hash);
  out.schema_json = write_json_text(r->schema);
  out.schema_hash = std::move(r->schema_hash);
  out.proto_struct_bytes = std::move(r->proto_struct_bytes);
  return out;
}

}  // namespace vessa::core
