// UTF-16 from UTF-8: the units a text of characters up to U+FFFF takes, one
// each, for a consumer that builds its strings faster from them.
#pragma once

#include <cstddef>
#include <string_view>

namespace vessa::core {

/// What `utf8_to_utf16` returns for a text it leaves alone: one with a
/// character above U+FFFF (two units each) or one that is not well-formed
/// UTF-8. The caller takes such a text as UTF-8.
inline constexpr std::size_t utf16_declined = static_cast<std::size_t>(-1);

/// Writes the UTF-16 units of `utf8` at `out`, which has room for
/// `utf8.size()` units, and returns their count, or `utf16_declined` (what
/// was written then is left undefined). Well-formed is what `is_valid_utf8`
/// accepts. ASCII is taken 16 bytes at a time, and where the processor has
/// SSSE3, so are blocks of ASCII and two-byte characters; with AVX2, 32.
std::size_t utf8_to_utf16(std::string_view utf8, char16_t* out) noexcept;

/// The ways `utf8_to_utf16` can go, for the tests that hold them against
/// each other: a character at a time (the road without SSE2, and the
/// reference), ASCII blocks (SSE2), two-byte blocks too (SSSE3), and both 32
/// bytes a step (AVX2).
enum class Utf16Road { bytewise, ascii_blocks, two_byte_blocks, wide_blocks };

/// Whether this processor can take `road`.
bool utf16_road_available(Utf16Road road) noexcept;

/// `utf8_to_utf16` by `road`, which must be available.
std::size_t utf8_to_utf16_by(Utf16Road road, std::string_view utf8, char16_t* out) noexcept;

}  // namespace vessa::core
