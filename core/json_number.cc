#include "core/json_number.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/copy_slice.h"

namespace vessa::core {
namespace {

// P[k] is the double nearest to 10^k: the compiler rounds each decimal literal
// correctly, which a loop of multiplications would not do past 10^22.
constexpr double powers_of_ten[309] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23,
    1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31, 1e32, 1e33, 1e34, 1e35,
    1e36, 1e37, 1e38, 1e39, 1e40, 1e41, 1e42, 1e43, 1e44, 1e45, 1e46, 1e47,
    1e48, 1e49, 1e50, 1e51, 1e52, 1e53, 1e54, 1e55, 1e56, 1e57, 1e58, 1e59,
    1e60, 1e61, 1e62, 1e63, 1e64, 1e65, 1e66, 1e67, 1e68, 1e69, 1e70, 1e71,
    1e72, 1e73, 1e74, 1e75, 1e76, 1e77, 1e78, 1e79, 1e80, 1e81, 1e82, 1e83,
    1e84, 1e85, 1e86, 1e87, 1e88, 1e89, 1e90, 1e91, 1e92, 1e93, 1e94, 1e95,
    1e96, 1e97, 1e98, 1e99, 1e100, 1e101, 1e102, 1e103, 1e104, 1e105, 1e106, 1e107,
    1e108, 1e109, 1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119,
    1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129, 1e130, 1e131,
    1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139, 1e140, 1e141, 1e142, 1e143,
    1e144, 1e145, 1e146, 1e147, 1e148, 1e149, 1e150, 1e151, 1e152, 1e153, 1e154, 1e155,
    1e156, 1e157, 1e158, 1e159, 1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167,
    1e168, 1e169, 1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177, 1e178, 1e179,
    1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189, 1e190, 1e191,
    1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199, 1e200, 1e201, 1e202, 1e203,
    1e204, 1e205, 1e206, 1e207, 1e208, 1e209, 1e210, 1e211, 1e212, 1e213, 1e214, 1e215,
    1e216, 1e217, 1e218, 1e219, 1e220, 1e221, 1e222, 1e223, 1e224, 1e225, 1e226, 1e227,
    1e228, 1e229, 1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
    1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249, 1e250, 1e251,
    1e252, 1e253, 1e254, 1e255, 1e256, 1e257, 1e258, 1e259, 1e260, 1e261, 1e262, 1e263,
    1e264, 1e265, 1e266, 1e267, 1e268, 1e269, 1e270, 1e271, 1e272, 1e273, 1e274, 1e275,
    1e276, 1e277, 1e278, 1e279, 1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287,
    1e288, 1e289, 1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299,
    1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308,
};

constexpr int max_power = 308;
constexpr std::uint64_t max_exact_significand = std::uint64_t{1} << 53;
constexpr int max_unique_digits = 15;  // decimals of 15 digits survive a trip through binary64

// v × 10^e by the reader's procedure: one multiplication or division by a
// table power when |e| <= 308, else repeated division by 1e308. False when
// the result overflows.
bool scale_by_power_of_ten(double& v, std::int32_t e) noexcept {
  for (;;) {
    if (e >= -max_power && e <= max_power) {
      if (e >= 0) {
        v *= powers_of_ten[e];
        return v <= std::numeric_limits<double>::max();
      }
      v /= powers_of_ten[-e];
      return true;
    }
    if (v == 0.0) return true;
    if (e > 0) return false;
    v /= powers_of_ten[max_power];
    e += max_power;
  }
}

constexpr double two_pow_52 = 4503599627370496.0;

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
  // D reads back as v: d < 2^53 and |k - z| <= 22, so the reader's one
  // operation on exact operands gives the correctly rounded value.
  double back = 0;
  if (!json_reader_float(d, z - k, false, back) || back != v) return false;
  digits = d;
  scale = k - z;
  return true;
}

constexpr std::uint64_t integer_powers_of_ten[] = {
    1,
    10,
    100,
    1000,
    10000,
    100000,
    1000000,
    10000000,
    100000000,
    1000000000,
    10000000000,
    100000000000,
    1000000000000,
    10000000000000,
    100000000000000,
    1000000000000000,
    10000000000000000,
    100000000000000000,
    1000000000000000000,
};

