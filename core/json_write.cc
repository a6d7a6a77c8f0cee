#include "core/json_write.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json_read.h"

namespace vessa::core {
namespace {

constexpr std::size_t first_allocation = 128;  // the buffer's first heap block
constexpr auto no_depth_limit = static_cast<std::size_t>(-1);  // never reached: needs as many levels
constexpr std::size_t max_integer_text_length = 20;  // "-9223372036854775808", "18446744073709551615"

// Writes into the bytes of `out` past its current end, growing it by doubling.
// The string is kept resized to its whole capacity while writing, so the hot
// loops store through a raw pointer; `finish` trims it to what was written.
class TextWriter {
 public:
  TextWriter(std::string& out, FloatRewrite rewrite, std::size_t depth_limit)
      : out_(out), rewrite_(rewrite), depth_left_(depth_limit) {
    std::size_t used = out.size();
    // Use the room the string already has (for a fresh string, its inline buffer).
    out.resize(out.capacity());
    cur_ = out.data() + used;
    end_ = out.data() + out.size();
  }

  void finish() { out_.resize(static_cast<std::size_t>(cur_ - out_.data())); }

  bool value(const JsonValue& v) {
    switch (v.kind()) {
      case JsonValue::Kind::Null:
        literal("null", 4);
        return true;
      case JsonValue::Kind::Bool:
        if (v.as_bool()) {
          literal("true", 4);
        } else {
          literal("false", 5);
        }
        return true;
      case JsonValue::Kind::Number:
        return number(v.as_number());
      case JsonValue::Kind::String:
        string(v.as_string());
        return true;
      case JsonValue::Kind::Array:
        return array(v.as_array());
      case JsonValue::Kind::Object:
        return object(v.as_object());
    }
    return true;  // unreachable: every kind is handled above
  }

 private:
  void reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
  }

  void grow(std::size_t n) {
    std::size_t used = static_cast<std::size_t>(cur_ - out_.data());
    std::size_t size = std::max({used + n, 2 * out_.size(), first_allocation});
    out_.resize(size);
    cur_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  void put(char c) {
    if (cur_ == end_) grow(1);
    *cur_++ = c;
  }

  void literal(const char* text, std::size_t n) {
    reserve(n);
    std::memcpy(cur_, text, n);
    cur_ += n;
  }

  bool number(const JsonNumber& n) {
    switch (n.kind()) {
      case JsonNumber::Kind::Unsigned:
        integer(n.as_unsigned());
        return true;
      case JsonNumber::Kind::Negative:
        integer(n.as_negative());
        return true;
      case JsonNumber::Kind::Float:
        return floating(n.as_float());
    }
    return true;  // unreachable: every kind is handled above
  }

  template <typename Int>
  void integer(Int v) {
    reserve(max_integer_text_length);
    cur_ = std::to_chars(cur_, end_, v).ptr;
  }

  bool floating(double v) {
    reserve(max_float_text_length);
    std::size_t n = format_json_float(v, cur_);
    if (rewrite_ != nullptr) {
      double settled = v;
      if (!rewrite_(settled, std::string_view(cur_, n))) return false;
      if (std::memcmp(&settled, &v, sizeof v) != 0) n = format_json_float(settled, cur_);
    }
    cur_ += n;
    return true;
  }

  bool array(const JsonArray& a) {
    if (--depth_left_ == 0) return false;
    put('[');
    bool first = true;
    for (const JsonValue& element : a) {
      if (!first) put(',');
      first = false;
      if (!value(element)) return false;
    }
    put(']');
    ++depth_left_;
    return true;
  }

  bool object(const JsonObject& o) {
    if (--depth_left_ == 0) return false;
    put('{');
    bool first = true;
    for (const JsonMember& member : o) {
      if (!first) put(',');
      first = false;
      string(member.first);
      put(':');
      if (!value(member.second)) return false;
    }
    put('}');
    ++depth_left_;
    return true;
  }

  // The room for one escape (six bytes at most) plus what `string` keeps in
  // reserve for the rest: `rest` bytes, the closing quote and the slack.
  void escape(unsigned char b, std::size_t rest) {
    reserve(6 + rest + 1 + string_slack);
    cur_ = put_json_escape(b, cur_);
  }

  // While writing a string, the room past cur_ always covers the unwritten
  // input, the closing quote and 16 bytes of slack, so each step may store a
  // whole 16-byte block and advance by only the part of it that counts.
  static constexpr std::size_t string_slack = 16;

  void string(const std::string& s) {
    reserve(s.size() + 2 + string_slack);
    *cur_++ = '"';
    const char* p = s.data();
    const char* const end = p + s.size();
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    while (p != end) {
      std::size_t rest = static_cast<std::size_t>(end - p);
      std::size_t take = rest < 16 ? rest : 16;
      __m128i block;
      if (rest >= 16) {
        block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      } else {
        // Spaces pad the short block: they need no escape and stop nothing.
        alignas(16) char tail[16];
        std::memset(tail, ' ', sizeof tail);
        std::memcpy(tail, p, rest);
        block = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cur_), block);
      // A byte needs escaping when it is '"', '\' or at most 0x1F (unsigned).
      __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
          _mm_cmpeq_epi8(_mm_max_epu8(block, control_max), control_max));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask == 0) {
        p += take;
        cur_ += take;
        continue;
      }
      unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      p += k;
      cur_ += k;
      unsigned char b = static_cast<unsigned char>(*p++);
      escape(b, static_cast<std::size_t>(end - p));
    }
#else
    while (p != end) {
      unsigned char b = static_cast<unsigned char>(*p++);
      if (json_escape_letter[b] == 0) {
        *cur_++ = static_cast<char>(b);
      } else {
        escape(b, static_cast<std::size_t>(end - p));
      }
    }
#endif
    *cur_++ = '"';
  }

  std::string& out_;
  FloatRewrite rewrite_;
  std::size_t depth_left_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace

