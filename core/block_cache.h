// Large work blocks a thread gave back, kept for its next call.
//
// A call on a large text fills a few blocks of a megabyte or more (the tape,
// the text it writes) and frees them when it returns. The C library hands the
// top of its heap back to the system when that much is freed there, so the
// next call, with the same blocks to fill, takes a page fault for every 4 KiB
// of them again: on a 1.7 MB text that was about 490 faults and half of the
// call's time. A thread keeps the last few large blocks it gave back (up to
// `kept_bytes_max` in all) and takes them again before asking the heap.
#pragma once

#include <cstddef>
#include <memory>

namespace vessa::core {

/// Blocks below this size are left to the heap, which reuses them well. Above
/// it the heap's top is given back to the system when a call frees its blocks:
/// a text of 100 KB faulted in its output buffer at every call.
inline constexpr std::size_t kept_block_min = std::size_t{16} << 10;
/// What a thread keeps at most, in all.
inline constexpr std::size_t kept_bytes_max = std::size_t{16} << 20;

/// A block of at least `bytes` bytes that this thread gave back, or null when
/// it keeps none that large; `bytes` becomes the block's size.
void* take_kept_block(std::size_t& bytes) noexcept;

/// A block of at least `bytes` bytes: a kept one, or one from `malloc`
/// (throws `std::bad_alloc` when there is none); `bytes` becomes its size.
void* take_block(std::size_t& bytes);

/// Gives back `block` (from `take_block`, `take_kept_block` or `malloc`; null
/// is ignored) of `bytes` bytes: kept for this thread when it is large and
/// there is room, freed otherwise.
void give_back_block(void* block, std::size_t bytes) noexcept;

/// Gives a `CharBlock` back.
struct GiveBackBlock {
  std::size_t bytes = 0;
  void operator()(char* block) const noexcept { give_back_block(block, bytes); }
};

/// Bytes not set, in a block that goes back to the thread's keeping.
using CharBlock = std::unique_ptr<char[], GiveBackBlock>;

/// A `CharBlock` of at least `size` bytes.
inline CharBlock take_char_block(std::size_t size) {
  std::size_t bytes = size;
  void* block = take_block(bytes);
  return CharBlock(static_cast<char*>(block), GiveBackBlock{bytes});
}

}  // namespace vessa::core
