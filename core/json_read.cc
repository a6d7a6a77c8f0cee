#include "core/json_read.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <iterator>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json_number.h"
#include "core/json_string.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vessa::core {
namespace {

using Kind = JsonReadErrorKind;

constexpr std::size_t initial_stack_capacity = 64;  // skips the smallest growth steps
constexpr std::uint64_t fit_limit = 1844674407370955161;  // (2^64 - 1) / 10
constexpr std::uint32_t exponent_limit = 214748364;         // INT32_MAX / 10

// Whether s * 10 + d stays within 64 bits.
constexpr bool digit_fits(std::uint64_t s, unsigned d) noexcept {
  return s < fit_limit || (s == fit_limit && d <= 5);
}

// The digit's value, or a value above 9 for any other byte.
constexpr unsigned digit_value(char c) noexcept {
  return static_cast<unsigned>(static_cast<unsigned char>(c)) - unsigned{'0'};
}

constexpr bool is_digit(char c) noexcept { return digit_value(c) <= 9; }

constexpr bool is_whitespace(char c) noexcept {
  constexpr std::uint64_t mask = (std::uint64_t{1} << ' ') | (std::uint64_t{1} << '\t') |
                                 (std::uint64_t{1} << '\n') | (std::uint64_t{1} << '\r');
  const auto b = static_cast<unsigned char>(c);
  return b <= ' ' && ((mask >> b) & 1) != 0;
}

constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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


namespace {


// Code points written as \u{...} in found strings besides the C0 controls:
// DEL, C1 controls, no-break and other spaces, format characters, line and
// paragraph separators, surrogates, private use and noncharacters.
constexpr std::uint32_t not_printable[][2] = {
    {0x7F, 0xA0},       {0xAD, 0xAD},       {0x61C, 0x61C},     {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool is_printable(std::uint32_t cp) noexcept {
  if (cp < 0x20) return false;
  for (const auto& range : not_printable) {
    if (cp < range[0]) return true;
    if (cp <= range[1]) return false;
  }
  return true;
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

namespace {

// Past the whitespace run at `p`: pretty-printed texts indent with long runs
// of spaces after each newline, which are skipped a block at a time.
[[gnu::noinline]] const char* skip_whitespace_run(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i carriage_return = _mm_set1_epi8('\r');
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i white =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, space), _mm_cmpeq_epi8(x, newline)),
                     _mm_or_si128(_mm_cmpeq_epi8(x, tab), _mm_cmpeq_epi8(x, carriage_return)));
    const auto other = ~static_cast<unsigned>(_mm_movemask_epi8(white)) & 0xFFFFu;
    if (other != 0) return p + std::countr_zero(other);
    p += 16;
  }
#endif
  while (p != end && is_whitespace(*p)) ++p;
  return p;
}

}  // namespace

[[gnu::always_inline]] inline void JsonReader::skip_whitespace() noexcept {
  // Compact texts have no whitespace, pretty ones mostly one space or a run.
  if (p_ == end_ || !is_whitespace(*p_)) return;
  ++p_;
  if (p_ == end_ || !is_whitespace(*p_)) return;
  p_ = skip_whitespace_run(p_, end_);
}

JsonToken JsonReader::peek() noexcept {
  skip_whitespace();
  if (p_ == end_) return JsonToken::EndOfText;
  switch (*p_) {
    case 'n':
      return JsonToken::Null;
    case 't':
    case 'f':
      return JsonToken::Bool;
    case '"':
      return JsonToken::String;
    case '[':
      return JsonToken::Array;
    case '{':
      return JsonToken::Object;
    default:
      return *p_ == '-' || is_digit(*p_) ? JsonToken::Number : JsonToken::Other;
  }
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

// Most strings have no escape: one scan finds their closing quote, here
// inline; the rest, escapes and errors, goes out of line.
inline bool JsonReader::read_string_body(std::string_view& out) {
  const char* const start = p_;
  const char* const stop = find_json_string_special(start, end_);
  if (stop != end_ && *stop == '"') [[likely]] {
    out = std::string_view(start, static_cast<std::size_t>(stop - start));
    p_ = stop + 1;
    return true;
  }
  p_ = stop;
  return read_escaped_string_body(start, out);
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

bool JsonReader::read_null() {
  VESSA_CHECK(p_ != end_ && *p_ == 'n', "json reader: read_null without a null ahead");
  ++p_;
  return read_literal("ull");
}

bool JsonReader::read_bool(bool& out) {
  VESSA_CHECK(p_ != end_ && (*p_ == 't' || *p_ == 'f'),
              "json reader: read_bool without a boolean ahead");
  out = *p_++ == 't';
  return read_literal(out ? "rue" : "alse");
}

bool JsonReader::read_number(JsonNumber& out) {
  VESSA_CHECK(p_ != end_ && (*p_ == '-' || is_digit(*p_)),
              "json reader: read_number without a number ahead");
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  return read_number_body(negative, out);
}

bool JsonReader::read_string(std::string_view& out) {
  VESSA_CHECK(p_ != end_ && *p_ == '"', "json reader: read_string without a string ahead");
  ++p_;
  return read_string_body(out);
}

bool JsonReader::begin_array() {
  VESSA_CHECK(p_ != end_ && *p_ == '[', "json reader: begin_array without `[` ahead");
  if (--depth_ == 0) return fail_past_next(Kind::RecursionLimitExceeded);
  ++p_;
  return true;
}

JsonStep JsonReader::next_element(bool first) {
  skip_whitespace();
  if (p_ == end_) return failed_step(fail_at_end(Kind::EofWhileParsingList));
  if (*p_ == ']') {
    ++p_;
    ++depth_;
    return JsonStep::End;
  }
  if (!first) {
    if (*p_ != ',') return failed_step(fail_past_next(Kind::ExpectedListCommaOrEnd));
    ++p_;
    skip_whitespace();
    if (p_ == end_) return failed_step(fail_at_end(Kind::EofWhileParsingValue));
    if (*p_ == ']') return failed_step(fail_past_next(Kind::TrailingComma));
  }
  return JsonStep::Item;
}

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

JsonStep JsonReader::next_key(bool first, std::string_view& key) {
  skip_whitespace();
  if (p_ == end_) return failed_step(fail_at_end(Kind::EofWhileParsingObject));
  if (*p_ == '}') {
    ++p_;
    ++depth_;
    return JsonStep::End;
  }
  if (!first) {
    if (*p_ != ',') return failed_step(fail_past_next(Kind::ExpectedObjectCommaOrEnd));
    ++p_;
    skip_whitespace();
    if (p_ == end_) return failed_step(fail_at_end(Kind::EofWhileParsingValue));
    if (*p_ == '}') return failed_step(fail_past_next(Kind::TrailingComma));
  }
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

// Reads one value and hands it to `emit` as the argument of a JsonValue constructor,
// so that it is built where it is kept.
template <typename Emit>
bool JsonReader::read_element(Emit&& emit) {
  skip_whitespace();
  if (p_ == end_) return fail_at_end(Kind::EofWhileParsingValue);
  switch (*p_) {
    case '"': {
      ++p_;
      std::string_view s;
      if (!read_string_body(s)) return false;
      emit(std::string(s));
      return true;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      const bool negative = *p_ == '-';
      if (negative) ++p_;
      JsonNumber n = JsonNumber::from_unsigned(0);
      if (!read_number_body(negative, n)) return false;
      emit(n);
      return true;
    }
    case '[': {
      JsonArray items;
      if (!read_array_items(items)) return false;
      emit(std::move(items));
      return true;
    }
    case '{': {
      JsonObject object;
      if (!read_object_members(object)) return false;
      emit(std::move(object));
      return true;
    }
    case 't':
      ++p_;
      if (!read_literal("rue")) return false;
      emit(true);
      return true;
    case 'f':
      ++p_;
      if (!read_literal("alse")) return false;
      emit(false);
      return true;
    case 'n':
      ++p_;
      if (!read_literal("ull")) return false;
      emit(nullptr);
      return true;
    default:
      return fail_past_next(Kind::ExpectedValue);
  }
}

bool JsonReader::read_value(JsonValue& out) {
  return read_element([&out](auto&& v) { out = JsonValue(std::forward<decltype(v)>(v)); });
}

bool JsonReader::read_array_items(JsonArray& out) {
  if (!begin_array()) return false;
  // Elements collect on a stack shared by all levels, so that each array is
  // allocated once, at its exact size.
  const std::size_t base = value_stack_.size();
  if (value_stack_.capacity() == 0) value_stack_.reserve(initial_stack_capacity);
  const auto push = [this](auto&& v) { value_stack_.emplace_back(std::forward<decltype(v)>(v)); };
  for (bool first = true;; first = false) {
    const JsonStep step = next_element(first);
    if (step == JsonStep::End) break;
    if (step == JsonStep::Failed) return false;
    if (!read_element(push)) return false;
  }
  const auto from = value_stack_.begin() + static_cast<std::ptrdiff_t>(base);
  out.assign(std::make_move_iterator(from), std::make_move_iterator(value_stack_.end()));
  value_stack_.erase(from, value_stack_.end());
  return true;
}

bool JsonReader::read_object_members(JsonObject& out) {
  if (!begin_object()) return false;
  const std::size_t base = member_stack_.size();
  if (member_stack_.capacity() == 0) member_stack_.reserve(initial_stack_capacity);
  std::string_view key;
  std::string escaped_key;  // a key decoded in the scratch buffer, which the value may reuse
  const auto push = [this, &key](auto&& v) {
    member_stack_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                               std::forward_as_tuple(std::forward<decltype(v)>(v)));
  };
  for (bool first = true;; first = false) {
    const JsonStep step = next_key(first, key);
    if (step == JsonStep::End) break;
    if (step == JsonStep::Failed) return false;
    if (key.data() == scratch_.data()) {
      escaped_key.assign(key);
      key = escaped_key;
    }
    if (!read_colon() || !read_element(push)) return false;
  }
  out = JsonObject::from_unsorted(take_members(base));  // later duplicates win
  return true;
}

std::vector<JsonMember> JsonReader::take_members(std::size_t base) {
  const auto from = member_stack_.begin() + static_cast<std::ptrdiff_t>(base);
  std::vector<JsonMember> members(std::make_move_iterator(from),
                                  std::make_move_iterator(member_stack_.end()));
  member_stack_.erase(from, member_stack_.end());
  return members;
}

// The tape readers follow read_element, read_array_items and
// read_object_members step by step, so that every failure is the same. The
// position travels as an argument and a return value (null after a failure),
// so that it stays in a register: kept in the reader, every tape entry stored
// could alias it and force a reload. The few routes through the reader's own
// procedures (escapes, long numbers, literals, failures) hand it over to `p_`.
bool JsonReader::read_tape_value(JsonTape& tape) {
  const char* const p = tape_value(tape, p_);
  if (p == nullptr) return false;
  p_ = p;
  return true;
}

const char* JsonReader::tape_fail(JsonReadErrorKind kind, std::size_t offset) {
  fail(kind, offset);
  return nullptr;
}

// Past the whitespace at `p`, as skip_whitespace.
[[gnu::always_inline]] inline const char* JsonReader::skip_whitespace_at(const char* p) const noexcept {
  const char* const end = end_;
  if (p == end || !is_whitespace(*p)) return p;
  ++p;
  if (p == end || !is_whitespace(*p)) return p;
  return skip_whitespace_run(p, end);
}

template <std::size_t N>
const char* JsonReader::tape_literal(JsonTape& tape, const char* p, const char (&word)[N], TapeKind kind) {
  constexpr std::size_t n = N - 1;
  if (static_cast<std::size_t>(end_ - p) >= n && std::memcmp(p, word, n) == 0) {
    tape.push(kind);
    return p + n;
  }
  // Not the whole word: the general reader finds where it goes wrong.
  p_ = p + 1;
  if (!read_literal(word + 1)) return nullptr;
  tape.push(kind);
  return p_;
}

const char* JsonReader::tape_value(JsonTape& tape, const char* p) {
  p = skip_whitespace_at(p);
  const char* const end = end_;
  if (p == end) return tape_fail(Kind::EofWhileParsingValue, size());
  switch (*p) {
    case '"': {
      const char* const start = p + 1;
      const char* const stop = find_json_string_special(start, end);
      if (stop != end && *stop == '"') [[likely]] {
        tape.push_text(TapeKind::String, std::string_view(start, static_cast<std::size_t>(stop - start)));
        return stop + 1;
      }
      p_ = stop;
      std::string_view s;
      if (!read_escaped_string_body(start, s)) return nullptr;
      if (s.data() == scratch_.data()) {
        tape.push_text(TapeKind::EscapedString, tape.keep_decoded(s));
      } else {
        tape.push_text(TapeKind::String, s);
      }
      return p_;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return tape_number(tape, p);
    case '[':
      return tape_array(tape, p);
    case '{':
      return tape_object(tape, p);
    case 't':
      return tape_literal(tape, p, "true", TapeKind::True);
    case 'f':
      return tape_literal(tape, p, "false", TapeKind::False);
    case 'n':
      return tape_literal(tape, p, "null", TapeKind::Null);
    default:
      return tape_fail(Kind::ExpectedValue, offset_of(p) + 1);
  }
}

// Numbers of the usual forms (at most 18 digits, an exponent of at most 4
// digits) are read here in one scan that also yields the layout facts the
// tape's canonical check needs; the float is made from the same scan. Any
// other text, broken ones included, is read again from
// its start by read_number_body, which has the last word on values and errors.
const char* JsonReader::tape_number(JsonTape& tape, const char* const start) {
  const char* const end = end_;
  const char* p = start;
  const bool negative = *p == '-';
  if (negative) ++p;
  FloatLayout f{};
  std::uint64_t s = 0;
  f.int_begin = p;
  unsigned d = 0;
  while (p != end && (d = digit_value(*p)) <= 9) {
    s = s * 10 + d;
    ++p;
  }
  f.int_digits = static_cast<int>(p - f.int_begin);
  constexpr int max_fast_digits = 18;  // 10^18 < 2^63: no overflow, and an integer fits int64
  const bool plain_int = f.int_digits == 1 || (f.int_digits > 1 && *f.int_begin != '0');
  if (plain_int && f.int_digits <= max_fast_digits) {
    const bool fraction = p != end && *p == '.';
    const bool exponent = p != end && (*p | 0x20) == 'e';
    if (!fraction && !exponent) {
      if (!negative || s != 0) {  // "-0" is the float -0.0
        // Within 18 digits: to the nearest double, symmetric in the sign.
        const double v = static_cast<double>(s);
        tape.push_number(TapeKind::Integer, std::string_view(start, static_cast<std::size_t>(p - start)),
                         negative ? -v : v);
        return p;
      }
    } else {
      bool fast = true;
      f.frac_begin = p;
      if (fraction) {
        f.frac_begin = ++p;
        while (p != end && (d = digit_value(*p)) <= 9) {
          s = s * 10 + d;
          ++p;
        }
        f.frac_digits = static_cast<int>(p - f.frac_begin);
        fast = f.frac_digits != 0 && f.int_digits + f.frac_digits <= max_fast_digits;
      }
      if (fast && p != end && (*p | 0x20) == 'e') {
        f.has_exponent = true;
        const bool lower = *p++ == 'e';
        const bool signed_exponent = p != end && (*p == '+' || *p == '-');
        const bool exponent_negative = signed_exponent && *p == '-';
        if (signed_exponent) ++p;
        const char* const digits = p;
        int x = 0;
        while (p != end && (d = digit_value(*p)) <= 9 && p - digits < 4) {
          x = x * 10 + static_cast<int>(d);
          ++p;
        }
        const auto exponent_digits = p - digits;
        fast = exponent_digits != 0 && (p == end || !is_digit(*p));
        f.exponent = exponent_negative ? -x : x;
        // Only a fast exponent has a first digit: "1e-" may end the text at `digits`.
        f.plain_exponent =
            fast && lower && signed_exponent && exponent_digits <= 2 && *digits != '0';
      }
      if (fast) {
        f.significand = s;
        const std::string_view text(start, static_cast<std::size_t>(p - start));
        const auto make_float = [&](double& v) {
          return json_reader_float(s, f.exponent - f.frac_digits, negative, v);
        };
        if (tape.push_float(f, text, make_float)) return p;
      }
    }
  }
  // The general procedure, from the number's first byte.
  p_ = start;
  if (negative) ++p_;
  JsonNumber n = JsonNumber::from_unsigned(0);
  if (!read_number_body(negative, n)) return nullptr;
  const std::string_view text(start, static_cast<std::size_t>(p_ - start));
  if (n.is_float()) {
    tape.push_float(n.as_float(), text);
  } else {
    // An integer's text has no sign but a minus and no leading zero: it is
    // already what the writer writes for it.
    tape.push_number(TapeKind::Integer, text, n.to_double());
  }
  return p_;
}

// As begin_array, next_element and read_tape_value.
const char* JsonReader::tape_array(JsonTape& tape, const char* p) {
  if (--depth_ == 0) return tape_fail(Kind::RecursionLimitExceeded, offset_of(p) + 1);
  ++p;
  const std::uint32_t at = tape.push(TapeKind::Array);
  std::uint32_t count = 0;
  p = skip_whitespace_at(p);
  if (p == end_) return tape_fail(Kind::EofWhileParsingList, size());
  if (*p != ']') {
    for (;;) {
      p = tape_value(tape, p);
      if (p == nullptr) return nullptr;
      ++count;
      p = skip_whitespace_at(p);
      if (p == end_) return tape_fail(Kind::EofWhileParsingList, size());
      if (*p == ']') break;
      if (*p != ',') return tape_fail(Kind::ExpectedListCommaOrEnd, offset_of(p) + 1);
      p = skip_whitespace_at(p + 1);
      if (p == end_) return tape_fail(Kind::EofWhileParsingValue, size());
      if (*p == ']') return tape_fail(Kind::TrailingComma, offset_of(p) + 1);
    }
  }
  ++depth_;
  tape.close_array(at, count);
  return p + 1;
}

// As begin_object, next_key, read_colon and read_tape_value.
const char* JsonReader::tape_object(JsonTape& tape, const char* p) {
  if (--depth_ == 0) return tape_fail(Kind::RecursionLimitExceeded, offset_of(p) + 1);
  ++p;
  const std::uint32_t at = tape.push(TapeKind::Object);
  const std::size_t base = tape.open_members_.size();
  p = skip_whitespace_at(p);
  if (p == end_) return tape_fail(Kind::EofWhileParsingObject, size());
  if (*p != '}') {
    for (;;) {
      if (*p != '"') return tape_fail(Kind::KeyMustBeAString, offset_of(p) + 1);
      const char* const start = p + 1;
      const char* const end = end_;
      const char* const stop = find_json_string_special(start, end);
      std::string_view key;
      std::uint32_t key_bits = 0;
      const char* readable_end = end;
      if (stop != end && *stop == '"') [[likely]] {
        key = std::string_view(start, static_cast<std::size_t>(stop - start));
        key_bits = static_cast<std::uint32_t>(key.size());
        p = stop + 1;
      } else {
        p_ = stop;
        if (!read_escaped_string_body(start, key)) return nullptr;
        p = p_;
        key_bits = static_cast<std::uint32_t>(key.size());
        if (key.data() == scratch_.data()) {
          key = tape.keep_decoded(key);  // the value may reuse the scratch buffer
          key_bits |= TapeMember::escaped_bit;
          readable_end = key.data() + key.size();
        }
      }
      tape.open_members_.push_back(
          {key.data(), TapeMember::prefix_of(key, readable_end), key_bits, tape.entry_count()});
      p = skip_whitespace_at(p);
      if (p == end_) return tape_fail(Kind::EofWhileParsingObject, size());
      if (*p != ':') return tape_fail(Kind::ExpectedColon, offset_of(p) + 1);
      p = skip_whitespace_at(p + 1);
      // A string without escapes, the most common value, is read here; any
      // other value (or string) by tape_value.
      const char* close = nullptr;
      if (p != end && *p == '"' && (close = find_json_string_special(p + 1, end)) != end && *close == '"') {
        tape.push_text(TapeKind::String, std::string_view(p + 1, static_cast<std::size_t>(close - p - 1)));
        p = close + 1;
      } else {
        p = tape_value(tape, p);
        if (p == nullptr) return nullptr;
      }
      p = skip_whitespace_at(p);
      if (p == end_) return tape_fail(Kind::EofWhileParsingObject, size());
      if (*p == '}') break;
      if (*p != ',') return tape_fail(Kind::ExpectedObjectCommaOrEnd, offset_of(p) + 1);
      p = skip_whitespace_at(p + 1);
      if (p == end_) return tape_fail(Kind::EofWhileParsingValue, size());
      if (*p == '}') return tape_fail(Kind::TrailingComma, offset_of(p) + 1);
    }
  }
  ++depth_;
  tape.close_object(at, base);
  return p + 1;
}

bool JsonReader::finish() {
  skip_whitespace();
  if (p_ != end_) return fail_past_next(Kind::TrailingCharacters);
  return true;
}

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
  // Syntax only; every failure, the end of the text included, is "invalid number".
  if (*p_ == '-') ++p_;
  if (p_ == end_) return fail_at_end(Kind::InvalidNumber);
  const char first = *p_++;
  if (first == '0') {
    if (p_ != end_ && is_digit(*p_)) return fail_past_next(Kind::InvalidNumber);
  } else if (is_digit(first)) {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  } else {
    return fail_here(Kind::InvalidNumber);
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return fail_at_end(Kind::InvalidNumber);
    if (!is_digit(*p_)) return fail_past_next(Kind::InvalidNumber);
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail_at_end(Kind::InvalidNumber);
    if (!is_digit(*p_++)) return fail_here(Kind::InvalidNumber);
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  return true;
}

bool JsonReader::skip_value() {
  // One entry per open container (true: object, false: array) instead of recursion.
  std::vector<bool> open;
  for (;;) {
    // A value is due here.
    skip_whitespace();
    if (p_ == end_) return fail_at_end(Kind::EofWhileParsingValue);
    switch (*p_) {
      case '"':
        ++p_;
        if (!skip_string_body()) return false;
        break;
      case 't':
        ++p_;
        if (!read_literal("rue")) return false;
        break;
      case 'f':
        ++p_;
        if (!read_literal("alse")) return false;
        break;
      case 'n':
        ++p_;
        if (!read_literal("ull")) return false;
        break;
      case '[':
        ++p_;
        skip_whitespace();
        if (p_ == end_) return fail_at_end(Kind::EofWhileParsingList);
        if (*p_ != ']') {
          open.push_back(false);
          continue;  // to the first element
        }
        ++p_;
        break;
      case '{':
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
      default:
        if (*p_ != '-' && !is_digit(*p_)) return fail_past_next(Kind::ExpectedValue);
        if (!skip_number()) return false;
        break;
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

bool JsonReader::fail_message(std::string text) {
  error_text_ = std::move(text);
  return fail_here(Kind::Message);
}

bool JsonReader::fail_invalid_type(std::string_view found, std::string_view expected) {
  std::string text = "invalid type: ";
  text.append(found);
  text += ", expected ";
  text.append(expected);
  return fail_message(std::move(text));
}

bool JsonReader::fail_invalid_value(std::string_view found, std::string_view expected) {
  std::string text = "invalid value: ";
  text.append(found);
  text += ", expected ";
  text.append(expected);
  return fail_message(std::move(text));
}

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

Result<JsonTape, JsonReadError> read_json_tape(std::string_view text) {
  VESSA_CHECK(JsonTape::fits(text.size()), "json tape: text too long for a tape");
  JsonReader reader(text);
  JsonTape tape(text);
  if (!reader.read_tape_value(tape) || !reader.finish()) return reader.take_error();
  return tape;
}

Result<JsonValue, JsonReadError> read_json_text(std::string_view text) {
  JsonReader reader(text);
  JsonValue value;
  if (!reader.read_value(value) || !reader.finish()) return reader.take_error();
  return value;
}

}  // namespace vessa::core
