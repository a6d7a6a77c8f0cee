// The JSON writer: JsonValue to compact canonical text.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/json_number.h"
#include "core/json_value.h"

namespace vessa::core {

/// The letter after the backslash for each byte the writer escapes ('"', '\\'
/// and the control bytes), 0 for bytes written as they are; 'u' means the
/// six-byte form \u00xx.
inline constexpr std::array<char, 256> json_escape_letter = [] {
  std::array<char, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[static_cast<std::size_t>(b)] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t[0x08] = 'b';
  t[0x09] = 't';
  t[0x0A] = 'n';
  t[0x0C] = 'f';
  t[0x0D] = 'r';
  return t;
}();

/// Writes the escape of `b`, a byte with a `json_escape_letter`, at `out`
/// (two bytes, or six for \u00xx); returns the new end.
inline char* put_json_escape(unsigned char b, char* out) noexcept {
  constexpr char lower_hex[] = "0123456789abcdef";
  const char letter = json_escape_letter[b];
  out[0] = '\\';
  out[1] = letter;
  if (letter != 'u') return out + 2;
  out[2] = '0';
  out[3] = '0';
  out[4] = lower_hex[b >> 4];
  out[5] = lower_hex[b & 0xF];
  return out + 6;
}

/// Writes `s` in the writer's string form, without the quotes, at `out`,
/// which has room for `6 * s.size()` bytes; returns the new end. Runs of bytes
/// that need no escape are found a block at a time and copied whole.
char* put_json_escaped(std::string_view s, char* out) noexcept;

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