// The number of decimal digits of 1 <= d < 10^19: 1233 / 2^12 is just above
// log10(2), so t is log10(d) or one more, and the table settles which.
int digit_count(std::uint64_t d) noexcept {
  const int t = (static_cast<int>(std::bit_width(d)) * 1233) >> 12;
  return t + 1 - (d < integer_powers_of_ten[t] ? 1 : 0);
}

constexpr std::uint64_t powers_of_five[] = {
    1,
    5,
    25,
    125,
    625,
    3125,
    15625,
    78125,
    390625,
    1953125,
    9765625,
    48828125,
    244140625,
    1220703125,
    6103515625,
    30517578125,
    152587890625,
    762939453125,
    3814697265625,
    19073486328125,
    95367431640625,
    476837158203125,
    2384185791015625,
    11920928955078125,
    59604644775390625,
    298023223876953125,
    1490116119384765625,
    7450580596923828125,
};
constexpr int max_exact_scale = 27;  // 5^27 < 2^63: (4m + 2) * 5^k fits 128 bits

__extension__ typedef unsigned __int128 uint128;  // GCC and Clang on 64-bit targets

// The interval of the decimals that read back as a normal positive float
// (bits `bits`), scaled by 10^k: the integers `low` to `high` in it, and the
// float itself as `scaled` / 2^`shift` (see `exact_shortest_digits`). False
// when k or the scaled float is out of the exact range.
struct ScaledInterval {
  uint128 scaled;
  std::uint64_t low;
  std::uint64_t high;
  int shift;

  // The integer nearest to the scaled float, ties to even.
  std::uint64_t nearest() const noexcept {
    const auto whole = static_cast<std::uint64_t>(scaled >> shift);
    const uint128 rest = scaled & ((uint128{1} << shift) - 1);
    const uint128 half = uint128{1} << (shift - 1);
    return whole + (rest > half || (rest == half && (whole & 1) != 0) ? 1 : 0);
  }
};

bool scaled_interval(std::uint64_t bits, int k, ScaledInterval& out) noexcept {
  const int biased = static_cast<int>(bits >> 52);
  const std::uint64_t fraction_bits = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0) return false;
  const std::uint64_t m = fraction_bits | (std::uint64_t{1} << 52);
  const int q = biased - 1075;
  const int sh = 2 - q - k;
  if (k < 0 || k > max_exact_scale || sh <= 0 || sh >= 120) return false;
  const std::uint64_t five = powers_of_five[k];
  const bool even = (m & 1) == 0;
  const std::uint64_t lower_gap = fraction_bits == 0 && biased > 1 ? 1 : 2;
  const uint128 nu = uint128{4 * m + 2} * five;
  const uint128 nl = uint128{4 * m - lower_gap} * five;
  const uint128 mask = (uint128{1} << sh) - 1;
  if ((nu >> sh) >= (uint128{1} << 63)) return false;
  auto high = static_cast<std::uint64_t>(nu >> sh);
  if (!even && (nu & mask) == 0) --high;
  auto low = static_cast<std::uint64_t>(nl >> sh);
  if ((nl & mask) != 0 || !even) ++low;
  out = {uint128{4 * m} * five, low, high, sh};
  return low <= high;
}

