#include "core/payload.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "core/hash.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "core/normalize.h"
#include "core/protobuf_struct.h"
#include "core/schema.h"
#include "core/schema_write.h"

namespace vessa::core {
namespace {

constexpr std::int32_t encoding_base64 = 1;
constexpr std::int32_t decoded_type_json = 1;

constexpr std::uint8_t base64_invalid = 0xFF;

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
  if (rule.decoded_type == decoded_type_json && value.is_string()) {
    auto parsed = read_json_text(value.as_string());
    if (parsed) {
      value = std::move(parsed).value();
      changed = true;
    }
  }
  return changed;
}

bool rule_applies(const JsonValue& member, const MergeRule& rule) {
  return member.is_string() &&
         (rule.encoding == encoding_base64 || rule.decoded_type == decoded_type_json);
}

// The decoded payload's members that differ from the normalized ones, in member
// order (rules and members are both in byte order of the names).
std::vector<DecodedMember> decode_members(const JsonValue& normalized, const SchemaMerges& merges) {
  std::vector<DecodedMember> decoded;
  if (merges.empty() || !normalized.is_object()) return decoded;
  const std::vector<JsonMember>& members = normalized.as_object().members();
  for (const auto& [name, rule] : merges) {
    const auto at = std::lower_bound(
        members.begin(), members.end(), name,
        [](const JsonMember& member, const std::string& key) { return member.first < key; });
    if (at == members.end() || at->first != name || !rule_applies(at->second, rule)) continue;
    JsonValue candidate = at->second;
    if (!decode_member(candidate, rule)) continue;
    decoded.push_back({static_cast<std::size_t>(at - members.begin()), std::move(candidate)});
  }
  return decoded;
}

// For its lifetime the normalized value reads as the decoded one: the decoded
// members are swapped into place, and swapped back at the end.
class DecodedView {
 public:
  DecodedView(JsonValue& normalized, std::vector<DecodedMember>& decoded) noexcept
      : normalized_(normalized), decoded_(decoded) {
    swap_all();
  }
  ~DecodedView() { swap_all(); }
  DecodedView(const DecodedView&) = delete;
  DecodedView& operator=(const DecodedView&) = delete;

