#include "core/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "core/payload.h"
#include "core/utf16.h"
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
// The largest byte at every length to 200, with the largest byte at every
// place, in a buffer that ends with the text (so that nothing past it is read
// under the sanitizers), against a byte loop.
TEST(utf8, largest_byte_at_every_length_and_place) {
  std::mt19937_64 rng(7);
  for (std::size_t n = 0; n <= 200; ++n) {
    for (std::size_t at = 0; at <= n; ++at) {
      auto buffer = std::make_unique<char[]>(n);
      for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(rng() % 0x80);
      const unsigned char top = static_cast<unsigned char>(0x80 + rng() % 0x80);
      if (at < n) buffer[at] = static_cast<char>(top);
      unsigned char expected = 0;
      for (std::size_t i = 0; i < n; ++i) expected = std::max(expected, static_cast<unsigned char>(buffer[i]));
      CHECK_EQ(int{vessa::core::largest_byte(std::string_view(buffer.get(), n))}, int{expected});
    }
  }
}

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

namespace {

// The units of a text read straight from the definition: its code points by
// their bit patterns, declined (nullopt) when it is not well-formed or has a
// code point above U+FFFF.
std::optional<std::u16string> reference_utf16(const std::string& s) {
  if (!reference_valid(s)) return std::nullopt;
  std::u16string units;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (n == 4) return std::nullopt;
    std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1Fu) : (b & 0x0Fu);
    for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    units.push_back(static_cast<char16_t>(cp));
    i += n;
  }
  return units;
}

// Every road of the transcoder this machine has on `s`, placed at the end of its own
// allocation (what reads past it faults under ASan), against the reference.
void check_utf16(const std::string& s) {
  const std::unique_ptr<char[]> bytes(new char[s.size() + 1]);
  char* const at = bytes.get() + 1;
  std::memcpy(at, s.data(), s.size());
  const std::string_view view(at, s.size());
  const std::optional<std::u16string> expected = reference_utf16(s);
  using vessa::core::Utf16Road;
  for (const Utf16Road road :
       {Utf16Road::bytewise, Utf16Road::ascii_blocks, Utf16Road::two_byte_blocks, Utf16Road::wide_blocks}) {
    if (!vessa::core::utf16_road_available(road)) continue;
    // Room for exactly the units the text may take, at the end of the allocation.
    const std::unique_ptr<char16_t[]> units(new char16_t[s.size() + 1]);
    const std::size_t count = vessa::core::utf8_to_utf16_by(road, view, units.get() + 1);
    if (!expected) {
      CHECK_EQ(count, vessa::core::utf16_declined);
      continue;
    }
    CHECK(std::u16string_view(units.get() + 1, count) == *expected);
  }
  const std::unique_ptr<char16_t[]> units(new char16_t[s.size() + 1]);
  const std::size_t count = vessa::core::utf8_to_utf16(view, units.get() + 1);
  CHECK(expected ? std::u16string_view(units.get() + 1, count) == *expected : count == vessa::core::utf16_declined);
}

}  // namespace

// Every placement of one character of each length (and of bytes that are no
// well-formed character) within ASCII, at every length to 100: the block
// roads' 16- and 32-byte steps, the characters read one by one after a block, the
// tail, and a sequence cut short by the end of the text.
TEST(utf8, utf16_units_at_every_length_and_offset) {
  const char* const characters[] = {"\xc3\xa9", "\xd0\x96", "\xdf\xbf", "\xe0\xa0\x80", "\xe6\x97\xa5",
                                    "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbf", "\xf0\x9f\x98\x80",
                                    "\xed\xa0\x80", "\xe0\x9f\xbf", "\xc1\xbf", "\x80", "\xff", "\xe6\x97",
                                    "\xc3"};
  // Within ASCII, and within two-byte characters (where `at` may also fall
  // inside one of them).
  for (const std::string unit : {"a", "\xd0\x96"}) {
    for (std::size_t n = 0; n <= 100; ++n) {
      std::string base;
      while (base.size() < n) base += unit;
      check_utf16(base);
      for (const char* c : characters) {
        for (std::size_t at = 0; at <= base.size(); ++at) {
          std::string s = base;
          s.insert(at, c);
          check_utf16(s);
          s.insert(at, c);  // two in a row
          check_utf16(s);
        }
      }
    }
  }
}

// Random texts of characters of every length, bytes that are none, and ASCII
// runs long and short: the roads agree with the reference.
TEST(utf8, utf16_units_of_random_texts) {
  std::mt19937_64 rng(13);
  const char* const pieces[] = {"a", " ", "abcdefghijklmnopq", "\xc3\xa9", "\xd0\x96", "\xe6\x97\xa5", "\xef\xbf\xbf",
                                "\xf0\x9f\x98\x80", "\xed\xa0\x80", "\x80", "\xe6\x97", "\xc2"};
  int kept = 0;
  for (int i = 0; i < 60000; ++i) {
    std::string s;
    for (std::uint64_t k = rng() % 40; k > 0; --k) {
      const std::uint64_t r = rng() % 100;
      // Mostly well-formed and at most U+FFFF, so that most texts are kept.
      s += pieces[r < 97 ? r % 7 : 7 + r % 5];
    }
    check_utf16(s);
    kept += reference_utf16(s).has_value() ? 1 : 0;
  }
  CHECK(kept > 10000);
}
