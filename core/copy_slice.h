// A copy of a short slice of bytes without a library call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vessa::core {

// Copies the `n` bytes at `from` to `out`; returns the new end. Keys, strings
// and numbers are mostly short: up to 32 bytes they move as two fixed-size
// loads and stores that overlap in the middle, which read and write only the
// slice's own bytes, without a library call.
[[gnu::always_inline]] inline char* copy_slice(const char* from, std::size_t n, char* out) noexcept {
  if (n >= 8) {
    if (n > 32) {
      std::memcpy(out, from, n);
    } else if (n >= 16) {
      char head[16];
      char tail[16];
      std::memcpy(head, from, 16);
      std::memcpy(tail, from + n - 16, 16);
      std::memcpy(out, head, 16);
      std::memcpy(out + n - 16, tail, 16);
    } else {
      std::uint64_t head;
      std::uint64_t tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + n - 8, 8);
      std::memcpy(out, &head, 8);
      std::memcpy(out + n - 8, &tail, 8);
    }
  } else if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + n - 4, &tail, 4);
  } else if (n != 0) {
    // 1 to 3 bytes: first, middle and last cover them all.
    const char first = from[0];
    const char middle = from[n / 2];
    const char last = from[n - 1];
    out[0] = first;
    out[n / 2] = middle;
    out[n - 1] = last;
  }
  return out + n;
}

}  // namespace vessa::core
