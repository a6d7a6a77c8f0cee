// UTF-8: the one rule for well-formed sequences (shortest forms only, no
// surrogates, nothing above U+10FFFF), the validator and the ASCII test built
// on it. The lossy decoder of payload members uses the same rule.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vessa::core {

/// True when no byte of `bytes` has its high bit set. Short texts (keys, hashes,
/// names) take two overlapping loads instead of a byte loop.
[[gnu::always_inline]] inline bool is_ascii(std::string_view bytes) noexcept {
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  if (n >= 8) {
    std::uint64_t any = 0;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      std::uint64_t a;
      std::uint64_t b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      any |= a | b;
    }
    if (i + 8 <= n) {
      std::uint64_t a;
      std::memcpy(&a, p + i, 8);
      any |= a;
    }
    std::uint64_t last;
    std::memcpy(&last, p + n - 8, 8);
    return ((any | last) & 0x8080808080808080ULL) == 0;
  }
  if (n >= 4) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return ((a | b) & 0x80808080u) == 0;
  }
  unsigned any = 0;
  for (std::size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
  return any < 0x80;
}

/// The bytes among the 64 at `p` that have their high bit set (not ASCII),
/// bit i for p[i].
[[gnu::always_inline]] inline std::uint64_t non_ascii_bytes64(const char* p) noexcept {
#if defined(__SSE2__)
  const auto bits = [p](int k) {
    return std::uint64_t{static_cast<std::uint16_t>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k))))};
  };
  return bits(0) | bits(1) << 16 | bits(2) << 32 | bits(3) << 48;
#else
  std::uint64_t bits = 0;
  for (unsigned i = 0; i < 64; ++i) bits |= std::uint64_t{static_cast<unsigned char>(p[i]) >> 7} << i;
  return bits;
#endif
}

/// The bytes among the 16 at `p` that lead the sequence of a character above
/// U+00FF (0xC4 and up), bit i for p[i].
[[gnu::always_inline]] inline unsigned wide_leads16(const char* p) noexcept {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(static_cast<char>(0xC4))), x)));
#else
  unsigned bits = 0;
  for (unsigned i = 0; i < 16; ++i) bits |= unsigned{static_cast<unsigned char>(p[i]) >= 0xC4} << i;
  return bits;
#endif
}

/// Whether one of the 64 bytes at `p` is `least` or more: with 0xC4, whether
/// one leads the sequence of a character above U+00FF (the test of
/// `wide_leads16` over four blocks at once); with 0xF0, of one above U+FFFF.
[[gnu::always_inline]] inline bool has_byte_from64(const char* p, unsigned char least) noexcept {
#if defined(__SSE2__)
  const auto at = [p](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)); };
  const __m128i most = _mm_max_epu8(_mm_max_epu8(at(0), at(1)), _mm_max_epu8(at(2), at(3)));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(most, _mm_set1_epi8(static_cast<char>(least))), most)) != 0;
#else
  for (int i = 0; i < 64; ++i) {
    if (static_cast<unsigned char>(p[i]) >= least) return true;
  }
  return false;
#endif
}

/// The largest byte of `bytes` (0 for none): from 0xC4 on, the text has a
/// character above U+00FF; from 0xF0 on, one above U+FFFF.
inline unsigned char largest_byte(std::string_view bytes) noexcept {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  unsigned char most = 0;
#if defined(__SSE2__)
  if (end - p >= 64) {
    const auto at = [](const char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    __m128i a = at(p);
    __m128i b = at(p + 16);
    __m128i c = at(p + 32);
    __m128i d = at(p + 48);
    for (p += 64; end - p >= 64; p += 64) {
      a = _mm_max_epu8(a, at(p));
      b = _mm_max_epu8(b, at(p + 16));
      c = _mm_max_epu8(c, at(p + 32));
      d = _mm_max_epu8(d, at(p + 48));
    }
    // The last 64 bytes, overlapping those taken: the rest of the text among them.
    a = _mm_max_epu8(_mm_max_epu8(a, at(end - 64)), _mm_max_epu8(b, at(end - 48)));
    c = _mm_max_epu8(_mm_max_epu8(c, at(end - 32)), _mm_max_epu8(d, at(end - 16)));
    a = _mm_max_epu8(a, c);
    a = _mm_max_epu8(a, _mm_srli_si128(a, 8));
    a = _mm_max_epu8(a, _mm_srli_si128(a, 4));
    a = _mm_max_epu8(a, _mm_srli_si128(a, 2));
    a = _mm_max_epu8(a, _mm_srli_si128(a, 1));
    return static_cast<unsigned char>(_mm_cvtsi128_si32(a));
  }
#endif
  for (; p != end; ++p) most = std::max(most, static_cast<unsigned char>(*p));
  return most;
}

/// 48 bytes of 0xFF, then 48 of 0: the bytes from offset 48 - n keep, of the
/// bytes laid over them, the first n (n from 0 to 48).
alignas(16) inline constexpr unsigned char prefix_byte_masks[96] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

/// The longest text is_short_ascii takes.
constexpr std::size_t short_ascii_max = 48;

/// is_ascii for n <= short_ascii_max bytes at p, where short_ascii_max bytes
/// can be read from p: the whole window masked to the text, without a branch
/// on its length (texts of varying lengths keep the branches of is_ascii
/// guessing wrong).
[[gnu::always_inline]] inline bool is_short_ascii(const unsigned char* p, std::size_t n) noexcept {
  const unsigned char* mask = prefix_byte_masks + short_ascii_max - n;
#if defined(__SSE2__)
  __m128i any = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask)));
  for (std::size_t i = 16; i < short_ascii_max; i += 16) {
    any = _mm_or_si128(any, _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + i))));
  }
  return _mm_movemask_epi8(any) == 0;
