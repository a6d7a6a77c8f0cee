#include "core/key_order.h"

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/cpp/check.h"

using vessa::core::insertion_sort_by_key;
using vessa::core::keep_last_of_equal_keys;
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

// Every run of up to seven keys drawn from four (one a prefix of another, one
// empty): the insertion sort gives the stable sort's order and says whether a
// key repeats; keeping the last of equal keys gives what a map assigned in
// run order holds.
TEST(key_order, insertion_sort_and_last_of_equal_keys_on_every_short_run) {
  const std::string_view keys[] = {"b", "ab", "", "a"};
  struct Item {
    std::string_view key;
    int place;
  };
  const auto compare = [](const Item& a, const Item& b) { return key_compare(a.key, b.key); };
  for (std::size_t n = 0; n <= 7; ++n) {
    std::size_t runs = 1;
    for (std::size_t i = 0; i < n; ++i) runs *= 4;
    for (std::size_t code = 0; code < runs; ++code) {
      std::vector<Item> items;
      std::map<std::string_view, int> last_of;
      for (std::size_t i = 0, c = code; i < n; ++i, c /= 4) {
        items.push_back({keys[c % 4], static_cast<int>(i)});
        last_of[keys[c % 4]] = static_cast<int>(i);
      }
      std::vector<Item> expected = items;
      std::stable_sort(expected.begin(), expected.end(),
                       [&](const Item& a, const Item& b) { return compare(a, b) < 0; });
      const bool repeated = insertion_sort_by_key(items.data(), items.data() + n, compare);
      CHECK_EQ(repeated, last_of.size() != n);
      for (std::size_t i = 0; i < n; ++i) {
        CHECK_EQ(items[i].key, expected[i].key);
        CHECK_EQ(items[i].place, expected[i].place);
      }
      const Item* const end = keep_last_of_equal_keys(items.data(), items.data() + n,
                                                      [](const Item& a, const Item& b) { return a.key == b.key; });
      CHECK_EQ(static_cast<std::size_t>(end - items.data()), last_of.size());
      auto want = last_of.begin();
      for (const Item* it = items.data(); it != end; ++it, ++want) {
        CHECK_EQ(it->key, want->first);
        CHECK_EQ(it->place, want->second);
      }
    }
  }
}
