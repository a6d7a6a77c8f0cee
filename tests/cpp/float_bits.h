// A double's bits and its text as the writer writes it, for the float tests.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include "core/json_number.h"

namespace vessa::test {

inline std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

inline double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

/// The writer's text of `v`: its shortest digits in the canonical layout.
inline std::string float_text(double v) {
  char buf[core::max_float_text_length];
  return std::string(buf, core::format_json_float(v, buf));
}

}  // namespace vessa::test
