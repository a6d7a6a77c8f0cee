// The JSON writer: JsonValue to compact canonical text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json_value.h"

namespace vessa::core {

/// Longest text `format_json_float` writes ("-1.2345678901234567e-308" and the like).
constexpr std::size_t max_float_text_length = 32;

/// Writes the canonical float form of the finite `v` at `out` (room for
/// `max_float_text_length` bytes) and returns the number of bytes written.
std::size_t format_json_float(double v, char* out) noexcept;

/// Appends the compact JSON text of `value` to `out`. Never fails.
void write_json_text(const JsonValue& value, std::string& out);

/// The compact JSON text of `value`. Never fails.
std::string write_json_text(const JsonValue& value);

/// Settles one float before it is written: gets the float and its canonical
/// text, may replace the float (its text is then formatted anew), and returns
/// false to stop the writing.
using FloatRewrite = bool (*)(double& value, std::string_view text);

/// Appends the compact JSON text of `value` to `out`, passing every float
/// through `rewrite` first. Returns false, with `out` holding a partial text,
/// as soon as `rewrite` does or an array or object opens at nesting level
/// `depth_limit` (the outermost being level 1); `value` itself is never changed.
bool write_json_text(const JsonValue& value, std::string& out, FloatRewrite rewrite,
                     std::size_t depth_limit);

}  // namespace vessa::core
