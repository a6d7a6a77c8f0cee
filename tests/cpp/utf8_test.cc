#include "core/utf8.h"

#include <cstdint>
#include <random>
#include <string>

#include "core/payload.h"
#include "tests/cpp/check.h"

namespace {

// Well-formedness read straight from its definition: decode each sequence by
// its bit pattern, then refuse overlong forms, surrogates and code points
// above U+10FFFF.
bool reference_valid(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if ((b & 0xE0) == 0xC0) {
      n = 2, cp = b & 0x1Fu;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3, cp = b & 0x0Fu;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4, cp = b & 0x07u;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3Fu);
    }
    const std::uint32_t shortest = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < shortest || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += n;
  }
  return true;
}

}  // namespace

// Random strings of bytes drawn mostly from lead and continuation ranges: the
// validator agrees with the definition, and the lossy decoder keeps exactly
// the strings the validator accepts.
TEST(utf8, validator_and_lossy_decoder_follow_the_definition) {
  std::mt19937_64 rng(11);
  const unsigned char pool[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3,
                                0xF4, 0xF5, 0xFF};
  int valid = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string s(rng() % 12, '\0');
    for (char& c : s) c = static_cast<char>(pool[rng() % sizeof pool]);
    const bool expected = reference_valid(s);
    CHECK_EQ(vessa::core::is_valid_utf8(s), expected);
    CHECK_EQ(vessa::core::decode_utf8_lossy(s) == s, expected);
    valid += expected ? 1 : 0;
  }
  CHECK(valid > 1000);
}

// Longer strings, mostly ASCII with a few bytes from the same pool: the
// validator's eight-byte blocks that hold other bytes, at every offset.
TEST(utf8, validator_follows_the_definition_in_mostly_ascii_text) {
  std::mt19937_64 rng(12);
  const unsigned char pool[] = {0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF,
                                0xF0, 0xF4, 0xF5, 0xA0, 0x9F, 0x8F, 0x90};
  int valid = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string s(rng() % 40, 'a');
    for (char& c : s) {
      if (rng() % 6 == 0) c = static_cast<char>(pool[rng() % sizeof pool]);
    }
    const bool expected = reference_valid(s);
    CHECK_EQ(vessa::core::is_valid_utf8(s), expected);
    valid += expected ? 1 : 0;
  }
  CHECK(valid > 1000);
}

// The window test: a byte of 0x80 or more counts only inside the text.
TEST(utf8, short_ascii_sees_only_the_text) {
  using vessa::core::short_ascii_max;
  for (std::size_t n = 0; n <= short_ascii_max; ++n) {
    for (std::size_t at = 0; at < short_ascii_max; ++at) {
      std::string window(short_ascii_max, 'x');
      window[at] = static_cast<char>(0x80 | (at & 0x7F));
      const auto* p = reinterpret_cast<const unsigned char*>(window.data());
      CHECK_EQ(vessa::core::is_short_ascii(p, n), at >= n);
      CHECK_EQ(vessa::core::is_short_ascii(p, n), vessa::core::is_ascii(std::string_view(window).substr(0, n)));
    }
  }
}
