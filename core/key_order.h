// Key byte order: how object members, Struct fields and schema properties are
// ordered everywhere, and the one sort that puts members in that order with
// the later of repeated keys winning.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace vessa::core {

/// Compares keys as unsigned bytes from the first on; a key that is a prefix
/// of another sorts first. Negative, zero or positive. Keys mostly differ
/// early: the first eight bytes compare as one big-endian word, shorter keys
/// byte by byte, without a library call.
inline int key_compare(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n >= 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
    if (n > 8) {
      const int c = std::memcmp(a.data() + 8, b.data() + 8, n - 8);
      if (c != 0) return c;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(a[i]);
      const auto d = static_cast<unsigned char>(b[i]);
      if (c != d) return c < d ? -1 : 1;
    }
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

/// Whether `a` sorts before `b` in key byte order.
inline bool key_less(std::string_view a, std::string_view b) noexcept {
  return key_compare(a, b) < 0;
}

/// Puts `items` in key byte order of `key_of(item)` (a string_view of the
/// item's key) and keeps, of each run of equal keys, only the item that came
/// last: what an object does with a repeated key. Items already in strictly
/// ascending order, the usual case, are left as they are; otherwise small
/// (key, position) records are sorted and each kept item is moved once.
template <typename T, typename KeyOf>
void sort_keys_last_wins(std::vector<T>& items, KeyOf key_of) {
  const std::size_t n = items.size();
  std::size_t i = 1;
  while (i < n && key_less(key_of(items[i - 1]), key_of(items[i]))) ++i;
  if (i >= n) return;
  struct Slot {
    std::string_view key;
    std::size_t index;
  };
  std::vector<Slot> slots;
  slots.reserve(n);
  for (std::size_t k = 0; k < n; ++k) slots.push_back({key_of(items[k]), k});
  std::sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
    const int c = key_compare(a.key, b.key);
    return c != 0 ? c < 0 : a.index < b.index;
  });
  std::vector<T> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (k + 1 < n && slots[k + 1].key == slots[k].key) continue;  // a later twin follows
    out.push_back(std::move(items[slots[k].index]));
  }
  items = std::move(out);
}

}  // namespace vessa::core
