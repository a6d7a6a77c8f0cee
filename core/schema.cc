/*
 * Builds a schema document describing the shape of a JSON value, and reads the merge rules that
 * annotate that schema. generate_schema_json_value hands each node to the recursive schema_of,
 * which emits a numeric type code, a properties map for objects and an items schema taken from an
 * array's first element. Rule fields (decoded_type, encoding, match_importance) are attached only
 * to direct members of the top-level object. parse_schema_merges reads a JSON object from member
 * name to rule with a streaming JsonReader, where each rule is either an object with named fields
 * or an array giving them by position. Reading stops at the first failure.
 */
#include "core/schema.h"

#include <climits>
#include <cmath>
#include <utility>
#include <vector>

#include "core/json_read.h"

namespace vessa::core {

// Type code 5 is never produced here; the final return of 4, the Null code, is reached only for a
// kind value outside the listed enumerators.
std::uint64_t schema_type_code(JsonValue::Kind kind) noexcept {
  switch (kind) {
    case JsonValue::Kind::Number:
      return 1;
    case JsonValue::Kind::String:
      return 2;
    case JsonValue::Kind::Bool:
      return 3;
    case JsonValue::Kind::Null:
      return 4;
    case JsonValue::Kind::Object:
      return 6;
    case JsonValue::Kind::Array:
      return 7;
  }
  return 4;
}

namespace {

// The document of `value`, carrying `rule`'s fields when there is one. Members are
// added in key byte order: decoded_type, encoding, items, match_importance,
// properties, type.
JsonValue schema_of(const JsonValue& value, const MergeRule* rule) {
  std::vector<JsonMember> doc;
  // The reserve covers the most members a node can get: six with a rule, three (items, properties,
  // type) without.
  doc.reserve(rule != nullptr ? 6 : 3);
  if (rule != nullptr && rule->decoded_type) {
    doc.emplace_back("decoded_type", JsonValue::from_signed(*rule->decoded_type));
  }
  if (rule != nullptr && rule->encoding) {
    doc.emplace_back("encoding", JsonValue::from_signed(*rule->encoding));
  }
  // Only the first element shapes items, so later elements of another shape are not described, and
  // an empty array gets no items member. Items never carry a rule.
  if (value.is_array() && !value.as_array().empty()) {
    doc.emplace_back("items", schema_of(value.as_array().front(), nullptr));
  }
  // A NaN or infinite importance is dropped, as if it were absent.
  if (rule != nullptr && rule->match_importance && std::isfinite(*rule->match_importance)) {
    doc.emplace_back("match_importance", JsonValue::from_float(*rule->match_importance));
  }
  // properties is emitted for every node, left empty for non-objects.
  JsonObject properties;
  if (value.is_object()) {
    std::vector<JsonMember> members;
    members.reserve(value.as_object().size());
    for (const auto& [name, member] : value.as_object()) {
      members.emplace_back(name, schema_of(member, nullptr));
    }
    // Adopting without sorting relies on the source object's members already being in key order
    // with unique keys.
    properties = JsonObject::from_sorted_unique(std::move(members));
  }
  doc.emplace_back("properties", JsonValue(std::move(properties)));
  doc.emplace_back("type", JsonValue::from_unsigned(schema_type_code(value.kind())));
  // The members were added in key byte order, so from_sorted_unique can take them as they are.
  return JsonValue(JsonObject::from_sorted_unique(std::move(doc)));
}

constexpr std::string_view i32_expected = "i32";
constexpr std::string_view f64_expected = "f64";
constexpr std::string_view rule_expected = "struct MergeRule";
constexpr std::string_view merges_expected = "a map";

// An i32 field: null leaves it absent; any other non-integer is the wrong type.
bool read_i32_field(JsonReader& reader, std::optional<std::int32_t>& out) {
  switch (reader.peek()) {
    case JsonToken::Null:
      return reader.read_null();
    case JsonToken::Number: {
      JsonNumber n = JsonNumber::from_unsigned(0);
      if (!reader.read_number(n)) return false;
      if (n.is_float()) return reader.fail_invalid_type(json_found_number(n), i32_expected);
      // Unsigned values are checked against INT32_MAX and negatives against INT32_MIN, so
      // 2147483648 and -2147483649 are both invalid values, while 1.5 fails earlier as the wrong
      // type.
      const bool in_range = n.is_unsigned() ? n.as_unsigned() <= INT32_MAX
                                            : n.as_negative() >= INT32_MIN;
      if (!in_range) return reader.fail_invalid_value(json_found_number(n), i32_expected);
      out = n.is_unsigned() ? static_cast<std::int32_t>(n.as_unsigned())
                            : static_cast<std::int32_t>(n.as_negative());
      return true;
    }
    default:
      return reader.fail_unexpected(i32_expected);
  }
}

// An f64 field: any number, integers converted to the nearest double.
bool read_f64_field(JsonReader& reader, std::optional<double>& out) {
  switch (reader.peek()) {
    case JsonToken::Null:
      return reader.read_null();
    case JsonToken::Number: {
      JsonNumber n = JsonNumber::from_unsigned(0);
      if (!reader.read_number(n)) return false;
      // Large integers are rounded, e.g. 9007199254740993 becomes 9007199254740992.
      out = n.to_double();
      return true;
    }
    default:
      return reader.fail_unexpected(f64_expected);
  }
}

// The rule's fields in declaration order, which is also the order of the array form.
enum class RuleField : std::uint8_t { Encoding, DecodedType, MatchImportance };
constexpr std::string_view rule_field_names[] = {"encoding", "decoded_type", "match_importance"};
constexpr std::size_t rule_field_count = std::size(rule_field_names);

bool read_rule_field(JsonReader& reader, RuleField field, MergeRule& rule) {
  switch (field) {
    case RuleField::Encoding:
      return read_i32_field(reader, rule.encoding);
    case RuleField::DecodedType:
      return read_i32_field(reader, rule.decoded_type);
    case RuleField::MatchImportance:
      return read_f64_field(reader, rule.match_importance);
  }
  return false;
}

bool read_rule_object(JsonReader& reader, MergeRule& rule) {
  if (!reader.begin_object()) return false;
  // Marks which known field names have been read, so that a second occurrence can be rejected.
  bool seen[rule_field_count] = {};
  std::string_view key;
  for (bool first = true;; first = false) {
    const JsonStep step = reader.next_key(first, key);
    if (step == JsonStep::End) return true;
    if (step == JsonStep::Failed) return false;
    std::size_t index = 0;
    while (index < rule_field_count && rule_field_names[index] != key) ++index;
    if (index == rule_field_count) {
      // Unknown keys are skipped together with their values rather than failing.
      if (!reader.read_colon() || !reader.skip_value()) return false;
      continue;
    }
    // Reported just past the repeated key, before its colon; a null first value counts.
    if (seen[index]) {
      return reader.fail_message("duplicate field `" + std::string(rule_field_names[index]) + "`");
    }
    seen[index] = true;
    if (!reader.read_colon() ||
        !read_rule_field(reader, static_cast<RuleField>(index), rule)) {
      return false;
    }
  }
}

bool read_rule_array(JsonReader& reader, MergeRule& rule) {
  if (!reader.begin_array()) return false;
  // Positions 0, 1 and 2 fill encoding, decoded_type and match_importance; a shorter array leaves
  // the later fields unset, and after three elements end_array must close the array.
  for (std::size_t index = 0; index < rule_field_count; ++index) {
    const JsonStep step = reader.next_element(index == 0);
    if (step == JsonStep::End) return true;
    if (step == JsonStep::Failed) return false;
    if (!read_rule_field(reader, static_cast<RuleField>(index), rule)) return false;
  }
  return reader.end_array();
}

bool read_rule(JsonReader& reader, MergeRule& rule) {
  switch (reader.peek()) {
    case JsonToken::Object:
      return read_rule_object(reader, rule);
    case JsonToken::Array:
      return read_rule_array(reader, rule);
    default:
      return reader.fail_unexpected(rule_expected);
  }
}

bool read_merges(JsonReader& reader, SchemaMerges& merges) {
  if (reader.peek() != JsonToken::Object) return reader.fail_unexpected(merges_expected);
  if (!reader.begin_object()) return false;
  std::string_view key;
  for (bool first = true;; first = false) {
    const JsonStep step = reader.next_key(first, key);
    if (step == JsonStep::End) return reader.finish();
    if (step == JsonStep::Failed) return false;
    // The copy is needed because insert_or_assign runs only after the colon and the rule have been
    // read.
    std::string name(key);  // the key's view does not survive the next read
    MergeRule rule;
    if (!reader.read_colon() || !read_rule(reader, rule)) return false;
    merges.insert_or_assign(std::move(name), rule);
  }
}

}  // namespace

JsonValue generate_schema_json_value(const JsonValue& value, const SchemaMerges& schema_merges,
                                     bool apply_merges) {
  // Without merges to apply, or for a non-object top level, no node gets a rule.
  if (!apply_merges || schema_merges.empty() || !value.is_object()) {
    return schema_of(value, nullptr);
  }
  // Only the direct members of the top-level object carry annotations.
  std::vector<JsonMember> members;
  members.reserve(value.as_object().size());
  for (const auto& [name, member] : value.as_object()) {
    // Lookup is by exact member name; rules whose names match no member are ignored.
    const auto rule = schema_merges.find(name);
    members.emplace_back(name,
                         schema_of(member, rule != schema_merges.end() ? &rule->second : nullptr));
  }
  std::vector<JsonMember> doc;
  doc.reserve(2);
  // The annotated top level gets only properties and type, added in key order.
  doc.emplace_back("properties", JsonValue(JsonObject::from_sorted_unique(std::move(members))));
  doc.emplace_back("type", JsonValue::from_unsigned(schema_type_code(JsonValue::Kind::Object)));
  return JsonValue(JsonObject::from_sorted_unique(std::move(doc)));
}

Result<SchemaMerges> parse_schema_merges(std::string_view text) {
  JsonReader reader(text);
  SchemaMerges merges;
  if (!read_merges(reader, merges)) {
    // Any merges read before the failure are discarded, and the reader's first error becomes the
    // invalid_json message.
    return CoreError::invalid_json(reader.take_error().to_string());
  }
  return merges;
}

}  // namespace vessa::core
