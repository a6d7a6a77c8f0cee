#include "core/block_cache.h"

#include <array>
#include <cstdlib>
#include <new>
#include <utility>

namespace vessa::core {
namespace {

// The blocks one thread keeps; freed when the thread ends.
class KeptBlocks {
 public:
  KeptBlocks() = default;
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;
  ~KeptBlocks() {
    for (Slot& s : slots_) std::free(s.block);
  }

  // The smallest kept block of at least `bytes`, taken out of keeping.
  void* take(std::size_t& bytes) noexcept {
    Slot* best = nullptr;
    for (Slot& s : slots_) {
      if (s.block != nullptr && s.bytes >= bytes && (best == nullptr || s.bytes < best->bytes)) best = &s;
    }
    if (best == nullptr) return nullptr;
    bytes = best->bytes;
    total_ -= best->bytes;
    return std::exchange(best->block, nullptr);
  }

  // Keeps `block`, making room by freeing the smallest kept blocks first;
  // false when it is too small or too large to keep.
  bool keep(void* block, std::size_t bytes) noexcept {
    if (bytes < kept_block_min || bytes > kept_bytes_max) return false;
    for (;;) {
      Slot* empty = nullptr;
      Slot* smallest = nullptr;
      for (Slot& s : slots_) {
        if (s.block == nullptr) {
          empty = &s;
        } else if (smallest == nullptr || s.bytes < smallest->bytes) {
          smallest = &s;
        }
      }
      if (empty != nullptr && total_ + bytes <= kept_bytes_max) {
        *empty = Slot{block, bytes};
        total_ += bytes;
        return true;
      }
      // Full: the smallest goes (there is one, as a full keeping is not empty).
      total_ -= smallest->bytes;
      std::free(std::exchange(smallest->block, nullptr));
    }
  }

 private:
  struct Slot {
    void* block = nullptr;
    std::size_t bytes = 0;
  };
  std::array<Slot, 4> slots_{};
  std::size_t total_ = 0;
};

KeptBlocks& kept_blocks() noexcept {
  thread_local KeptBlocks kept;
  return kept;
}

}  // namespace

void* take_kept_block(std::size_t& bytes) noexcept {
  if (bytes < kept_block_min) return nullptr;
  return kept_blocks().take(bytes);
}

void* take_block(std::size_t& bytes) {
  if (void* kept = take_kept_block(bytes)) return kept;
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void give_back_block(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (!kept_blocks().keep(block, bytes)) std::free(block);
}

}  // namespace vessa::core
