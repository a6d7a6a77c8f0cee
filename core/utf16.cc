#include "core/utf16.h"

#include <array>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#include <tmmintrin.h>
#define VESSA_UTF16_SSSE3 1
#endif

namespace vessa::core {
namespace {

// The unit of the character whose sequence starts at p[0] >= 0x80, `left`
// bytes being readable from p, and in `size` the length of its sequence; a
// size of 0 declines: a sequence that is cut short or not well-formed (an
// overlong form, a surrogate, a stray byte) or one of four bytes. The lead
// byte ranges are those of `utf8_lead` (core/utf8.h) up to U+FFFF.
[[gnu::always_inline]] inline char16_t multibyte(const unsigned char* p, std::size_t left,
                                                std::size_t& size) noexcept {
  const unsigned b = p[0];
  if (b - 0xC2u < 0x1Eu) {  // C2..DF: U+0080..U+07FF
    if (left >= 2 && (p[1] & 0xC0u) == 0x80u) {
      size = 2;
      return static_cast<char16_t>((b & 0x1Fu) << 6 | (p[1] & 0x3Fu));
    }
  } else if ((b & 0xF0u) == 0xE0u) {  // E0..EF: U+0800..U+FFFF less the surrogates
    if (left >= 3 && (p[1] & 0xC0u) == 0x80u && (p[2] & 0xC0u) == 0x80u) {
      const unsigned cp = (b & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
      if (cp >= 0x800u && (cp & 0xF800u) != 0xD800u) {
        size = 3;
        return static_cast<char16_t>(cp);
      }
    }
  }
  size = 0;
  return 0;
}

// The character at p[i] (any byte), its unit written at `o`: false when it
// declines.
[[gnu::always_inline]] inline bool one_character(const unsigned char* p, std::size_t& i, std::size_t n,
                                                 char16_t*& o) noexcept {
  if (p[i] < 0x80) {
    *o++ = p[i++];
    return true;
  }
  std::size_t size = 0;
  const char16_t unit = multibyte(p + i, n - i, size);
  if (size == 0) return false;
  *o++ = unit;
  i += size;
  return true;
}

// The units of p[i..n) from `o` on; the count from `out`, or declined.
[[gnu::always_inline]] inline std::size_t bytewise(const unsigned char* p, std::size_t i, std::size_t n,
                                                   char16_t* o, const char16_t* out) noexcept {
  while (i < n) {
    if (!one_character(p, i, n, o)) return utf16_declined;
  }
  return static_cast<std::size_t>(o - out);
}

#if defined(__SSE2__)
// The 16 bytes at p[i] widened to units at `o`, all of them whatever they
// hold: the units written never outnumber the bytes read, so the stores stay
// within the room of the `n` units. When all 16 are ASCII, i and o move past
// them and true is returned; otherwise they move past the ASCII prefix.
[[gnu::always_inline]] inline bool ascii_block(const unsigned char* p, std::size_t& i, char16_t*& o) noexcept {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(x, _mm_setzero_si128()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(x, _mm_setzero_si128()));
  const auto high = static_cast<unsigned>(_mm_movemask_epi8(x));
  const std::size_t ascii = high == 0 ? 16 : static_cast<std::size_t>(std::countr_zero(high));
  i += ascii;
  o += ascii;
  return high == 0;
}

std::size_t by_ascii_blocks(const unsigned char* p, std::size_t n, char16_t* out) noexcept {
  std::size_t i = 0;
  char16_t* o = out;
  while (i + 16 <= n) {
    if (ascii_block(p, i, o)) continue;
    // Character by character while other characters come, or single ASCII
    // bytes between them (the space between two words of a script).
    do {
      if (!one_character(p, i, n, o)) return utf16_declined;
    } while (i < n && (p[i] >= 0x80 || (i + 1 < n && p[i + 1] >= 0x80)));
  }
  return bytewise(p, i, n, o, out);
}
#endif

#if defined(VESSA_UTF16_SSSE3)
// For each 8-bit mask, the shuffle that gathers the 16-bit lanes whose bits
// are set to the front, in order (the rest zero).
alignas(16) constexpr std::array<std::array<std::uint8_t, 16>, 256> gather_lanes = [] {
  std::array<std::array<std::uint8_t, 16>, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned j = 0;
    for (unsigned lane = 0; lane < 8; ++lane) {
      if ((mask >> lane & 1u) == 0) continue;
      table[mask][2 * j] = static_cast<std::uint8_t>(2 * lane);
      table[mask][2 * j + 1] = static_cast<std::uint8_t>(2 * lane + 1);
      ++j;
    }
    for (; j < 8; ++j) table[mask][2 * j] = table[mask][2 * j + 1] = 0x80;
  }
  return table;
}();

// How many bits each 8-bit mask has set (POPCNT came after SSSE3).
constexpr std::array<std::uint8_t, 256> lane_counts = [] {
  std::array<std::uint8_t, 256> counts{};
  for (unsigned mask = 0; mask < 256; ++mask) counts[mask] = static_cast<std::uint8_t>(std::popcount(mask));
  return counts;
}();

// The lanes of `eight` that `keep` names, gathered at `o`, which moves past them.
[[gnu::target("ssse3"), gnu::always_inline]] inline void put_lanes(__m128i eight, unsigned keep, char16_t*& o) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                   _mm_shuffle_epi8(eight, _mm_load_si128(reinterpret_cast<const __m128i*>(gather_lanes[keep].data()))));
  o += lane_counts[keep];
}

