// JSON text at the byte level: the character classes all readers share and
// the whitespace skip.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vessa::core {

/// The digit's value, or a value above 9 for any other byte.
constexpr unsigned digit_value(char c) noexcept {
  return static_cast<unsigned>(static_cast<unsigned char>(c)) - unsigned{'0'};
}

constexpr bool is_digit(char c) noexcept { return digit_value(c) <= 9; }

/// Space, tab, line feed or carriage return.
constexpr bool is_json_whitespace(char c) noexcept {
  constexpr std::uint64_t mask = (std::uint64_t{1} << ' ') | (std::uint64_t{1} << '\t') |
                                 (std::uint64_t{1} << '\n') | (std::uint64_t{1} << '\r');
  const auto b = static_cast<unsigned char>(c);
  return b <= ' ' && ((mask >> b) & 1) != 0;
}

/// What a JSON value is, as its first byte tells: every reader dispatches on
/// this, so the bytes that start each kind of value (the minus and ten digits
/// of a number among them) are listed here alone.
enum class JsonValueStart : std::uint8_t { Other, String, Number, Array, Object, True, False, Null };

inline constexpr std::array<JsonValueStart, 256> json_value_starts = [] {
  std::array<JsonValueStart, 256> table{};
  table['"'] = JsonValueStart::String;
  table['-'] = JsonValueStart::Number;
  for (unsigned char c = '0'; c <= '9'; ++c) table[c] = JsonValueStart::Number;
  table['['] = JsonValueStart::Array;
  table['{'] = JsonValueStart::Object;
  table['t'] = JsonValueStart::True;
  table['f'] = JsonValueStart::False;
  table['n'] = JsonValueStart::Null;
  return table;
}();

/// What the value starting with `c` is (Other: no value starts so).
[[gnu::always_inline]] constexpr JsonValueStart json_value_start(char c) noexcept {
  return json_value_starts[static_cast<unsigned char>(c)];
}

/// The value of a hexadecimal digit, or -1.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

#if defined(__SSE2__)
/// A bit for each of the 16 bytes at `p` that is whitespace.
[[gnu::always_inline]] inline unsigned whitespace_mask16(const char* p) noexcept {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i white = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))),
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\r'))));
  return static_cast<unsigned>(_mm_movemask_epi8(white));
}
#endif

/// Past the whitespace run at `p`: pretty-printed texts indent with long runs
/// of spaces after each newline, which are skipped a block at a time.
[[gnu::noinline]] inline const char* skip_whitespace_run(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const auto other = ~whitespace_mask16(p) & 0xFFFFu;
    if (other != 0) return p + std::countr_zero(other);
    p += 16;
  }
#endif
  while (p != end && is_json_whitespace(*p)) ++p;
  return p;
}

/// Past the whitespace at `p`. Compact texts have none, pretty ones mostly one
/// space or a run: the first two bytes are looked at inline, and so is a run
/// of spaces (an indentation) that ends within the next 16 bytes.
[[gnu::always_inline]] inline const char* skip_json_whitespace(const char* p,
                                                               const char* end) noexcept {
  if (p == end || !is_json_whitespace(*p)) return p;
  ++p;
  if (p == end || !is_json_whitespace(*p)) return p;
#if defined(__SSE2__)
  if (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto other = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')))) & 0xFFFFu;
    if (other != 0) {
      const char* const q = p + std::countr_zero(other);
      if (!is_json_whitespace(*q)) return q;
    }
  }
#endif
  return skip_whitespace_run(p, end);
}

/// Past the whitespace at `p`, where a run of `run` bytes is expected: the
/// members of a pretty-printed object each come after the same
/// newline and indentation. When the bytes bear the guess out, the end is
/// `p + run`, an address that does not wait for the bytes to be looked at, so
/// the reading of what follows starts at once; otherwise the run is measured
/// and `run` learns its length.
[[gnu::always_inline]] inline const char* skip_json_whitespace_like(const char* p, const char* end,
                                                                    std::uint32_t& run) noexcept {
#if defined(__SSE2__)
  const std::uint32_t n = run;
  if (n >= 2 && n < 32 && end - p >= 32) {  // shorter runs cost less to look at
    // The run's bytes all whitespace, and the byte after it not.
    const std::uint64_t white =
        std::uint64_t{whitespace_mask16(p)} | std::uint64_t{whitespace_mask16(p + 16)} << 16;
    const std::uint64_t expected = (std::uint64_t{1} << n) - 1;
    if ((white & (expected << 1 | 1)) == expected) return p + n;
  }
#endif
  const char* const q = skip_json_whitespace(p, end);
  run = static_cast<std::uint32_t>(q - p);
  return q;
}

}  // namespace vessa::core
