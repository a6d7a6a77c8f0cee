// Number text: the one scan of a number's text, the reader's float
// arithmetic, the shortest digits of a float, the canonical float text laid
// out from them, the round trip of one float and the check that a float's
// text is already canonical.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/json_lex.h"

namespace vessa::core {

/// Longest canonical float text ("-1.2345678901234567e-308" and the like).
constexpr std::size_t max_float_text_length = 32;

/// The powers of ten that binary64 holds exactly (5^22 < 2^53): for these
/// exponents the nearest binary64 of 10^|exponent| is the power itself.
inline constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
inline constexpr int max_exact_power = 22;

/// `json_reader_float` for any exponent, out of line.
bool json_reader_float_scaled(std::uint64_t significand, std::int32_t exponent, bool negative,
                              double& out) noexcept;

/// The float the reader makes of a number text whose digits, all of them kept
/// (at most 19), form `significand` and whose decimal exponent (the written
/// one less the fraction digits) is `exponent`: the significand converted to
/// binary64, then one multiplication or division by the nearest binary64 of
/// 10^|exponent| (repeated division by 1e308 below 10^-308). This is not always
/// correctly rounded, and stored hashes depend on its roundings. False when it
/// overflows: the reader fails such a text with "number out of range".
inline bool json_reader_float(std::uint64_t significand, std::int32_t exponent, bool negative,
                              double& out) noexcept {
  // The usual exponents inline: one operation by an exact power, which cannot
  // overflow (2^64 * 10^22 is far below the largest binary64).
  if (exponent >= -max_exact_power && exponent <= max_exact_power) {
    auto v = static_cast<double>(significand);
    v = exponent < 0 ? v / exact_powers_of_ten[-exponent] : v * exact_powers_of_ten[exponent];
    out = negative ? -v : v;
    return true;
  }
  return json_reader_float_scaled(significand, exponent, negative, out);
}

/// The shortest decimal digits that identify a finite float (nearest first,
/// as round-trip formatting gives them): the float is
/// `digits` × 10^(`exponent` − `count` + 1). Zero has `digits` 0 and `count` 1.
struct FloatDigits {
  std::uint64_t digits;  // no trailing zero, except for zero itself
  int count;             // number of decimal digits in `digits`, 1 to 17
  int exponent;          // decimal exponent of the first digit
  bool negative;         // the sign bit, also for -0.0
};

/// The shortest digits of the finite `v`.
FloatDigits shortest_float_digits(double v) noexcept;

/// Writes the canonical float text of `d` at `out` (room for
/// `max_float_text_length` bytes, which may all be overwritten) and returns
/// the number of bytes written:
/// "0.0000ddd" for exponents -5 to -1, "ddd.ddd" or "ddd000.0" for 0 to 15,
/// "d.ddde-X" and "d.ddde+X" otherwise.
std::size_t put_float_digits(const FloatDigits& d, char* out) noexcept;

/// Writes the canonical float text of the finite `v` at `out` (room for
/// `max_float_text_length` bytes, which may all be overwritten) and returns
/// the number of bytes written.
std::size_t format_json_float(double v, char* out) noexcept;

/// The round trip of one float: replaces `d` and `v`, the finite float it
/// identifies, by the float (and its digits) that the reader makes of the
/// canonical text of `d`. The reader's significand and exponent of that text
/// follow from the digits and the layout, so no text is written or scanned.
/// False when the reader would fail on the text (it overflows).
bool reread_float_digits(FloatDigits& d, double& v) noexcept;

/// The same round trip for a float alone.
bool reread_float(double& v) noexcept;

/// Writes at `out` (room for `max_float_text_length` bytes, which may all be
/// overwritten) the canonical text
/// of the float the round trip makes of `v` and returns its end; null when
/// the round trip fails.
char* put_reread_float(double v, char* out) noexcept;

/// What a scan of a number's text learned of its layout: its digits as one
/// integer (exact while there are at most 19), where the integer and fraction
/// digits lie, and the exponent as written.
struct FloatLayout {
  std::uint64_t significand;
  const char* int_begin;   // first integer digit
  const char* frac_begin;  // first fraction digit (meaningful when frac_digits != 0)
  int int_digits;
  int frac_digits;
  int exponent;         // the written exponent, 0 without one
  bool has_exponent;
  bool plain_exponent;  // "e", then an explicit sign, then 1 or 2 digits, the first not 0
};

/// Whether a float's text, described by `f`, is exactly the canonical text of
/// `v`, the float the reader makes of it, and that float reads back as
/// itself, so that the round trip keeps both.
bool is_canonical_float(const FloatLayout& f, double v) noexcept;

/// The same check, with the most common layouts settled inline: "ddd.ddd" of
/// at most 15 digits and "0.ddd" of at most 15 fraction digits, without a
/// leading zero in the fraction or a trailing one.
[[gnu::always_inline]] inline bool is_canonical_float_inline(const FloatLayout& f, double v) noexcept {
  const int frac_digits = f.frac_digits;
  if (!f.has_exponent && frac_digits != 0 && f.frac_begin[frac_digits - 1] != '0') {
    if (*f.int_begin != '0') {
      if (f.int_digits + frac_digits <= 15) return true;
    } else if (*f.frac_begin != '0' && frac_digits <= 15) {
      return true;
    }
  }
  return is_canonical_float(f, v);
}

/// How a number's text is broken, if it is.
enum class NumberTextFault : std::uint8_t {
  None,
  EndOfText,   // the text ends where a digit is required
  Invalid,     // a byte where a digit is required, or a digit after a leading zero
  OutOfRange,  // the syntax is sound, but the written exponent overflows with nonzero digits
};

/// One scan of a number's text: its syntax, the reader's significand and
/// exponent, and the layout that the canonical float check reads.
struct JsonNumberText {
  /// Past the number; after a syntax fault, past the byte at fault (the end
  /// of the text for `EndOfText`).
  const char* end;
  NumberTextFault fault;
  bool negative;
  /// A fraction, an exponent, or integer digits beyond 64 bits.
  bool is_float;
  /// The written exponent overflows toward zero, or overflows with zero
  /// digits: the float is a zero.
  bool zero;
  /// For `OutOfRange`: past the exponent digit at which the written exponent
  /// overflows, where the value readers fail with "number out of range".
  const char* out_of_range_at;
  /// The reader's decimal exponent: the written one less the fraction digits
  /// kept, plus the integer digits dropped.
  std::int32_t exponent;
  /// `layout.significand` holds the digits kept: all of them while they fit
  /// in 64 bits; past that, integer digits are dropped (each raising the
  /// exponent) and so are the fraction digits from the first that does not fit.
  FloatLayout layout;