// A block `x` of ASCII and two-byte characters at p[i] (17 bytes readable
// there), its units written at `o`: false, with nothing moved, when it holds
// another byte or a sequence that is not well-formed. A two-byte sequence
// that its 16th byte starts is left to the next block.
[[gnu::target("ssse3"), gnu::always_inline]] inline bool two_byte_block(__m128i x, const unsigned char* p,
                                                                        std::size_t& i, char16_t*& o) noexcept {
  const auto at_least = [&x](int b) {
    return _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(static_cast<char>(b))), x);
  };
  const auto three_up = static_cast<unsigned>(_mm_movemask_epi8(at_least(0xE0)));
  const auto leads = static_cast<unsigned>(_mm_movemask_epi8(at_least(0xC0)));
  const auto good_leads = static_cast<unsigned>(_mm_movemask_epi8(at_least(0xC2)));
  const auto continuations = static_cast<unsigned>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_and_si128(x, _mm_set1_epi8(static_cast<char>(0xC0))), _mm_set1_epi8(static_cast<char>(0x80)))));
  // Each continuation byte follows a lead, each lead but the last byte's is
  // followed by one, and no lead is C0 or C1 (an overlong form).
  if (three_up != 0 || leads != good_leads || continuations != ((leads << 1) & 0xFFFFu)) return false;
  const unsigned last_lead = leads >> 15;
  const unsigned starts = ~continuations & (0xFFFFu >> last_lead);
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
  const auto units = [](__m128i lead, __m128i follower) {
    const __m128i two = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(lead, _mm_set1_epi16(0x1F)), 6),
                                     _mm_and_si128(follower, _mm_set1_epi16(0x3F)));
    const __m128i is_two = _mm_cmpgt_epi16(lead, _mm_set1_epi16(0xBF));
    return _mm_or_si128(_mm_and_si128(is_two, two), _mm_andnot_si128(is_two, lead));
  };
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = units(_mm_unpacklo_epi8(x, zero), _mm_unpacklo_epi8(next, zero));
  const __m128i high = units(_mm_unpackhi_epi8(x, zero), _mm_unpackhi_epi8(next, zero));
  put_lanes(low, starts & 0xFFu, o);
  put_lanes(high, starts >> 8, o);
  i += 16 - last_lead;
  return true;
}

// The units of p[i..n) from `o` on, 16 bytes a step; the count from `out`, or declined.
[[gnu::target("ssse3"), gnu::always_inline]] inline std::size_t two_byte_blocks_from(
    const unsigned char* p, std::size_t i, std::size_t n, char16_t* o, const char16_t* out) noexcept {
  while (i + 17 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(x) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(x, _mm_setzero_si128()));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(x, _mm_setzero_si128()));
      i += 16;
      o += 16;
      continue;
    }
    if (two_byte_block(x, p, i, o)) continue;
    ascii_block(p, i, o);  // past the ASCII before the first other byte
    // Characters of three bytes (or no well-formed one): one at a time up
    // to the next block.
    const std::size_t stop = i + 16;
    do {
      if (!one_character(p, i, n, o)) return utf16_declined;
    } while (i < stop && i < n && p[i] >= 0x80);
  }
  return bytewise(p, i, n, o, out);
}

[[gnu::target("ssse3")]] std::size_t by_two_byte_blocks(const unsigned char* p, std::size_t n,
                                                        char16_t* out) noexcept {
  return two_byte_blocks_from(p, 0, n, out, out);
}

// The bytes of `x` that are `b` or more, a bit each.
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint32_t at_least32(const __m256i& x, int b) noexcept {
  return static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(x, _mm256_set1_epi8(static_cast<char>(b))), x)));
}

// The unit of each 16-bit lane of `lead` as the lead of a two-byte sequence
// (a byte from C0 on) followed by the lane of `follower`, or as it is.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i two_byte_units32(const __m256i& lead,
                                                                           const __m256i& follower) noexcept {
  const __m256i two = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(lead, _mm256_set1_epi16(0x1F)), 6),
                                      _mm256_and_si256(follower, _mm256_set1_epi16(0x3F)));
  const __m256i is_two = _mm256_cmpgt_epi16(lead, _mm256_set1_epi16(0xBF));
  return _mm256_blendv_epi8(lead, two, is_two);
}

