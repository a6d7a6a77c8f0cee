// The JSON writer: JsonValue to compact canonical text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json_number.h"
#include "core/json_value.h"

namespace vessa::core {

/// Appends the compact JSON text of `value` to `out`. Never fails.
void write_json_text(const JsonValue& value, std::string& out);

/// The compact JSON text of `value`. Never fails.
std::string write_json_text(const JsonValue& value);

/// Appends the compact JSON text of the value `json_roundtrip_normalize(value)`
/// gives to `out`: every float is written as the round trip settles it.
/// Returns false, with `out` holding a partial text, as soon as a float does
/// not read back or an array or object opens at nesting level `depth_limit`
/// (the outermost being level 1); `value` itself is never changed.
bool write_reread_json_text(const JsonValue& value, std::string& out, std::size_t depth_limit);

}  // namespace vessa::core
