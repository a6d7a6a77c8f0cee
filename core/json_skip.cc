// The skip reader: checks the syntax of one value and builds nothing.
#include <vector>

#include "core/json_read.h"

namespace vessa::core {
namespace {

using Kind = JsonReadErrorKind;

}  // namespace

bool JsonReader::skip_string_body() {
  for (;;) {
    p_ = find_json_string_special(p_, end_);
    if (p_ == end_) return fail_at_end(Kind::EofWhileParsingString);
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    // While skipping, a raw control byte is reported at its own offset.
    if (c != '\\') return fail_here(Kind::ControlCharacterWhileParsingString);
    ++p_;
    if (p_ == end_) return fail_at_end(Kind::EofWhileParsingString);
    switch (*p_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        std::uint32_t ignored = 0;  // surrogate halves are not checked here
        if (!read_hex4(ignored)) return false;
        break;
      }
      default:
        return fail_here(Kind::InvalidEscape);
    }
  }
}

bool JsonReader::skip_number() {
  // Syntax only: every fault, the end of the text included, is "invalid number".
  return scan_json_number(p_, end_, [this](const JsonNumberText& n) {
    p_ = n.end;
    if (!n.well_formed()) return fail_here(Kind::InvalidNumber);
    return true;
  });
}

bool JsonReader::skip_value() {
  // One entry per open container (true: object, false: array) instead of recursion.
  std::vector<bool> open;
  for (;;) {
    // A value is due here.
    skip_whitespace();
    if (p_ == end_) return fail_at_end(Kind::EofWhileParsingValue);
    switch (json_value_start(*p_)) {
      case JsonValueStart::String:
        ++p_;
        if (!skip_string_body()) return false;
        break;
      case JsonValueStart::True:
        ++p_;
        if (!read_literal("rue")) return false;
        break;
      case JsonValueStart::False:
        ++p_;
        if (!read_literal("alse")) return false;
        break;
      case JsonValueStart::Null:
        ++p_;
        if (!read_literal("ull")) return false;
        break;
      case JsonValueStart::Array:
        ++p_;
        skip_whitespace();
        if (p_ == end_) return fail_at_end(Kind::EofWhileParsingList);
        if (*p_ != ']') {
          open.push_back(false);
          continue;  // to the first element
        }
        ++p_;
        break;
      case JsonValueStart::Object:
        ++p_;
        skip_whitespace();
        if (p_ == end_) return fail_at_end(Kind::EofWhileParsingObject);
        if (*p_ != '}') {
          if (*p_ != '"') return fail_past_next(Kind::KeyMustBeAString);
          ++p_;
          if (!skip_string_body() || !read_colon()) return false;
          open.push_back(true);
          continue;  // to the first member's value
        }
        ++p_;
        break;
      case JsonValueStart::Number:
        if (!skip_number()) return false;
        break;
      case JsonValueStart::Other:
        return fail_past_next(Kind::ExpectedValue);
    }
    // A value is complete: close what it completes, or step to the next value due.
    for (;;) {
      if (open.empty()) return true;
      skip_whitespace();
      const bool in_object = open.back();
      if (p_ == end_) {
        return fail_at_end(in_object ? Kind::EofWhileParsingObject : Kind::EofWhileParsingList);
      }
      if (*p_ == (in_object ? '}' : ']')) {
        ++p_;
        open.pop_back();
        continue;
      }
      if (*p_ != ',') {
        return fail_past_next(in_object ? Kind::ExpectedObjectCommaOrEnd
                                        : Kind::ExpectedListCommaOrEnd);
      }
      ++p_;
      if (in_object) {
        // A `}` after the comma is just a key that is not a string here.
        skip_whitespace();
        if (p_ == end_) return fail_at_end(Kind::EofWhileParsingValue);
        if (*p_ != '"') return fail_past_next(Kind::KeyMustBeAString);
        ++p_;
        if (!skip_string_body() || !read_colon()) return false;
      }
      // In an array, a `]` after the comma fails as a value that cannot start.
      break;
    }
  }
}

}  // namespace vessa::core
