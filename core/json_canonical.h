// The canonical compact text of a tape: one writer for the whole text, for
// the pieces of a large text read with a `TapeSink` (`CanonicalTextSink`)
// and for a value with some top-level members spliced in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/block_cache.h"
#include "core/copy_slice.h"
#include "core/json_number.h"
#include "core/json_string.h"
#include "core/json_tape.h"

namespace vessa::core {

/// Writes the canonical compact text of the tape's value into `out` (replacing
/// its content): the text `write_json_text(json_roundtrip_normalize(v))` gives
/// for the value v that `read_json_text` makes of the same text. False when a
/// float does not read back; the caller then takes that literal route to
/// learn the error.
bool write_canonical_json(const JsonTape& tape, std::string& out);
/// The same text written at `out`, which holds at least
/// `tape.text_size_bound()` bytes; `size` receives its length.
bool write_canonical_json(const JsonTape& tape, char* out, std::size_t& size);

/// Writes the canonical compact text of a JSON text as the tape reader reads
/// it (`read_json_canonical`, core/json_tape_read.h), without a tape: each
/// value is written as it is read, followed by a comma (a container's closing
/// bracket takes the place of its last comma, and the text's last comma is
/// not part of it). An object whose keys come in strictly ascending order, the
/// usual case, is then written already; the others have their members' texts
/// put in key order when they close, the later of repeated keys winning. The
/// text is never longer than what was read but for floats written in another
/// form, for which the buffer grows.
class CanonicalTextBuilder {
 public:
  explicit CanonicalTextBuilder(std::string_view text);

  void literal(TapeKind kind) {
    char* const o = out_;
    if (kind == TapeKind::False) {
      std::memcpy(o, "false,", 6);
      out_ = o + 6;
      return;
    }
    std::memcpy(o, kind == TapeKind::Null ? "null," : "true,", 5);
    out_ = o + 5;
  }
  /// A string without escapes: the bytes between its quotes, in the text,
  /// which are copied with the quotes.
  void string(std::string_view raw) {
    char* const o = copy_slice(raw.data() - 1, raw.size() + 2, out_);
    *o = ',';
    out_ = o + 1;
  }
  void escaped_string(std::string_view decoded) {
    char* o = out_;
    *o++ = '"';
    o = put_json_escaped(decoded, o);
    std::memcpy(o, "\",", 2);
    out_ = o + 2;
  }
  void integer(std::string_view text, double) {
    char* const o = copy_slice(text.data(), text.size(), out_);
    *o = ',';
    out_ = o + 1;
  }
  void floating(double v, std::string_view text, const FloatLayout& f) {
    if (is_canonical_float_inline(f, v)) {
      integer(text, v);
      return;
    }
    float_value(v, text.size());
  }
  std::uint32_t open_array() {
    *out_++ = '[';
    return 0;
  }
  void close_array(std::uint32_t, std::uint32_t count) {
    // The last comma, when there is an element, becomes the bracket.
    char* const o = out_ - (count != 0 ? 1 : 0);
    std::memcpy(o, "],", 2);
    out_ = o + 2;
  }
  /// Opens an object; the entry it returns holds the enclosing object's
  /// first member in `at`, for `close_object`.
  OpenTapeObject open_object() {
    *out_++ = '{';
    const auto base = static_cast<std::uint32_t>(members_.size());
    return {std::exchange(object_base_, base), base};
  }
  /// The key of the member whose value comes next: its bytes between the
  /// quotes, in the text, which are copied with the quotes. False when the
  /// builder gives up (see `abandoned`).
  bool key(std::string_view raw) {
    const std::uint64_t prefix = TapeMember::prefix_of(raw, text_end_);
    // A key that does not come after the one before it: its object is put
    // in key order when it closes.
    if (members_.size() > object_base_ && members_.back().key_prefix >= prefix) [[unlikely]] {
      if (!out_of_order(raw, prefix)) return false;
    }
    members_.push_back({raw.data(), prefix, static_cast<std::uint32_t>(raw.size()), offset()});
    char* const o = copy_slice(raw.data() - 1, raw.size() + 2, out_);
    *o = ':';
    out_ = o + 1;
    return true;
  }
  bool escaped_key(std::string_view decoded);
  void close_object(OpenTapeObject object) {
    const std::size_t base = object.base;
    object_base_ = object.at;
    const std::size_t count = members_.size() - base;
    if (count > 1 && (members_[base].value & out_of_order_bit) != 0) [[unlikely]] order_members(base);
    members_.resize(base);
    char* const o = out_ - (count != 0 ? 1 : 0);
    std::memcpy(o, "},", 2);
    out_ = o + 2;
  }

