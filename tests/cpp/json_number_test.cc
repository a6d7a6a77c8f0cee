#include "core/json_number.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/cpp/check.h"
#include "tests/cpp/float_bits.h"
#include "tests/reference/float_reference.h"

using vessa::core::format_json_float;
using vessa::core::max_float_text_length;
using vessa::core::put_reread_float;
using vessa::core::reread_float;
using vessa::test::bits_of;
using vessa::test::float_text;
using vessa::test::from_bits;

namespace {

std::string reread_text_of(double v) {
  char buf[max_float_text_length];
  const char* end = put_reread_float(v, buf);
  return end == nullptr ? std::string() : std::string(static_cast<const char*>(buf), end);
}

// Floats where layouts and the reader's exact range change: powers of two and
// ten and their neighbours, integers around 2^53, the "ddd000.0" form up to
// 10^16, subnormals and the extremes.
std::vector<double> boundary_floats() {
  std::vector<double> out = {0.0, -0.0, std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::max(), 9007199254740993.0,
                             4503599627370495.0, 123456789012345680000.0, 7.370437700706684e+208};
  for (int k = -1074; k <= 1023; ++k) out.push_back(std::ldexp(1.0, k));
  for (int k = -325; k <= 308; ++k) out.push_back(std::pow(10.0, k));
  for (std::uint64_t i = 0; i < 4096; ++i) {
    out.push_back(static_cast<double>((std::uint64_t{1} << 53) - 2048 + i));
    out.push_back(static_cast<double>((std::uint64_t{1} << 54) - 4096 + 2 * i));
  }
  std::vector<double> with_neighbours;
  for (double v : out) {
    if (!std::isfinite(v)) continue;
    for (double n : {v, std::nextafter(v, 0.0), std::nextafter(v, HUGE_VAL)}) {
      if (std::isfinite(n)) {
        with_neighbours.push_back(n);
        with_neighbours.push_back(-n);
      }
    }
  }
  return with_neighbours;
}

}  // namespace

// The digits-first road (shortest digits, layout, the reader's arithmetic on
// those digits) against the road that formats the text and scans it again:
// the same text, the same settled float and the same settled text, for random
// bit patterns (every exponent, subnormals), decimals of 15 to 17 digits (the
// floats the round trip moves most), bit patterns of ordinary magnitudes
// (where the exact shortest-digit path works) and boundary floats.
TEST(json_number, digits_first_matches_the_text_road) {
  std::mt19937_64 rng(8);
  std::vector<double> floats = boundary_floats();
  const std::size_t boundaries = floats.size();
  constexpr int random_patterns = 1000000;
  constexpr int random_decimals = 300000;
  constexpr int random_ordinary = 300000;  // magnitudes from 2^-40 to 2^60, every fraction
  for (int i = 0; i < random_patterns; ++i) {
    const double v = from_bits(rng());
    if (std::isfinite(v)) floats.push_back(v);
  }
  for (int i = 0; i < random_decimals; ++i) {
    char text[48];
    const int digits = 15 + static_cast<int>(rng() % 3);
    std::uint64_t limit = 1;
    for (int k = 0; k < digits; ++k) limit *= 10;
    std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(rng() % limit),
                  static_cast<int>(rng() % 640) - 330);
    const double v = std::strtod(text, nullptr);
    if (std::isfinite(v)) floats.push_back(rng() % 2 ? v : -v);
  }
  for (int i = 0; i < random_ordinary; ++i) {
    const std::uint64_t biased = 1023 - 40 + rng() % 100;
    floats.push_back(from_bits((rng() & ((std::uint64_t{1} << 52) - 1)) | (biased << 52) |
                               (rng() % 2 ? std::uint64_t{1} << 63 : 0)));
  }
  std::size_t moved = 0;
  std::size_t failures = 0;
  for (double v : floats) {
    const std::string text = float_text(v);
    const std::string expected_text = vessa::reference::float_text(v);
    if (text != expected_text) {
      CHECK_EQ(text, expected_text);
      if (++failures > 10) break;
    }
    double settled = v;
    double expected = v;
    const bool ok = reread_float(settled);
    CHECK_EQ(ok, vessa::reference::reread_float_text(expected));
    if (bits_of(settled) != bits_of(expected)) {
      CHECK_EQ(bits_of(settled), bits_of(expected));
      if (++failures > 10) break;
    }
    if (bits_of(settled) != bits_of(v)) ++moved;
    const std::string settled_text = reread_text_of(v);
    if (settled_text != vessa::reference::reread_float_text_of(v)) {
      CHECK_EQ(settled_text, vessa::reference::reread_float_text_of(v));
      if (++failures > 10) break;
    }
  }
  std::cerr << "note: digits-first float road matched the text road on " << floats.size()
            << " floats (" << boundaries << " boundary floats); the round trip moved " << moved
            << "\n";
  CHECK(moved > 0);
}

