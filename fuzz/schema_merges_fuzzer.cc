// The schema-merges reader, then payload processing with the rules read. The
// input is the merges text, optionally followed by a NUL byte and the payload
// text. Rules written back as JSON read again into the same rules; the payload
// results hash their own texts; the schema text is the text of the schema
// document built from the decoded payload.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/hash.h"
#include "core/json_value.h"
#include "core/json_write.h"
#include "core/normalize.h"
#include "core/payload.h"
#include "core/schema.h"
#include "fuzz/fuzz_check.h"

namespace {

using vessa::core::JsonValue;
using vessa::core::MergeRule;
using vessa::core::SchemaMerges;

// Members that Base64 and embedded-JSON rules act on, for inputs without a payload.
constexpr std::string_view default_payload =
    R"({"a":"eyJiIjpbMSwyLjVdfQ==","body":"{\"x\":null}","n":1,"s":"e30="})";

JsonValue rules_as_json(const SchemaMerges& merges) {
  std::vector<vessa::core::JsonMember> rules;
  for (const auto& [name, rule] : merges) {
    std::vector<vessa::core::JsonMember> fields;
    if (rule.decoded_type) fields.emplace_back("decoded_type", JsonValue::from_signed(*rule.decoded_type));
    if (rule.encoding) fields.emplace_back("encoding", JsonValue::from_signed(*rule.encoding));
    if (rule.match_importance) {
      fields.emplace_back("match_importance", JsonValue::from_float(*rule.match_importance));
    }
    rules.emplace_back(name, vessa::core::JsonObject::from_sorted_unique(std::move(fields)));
  }
  return vessa::core::JsonObject::from_sorted_unique(std::move(rules));
}

// The importance is a float written and read again: it may move by a few units.
bool same_rule(const MergeRule& a, const MergeRule& b) {
  if (a.encoding != b.encoding || a.decoded_type != b.decoded_type) return false;
  if (a.match_importance.has_value() != b.match_importance.has_value()) return false;
  if (!a.match_importance) return true;
  const auto x = std::bit_cast<std::int64_t>(*a.match_importance);
  const auto y = std::bit_cast<std::int64_t>(*b.match_importance);
  return (x < 0) == (y < 0) && (x > y ? x - y : y - x) <= 64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view merges_text = input.substr(0, nul);
  const std::string_view payload =
      nul == std::string_view::npos ? default_payload : input.substr(nul + 1);

  auto merges = vessa::core::parse_schema_merges(merges_text);
  if (merges) {
    const std::string written = vessa::core::write_json_text(rules_as_json(merges.value()));
    auto reread = vessa::core::parse_schema_merges(written);
    VESSA_FUZZ_CHECK(reread.has_value());
    VESSA_FUZZ_CHECK(reread.value().size() == merges.value().size());
    for (const auto& [name, rule] : merges.value()) {
      const auto other = reread.value().find(name);
      VESSA_FUZZ_CHECK(other != reread.value().end() && same_rule(rule, other->second));
    }
  }

  auto result = vessa::core::process_export_payload(payload, merges_text);
  auto canonical = vessa::core::normalize_json(payload);
  if (!canonical) {  // the payload's error comes first
    VESSA_FUZZ_CHECK(!result && result.error().to_string() == canonical.error().to_string());
    return 0;
  }
  if (!merges) {
    VESSA_FUZZ_CHECK(!result && result.error().to_string() == merges.error().to_string());
    return 0;
  }
  VESSA_FUZZ_CHECK(result.has_value());
  const auto& r = result.value();
  VESSA_FUZZ_CHECK(r.normalized_json == canonical.value());
  VESSA_FUZZ_CHECK(r.value_hash == vessa::core::sha256_hex(r.decoded_json));
  VESSA_FUZZ_CHECK(r.schema_hash == vessa::core::sha256_hex(r.schema_json));

  auto decoded = vessa::core::parse_json(r.decoded_json);
  VESSA_FUZZ_CHECK(decoded.has_value());
  const std::string document = vessa::core::write_json_text(
      vessa::core::generate_schema_json_value(decoded.value(), merges.value(), true));
  VESSA_FUZZ_CHECK(r.schema_json == document);
  return 0;
}
