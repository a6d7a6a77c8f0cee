#include "core/json_read.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "core/json_number.h"

namespace vessa::core {
namespace {

using Kind = JsonReadErrorKind;

// Encodes by range in one to four bytes: 0xE9 becomes 0xC0 | 3 and 0x80 | 0x29, that is C3 A9. The
// escape reader passes at most 0x10FFFF and never a lone surrogate.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    const char bytes[2] = {static_cast<char>(0xC0 | (cp >> 6)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 2);
  } else if (cp < 0x10000) {
    const char bytes[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                           static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[4] = {static_cast<char>(0xF0 | (cp >> 18)),
                           static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                           static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 4);
  }
}


}  // namespace

std::string JsonReadError::message() const {
  switch (kind) {
    case Kind::EofWhileParsingList:
      return "EOF while parsing a list";
    case Kind::EofWhileParsingObject:
      return "EOF while parsing an object";
    case Kind::EofWhileParsingString:
      return "EOF while parsing a string";
    case Kind::EofWhileParsingValue:
      return "EOF while parsing a value";
    case Kind::ExpectedColon:
      return "expected `:`";
    case Kind::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Kind::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Kind::ExpectedIdent:
      return "expected ident";
    case Kind::ExpectedValue:
      return "expected value";
    case Kind::InvalidEscape:
      return "invalid escape";
    case Kind::InvalidNumber:
      return "invalid number";
    case Kind::NumberOutOfRange:
      return "number out of range";
    case Kind::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Kind::KeyMustBeAString:
      return "key must be a string";
    case Kind::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Kind::TrailingComma:
      return "trailing comma";
    case Kind::TrailingCharacters:
      return "trailing characters";
    case Kind::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Kind::RecursionLimitExceeded:
      return "recursion limit exceeded";
    case Kind::Message:
      return built;
  }
  return built;
}

std::string JsonReadError::to_string() const {
  std::string text = message();
  if (line != 0) {
    text += " at line ";
    text += std::to_string(line);
    text += " column ";
    text += std::to_string(column);
  }
  return text;
}
JsonReader::JsonReader(std::string_view text) noexcept
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

bool JsonReader::fail(JsonReadErrorKind kind, std::size_t p) {
  error_kind_ = kind;
  error_offset_ = p;
  return false;
}

JsonReadError JsonReader::take_error() {
  // Line and column come from the byte offset, here only, on the failure path.
  std::size_t line = 1;
  std::size_t line_start = 0;
  const char* const stop = begin_ + error_offset_;
  for (const char* q = begin_; q != stop;) {
    const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(stop - q));
    if (nl == nullptr) break;
    q = static_cast<const char*>(nl) + 1;
    ++line;
    line_start = static_cast<std::size_t>(q - begin_);
  }
  return JsonReadError{error_kind_, line, error_offset_ - line_start, std::move(error_text_)};
}

// Each byte is consumed before it is compared, so "nulx" fails with ExpectedIdent just past the
// `x`, and "nul" at the end of the text fails with EofWhileParsingValue.
bool JsonReader::read_literal(const char* rest) {
  for (; *rest != '\0'; ++rest) {
    if (p_ == end_) return fail_at_end(Kind::EofWhileParsingValue);
    if (*p_++ != *rest) return fail_here(Kind::ExpectedIdent);
  }
  return true;
}

// With fewer than four bytes left, p_ moves to the end and the read fails there. Otherwise all
// four bytes are consumed, and a negative hex_value from any of them makes the OR negative; "00e9"
// gives 0xE9.
bool JsonReader::read_hex4(std::uint32_t& out) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail_at_end(Kind::EofWhileParsingString);
  }
  const int a = hex_value(p_[0]);
  const int b = hex_value(p_[1]);
  const int c = hex_value(p_[2]);
  const int d = hex_value(p_[3]);
  p_ += 4;
  if ((a | b | c | d) < 0) return fail_here(Kind::InvalidEscape);
  out = static_cast<std::uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
  return true;
}