// Shortest digits of a normal `v` > 0 from about 1e-11 to 1e17 (bits `bits`)
// by exact integer arithmetic, or false to leave it to the general algorithm.
//
// v = m * 2^q; the floats that read back as v are those in the interval
// around v halfway to its neighbours, both ends included when m is even (ties
// round to even), the lower half as wide as the upper except at a power of
// two. In units of 2^(q-2) the interval is [4m - 2 (or 1), 4m + 2]. Scaled by
// 10^k, with k chosen so that 10^16 <= v * 10^k < 10^18, each end is
// N / 2^sh with N = (4m +- g) * 5^k (below 2^118) and sh = 2 - q - k, so the
// integers L..H inside the scaled interval, and the integer part and fraction
// of v itself, are exact. Every decimal that reads back as v with at most 17
// significant digits is one of those integers; the shortest are the
// multiples of the largest power of ten P = 10^j that has one there, and the
// digits are the multiple of P nearest to v (ties to even), or when that one
// lies outside, its neighbour on the other side of v.
bool exact_shortest_digits(std::uint64_t bits, FloatDigits& d) noexcept {
  // f = floor((b - 1) * log10(2)) for 2^(b-1) <= v < 2^b, b = q + 53; 78913 / 2^18
  // is just below log10(2). Should f be one off, the range checks below still hold.
  const int q = static_cast<int>(bits >> 52) - 1075;
  const int f = ((q + 52) * 78913) >> 18;
  const int k = 16 - f;
  ScaledInterval interval;
  if (!scaled_interval(bits, k, interval)) return false;
  const std::uint64_t low = interval.low;
  const std::uint64_t high = interval.high;
  const int sh = interval.shift;
  const uint128 nv = interval.scaled;
  const uint128 mask = (uint128{1} << sh) - 1;
  std::uint64_t p = 1;
  int j = 0;
  while (j < 18) {
    const std::uint64_t next = p * 10;
    if (high / next * next < low) break;
    p = next;
    ++j;
  }
  const auto whole = static_cast<std::uint64_t>(nv >> sh);
  const uint128 rest = nv & mask;
  const std::uint64_t below = whole / p;
  const std::uint64_t r = whole - below * p;
  bool up;
  if (p == 1) {
    const uint128 half = uint128{1} << (sh - 1);
    up = rest > half || (rest == half && (below & 1) != 0);
  } else if (2 * r != p) {
    up = 2 * r > p;
  } else {
    up = rest != 0 || (below & 1) != 0;
  }
  std::uint64_t digits = below + (up ? 1 : 0);
  if (digits * p < low || digits * p > high) digits = up ? below : below + 1;
  d.digits = digits;
  d.count = digit_count(digits);
  d.exponent = j - k + d.count - 1;
  return true;
}


// "00" to "99": the two digits of each value below 100.
constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the `n` decimal digits of `d` < 10^n at `out`, two at a time from
// the right; below 10^8 in 32-bit arithmetic, whose division by 100 is cheaper.
void put_digits(std::uint64_t d, int n, char* out) noexcept {
  char* p = out + n;
  for (; n > 8; n -= 2) {
    const std::uint64_t q = d / 100;
    p -= 2;
    std::memcpy(p, digit_pairs + 2 * (d - q * 100), 2);
    d = q;
  }
  auto w = static_cast<std::uint32_t>(d);
  for (; n >= 2; n -= 2) {
    const std::uint32_t q = w / 100;
    p -= 2;
    std::memcpy(p, digit_pairs + 2 * (w - q * 100), 2);
    w = q;
  }
  if (n != 0) p[-1] = static_cast<char>('0' + w);
}

}  // namespace

bool json_reader_float_scaled(std::uint64_t significand, std::int32_t exponent, bool negative,
                              double& out) noexcept {
  double v = static_cast<double>(significand);
  if (!scale_by_power_of_ten(v, exponent)) return false;
  out = negative ? -v : v;
  return true;
}

FloatDigits shortest_float_digits(double v) noexcept {
  FloatDigits d{0, 1, 0, std::signbit(v)};
  if (d.negative) v = -v;
  if (v == 0) return d;
  int scale = 0;
  if (fast_shortest_digits(v, d.digits, scale)) {
    d.count = digit_count(d.digits);
    d.exponent = d.count - 1 - scale;
    return d;
  }
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  if (exact_shortest_digits(bits, d)) return d;
  // Scientific mode without a precision yields the shortest round-trip
  // digits, nearest first: d[.ddd]e(+|-)XX[X], the exponent at least two digits.
  char sci[max_float_text_length];
  const char* const sci_end =
      std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* const e_at = sci_end[-4] == 'e' ? sci_end - 4 : sci_end - 5;
  std::uint64_t digits = static_cast<std::uint64_t>(sci[0] - '0');
  int count = 1;
  if (sci[1] == '.') {
    const char* q = sci + 2;
    for (; e_at - q >= 8; q += 8) digits = digits * 100000000 + eight_digits_value(q);
    for (; q != e_at; ++q) digits = digits * 10 + static_cast<std::uint64_t>(*q - '0');
    count = static_cast<int>(e_at - sci) - 1;
  }
  int e = 0;
  for (const char* q = e_at + 2; q != sci_end; ++q) e = e * 10 + (*q - '0');
  d.digits = digits;
  d.count = count;
  d.exponent = e_at[1] == '-' ? -e : e;
  return d;
}