 private:
  void swap_all() noexcept {
    if (decoded_.empty()) return;
    auto members = normalized_.as_object().begin();
    for (DecodedMember& d : decoded_) std::swap(members[d.index].second, d.value);
  }
  JsonValue& normalized_;
  std::vector<DecodedMember>& decoded_;
};

// What one payload yields. The decoded payload is the normalized one with
// `decoded_members` in place, so the common case neither copies the payload
// nor writes it twice.
struct PayloadWork {
  JsonValue normalized;
  std::vector<DecodedMember> decoded_members;
  SchemaMerges merges;
  std::string value_hash;
  std::string schema_hash;
  std::string proto_struct_bytes;
};

// The texts the text form returns besides the hashes; filled when asked for.
struct PayloadTexts {
  std::string normalized_json;
  std::string decoded_json;
  std::string schema_json;
};

Result<PayloadWork> process_normalized(JsonValue normalized,
                                       std::optional<std::string_view> merges_json,
                                       PayloadTexts* texts) {
  SchemaMerges merges;
  if (merges_json) {
    auto parsed = parse_schema_merges(*merges_json);
    if (!parsed) return parsed.error();
    merges = std::move(parsed).value();
  }

  PayloadWork w;
  w.normalized = std::move(normalized);
  w.merges = std::move(merges);
  w.decoded_members = decode_members(w.normalized, w.merges);
  {
    // Both hashes are taken over the written texts, as hashing a value does;
    // one buffer serves both when the texts are not kept.
    DecodedView decoded(w.normalized, w.decoded_members);
    std::string text;
    write_json_text(w.normalized, text);
    w.value_hash = sha256_hex(text);
    if (texts != nullptr) {
      texts->decoded_json = std::move(text);
      text = std::string();
    }
    text.clear();
    write_schema_json_text(w.normalized, w.merges, true, text);
    w.schema_hash = sha256_hex(text);
    if (texts != nullptr) texts->schema_json = std::move(text);
  }
  if (texts != nullptr) {
    texts->normalized_json =
        w.decoded_members.empty() ? texts->decoded_json : write_json_text(w.normalized);
  }
  w.proto_struct_bytes = encode_json_object_as_struct(w.normalized);
  return w;
}

ExportPayloadValueResult to_result(PayloadWork&& w) {
  ExportPayloadValueResult r;
  r.decoded_value = w.normalized;
  if (!w.decoded_members.empty()) {
    auto members = r.decoded_value.as_object().begin();
    for (DecodedMember& d : w.decoded_members) members[d.index].second = std::move(d.value);
  }
  r.schema = generate_schema_json_value(r.decoded_value, w.merges, true);
  r.normalized_value = std::move(w.normalized);
  r.value_hash = std::move(w.value_hash);
  r.schema_hash = std::move(w.schema_hash);
  r.proto_struct_bytes = std::move(w.proto_struct_bytes);
  return r;
}

Result<PayloadWork> process_value(JsonValue&& payload,
                                  std::optional<std::string_view> schema_merges_json,
                                  PayloadTexts* texts) {
  auto normalized = json_roundtrip_normalize(std::move(payload));
  if (!normalized) return normalized.error();
  return process_normalized(std::move(normalized).value(), schema_merges_json, texts);
}

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  for (std::size_t g = 0; g < groups; ++g, p += 4) {
    const bool last = g + 1 == groups;
    std::size_t pad = 0;
    if (last) pad = p[3] == '=' ? (p[2] == '=' ? 2 : 1) : 0;
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4 - pad; ++k) {
      const std::uint8_t v = base64_table[p[k]];
      if (v == base64_invalid) return std::nullopt;  // also "=" before the padding
      bits = bits << 6 | v;
    }
    if (pad == 0) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8 & 0xFF));
      out.push_back(static_cast<char>(bits & 0xFF));
    } else if (pad == 1) {  // 18 bits: two bytes and two leftover bits
      if ((bits & 0x3) != 0) return std::nullopt;
      out.push_back(static_cast<char>(bits >> 10));
      out.push_back(static_cast<char>(bits >> 2 & 0xFF));
    } else {  // 12 bits: one byte and four leftover bits
      if ((bits & 0xF) != 0) return std::nullopt;
      out.push_back(static_cast<char>(bits >> 4));
    }
  }
  return out;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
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
    // Allowed range of the second byte, and the count of continuation bytes.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    std::size_t need = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      out += replacement_character;
      ++i;
      continue;
    }
    // The maximal subpart: the lead byte and every continuation byte that fits.
    std::size_t k = 1;
    for (; k <= need && i + k < n; ++k) {
      const unsigned char c = s[i + k];
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
    }
    if (k == need + 1) {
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
  auto normalized = json_roundtrip_normalize(payload);
  if (!normalized) return normalized.error();
  auto w = process_normalized(std::move(normalized).value(), schema_merges_json, nullptr);
  if (!w) return w.error();
  return to_result(std::move(w).value());
}

Result<ExportPayloadValueResult> process_export_payload_value(
    JsonValue&& payload, std::optional<std::string_view> schema_merges_json) {
  auto w = process_value(std::move(payload), schema_merges_json, nullptr);
  if (!w) return w.error();
  return to_result(std::move(w).value());
}

Result<ExportPayloadObjects> process_export_payload_objects(
    JsonValue&& payload, std::optional<std::string_view> schema_merges_json) {
  auto w = process_value(std::move(payload), schema_merges_json, nullptr);
  if (!w) return w.error();
  return ExportPayloadObjects{std::move(w->normalized), std::move(w->decoded_members),
                              std::move(w->merges),     std::move(w->value_hash),
                              std::move(w->schema_hash), std::move(w->proto_struct_bytes)};
}

Result<ExportPayloadTexts> process_export_payload(
    std::string_view payload_json, std::optional<std::string_view> schema_merges_json) {
  auto value = parse_json(payload_json);
  if (!value) return value.error();
  PayloadTexts texts;
  auto w = process_value(std::move(value).value(), schema_merges_json, &texts);
  if (!w) return w.error();
  ExportPayloadTexts out;
  out.normalized_json = std::move(texts.normalized_json);
  out.decoded_json = std::move(texts.decoded_json);
  out.value_hash = std::move(w->value_hash);
  out.schema_json = std::move(texts.schema_json);
  out.schema_hash = std::move(w->schema_hash);
  out.proto_struct_bytes = std::move(w->proto_struct_bytes);
  return out;
}

}  // namespace vessa::core