// Entered with p_ where the plain run from `start` stopped; that run is copied to scratch_ first.
// Each stop is then a closing quote, a backslash, or any other byte, which fails as a control
// character. After each escape, the next plain run is appended in one piece. `out` views scratch_,
// so it holds only until scratch_ next changes.
bool JsonReader::read_escaped_string_body(const char* start, std::string_view& out) {
  // Escapes (or an error) ahead: the rest goes through the scratch buffer.
  scratch_.assign(start, p_);
  for (;;) {
    if (p_ == end_) return fail_at_end(Kind::EofWhileParsingString);
    const char c = *p_++;
    if (c == '"') break;
    if (c != '\\') return fail_here(Kind::ControlCharacterWhileParsingString);
    if (p_ == end_) return fail_at_end(Kind::EofWhileParsingString);
    switch (*p_++) {
      case '"':
        scratch_ += '"';
        break;
      case '\\':
        scratch_ += '\\';
        break;
      case '/':
        scratch_ += '/';
        break;
      case 'b':
        scratch_ += '\b';
        break;
      case 'f':
        scratch_ += '\f';
        break;
      case 'n':
        scratch_ += '\n';
        break;
      case 'r':
        scratch_ += '\r';
        break;
      case 't':
        scratch_ += '\t';
        break;
      case 'u': {
        std::uint32_t n = 0;
        if (!read_hex4(n)) return false;
        // A low surrogate with no high one before it fails with the same kind as an unpaired high
        // one.
        if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(Kind::LoneLeadingSurrogateInHexEscape);
        if (n >= 0xD800 && n <= 0xDBFF) {
          // A high surrogate must be followed at once by \u and a low one.
          for (const char expected : {'\\', 'u'}) {
            if (p_ == end_) return fail_at_end(Kind::EofWhileParsingString);
            if (*p_++ != expected) return fail_here(Kind::UnexpectedEndOfHexEscape);
          }
          std::uint32_t m = 0;
          if (!read_hex4(m)) return false;
          if (m < 0xDC00 || m > 0xDFFF) return fail_here(Kind::LoneLeadingSurrogateInHexEscape);
          // Joins the pair: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          n = 0x10000 + ((n - 0xD800) << 10) + (m - 0xDC00);
        }
        append_utf8(scratch_, n);
        break;
      }
      default:
        return fail_here(Kind::InvalidEscape);
    }
    const char* const run = p_;
    p_ = find_json_string_special(p_, end_);
    scratch_.append(run, p_);
  }
  out = scratch_;
  return true;
}

// p_ moves past the number first, so reading goes on after it whether the scan failed or not.
// Integers here are exact, since digits beyond 64 bits make a float. Negatives from 1 to 2^63
// become signed: ~s + 1 is −s, and 2^63 gives the lowest int64. "-0" and values below −2^63, such
// as "-9223372036854775809", become floats.
bool JsonReader::read_number_text(JsonNumber& out) {
  return scan_json_number(p_, end_, [this, &out](const JsonNumberText& n) {
    p_ = n.end;
    if (!n.ok()) {
      const NumberFailure failure = value_number_failure(n);
      return fail(failure.kind, offset_of(failure.at));
    }
    const std::uint64_t s = n.layout.significand;
    if (!n.is_float) {
      if (!n.negative) {
        out = JsonNumber::from_unsigned(s);
      } else if (s != 0 && s <= std::uint64_t{1} << 63) {
        out = JsonNumber::from_signed(static_cast<std::int64_t>(~s + 1));
      } else {
        out = JsonNumber::from_float(-static_cast<double>(s));  // -0, or below the signed range
      }
      return true;
    }
    double v = 0;
    if (!json_number_float(n, v)) return fail_here(Kind::NumberOutOfRange);
    out = JsonNumber::from_float(v);
    return true;
  });
}

// After the top value only whitespace may remain.
bool JsonReader::finish() {
  skip_whitespace();
  if (p_ != end_) return fail_past_next(Kind::TrailingCharacters);
  return true;
}


}  // namespace vessa::core