#else
  std::uint64_t any = 0;
  for (std::size_t i = 0; i < short_ascii_max; i += 8) {
    std::uint64_t w;
    std::uint64_t m;
    std::memcpy(&w, p + i, 8);
    std::memcpy(&m, mask + i, 8);
    any |= w & m;
  }
  return (any & 0x8080808080808080ULL) == 0;
#endif
}

/// What a well-formed sequence that starts with a given lead byte needs: the
/// count of continuation bytes (0 for a byte that cannot lead one) and the
/// range of the first of them; the others are always 0x80 to 0xBF.
struct Utf8Lead {
  unsigned char continuations;
  unsigned char low;
  unsigned char high;
};

/// The rule for the lead byte `b` >= 0x80.
constexpr Utf8Lead utf8_lead(unsigned char b) noexcept {
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};  // no overlong forms
  if (b == 0xED) return {2, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};  // no overlong forms
  if (b == 0xF4) return {3, 0x80, 0x8F};  // nothing above U+10FFFF
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  return {0, 0, 0};  // continuation bytes, C0, C1 and F5..FF
}

/// The length of the maximal subpart at `p` (lead byte `*p` >= 0x80, `left`
/// bytes available): the lead byte and every continuation byte that fits the
/// rule, at least 1. `complete` tells whether that is a whole sequence.
inline std::size_t utf8_subpart(const unsigned char* p, std::size_t left, bool& complete) noexcept {
  const Utf8Lead lead = utf8_lead(*p);
  std::size_t k = 1;
  for (; k <= lead.continuations && k < left; ++k) {
    const unsigned char low = k == 1 ? lead.low : 0x80;
    const unsigned char high = k == 1 ? lead.high : 0xBF;
    if (p[k] < low || p[k] > high) break;
  }
  complete = lead.continuations != 0 && k == std::size_t{lead.continuations} + 1;
  return k;
}

/// is_valid_utf8 past its ASCII check.
[[gnu::noinline]] inline bool is_valid_utf8_multibyte(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = p + bytes.size();
  while (p != end) {
    if (end - p >= 8) {
      // Eight ASCII bytes at a time: the common case of keys and short texts;
      // a block that holds other bytes is stepped to the first of them.
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      const std::uint64_t high = chunk & 0x8080808080808080ULL;
      if (high == 0) {
        p += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        p += std::countr_zero(high) >> 3;
      } else {
        p += std::countl_zero(high) >> 3;
      }
    } else if (*p < 0x80) {
      ++p;
      continue;
    }
    // A two-byte sequence (C2 to DF, then a continuation byte), the most common
    // outside ASCII, in place; the others by the rule of their lead byte.
    if (static_cast<unsigned>(*p) - 0xC2u < 0x1Eu && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
      p += 2;
      continue;
    }
    bool complete = false;
    p += utf8_subpart(p, static_cast<std::size_t>(end - p), complete);
    if (!complete) return false;
  }
  return true;
}

/// True when `bytes` is well-formed UTF-8: shortest forms only, no surrogates,
/// nothing above U+10FFFF.
inline bool is_valid_utf8(std::string_view bytes) noexcept {
  return is_ascii(bytes) || is_valid_utf8_multibyte(bytes);
}

}  // namespace vessa::core
