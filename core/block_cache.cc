#include "core/block_cache.h"

#include <array>
#include <cstdlib>
#include <new>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define VESSA_KEEPS_BLOCKS 1
#else
#define VESSA_KEEPS_BLOCKS 0
#endif

namespace vessa::core {
namespace {

// The blocks one thread keeps. Trivially destructible on purpose: a
// thread_local with a destructor is registered with the C library at its first
// use, which ends the process when that registration runs out of memory. The
// blocks are freed at the thread's end by a thread-specific key's destructor
// instead, whose registration cannot fail that way.
struct KeptBlocks {
  struct Slot {
    void* block;
    std::size_t bytes;
  };
  std::array<Slot, 4> slots;
  std::size_t total;
  bool registered;  // this thread's key value is set: its blocks are freed at its end

  // The smallest kept block of at least `bytes`, taken out of keeping.
  void* take(std::size_t& bytes) noexcept {
    Slot* best = nullptr;
    for (Slot& s : slots) {
      if (s.block != nullptr && s.bytes >= bytes && (best == nullptr || s.bytes < best->bytes)) best = &s;
    }
    if (best == nullptr) return nullptr;
    bytes = best->bytes;
    total -= best->bytes;
    return std::exchange(best->block, nullptr);
  }

  // Keeps `block`, making room by freeing the smallest kept blocks first.
  void keep(void* block, std::size_t bytes) noexcept {
    for (;;) {
      Slot* empty = nullptr;
      Slot* smallest = nullptr;
      for (Slot& s : slots) {
        if (s.block == nullptr) {
          empty = &s;
        } else if (smallest == nullptr || s.bytes < smallest->bytes) {
          smallest = &s;
        }
      }
      if (empty != nullptr && total + bytes <= kept_bytes_max) {
        *empty = Slot{block, bytes};
        total += bytes;
        return;
      }
      // Full: the smallest goes (there is one, as a full keeping is not empty).
      total -= smallest->bytes;
      std::free(std::exchange(smallest->block, nullptr));
    }
  }

  void free_all() noexcept {
    for (Slot& s : slots) std::free(std::exchange(s.block, nullptr));
    total = 0;
  }
};

thread_local constinit KeptBlocks kept_blocks{};

#if VESSA_KEEPS_BLOCKS
extern "C" void free_kept_blocks(void* kept) { static_cast<KeptBlocks*>(kept)->free_all(); }

// The key whose destructor frees a thread's blocks; made once. A process that
// cannot make it keeps no blocks.
struct KeptBlocksKey {
  pthread_key_t key{};
  bool made = pthread_key_create(&key, free_kept_blocks) == 0;
};

bool can_keep() noexcept {
  if (kept_blocks.registered) return true;
  static const KeptBlocksKey key;
  kept_blocks.registered = key.made && pthread_setspecific(key.key, &kept_blocks) == 0;
  return kept_blocks.registered;
}
#else
bool can_keep() noexcept { return false; }
#endif

}  // namespace

void* take_kept_block(std::size_t& bytes) noexcept {
  if (bytes < kept_block_min) return nullptr;
  return kept_blocks.take(bytes);
}

void* take_block(std::size_t& bytes) {
  if (void* kept = take_kept_block(bytes)) return kept;
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void give_back_block(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < kept_block_min || bytes > kept_bytes_max || !can_keep()) {
    std::free(block);
    return;
  }
  kept_blocks.keep(block, bytes);
}

}  // namespace vessa::core
