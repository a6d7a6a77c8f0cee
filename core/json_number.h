// Number text: the reader's float arithmetic, the shortest digits of a float,
// the canonical float text laid out from them, the round trip of one float
// and the check that a float's text is already canonical.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vessa::core {

/// Longest canonical float text ("-1.2345678901234567e-308" and the like).
constexpr std::size_t max_float_text_length = 32;

/// The float the reader makes of a number text whose digits, all of them kept
/// (at most 19), form `significand` and whose decimal exponent (the written
/// one less the fraction digits) is `exponent`: the significand converted to
/// binary64, then one multiplication or division by the nearest binary64 of
/// 10^|exponent| (repeated division by 1e308 below 10^-308). This is not always
/// correctly rounded, and stored hashes depend on its roundings. False when it
/// overflows: the reader fails such a text with "number out of range".
bool json_reader_float(std::uint64_t significand, std::int32_t exponent, bool negative,
                       double& out) noexcept;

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

/// What a scan of a float's text learned: all its digits as one integer (exact:
/// at most 18 digits), where the integer and fraction digits lie, and the
/// exponent as written.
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

/// The layout of `text`, the text of a float the reader accepted, in one pass.
/// The significand may wrap for long texts, which `is_canonical_float` refuses
/// by their digit count before it looks at the significand.
FloatLayout scan_float_layout(std::string_view text) noexcept;

/// Whether a float's text, described by `f`, is exactly the canonical text of
/// the float the reader makes of it, and that float reads back as itself, so
/// that the round trip keeps both.
bool is_canonical_float(const FloatLayout& f) noexcept;

}  // namespace vessa::core