char* put_json_escaped(std::string_view s, char* out) noexcept {
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    const char* const run_end = find_json_string_special(p, end);
    std::memcpy(out, p, static_cast<std::size_t>(run_end - p));
    out += run_end - p;
    if (run_end == end) return out;
    const auto b = static_cast<unsigned char>(*run_end);
    p = run_end + 1;
    out = put_json_escape(b, out);
  }
}

namespace {

// Powers of ten that binary64 holds exactly (5^22 < 2^53).
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr double two_pow_52 = 4503599627370496.0;

// d * 10^-k for an integer d < 2^53 and |k| <= 22: both operands are exact, so
// this is the correctly rounded value of the decimal.
double decimal_value(std::uint64_t d, int k) noexcept {
  auto exact = static_cast<double>(d);
  return k >= 0 ? exact / exact_powers_of_ten[k] : exact * exact_powers_of_ten[-k];
}

// Shortest digits of `v` > 0 for the common case (at most 15 significant
// digits, magnitude from 1e-6 to 2^52): the integer `digits` and the exponent
// `scale` with v = digits * 10^-scale, or false to leave `v` to the general
// algorithm. Units below are steps of the decimal grid in question.
//
// Take k with 10^k <= 2^(52-b), where 2^(b-1) <= v < 2^b; an ulp of v is
// 2^(b-53), so at scale k an ulp of v is at most 1/2, and m = v * 10^k (one
// rounding, below 2^52) is within 1/4 of the exact product. R, m rounded to
// an integer, is within 3/4. If R ends in z >= 1 zeros, D = R / 10^z is within
// 3/40 of v at scale s = k - z, where an ulp of v is at most 1/20. Then:
//  - every decimal that reads back as v lies within 1/20 of v, and every
//    other decimal with as many digits as D or fewer lies at least 37/40 from
//    it (D ends in a digit from 1 to 9), so D is the shortest and nearest;
//  - whether D itself reads back as v is checked with one correctly rounded
//    division (D and 10^s are exact).
bool fast_shortest_digits(double v, std::uint64_t& digits, int& scale) noexcept {
  if (!(v < two_pow_52) || v < 1e-6) return false;
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const int b = static_cast<int>(bits >> 52) - 1022;  // v < 2^b; v is normal and positive
  // k = floor((52 - b) * log10(2)); 78913 / 2^18 is just below log10(2).
  const int k = ((52 - b) * 78913) >> 18;
  if (k > 22) return false;
  const double m = v * exact_powers_of_ten[k];
  if (!(m < two_pow_52)) return false;
  auto d = static_cast<std::uint64_t>(m + 0.5);  // exact: an ulp of m is at most 1/2
  if (d == 0 || d % 10 != 0) return false;
  int z = 0;
  while (d % 10000 == 0) {
    d /= 10000;
    z += 4;
  }
  while (d % 10 == 0) {
    d /= 10;
    ++z;
  }
  if (decimal_value(d, k - z) != v) return false;
  digits = d;
  scale = k - z;
  return true;
}

}  // namespace