std::size_t put_float_digits(const FloatDigits& d, char* out) noexcept {
  char* p = out;
  if (d.negative) *p++ = '-';
  if (d.digits == 0) {
    std::memcpy(p, "0.0", 3);
    return static_cast<std::size_t>(p + 3 - out);
  }
  char digits[40];  // 17 digits at most; the rest quiets bounds warnings for copy_slice
  const int n = d.count;
  const int e = d.exponent;
  if (n < 1 || n > 17) __builtin_unreachable();
  put_digits(d.digits, n, digits);
  const auto count = static_cast<std::size_t>(n);
  if (e >= -5 && e <= -1) {
    // "0.0000" and as many of its zeros as the exponent asks for.
    std::memcpy(p, "0.0000", 6);
    p = copy_slice(digits, count, p + 1 - e);
  } else if (e >= 0 && e <= 15) {
    const auto whole = static_cast<std::size_t>(e + 1);
    if (e < n - 1) {
      const int fraction = n - 1 - e;  // 1 to 16
      if (fraction < 1 || fraction > 16) __builtin_unreachable();
      p = copy_slice(digits, whole, p);
      *p++ = '.';
      p = copy_slice(digits + whole, static_cast<std::size_t>(fraction), p);
    } else {
      // The digits, then zeros up to the units digit, then ".0".
      std::memcpy(p, "0000000000000000", 16);
      copy_slice(digits, count, p);
      p += whole;
      std::memcpy(p, ".0", 2);
      p += 2;
    }
  } else {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      p = copy_slice(digits + 1, count - 1, p);
    }
    *p++ = 'e';
    *p++ = e < 0 ? '-' : '+';
    const unsigned x = static_cast<unsigned>(e < 0 ? -e : e);
    if (x >= 100) *p++ = static_cast<char>('0' + x / 100);
    if (x >= 10) *p++ = static_cast<char>('0' + x / 10 % 10);
    *p++ = static_cast<char>('0' + x % 10);
  }
  return static_cast<std::size_t>(p - out);
}

std::size_t format_json_float(double v, char* out) noexcept {
  return put_float_digits(shortest_float_digits(v), out);
}

// The reader's significand of the canonical text is all its digits, leading
// zeros adding nothing; its exponent is the written one less the fraction
// digits. For every layout but "ddd000.0" that is the shortest digits and the
// exponent of their last digit. "ddd000.0" reads as ddd000 followed by the
// fraction's 0, over 10: at most 17 digits, so none is dropped, and past 2^53
// the conversion of that integer to binary64 may round.
bool reread_float_digits(FloatDigits& d, double& v) noexcept {
  if (d.digits == 0) return true;
  std::uint64_t s = d.digits;
  int x = d.exponent - d.count + 1;
  if (d.exponent >= 0 && d.exponent <= 15 && x >= 0) {
    s *= integer_powers_of_ten[x + 1];
    x = -1;
  }
  // When s <= 2^53 and |x| <= 22 both operands of the reader's one operation
  // are exact, so its one rounding gives the nearest float to the digits:
  // the float they are the shortest digits of.
  if (s <= max_exact_significand && x >= -max_exact_power && x <= max_exact_power) return true;
  double back = 0;
  if (!json_reader_float(s, x, d.negative, back)) return false;
  if (std::memcmp(&back, &v, sizeof v) != 0) {
    v = back;
    d = shortest_float_digits(back);
  }
  return true;
}

bool reread_float(double& v) noexcept {
  FloatDigits d = shortest_float_digits(v);
  return reread_float_digits(d, v);
}

char* put_reread_float(double v, char* out) noexcept {
  FloatDigits d = shortest_float_digits(v);
  if (!reread_float_digits(d, v)) return nullptr;
  return out + put_float_digits(d, out);
}

