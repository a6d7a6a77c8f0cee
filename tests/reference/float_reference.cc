/*
 * Formats a finite double as canonical JSON float text and reads that text back, as a reference
 * for differential tests. float_text lays out std::to_chars's shortest scientific digits in fixed
 * form for exponents -5 to 15 and as d.ddde±X otherwise. reread_float_text splits the text into
 * significand and exponent, keeps v when both are exact, and otherwise passes them to the core's
 * float builder. Texts it cannot split go to the full JSON reader.
 */
#include "tests/reference/float_reference.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/json_number.h"
#include "core/json_read.h"

namespace vessa::reference {
namespace {

// The reader's significand and decimal exponent of `text`, a float's canonical
// text ("-d.ddde+X", "ddd.ddd"): false for any other form, which then takes
// the reader itself.
bool canonical_float_parts(std::string_view text, std::uint64_t& s, int& e, bool& negative) {
  const char* p = text.data();
  const char* const end = p + text.size();
  negative = p != end && *p == '-';
  if (negative) ++p;
  s = 0;
  e = 0;
  int digits = 0;
  bool fraction = false;
  for (; p != end; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      s = s * 10 + static_cast<std::uint64_t>(c - '0');
      ++digits;
      // Each fraction digit lowers the exponent, so "12.5" gives s=125 and e=-1.
      if (fraction) --e;
    } else if (c == '.' && !fraction) {
      fraction = true;
    } else {
      break;
    }
  }
  constexpr int max_kept_digits = 19;  // the reader keeps every digit up to here
  // Nineteen digits always fit in uint64. Longer texts, such as small fixed values whose leading
  // zeros count as digits, go to the full reader.
  if (digits == 0 || digits > max_kept_digits) return false;
  if (p == end) return true;
  // The exponent is 'e', then a sign, then one to three digits.
  if (*p != 'e' || end - p < 3 || end - p > 5 || (p[1] != '+' && p[1] != '-')) return false;
  const bool exponent_negative = p[1] == '-';
  int x = 0;
  for (p += 2; p != end; ++p) {
    if (*p < '0' || *p > '9') return false;
    x = x * 10 + (*p - '0');
  }
  e += exponent_negative ? -x : x;
  return true;
}

}  // namespace

std::string float_text(double v) {
  std::string out;
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (v == 0) return out + "0.0";
  char sci[64];
  const char* const sci_end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  std::string digits;
  const char* q = sci;
  digits += *q++;
  if (*q == '.') {
    for (++q; *q != 'e'; ++q) digits += *q;
  }
  ++q;  // 'e'
  const bool negative_exponent = *q++ == '-';
  int e = 0;
  for (; q != sci_end; ++q) e = e * 10 + (*q - '0');
  if (negative_exponent) e = -e;
  const int n = static_cast<int>(digits.size());
  // With digits "125": e=-3 gives "0.00125", e=0 gives "1.25", e=3 gives "1250.0" and e=20 gives
  // "1.25e+20".
  if (e >= -5 && e <= -1) {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += digits;
  } else if (e >= 0 && e <= 15) {
    if (e < n - 1) {
      out += digits.substr(0, static_cast<std::size_t>(e + 1));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(e + 1));
    } else {
      out += digits;
      out.append(static_cast<std::size_t>(e - (n - 1)), '0');
      out += ".0";
    }
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += e < 0 ? "e-" : "e+";
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

bool reread_float_text(double& v) {
  const std::string text = float_text(v);
  std::uint64_t s = 0;
  int e = 0;
  bool negative = false;
  if (canonical_float_parts(text, s, e, negative)) {
    // Exact operands: the one rounding gives the nearest float, `v` itself.
    constexpr std::uint64_t exact_significand = std::uint64_t{1} << 53;
    constexpr int exact_power = 22;
    // A significand up to 2^53 and a power of ten up to 10^22 are exact doubles, so v is returned
    // unchanged.
    if (s <= exact_significand && e >= -exact_power && e <= exact_power) return true;
    return core::json_reader_float(s, e, negative, v);
  }
  auto back = core::read_json_text(text);
  // The read fails unless the text comes back as a float number.
  if (!back || !back.value().is_number() || !back.value().as_number().is_float()) return false;
  v = back.value().as_number().as_float();
  return true;
}

std::string reread_float_text_of(double v) {
  // On success v holds the reread float, which is formatted again.
  if (!reread_float_text(v)) return "";
  return float_text(v);
}

}  // namespace vessa::reference
