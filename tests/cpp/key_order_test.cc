#include "core/key_order.h"

#include <random>
#include <string>
#include <vector>

#include "tests/cpp/check.h"

using vessa::core::key_compare;
using vessa::core::sort_keys_last_wins;

// Keys from a small alphabet with high bytes and NUL, of lengths around the
// eight-byte word: the order is that of unsigned bytes (std::string_view's).
TEST(key_order, compare_is_unsigned_byte_order) {
  std::mt19937_64 rng(5);
  const char alphabet[] = {'\0', 'a', 'b', '\x7f', '\x80', '\xff'};
  auto key = [&] {
    std::string s(rng() % 20, 'a');
    for (char& c : s) c = alphabet[rng() % sizeof alphabet];
    return s;
  };
  for (int i = 0; i < 200000; ++i) {
    const std::string a = key();
    const std::string b = rng() % 4 == 0 ? a.substr(0, rng() % (a.size() + 1)) : key();
    const int expected = std::string_view(a).compare(b);
    const int got = key_compare(a, b);
    CHECK_EQ(got < 0 ? -1 : got > 0 ? 1 : 0, expected < 0 ? -1 : expected > 0 ? 1 : 0);
  }
}

TEST(key_order, sort_keeps_the_last_of_repeated_keys) {
  using Item = std::pair<std::string, int>;
  std::vector<Item> items = {{"b", 0}, {"a", 1}, {"b", 2}, {"", 3}, {"a", 4}, {"ab", 5}};
  sort_keys_last_wins(items, [](const Item& i) { return std::string_view(i.first); });
  const std::vector<Item> expected = {{"", 3}, {"a", 4}, {"ab", 5}, {"b", 2}};
  CHECK(items == expected);
}
