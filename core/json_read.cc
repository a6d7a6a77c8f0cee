#include "core/json_read.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "core/json_number.h"

namespace vessa::core {
namespace {

using Kind = JsonReadErrorKind;

constexpr std::uint64_t fit_limit = 1844674407370955161;  // (2^64 - 1) / 10
constexpr std::uint32_t exponent_limit = 214748364;         // INT32_MAX / 10

// Whether s * 10 + d stays within 64 bits.
constexpr bool digit_fits(std::uint64_t s, unsigned d) noexcept {
  return s < fit_limit || (s == fit_limit && d <= 5);
}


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

bool JsonReader::read_literal(const char* rest) {
  for (; *rest != '\0'; ++rest) {
    if (p_ == end_) return fail_at_end(Kind::EofWhileParsingValue);
    if (*p_++ != *rest) return fail_here(Kind::ExpectedIdent);
  }
  return true;
}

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

bool JsonReader::read_number_body(bool negative, JsonNumber& out) {
  if (p_ == end_) return fail_at_end(Kind::EofWhileParsingValue);
  unsigned d = digit_value(*p_);
  if (d > 9) {
    ++p_;
    return fail_here(Kind::InvalidNumber);
  }
  ++p_;
  std::uint64_t s = d;
  std::int64_t e = 0;
  bool is_long = false;
  // Digits held in s; while there are at most 19, s * 10 + d cannot overflow.
  std::ptrdiff_t held = 1;
  constexpr std::ptrdiff_t max_unchecked = 19;  // 10^19 - 1 < 2^64 - 1
  if (d == 0) {
    if (p_ != end_ && is_digit(*p_)) return fail_past_next(Kind::InvalidNumber);
  } else {
    const char* const start = p_;
    const std::ptrdiff_t room = max_unchecked - 1;
    const char* const unchecked_end = end_ - p_ > room ? p_ + room : end_;
    while (p_ != unchecked_end && (d = digit_value(*p_)) <= 9) {
      s = s * 10 + d;
      ++p_;
    }
    held += p_ - start;
    // Past 64 bits the number is "long": further digits are dropped, each one
    // raising the decimal exponent.
    while (p_ != end_ && (d = digit_value(*p_)) <= 9) {
      if (!is_long && digit_fits(s, d)) {
        s = s * 10 + d;
      } else {
        is_long = true;
        ++e;
      }
      ++p_;
    }
  }
  bool is_float = is_long;
  if (p_ != end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) return fail_at_end(Kind::EofWhileParsingValue);
    if (!is_digit(*p_)) return fail_past_next(Kind::InvalidNumber);
    const std::ptrdiff_t room = held < max_unchecked ? max_unchecked - held : 0;
    const char* const unchecked_end = end_ - p_ > room ? p_ + room : end_;
    const char* const start = p_;
    while (p_ != unchecked_end && (d = digit_value(*p_)) <= 9) {
      s = s * 10 + d;
      ++p_;
    }
    e -= p_ - start;
    // Once a digit does not fit, it and all later fraction digits are ignored.
    bool full = false;
    while (p_ != end_ && (d = digit_value(*p_)) <= 9) {
      if (!full && digit_fits(s, d)) {
        s = s * 10 + d;
        --e;
      } else {
        full = true;
      }
      ++p_;
    }
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    bool exponent_negative = false;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) exponent_negative = *p_++ == '-';
    if (p_ == end_) return fail_at_end(Kind::EofWhileParsingValue);
    if (!is_digit(*p_)) {
      ++p_;
      return fail_here(Kind::InvalidNumber);
    }
    std::uint32_t x = 0;
    do {
      d = digit_value(*p_++);
      if (x > exponent_limit || (x == exponent_limit && d > 7)) {
        if (s != 0 && !exponent_negative) return fail_here(Kind::NumberOutOfRange);
        while (p_ != end_ && is_digit(*p_)) ++p_;
        out = JsonNumber::from_float(negative ? -0.0 : 0.0);
        return true;
      }
      x = x * 10 + d;
    } while (p_ != end_ && is_digit(*p_));
    e = exponent_negative ? e - std::int64_t{x} : e + std::int64_t{x};
  }
  if (!is_float) {
    if (!negative) {
      out = JsonNumber::from_unsigned(s);
    } else if (s != 0 && s <= std::uint64_t{1} << 63) {
      out = JsonNumber::from_signed(static_cast<std::int64_t>(~s + 1));
    } else {
      out = JsonNumber::from_float(-static_cast<double>(s));  // -0, or below the signed range
    }
    return true;
  }
  double v = 0;
  const auto e32 = static_cast<std::int32_t>(std::clamp<std::int64_t>(e, INT32_MIN, INT32_MAX));
  if (!json_reader_float(s, e32, negative, v)) return fail_here(Kind::NumberOutOfRange);
  out = JsonNumber::from_float(v);
  return true;
}

bool JsonReader::finish() {
  skip_whitespace();
  if (p_ != end_) return fail_past_next(Kind::TrailingCharacters);
  return true;
}


}  // namespace vessa::core