// The canonical float check against the writer: every text it accepts is the
// text the round trip writes for the float read from it. Texts of 16 and 17
// significant digits (and some shorter ones) in each layout the writer uses:
// the digits of "%.16e" and "%.17e" of random floats of ordinary and of any
// magnitude, and random digits with exponents around the layouts' bounds.
TEST(json_number, canonical_check_accepts_only_the_written_text) {
  std::mt19937_64 rng(9);
  constexpr std::uint64_t fraction_mask = (std::uint64_t{1} << 52) - 1;
  std::size_t long_texts = 0;
  std::size_t long_accepted = 0;
  std::size_t long_written = 0;
  std::size_t failures = 0;
  for (int i = 0; i < 600000 && failures <= 10; ++i) {
    std::uint64_t digits = 0;
    int count = 0;
    int exponent = 0;
    if (i % 3 != 2) {
      const double v = i % 3 == 0
                           ? from_bits((rng() & fraction_mask) | ((1023 - 40 + rng() % 100) << 52))
                           : from_bits(rng() >> 1);
      if (!std::isfinite(v) || v == 0) continue;
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*e", 15 + static_cast<int>(rng() % 2), v);
      const char* p = buf;
      for (; *p != 'e'; ++p) {
        if (*p == '.') continue;
        digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
        ++count;
      }
      exponent = std::atoi(p + 1);
    } else {
      count = 14 + static_cast<int>(rng() % 4);
      std::uint64_t low = 1;
      for (int k = 1; k < count; ++k) low *= 10;
      digits = low + rng() % (9 * low);
      exponent = static_cast<int>(rng() % 50) - 25;
    }
    while (digits % 10 == 0) {
      digits /= 10;
      --count;
    }
    const vessa::core::FloatDigits d{digits, count, exponent, rng() % 2 == 0};
    char text[max_float_text_length];
    const std::string written(text, vessa::core::put_float_digits(d, text));
    vessa::core::scan_json_number(written.data(), written.data() + written.size(),
                                  [&](const vessa::core::JsonNumberText& n) {
      CHECK(n.ok());
      double v = 0;
      if (!n.ok() || !vessa::core::json_number_float(n, v)) return;
      const bool accepted = vessa::core::is_canonical_float(n.layout, v);
      CHECK_EQ(vessa::core::is_canonical_float_inline(n.layout, v), accepted);
      const std::string expected = vessa::reference::reread_float_text_of(v);
      if (accepted && written != expected) {
        CHECK_EQ(written, expected);
        ++failures;
      }
      if (count >= 16) {
        ++long_texts;
        long_accepted += accepted ? 1 : 0;
        long_written += written == expected ? 1 : 0;
      }
    });
  }
  std::cerr << "note: canonical float check: " << long_accepted << " of " << long_texts
            << " texts of 16 or 17 digits accepted, " << long_written
            << " of them the written text\n";
  CHECK(long_accepted > long_texts / 4);
}
