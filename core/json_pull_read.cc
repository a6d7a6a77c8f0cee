// The pull reader: value by value, for record readers that drive it, and the
// typed-reading messages that name what was found.
#include <string>

#include "core/json_read.h"

namespace vessa::core {
namespace {

using Kind = JsonReadErrorKind;

// Code points written as \u{...} in found strings besides the C0 controls:
// DEL, C1 controls, no-break and other spaces, format characters, line and
// paragraph separators, surrogates, private use and noncharacters.
constexpr std::uint32_t not_printable[][2] = {
    {0x7F, 0xA0},       {0xAD, 0xAD},       {0x61C, 0x61C},     {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
};

// Walks the table in ascending order, so the first range that starts above `cp` shows it lies in a
// gap and is printable. For 0xA9, the first range ends at 0xA0 and {0xAD, 0xAD} starts above it,
// so it passes. The early exit needs the ranges sorted and disjoint.
bool is_printable(std::uint32_t cp) noexcept {
  if (cp < 0x20) return false;
  for (const auto& range : not_printable) {
    if (cp < range[0]) return true;
    if (cp <= range[1]) return false;
  }
  return true;
}


}  // namespace

// Names a found number for typed-reading messages: integers in decimal, floats in their canonical
// text, each in backticks after its kind.
std::string json_found_number(const JsonNumber& n) {
  switch (n.kind()) {
    case JsonNumber::Kind::Unsigned:
      return "integer `" + std::to_string(n.as_unsigned()) + "`";
    case JsonNumber::Kind::Negative:
      return "integer `" + std::to_string(n.as_negative()) + "`";
    case JsonNumber::Kind::Float:
      break;
  }
  char digits[max_float_text_length];
  const std::size_t length = format_json_float(n.as_float(), digits);
  std::string text = "floating point `";
  text.append(digits, length);
  text += '`';
  return text;
}

std::string json_found_string(std::string_view s) {
  std::string out = "string \"";
  out.reserve(s.size() + 10);
  for (std::size_t i = 0; i < s.size();) {
    // Decode one UTF-8 sequence; the reader only ever produces well-formed text,
    // but stay within bounds whatever the input.
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (i + length > s.size()) length = s.size() - i;
    // The lead keeps its low 7 − length bits, then each continuation byte adds six more: for "é",
    // bytes C3 A9, length 2 keeps 0xC3 & 0x1F = 3, and (3 << 6) | 0x29 gives 0xE9.
    std::uint32_t cp = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (is_printable(cp)) {
          out.append(s.substr(i, length));
        } else {
          constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          int shift = 20;
          while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
          for (; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
          out += '}';
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

// Looks at the next value without consuming it. Whitespace is skipped and p_ is left on the
// value's first byte, which is where the read_* and begin_* methods check that their kind of value
// is ahead.
JsonToken JsonReader::peek() noexcept {
  skip_whitespace();
  if (p_ == end_) return JsonToken::EndOfText;
  switch (json_value_start(*p_)) {
    case JsonValueStart::Null:
      return JsonToken::Null;
    case JsonValueStart::True:
    case JsonValueStart::False:
      return JsonToken::Bool;
    case JsonValueStart::Number:
      return JsonToken::Number;
    case JsonValueStart::String:
      return JsonToken::String;
    case JsonValueStart::Array:
      return JsonToken::Array;
    case JsonValueStart::Object:
      return JsonToken::Object;
    case JsonValueStart::Other:
      break;
  }
  return JsonToken::Other;
}

bool JsonReader::read_null() {
  VESSA_CHECK(p_ != end_ && *p_ == 'n', "json reader: read_null without a null ahead");
  ++p_;
  return read_literal("ull");
}

// `out` is set from the first byte before the rest is matched, so after a failure it still holds
// that guess.
bool JsonReader::read_bool(bool& out) {
  VESSA_CHECK(p_ != end_ && (*p_ == 't' || *p_ == 'f'),
              "json reader: read_bool without a boolean ahead");
  out = *p_++ == 't';
  return read_literal(out ? "rue" : "alse");
}

bool JsonReader::read_number(JsonNumber& out) {
  VESSA_CHECK(p_ != end_ && json_value_start(*p_) == JsonValueStart::Number,
              "json reader: read_number without a number ahead");
  return read_number_text(out);
}

bool JsonReader::read_string(std::string_view& out) {
  VESSA_CHECK(p_ != end_ && *p_ == '"', "json reader: read_string without a string ahead");
  ++p_;
  return read_string_body(out);
}

// depth_ counts the nesting still allowed: each opening bracket takes one and the matching close
// in next_item or end_array gives it back. Reaching zero fails with the count already spent.
bool JsonReader::begin_array() {
  VESSA_CHECK(p_ != end_ && *p_ == '[', "json reader: begin_array without `[` ahead");
  if (--depth_ == 0) return fail_past_next(Kind::RecursionLimitExceeded);
  ++p_;
  return true;
}

// Shared step of the array and object loops, called with `first` true before the first item and
// false after each one. A closing byte is consumed and gives End; later items need a comma first.
// Item leaves p_ on the item's first byte. In "[1,]" the second call passes the comma, finds `]`
// and fails as a trailing comma.
JsonStep JsonReader::next_item(bool first, char close, Kind end_of_text, Kind no_comma) {
  skip_whitespace();
  if (p_ == end_) return failed_step(fail_at_end(end_of_text));
  if (*p_ == close) {
    ++p_;
    ++depth_;
    return JsonStep::End;
  }
  if (!first) {
    if (*p_ != ',') return failed_step(fail_past_next(no_comma));
    ++p_;
    skip_whitespace();
    if (p_ == end_) return failed_step(fail_at_end(Kind::EofWhileParsingValue));
    if (*p_ == close) return failed_step(fail_past_next(Kind::TrailingComma));
  }
  return JsonStep::Item;
}

JsonStep JsonReader::next_element(bool first) {
  return next_item(first, ']', Kind::EofWhileParsingList, Kind::ExpectedListCommaOrEnd);
}

// Closes an array once the record takes no more elements. For "[1,2]" with one element taken, the
// comma is passed and the `2` fails as trailing characters; a comma followed by `]` fails as a
// trailing comma instead.
bool JsonReader::end_array() {
  skip_whitespace();
  if (p_ == end_) return fail_at_end(Kind::EofWhileParsingList);
  if (*p_ == ']') {
    ++p_;
    ++depth_;
    return true;
  }
  if (*p_ == ',') {
    ++p_;
    skip_whitespace();
    if (p_ != end_ && *p_ == ']') return fail_past_next(Kind::TrailingComma);
  }
  // Whatever else follows (a further element, or the end of the text) is more than
  // the record takes.
  return p_ == end_ ? fail_at_end(Kind::TrailingCharacters)
                    : fail_past_next(Kind::TrailingCharacters);
}

bool JsonReader::begin_object() {
  VESSA_CHECK(p_ != end_ && *p_ == '{', "json reader: begin_object without `{` ahead");
  if (--depth_ == 0) return fail_past_next(Kind::RecursionLimitExceeded);
  ++p_;
  return true;
}

// Each key must be followed by read_colon and then its value before the next call; the key is read
// only once next_item has found an item.
JsonStep JsonReader::next_key(bool first, std::string_view& key) {
  const JsonStep step =
      next_item(first, '}', Kind::EofWhileParsingObject, Kind::ExpectedObjectCommaOrEnd);
  if (step != JsonStep::Item) return step;
  if (*p_ != '"') return failed_step(fail_past_next(Kind::KeyMustBeAString));
  ++p_;
  return read_string_body(key) ? JsonStep::Item : JsonStep::Failed;
}

bool JsonReader::read_colon() {
  skip_whitespace();
  if (p_ == end_) return fail_at_end(Kind::EofWhileParsingObject);
  if (*p_ != ':') return fail_past_next(Kind::ExpectedColon);
  ++p_;
  return true;
}

// The text is kept for JsonReadError::message, which returns it for the Message kind.
bool JsonReader::fail_message(std::string text) {
  error_text_ = std::move(text);
  return fail_here(Kind::Message);
}

namespace {

// "invalid <what>: <found>, expected <expected>".
std::string found_expected(std::string_view what, std::string_view found,
                           std::string_view expected) {
  std::string text = "invalid ";
  text.append(what);
  text += ": ";
  text.append(found);
  text += ", expected ";
  text.append(expected);
  return text;
}

}  // namespace

bool JsonReader::fail_invalid_type(std::string_view found, std::string_view expected) {
  return fail_message(found_expected("type", found, expected));
}

bool JsonReader::fail_invalid_value(std::string_view found, std::string_view expected) {
  return fail_message(found_expected("value", found, expected));
}

// Scalars are read first so the message can show them, and through the short circuit a broken
// scalar fails with its own syntax error instead. Arrays and objects are named by kind and are not
// consumed.
bool JsonReader::fail_unexpected(std::string_view expected) {
  switch (peek()) {
    case JsonToken::Null:
      return read_null() && fail_invalid_type("null", expected);
    case JsonToken::Bool: {
      bool b = false;
      return read_bool(b) && fail_invalid_type(b ? "boolean `true`" : "boolean `false`", expected);
    }
    case JsonToken::Number: {
      JsonNumber n = JsonNumber::from_unsigned(0);
      return read_number(n) && fail_invalid_type(json_found_number(n), expected);
    }
    case JsonToken::String: {
      std::string_view s;
      return read_string(s) && fail_invalid_type(json_found_string(s), expected);
    }
    case JsonToken::Array:
      return fail_invalid_type("sequence", expected);
    case JsonToken::Object:
      return fail_invalid_type("map", expected);
    case JsonToken::EndOfText:
      return fail_at_end(Kind::EofWhileParsingValue);
    case JsonToken::Other:
      return fail_past_next(Kind::ExpectedValue);
  }
  return false;
}


}  // namespace vessa::core
