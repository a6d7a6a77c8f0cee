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

// The blocks one thread keeps, in a block of their own found through a
// thread-specific key, whose destructor frees them when the thread ends. Not a
// C++ thread_local: this module is loaded at run time, and the C library makes
// such a module's thread-local storage with malloc at a thread's first access,
// ending the process when the heap is exhausted; a key's lookup allocates
// nothing, and a keeping that cannot be made only means nothing is kept.
struct KeptBlocks {
  struct Slot {
    void* block;
    std::size_t bytes;
  };
  std::array<Slot, 4> slots;
  std::size_t total;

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
};

#if VESSA_KEEPS_BLOCKS
extern "C" void free_kept_blocks(void* keeping) {
  auto* kept = static_cast<KeptBlocks*>(keeping);
  for (KeptBlocks::Slot& s : kept->slots) std::free(s.block);
  std::free(kept);
}

struct KeptBlocksKey {
  pthread_key_t key{};
  bool made = pthread_key_create(&key, free_kept_blocks) == 0;
};

// This thread's keeping; null when it has none and `make` is false, or when
// none can be made.
KeptBlocks* kept_blocks(bool make) noexcept {
  static const KeptBlocksKey key;
  if (!key.made) return nullptr;
  auto* kept = static_cast<KeptBlocks*>(pthread_getspecific(key.key));
  if (kept != nullptr || !make) return kept;
  kept = static_cast<KeptBlocks*>(std::calloc(1, sizeof(KeptBlocks)));
  if (kept == nullptr) return nullptr;
  if (pthread_setspecific(key.key, kept) != 0) {
    std::free(kept);
    return nullptr;
  }
  return kept;
}
#else
KeptBlocks* kept_blocks(bool) noexcept { return nullptr; }
#endif

}  // namespace

void* take_kept_block(std::size_t& bytes) noexcept {
  if (bytes < kept_block_min) return nullptr;
  KeptBlocks* kept = kept_blocks(false);
  return kept == nullptr ? nullptr : kept->take(bytes);
}

void* take_block(std::size_t& bytes) {
  if (void* kept = take_kept_block(bytes)) return kept;
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void give_back_block(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  KeptBlocks* kept = bytes < kept_block_min || bytes > kept_bytes_max ? nullptr : kept_blocks(true);
  if (kept == nullptr) {
    std::free(block);
    return;
  }
  kept->keep(block, bytes);
}

}  // namespace vessa::core