  bool ok() const noexcept { return fault == NumberTextFault::None; }
  /// Whether the syntax is sound (a number out of range is).
  bool well_formed() const noexcept {
    return fault == NumberTextFault::None || fault == NumberTextFault::OutOfRange;
  }
};

/// The value of the eight decimal digits at `p`, most significant first: each
/// step joins neighbouring digits, then pairs, then quadruples, within the word.
inline std::uint64_t eight_digits_value(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  w -= 0x3030303030303030;
  w = (w * 10 + (w >> 8)) & 0x00FF00FF00FF00FF;
  w = (w * 100 + (w >> 16)) & 0x0000FFFF0000FFFF;
  return (w * 10000 + (w >> 32)) & 0xFFFFFFFF;
}

/// Whether the eight bytes at `p` are all decimal digits: each byte's high
/// nibble is 3, and so is the high nibble of the byte plus 6 (a carry only
/// comes out of a byte that fails itself).
inline bool eight_digits_at(const char* p) noexcept {
  constexpr std::uint64_t high_nibbles = 0xF0F0F0F0F0F0F0F0;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return ((w & high_nibbles) | (((w + 0x0606060606060606) & high_nibbles) >> 4)) ==
         0x3333333333333333;
}

/// Past the run of digits at `p` in [p, end), each taken into `s` as
/// s * 10 + digit, eight at a time while eight lie ahead (a float's fraction
/// is often long; integers are mostly short, and are taken a digit at a
/// time). `s` wraps past 64 bits: the caller counts the digits.
[[gnu::always_inline]] inline const char* take_digits(const char* p, const char* end,
                                                      std::uint64_t& s) noexcept {
  while (end - p >= 8 && eight_digits_at(p)) {
    s = s * 100000000 + eight_digits_value(p);
    p += 8;
  }
  unsigned d = 0;
  while (p != end && (d = digit_value(*p)) <= 9) {
    s = s * 10 + d;
    ++p;
  }
  return p;
}

/// How an exponent is written before its digits: `e` or `E`, and its sign.
struct ExponentSign {
  bool lower;     // `e`, not `E`
  bool written;   // a `+` or `-` is written
  bool negative;  // `-`
};

/// Steps over the `e` or `E` at `p` and the sign after it, if any: the start
/// of an exponent as the inline scan and the general procedure both read it.
[[gnu::always_inline]] inline ExponentSign scan_exponent_sign(const char*& p,
                                                              const char* end) noexcept {
  const bool lower = *p++ == 'e';
  const bool written = p != end && (*p == '+' || *p == '-');
  const bool negative = written && *p == '-';
  if (written) ++p;
  return {lower, written, negative};
}

/// Whether the exponent whose digits are [digits, p) (at least one) is laid
/// out as the writer lays exponents out: `e`, a sign, one or two digits and no
/// leading zero (FloatLayout::plain_exponent).
[[gnu::always_inline]] inline bool is_plain_exponent(bool lower, bool written, const char* digits,
                                                     const char* p) noexcept {
  return lower && written && p - digits <= 2 && *digits != '0';
}

/// The general procedure of `scan_json_number`, for any text: broken ones,
/// more than 19 digits, exponents of more than 4 digits.
void scan_json_number_general(const char* p, const char* end, JsonNumberText& out) noexcept;

// The general procedure handed to `take`, out of line.
template <typename Take>
[[gnu::noinline]] auto take_json_number_general(const char* start, const char* end, Take take) {
  JsonNumberText n;
  scan_json_number_general(start, end, n);
  return take(static_cast<const JsonNumberText&>(n));
}

/// Scans the number at `start` (its minus sign or first digit) in [start,
/// end) and returns what `take(const JsonNumberText&)` makes of the scan: the
/// one scanner of number text, which every reader uses. A fault comes with
/// its place, and each reader words it: the end of the text is "EOF while
/// parsing a value" for the readers that build a value and "invalid number"
/// for the reader that only checks syntax. Numbers of the usual forms are
/// scanned here and handed to `take` inline, the scan kept in registers; the
/// rest go to the general procedure out of line.
template <typename Take>
[[gnu::always_inline]] inline auto scan_json_number(const char* const start, const char* const end,
                                                    Take take) {
  // At most 19 digits in all (10^19 - 1 < 2^64) and an exponent of at most 4
  // digits: the significand is exact and the exponent cannot overflow, so the
  // general procedure would keep every digit as this scan does.
  constexpr int max_exact_digits = 19;
  constexpr int max_short_exponent_digits = 4;
  JsonNumberText n{};
  const char* p = start;
  n.negative = *p == '-';
  if (n.negative) ++p;
  FloatLayout& f = n.layout;
  f.int_begin = p;
  std::uint64_t s = 0;
  unsigned d = 0;
  while (p != end && (d = digit_value(*p)) <= 9) {
    s = s * 10 + d;
    ++p;
  }
  f.int_digits = static_cast<int>(p - f.int_begin);
  f.frac_begin = p;
  if (f.int_digits == 0 || f.int_digits > max_exact_digits ||
      (f.int_digits > 1 && *f.int_begin == '0')) [[unlikely]] {
    return take_json_number_general(start, end, take);
  }
  if (p != end && *p == '.') {
    n.is_float = true;
    f.frac_begin = ++p;
    p = take_digits(p, end, s);
    f.frac_digits = static_cast<int>(p - f.frac_begin);
    if (f.frac_digits == 0 || f.int_digits + f.frac_digits > max_exact_digits) [[unlikely]] {
      return take_json_number_general(start, end, take);
    }
  }
  f.significand = s;
  if (p != end && (*p | 0x20) == 'e') {
    n.is_float = true;
    f.has_exponent = true;
    const auto [lower, signed_exponent, exponent_negative] = scan_exponent_sign(p, end);
    const char* const digits = p;
    int x = 0;
    while (p != end && (d = digit_value(*p)) <= 9 && p - digits < max_short_exponent_digits) {
      x = x * 10 + static_cast<int>(d);
      ++p;
    }
    if (p == digits || (p != end && is_digit(*p))) [[unlikely]] {
      return take_json_number_general(start, end, take);
    }
    f.exponent = exponent_negative ? -x : x;
    f.plain_exponent = is_plain_exponent(lower, signed_exponent, digits, p);
  }
  n.exponent = f.exponent - f.frac_digits;
  n.end = p;
  return take(static_cast<const JsonNumberText&>(n));
}

/// The float the reader makes of a scanned number text (`is_float`); false
/// when it overflows ("number out of range" at the number's end).
inline bool json_number_float(const JsonNumberText& n, double& out) noexcept {
  if (n.zero) {
    out = n.negative ? -0.0 : 0.0;
    return true;
  }
  return json_reader_float(n.layout.significand, n.exponent, n.negative, out);
}

}  // namespace vessa::core
