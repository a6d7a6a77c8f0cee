#include "core/block_cache.h"

#include <cstdlib>
#include <thread>

#include "tests/cpp/check.h"

using vessa::core::give_back_block;
using vessa::core::kept_block_min;
using vessa::core::kept_bytes_max;
using vessa::core::take_block;
using vessa::core::take_kept_block;

namespace {

// Empties this thread's keeping, so that each case starts from nothing.
void drain() {
  std::size_t bytes = 1;
  while (void* b = take_kept_block(bytes = kept_block_min)) std::free(b);
}

}  // namespace

TEST(block_cache, a_large_block_comes_back_and_a_small_one_does_not) {
  drain();
  std::size_t bytes = 3 * kept_block_min;
  void* large = take_block(bytes);
  give_back_block(large, bytes);
  // The smallest kept block that is large enough, with its own size.
  std::size_t want = kept_block_min;
  CHECK(take_kept_block(want) == large);
  CHECK_EQ(want, 3 * kept_block_min);
  want = kept_block_min;
  CHECK(take_kept_block(want) == nullptr);  // taken out of keeping

  std::size_t small_bytes = kept_block_min - 1;
  void* small = take_block(small_bytes);
  give_back_block(small, small_bytes);  // freed: too small to keep
  want = 1;
  CHECK(take_kept_block(want) == nullptr);
  give_back_block(large, 3 * kept_block_min);
  want = 4 * kept_block_min;
  CHECK(take_kept_block(want) == nullptr);  // none large enough
  drain();
}

TEST(block_cache, keeping_is_bounded_and_per_thread) {
  drain();
  // More than the bound given back: what is kept never passes it.
  std::size_t given = 0;
  void* blocks[12];
  for (void*& b : blocks) {
    std::size_t bytes = kept_bytes_max / 4;
    b = take_block(bytes);
  }
  for (void* b : blocks) {
    give_back_block(b, kept_bytes_max / 4);
    given += kept_bytes_max / 4;
  }
  std::size_t over = kept_bytes_max + 1;
  give_back_block(take_block(over), over);  // too large to keep: freed
  std::size_t kept = 0;
  std::size_t bytes = 0;
  while (void* b = take_kept_block(bytes = kept_block_min)) {
    kept += bytes;
    std::free(b);
  }
  CHECK(given > kept_bytes_max);
  CHECK(kept <= kept_bytes_max);
  CHECK_EQ(kept, kept_bytes_max);

  // Another thread has its own keeping.
  std::size_t mine = kept_block_min;
  give_back_block(take_block(mine), mine);
  bool other_found = true;
  std::thread([&] {
    std::size_t want = kept_block_min;
    other_found = take_kept_block(want) != nullptr;
  }).join();
  CHECK(!other_found);
  drain();
}
