// JSON string bytes: where a run of plain bytes ends, and the writer's escapes.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vessa::core {

/// Whether `c` ends a run of bytes a string holds as they are.
constexpr bool ends_string_run(char c) noexcept {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

namespace json_string_detail {

#if defined(__SSE2__)
// A bit for each of the 16 bytes at `p` that `ends_string_run` names.
[[gnu::always_inline]] inline unsigned special_mask16(const char* p) noexcept {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Saturating x - 0x1F is zero exactly for the bytes 0x00..0x1F.
  const __m128i hits = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_subs_epu8(x, _mm_set1_epi8(0x1F)), _mm_setzero_si128()));
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#endif

// The high bit of each byte of `w` that `ends_string_run` names, and possibly
// of bytes above one (a borrow): nonzero exactly when one is among them, and
// its lowest flag (in memory order on a little-endian machine) exact: each
// term flags its lowest matching byte exactly, a borrow only corrupting bytes
// above a true match.
constexpr std::uint64_t special_bytes64(std::uint64_t w) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  const std::uint64_t q = w ^ (ones * '"');
  const std::uint64_t b = w ^ (ones * '\\');
  return (((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w)) & highs;
}

}  // namespace json_string_detail

/// The first byte in [p, end) that a JSON string cannot hold as it is: `"`,
/// `\` or a byte below 0x20; `end` when there is none.
inline const char* find_json_string_special(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const unsigned mask = json_string_detail::special_mask16(p);
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  // Without SSE2 eight bytes a step; with it, once more for a tail of 8 to 15.
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      const std::uint64_t hits = json_string_detail::special_bytes64(w);
      if (hits != 0) return p + std::countr_zero(hits) / 8;
      p += 8;
    }
  }
  while (p != end && !ends_string_run(*p)) ++p;
  return p;
}

/// Whether any of the `n` bytes at `p` is one that `ends_string_run` names:
/// `find_json_string_special(p, p + n) != p + n`, for a caller that needs no
/// place. A short slice is looked at in two overlapping words (or, below four
/// bytes, its first, middle and last byte), reading only its own bytes,
/// without a loop for its tail.
inline bool has_json_string_special(const char* p, std::size_t n) noexcept {
  using json_string_detail::special_bytes64;
  if (n >= 16) {
    const char* const last = p + n - 16;
#if defined(__SSE2__)
    for (; p < last; p += 16) {
      if (json_string_detail::special_mask16(p) != 0) return true;
    }
    return json_string_detail::special_mask16(last) != 0;
#else
    return find_json_string_special(p, p + n) != p + n;
#endif
  }
  std::uint64_t w;
  if (n >= 8) {
    std::uint64_t tail;
    std::memcpy(&w, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
    return (special_bytes64(w) | special_bytes64(tail)) != 0;
  }
  if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    w = std::uint64_t{head} | std::uint64_t{tail} << 32;
  } else {
    // A space (0x20) is no special byte: it fills the word past the slice.
    if (n == 0) return false;
    w = 0x2020202020000000 | std::uint64_t{static_cast<unsigned char>(p[0])} |
        std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
        std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
  }
  return special_bytes64(w) != 0;
}

/// The letter after the backslash for each byte the writer escapes ('"', '\\'
/// and the control bytes), 0 for bytes written as they are; 'u' means the
/// six-byte form \u00xx.
inline constexpr std::array<char, 256> json_escape_letter = [] {
  std::array<char, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[static_cast<std::size_t>(b)] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t[0x08] = 'b';
  t[0x09] = 't';
  t[0x0A] = 'n';
  t[0x0C] = 'f';
  t[0x0D] = 'r';
  return t;
}();

/// Writes the escape of `b`, a byte with a `json_escape_letter`, at `out`
/// (two bytes, or six for \u00xx); returns the new end.
inline char* put_json_escape(unsigned char b, char* out) noexcept {
  constexpr char lower_hex[] = "0123456789abcdef";
  const char letter = json_escape_letter[b];
  out[0] = '\\';
  out[1] = letter;
  if (letter != 'u') return out + 2;
  out[2] = '0';
  out[3] = '0';
  out[4] = lower_hex[b >> 4];
  out[5] = lower_hex[b & 0xF];
  return out + 6;
}

/// Writes `s` in the writer's string form, without the quotes, at `out`,
/// which has room for `6 * s.size()` bytes; returns the new end. Runs of bytes
/// that need no escape are found a block at a time and copied whole.
char* put_json_escaped(std::string_view s, char* out) noexcept;

}  // namespace vessa::core
