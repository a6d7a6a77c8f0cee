// Key byte order: how object members, Struct fields, schema properties and
// map entries are ordered everywhere; the insertion sort every short run of
// them goes through, and how the later of repeated keys wins.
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
/// early: the first eight bytes compare as one big-endian word, and the
/// common part of shorter keys as two words of four bytes that overlap in the
/// middle (the second decides only when the first is equal, and what they
/// share is equal then), without a library call.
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
  } else if (n >= 4) {
    const auto big_endian4 = [](const char* p) noexcept {
      std::uint32_t w;
      std::memcpy(&w, p, 4);
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
      return w;
    };
    std::uint32_t x = big_endian4(a.data());
    std::uint32_t y = big_endian4(b.data());
    if (x == y) {
      x = big_endian4(a.data() + n - 4);
      y = big_endian4(b.data() + n - 4);
    }
    if (x != y) return x < y ? -1 : 1;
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

/// Sorts the short run [first, last) by insertion into the order `compare`
/// gives (negative, zero or positive, as key_compare does), stable: an item
/// stops after the items whose keys equal its own. Runs mostly come in order
/// already: an item in place costs one compare. Returns whether two keys
/// compared equal; only then does the sorted run hold repeated keys, each next
/// to its twins in their first order. Inlined into each caller, where its
/// compare is inlined too.
template <typename T, typename Compare>
[[gnu::always_inline]] inline bool insertion_sort_by_key(T* first, T* last, Compare compare) {
  bool repeated = false;
  if (last - first < 2) return repeated;
  // Keys in strictly ascending order, the usual case, in a loop of their own:
  // only the sign of the compare is asked.
  T* p = first + 1;
  while (p != last && compare(p[-1], *p) < 0) ++p;
  for (; p != last; ++p) {
    int c = compare(p[-1], *p);
    if (c <= 0) {
      repeated |= c == 0;
      continue;
    }
    const T moved = *p;
    T* q = p;
    do {
      *q = q[-1];
      --q;
    } while (q != first && (c = compare(q[-1], moved)) > 0);
    // The keys before q are sorted: an equal key, when there is one, is the
    // last compared.
    repeated |= q != first && c == 0;
    *q = moved;
  }
  return repeated;
}

/// Of each run of equal keys (`same(a, b)`) in the sorted [first, last), keeps
/// only the last item, moved down over the earlier ones; returns the new end.
/// What an object does with a repeated key: the later one wins.
template <typename T, typename Same>
T* keep_last_of_equal_keys(T* first, T* last, Same same) {
  if (last - first < 2) return last;  // also an empty range at a null pointer, which `first + 1` would leave
  T* m = first;
  while (m + 1 < last && !same(m[0], m[1])) ++m;
  if (m + 1 >= last) return last;
  T* kept = m;  // m[0] is dropped: m[1] has the same key
  for (++m; m < last; ++m) {
    if (m + 1 < last && same(m[0], m[1])) continue;
    *kept++ = *m;
  }
  return kept;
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
  const Slot* const kept_end = keep_last_of_equal_keys(
      slots.data(), slots.data() + n, [](const Slot& a, const Slot& b) { return a.key == b.key; });
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(kept_end - slots.data()));
  for (const Slot* s = slots.data(); s != kept_end; ++s) out.push_back(std::move(items[s->index]));
  items = std::move(out);
}

}  // namespace vessa::core
