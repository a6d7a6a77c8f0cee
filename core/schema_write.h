// Schema documents written straight to text, without building their JsonValue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_value.h"
#include "core/schema.h"

namespace vessa::core {

/// Appends to `out` the compact text of
/// `generate_schema_json_value(value, schema_merges, apply_merges)`, byte for
/// byte, walking `value` once. Never fails.
void write_schema_json_text(const JsonValue& value, const SchemaMerges& schema_merges,
                            bool apply_merges, std::string& out);

/// The rule that annotates the top-level member `name`, or nullptr.
const MergeRule* find_merge_rule(const SchemaMerges& schema_merges, std::string_view name);

}  // namespace vessa::core
