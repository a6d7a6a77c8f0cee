#include "core/block_cache.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "core/thread_kept.h"

namespace vessa::core {
namespace {

// The blocks one thread keeps (see core/thread_kept.h), freed with it.
struct KeptBlocks {
  struct Slot {
    void* block;
    std::size_t bytes;
  };
  std::array<Slot, 4> slots{};
  std::size_t total = 0;

  KeptBlocks() = default;
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;
  ~KeptBlocks() {
    for (Slot& s : slots) std::free(s.block);
  }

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

using KeptBlocksOfThread = ThreadKept<KeptBlocks>;

}  // namespace

void* take_kept_block(std::size_t& bytes) noexcept {
  if (bytes < kept_block_min) return nullptr;
  std::unique_ptr<KeptBlocks> kept = KeptBlocksOfThread::take();
  if (kept == nullptr) return nullptr;
  void* block = kept->take(bytes);
  KeptBlocksOfThread::keep(std::move(kept));
  return block;
}

void* take_block(std::size_t& bytes) {
  if (void* kept = take_kept_block(bytes)) return kept;
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void give_back_block(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  std::unique_ptr<KeptBlocks> kept;
  if (bytes >= kept_block_min && bytes <= kept_bytes_max) {
    kept = KeptBlocksOfThread::take();
    if (kept == nullptr) kept.reset(new (std::nothrow) KeptBlocks);
  }
  if (kept == nullptr) {
    std::free(block);
    return;
  }
  kept->keep(block, bytes);
  KeptBlocksOfThread::keep(std::move(kept));
}

}  // namespace vessa::core