// `two_byte_block` over the 32 bytes `x` at p[i] (33 bytes readable there).
[[gnu::target("avx2"), gnu::always_inline]] inline bool two_byte_block32(const __m256i& x, const unsigned char* p,
                                                                         std::size_t& i, char16_t*& o) noexcept {
  const std::uint32_t three_up = at_least32(x, 0xE0);
  const std::uint32_t leads = at_least32(x, 0xC0);
  const std::uint32_t good_leads = at_least32(x, 0xC2);
  const auto continuations = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(
      _mm256_and_si256(x, _mm256_set1_epi8(static_cast<char>(0xC0))), _mm256_set1_epi8(static_cast<char>(0x80)))));
  if (three_up != 0 || leads != good_leads || continuations != leads << 1) return false;
  const std::uint32_t last_lead = leads >> 31;
  const std::uint32_t starts = ~continuations & (0xFFFFFFFFu >> last_lead);
  const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
  const __m256i zero = _mm256_setzero_si256();
  // Per 128-bit lane: `low` holds bytes 0-7 and 16-23, `high` 8-15 and 24-31.
  const __m256i low = two_byte_units32(_mm256_unpacklo_epi8(x, zero), _mm256_unpacklo_epi8(next, zero));
  const __m256i high = two_byte_units32(_mm256_unpackhi_epi8(x, zero), _mm256_unpackhi_epi8(next, zero));
  put_lanes(_mm256_castsi256_si128(low), starts & 0xFFu, o);
  put_lanes(_mm256_castsi256_si128(high), starts >> 8 & 0xFFu, o);
  put_lanes(_mm256_extracti128_si256(low, 1), starts >> 16 & 0xFFu, o);
  put_lanes(_mm256_extracti128_si256(high, 1), starts >> 24, o);
  i += 32 - last_lead;
  return true;
}

// The two-byte blocks 32 bytes a step (AVX2), then 16.
[[gnu::target("avx2")]] std::size_t by_wide_blocks(const unsigned char* p, std::size_t n, char16_t* out) noexcept {
  std::size_t i = 0;
  char16_t* o = out;
  while (i + 33 <= n) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    if (_mm256_movemask_epi8(x) == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(x)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 16), _mm256_cvtepu8_epi16(_mm256_extracti128_si256(x, 1)));
      i += 32;
      o += 32;
      continue;
    }
    if (two_byte_block32(x, p, i, o)) continue;
    // Another character among them: its 16 bytes as the narrower road takes them.
    const __m128i half = _mm256_castsi256_si128(x);
    if (_mm_movemask_epi8(half) != 0 && two_byte_block(half, p, i, o)) continue;
    ascii_block(p, i, o);
    const std::size_t stop = i + 16;
    do {
      if (!one_character(p, i, n, o)) return utf16_declined;
    } while (i < stop && i < n && p[i] >= 0x80);
  }
  return two_byte_blocks_from(p, i, n, o, out);
}

bool has_ssse3() noexcept {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}

bool has_avx2() noexcept {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

bool utf16_road_available(Utf16Road road) noexcept {
  switch (road) {
    case Utf16Road::bytewise:
      return true;
    case Utf16Road::ascii_blocks:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case Utf16Road::two_byte_blocks:
#if defined(VESSA_UTF16_SSSE3)
      return has_ssse3();
#else
      return false;
#endif
    case Utf16Road::wide_blocks:
#if defined(VESSA_UTF16_SSSE3)
      return has_avx2();
#else
      return false;
#endif
  }
  return false;
}

std::size_t utf8_to_utf16_by(Utf16Road road, std::string_view utf8, char16_t* out) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  switch (road) {
    case Utf16Road::bytewise:
      break;
    case Utf16Road::ascii_blocks:
#if defined(__SSE2__)
      return by_ascii_blocks(p, n, out);
#else
      break;
#endif
    case Utf16Road::two_byte_blocks:
#if defined(VESSA_UTF16_SSSE3)
      return by_two_byte_blocks(p, n, out);
#else
      break;
#endif
    case Utf16Road::wide_blocks:
#if defined(VESSA_UTF16_SSSE3)
      return by_wide_blocks(p, n, out);
#else
      break;
#endif
  }
  return bytewise(p, 0, n, out, out);
}

std::size_t utf8_to_utf16(std::string_view utf8, char16_t* out) noexcept {
#if defined(VESSA_UTF16_SSSE3)
  if (has_avx2()) return utf8_to_utf16_by(Utf16Road::wide_blocks, utf8, out);
  if (has_ssse3()) return utf8_to_utf16_by(Utf16Road::two_byte_blocks, utf8, out);
#endif
#if defined(__SSE2__)
  return utf8_to_utf16_by(Utf16Road::ascii_blocks, utf8, out);
#else
  return utf8_to_utf16_by(Utf16Road::bytewise, utf8, out);
#endif
}

}  // namespace vessa::core