void scan_json_number_general(const char* p, const char* const end, JsonNumberText& out) noexcept {
  constexpr std::uint64_t fit_limit = 1844674407370955161;  // (2^64 - 1) / 10
  constexpr std::uint32_t exponent_limit = 214748364;       // INT32_MAX / 10
  // Whether s * 10 + d stays within 64 bits.
  const auto digit_fits = [](std::uint64_t s, unsigned d) {
    return s < fit_limit || (s == fit_limit && d <= 5);
  };
  JsonNumberText& n = out;
  n = JsonNumberText{};
  const auto fail = [&n](NumberTextFault fault, const char* at) {
    n.fault = fault;
    n.end = at;
  };
  n.negative = *p == '-';
  if (n.negative) ++p;
  FloatLayout& f = n.layout;
  f.int_begin = p;
  if (p == end) return fail(NumberTextFault::EndOfText, end);
  unsigned d = digit_value(*p);
  if (d > 9) return fail(NumberTextFault::Invalid, p + 1);
  ++p;
  std::uint64_t s = d;
  std::int64_t e = 0;
  bool is_long = false;
  // Digits held in s; while there are at most 19, s * 10 + d cannot overflow.
  std::ptrdiff_t held = 1;
  constexpr std::ptrdiff_t max_unchecked = 19;  // 10^19 - 1 < 2^64 - 1
  if (d == 0) {
    if (p != end && is_digit(*p)) return fail(NumberTextFault::Invalid, p + 1);
  } else {
    const char* const start = p;
    const std::ptrdiff_t room = max_unchecked - 1;
    const char* const unchecked_end = end - p > room ? p + room : end;
    while (p != unchecked_end && (d = digit_value(*p)) <= 9) {
      s = s * 10 + d;
      ++p;
    }
    held += p - start;
    // Past 64 bits the number is "long": further digits are dropped, each one
    // raising the decimal exponent.
    while (p != end && (d = digit_value(*p)) <= 9) {
      if (!is_long && digit_fits(s, d)) {
        s = s * 10 + d;
      } else {
        is_long = true;
        ++e;
      }
      ++p;
    }
  }
  f.int_digits = static_cast<int>(p - f.int_begin);
  f.frac_begin = p;
  n.is_float = is_long;
  if (p != end && *p == '.') {
    n.is_float = true;
    ++p;
    if (p == end) return fail(NumberTextFault::EndOfText, end);
    if (!is_digit(*p)) return fail(NumberTextFault::Invalid, p + 1);
    f.frac_begin = p;
    const std::ptrdiff_t room = held < max_unchecked ? max_unchecked - held : 0;
    const char* const unchecked_end = end - p > room ? p + room : end;
    while (p != unchecked_end && (d = digit_value(*p)) <= 9) {
      s = s * 10 + d;
      ++p;
    }
    e -= p - f.frac_begin;
    // Once a digit does not fit, it and all later fraction digits are ignored.
    bool full = false;
    while (p != end && (d = digit_value(*p)) <= 9) {
      if (!full && digit_fits(s, d)) {
        s = s * 10 + d;
        --e;
      } else {
        full = true;
      }
      ++p;
    }
    f.frac_digits = static_cast<int>(p - f.frac_begin);
  }
  f.significand = s;
  if (p != end && (*p | 0x20) == 'e') {
    n.is_float = true;
    f.has_exponent = true;
    const auto [lower, signed_exponent, exponent_negative] = scan_exponent_sign(p, end);
    if (p == end) return fail(NumberTextFault::EndOfText, end);
    if (!is_digit(*p)) return fail(NumberTextFault::Invalid, p + 1);
    const char* const digits = p;
    std::uint32_t x = 0;
    do {
      d = digit_value(*p++);
      if (x > exponent_limit || (x == exponent_limit && d > 7)) {
        // Too large for the reader's exponent: a zero, or out of range.
        if (s != 0 && !exponent_negative) {
          n.fault = NumberTextFault::OutOfRange;
          n.out_of_range_at = p;
        }
        n.zero = true;
        while (p != end && is_digit(*p)) ++p;
        break;
      }
      x = x * 10 + d;
    } while (p != end && is_digit(*p));
    const auto written = static_cast<std::int64_t>(x);
    f.exponent = static_cast<int>(exponent_negative ? -written : written);
    f.plain_exponent = is_plain_exponent(lower, signed_exponent, digits, p);
    e = exponent_negative ? e - written : e + written;
  }
  n.exponent = static_cast<std::int32_t>(std::clamp<std::int64_t>(e, INT32_MIN, INT32_MAX));
  n.end = p;
}