std::size_t format_json_float(double v, char* out) noexcept {
  char* p = out;
  if (std::signbit(v)) {
    *p++ = '-';
    v = -v;
  }
  if (v == 0) {
    std::memcpy(p, "0.0", 3);
    return static_cast<std::size_t>(p + 3 - out);
  }
  // The significant digits d1..dn and the decimal exponent e of d1.
  char digits[20];
  int n = 0;
  int e = 0;
  std::uint64_t fast_digits = 0;
  int scale = 0;
  if (fast_shortest_digits(v, fast_digits, scale)) {
    n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, fast_digits).ptr - digits);
    e = n - 1 - scale;
    while (digits[n - 1] == '0') --n;
  } else {
    // Scientific mode without a precision yields the shortest round-trip
    // digits, nearest first: d[.ddd]e(+|-)XX[X].
    char sci[max_float_text_length];
    const char* sci_end =
        std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char* q = sci;
    digits[n++] = *q++;
    if (*q == '.') {
      for (++q; *q != 'e'; ++q) digits[n++] = *q;
    }
    ++q;  // 'e'
    bool negative_exponent = *q++ == '-';
    for (; q != sci_end; ++q) e = e * 10 + (*q - '0');
    if (negative_exponent) e = -e;
  }

  const auto count = static_cast<std::size_t>(n);
  if (e >= -5 && e <= -1) {
    *p++ = '0';
    *p++ = '.';
    for (int i = -1; i > e; --i) *p++ = '0';
    std::memcpy(p, digits, count);
    p += count;
  } else if (e >= 0 && e <= 15) {
    if (e < n - 1) {
      const auto whole = static_cast<std::size_t>(e + 1);
      std::memcpy(p, digits, whole);
      p += whole;
      *p++ = '.';
      std::memcpy(p, digits + whole, count - whole);
      p += count - whole;
    } else {
      std::memcpy(p, digits, count);
      p += count;
      for (int i = n - 1; i < e; ++i) *p++ = '0';
      *p++ = '.';
      *p++ = '0';
    }
  } else {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, count - 1);
      p += count - 1;
    }
    *p++ = 'e';
    *p++ = e < 0 ? '-' : '+';
    p = std::to_chars(p, p + 3, e < 0 ? -e : e).ptr;
  }
  return static_cast<std::size_t>(p - out);
}

void write_json_text(const JsonValue& value, std::string& out) {
  TextWriter writer(out, nullptr, no_depth_limit);
  writer.value(value);
  writer.finish();
}

std::string write_json_text(const JsonValue& value) {
  std::string out;
  write_json_text(value, out);
  return out;
}

bool write_json_text(const JsonValue& value, std::string& out, FloatRewrite rewrite,
                     std::size_t depth_limit) {
  TextWriter writer(out, rewrite, depth_limit);
  bool complete = writer.value(value);
  writer.finish();
  return complete;
}

}  // namespace vessa::core
