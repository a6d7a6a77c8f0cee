// Schema documents: the inferred shape of a JsonValue, annotated by merge rules,
// and the text form of those rules.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_value.h"

namespace vessa::core {

/// A caller's rule for one member of the top-level object; every field may be absent.
struct MergeRule {
  std::optional<std::int32_t> encoding;      // 1: the string is standard Base64
  std::optional<std::int32_t> decoded_type;  // 1: the (decoded) string is JSON text
  std::optional<double> match_importance;    // only copied into the schema document
};

/// Rules by top-level member name, in byte order of the names.
using SchemaMerges = std::map<std::string, MergeRule, std::less<>>;

/// The type code of the schema document of a value of kind `kind`: 1 number,
/// 2 string, 3 boolean, 4 null, 6 object, 7 array (5 is not used).
std::uint64_t schema_type_code(JsonValue::Kind kind) noexcept;

/// The schema document of `value`: "type" and "properties" on every node, "items"
/// for a non-empty array (from its first element), and, when `apply_merges` is set,
/// the fields of the matching rule on each direct member of a top-level object.
/// Never fails.
JsonValue generate_schema_json_value(const JsonValue& value, const SchemaMerges& schema_merges,
                                     bool apply_merges);

/// Reads schema merges from JSON text: an object whose members are rules, each an
/// object with the known fields or an array of up to three of them. A later rule for
/// the same name replaces the earlier. Fails with the reader's positioned message.
Result<SchemaMerges> parse_schema_merges(std::string_view text);

}  // namespace vessa::core