  /// After a read that succeeded: false when a float does not read back, or
  /// when the builder gave up (the text is of no use then).
  bool settled() const noexcept { return !unsettled_ && !abandoned_; }
  /// Whether the builder gave up at a key, early in a text whose objects
  /// mostly have their keys out of order: each such object's members are moved into
  /// place when it closes, and those of nested ones again with each object
  /// around them, where a tape writes every byte once.
  bool abandoned() const noexcept { return abandoned_; }
  /// The text's length, after a read that succeeded.
  std::size_t size() const noexcept { return static_cast<std::size_t>(out_ - buffer_.get()) - 1; }
  /// The buffer that holds the text.
  CharBlock take() && { return std::move(buffer_); }

 private:
  std::uint32_t offset() const noexcept { return static_cast<std::uint32_t>(out_ - buffer_.get()); }
  // Set in the `value` of an object's first member (an offset, below 2^31)
  // when a key of the object comes before the one before it.
  static constexpr std::uint32_t out_of_order_bit = std::uint32_t{1} << 31;
  // Counts a key that may come before the one before it in key order;
  // false when the builder gives up.
  [[gnu::noinline]] bool out_of_order(std::string_view raw, std::uint64_t prefix);
  // A float whose text is not its canonical one, from a text of `text_size` bytes.
  void float_value(double v, std::size_t text_size);
  // Puts the members of the object that closes, from `base` on, whose keys
  // came out of order, in key order.
  void order_members(std::size_t base);
  [[gnu::noinline]] void grow();

  CharBlock buffer_;
  char* out_ = nullptr;
  std::size_t capacity_ = 0;
  // Bytes of the buffer beyond what the rest of the text can take in the
  // canonical text, floats of another form aside.
  std::size_t spare_ = 0;
  const char* text_end_;
  // The members of the objects being read, each with in `value` where its
  // key's text starts in the buffer.
  std::vector<TapeMember> members_;
  // The members' texts of an object put in key order, while they are moved.
  std::vector<char> moved_;
  std::vector<std::uint32_t> starts_;  // where each member's text starts, in text order
  MemberOrder order_;
  TapeBlock<TapeMember> sorted_;  // an object's members in key order
  // Keys decoded from escapes, in one block of at least the text's length.
  CharBlock decoded_;
  std::size_t decoded_size_ = 0;
  std::size_t text_size_ = 0;
  std::uint32_t object_base_ = 0;  // the first member of the innermost open object
  // Keys met before a key they come after in key order (and repeated keys).
  std::uint32_t keys_out_of_order_ = 0;
  bool unsettled_ = false;
  bool abandoned_ = false;
};

/// The canonical text as a `TapeSink`: a piece is the text that
/// `write_canonical_json` writes for its place.
class CanonicalTextSink final : public TapeSink {
 public:
  bool render(JsonTape& tape, std::uint32_t at, const TapeMember* member, bool join,
              TapePiece& piece) override;
  /// After `tape` was read with this sink, its canonical text (`text()`);
  /// false when a float does not read back, as `write_canonical_json`.
  bool finish(JsonTape& tape);
  std::string_view text() const noexcept { return {pieces_.data(), pieces_.size()}; }

 private:
  TapePieces pieces_;
};

/// An upper bound of the canonical text of `tape` with `splices` applied.
std::size_t spliced_text_size_bound(const JsonTape& tape, std::span<const TapeSplice> splices) noexcept;

/// The canonical text of an object tape (entry 0 an Object) with `splices`
/// (in member order) applied, written at `out` (room for
/// `spliced_text_size_bound`); `size` receives its length. False as
/// `write_canonical_json` is.
bool write_canonical_json(const JsonTape& tape, std::span<const TapeSplice> splices, char* out,
                          std::size_t& size);

/// The compact text of the tape with its floats as they are, up to and
/// including the first bracket that opens nesting level `depth_limit`, or all
/// of it: what the reader meets, in order, when it reads the text back. Walks
/// without recursion, so any depth is safe.
std::string json_text_up_to_depth(const JsonTape& tape, std::uint32_t depth_limit);

}  // namespace vessa::core