namespace {

// Texts of at most 15 significant digits. It is when:
//  - the reader's significand is at most 2^53 and its exponent at most 22 in
//    magnitude: both operands are exact, so the float is the nearest to the text;
//  - the text has at most 15 significant digits: then no shorter or other
//    decimal of as many digits reads as the same nearest float, so these are
//    the float's shortest digits;
//  - the text is laid out as the writer lays out those digits (no exponent
//    for exponents -5 to 15, the "e+" and "e-" form otherwise, no trailing zero
//    but the one of ".0").
// Reading the text back then gives the same float again: it is the same text.
bool is_canonical_short_float(const FloatLayout& f) noexcept {
  const int int_digits = f.int_digits;
  const int frac_digits = f.frac_digits;
  const int total = int_digits + frac_digits;
  if (total > 17) return false;
  if (f.significand > max_exact_significand) return false;
  const char* const int_begin = f.int_begin;
  const char* const frac_begin = f.frac_begin;
  const bool int_zero = int_digits == 1 && *int_begin == '0';
  if (!f.has_exponent) {
    // No exponent: a fraction is required, "0.0" is zero's text, and the
    // exponent of the first significant digit is -5 to 15.
    if (frac_digits == 0 || frac_digits > max_exact_power) return false;
    if (f.significand == 0) return int_zero && frac_digits == 1;
    if (frac_digits == 1 && *frac_begin == '0') {
      // "ddd000.0": digits only in the integer part, at most 16 of them.
      if (int_digits > 16) return false;
      int zeros = 0;
      for (const char* q = int_begin + int_digits - 1; *q == '0'; --q) ++zeros;
      return int_digits - zeros <= max_unique_digits;
    }
    if (frac_begin[frac_digits - 1] == '0') return false;
    if (int_zero) {
      int zeros = 0;
      while (frac_begin[zeros] == '0') ++zeros;
      return zeros <= 4 && frac_digits - zeros <= max_unique_digits;  // "0.0000d" at most
    }
    return int_digits <= 16 && total <= max_unique_digits;
  }
  // "d[.ddd]e(+|-)X" with X without leading zeros, for exponents below -5 or above 15.
  if (int_digits != 1 || int_zero || !f.plain_exponent) return false;
  if (frac_digits != 0 && (frac_begin[frac_digits - 1] == '0' || total > max_unique_digits)) {
    return false;
  }
  if (f.exponent >= -5 && f.exponent <= 15) return false;
  const int reader_exponent = f.exponent - frac_digits;
  return reader_exponent >= -max_exact_power && reader_exponent <= max_exact_power;
}

// Texts of 16 or 17 significant digits, which many writers give every float,
// laid out as the writer lays out their digits. The text is then the float's
// canonical text when its digits are the float's shortest, and the reader
// makes the same float of it again. Whether they are is settled exactly at
// the text's own scale: no decimal of fewer digits reads back as the float (no
// multiple of ten among the integers of the scaled interval), and the digits
// are the integer nearest to the scaled float, inside the interval.
bool is_canonical_long_float(const FloatLayout& f, double v) noexcept {
  constexpr std::uint64_t min_long = 1000000000000000;     // 10^15: 16 digits
  constexpr std::uint64_t max_long = 100000000000000000;  // 10^17: past 17 digits
  const std::uint64_t s = f.significand;
  if (s < min_long || s >= max_long) return false;
  const int frac_digits = f.frac_digits;
  if (frac_digits == 0 || f.frac_begin[frac_digits - 1] == '0') return false;
  const bool int_zero = f.int_digits == 1 && *f.int_begin == '0';
  int k = frac_digits;  // the scale at which the digits are an integer
  if (!f.has_exponent) {
    if (int_zero) {
      int zeros = 0;
      while (f.frac_begin[zeros] == '0') ++zeros;
      if (zeros > 4) return false;  // "0.0000d" at most
    } else if (f.int_digits > 16) {
      return false;
    }
  } else {
    if (f.int_digits != 1 || int_zero || !f.plain_exponent) return false;
    if (f.exponent >= -5 && f.exponent <= 15) return false;
    k -= f.exponent;
  }
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  ScaledInterval interval;
  if (!scaled_interval(bits & ~(std::uint64_t{1} << 63), k, interval)) return false;
  return s >= interval.low && s <= interval.high && interval.high / 10 * 10 < interval.low &&
         s == interval.nearest();
}

}  // namespace

bool is_canonical_float(const FloatLayout& f, double v) noexcept {
  return is_canonical_short_float(f) || is_canonical_long_float(f, v);
}

}  // namespace vessa::core
