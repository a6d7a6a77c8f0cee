// A JSON text read flat: one entry per value and, per object, its members
// sorted once. Canonical text and Struct bytes are written from it without
// building a JsonValue.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/block_cache.h"
#include "core/copy_slice.h"
#include "core/error.h"
#include "core/json_number.h"
#include "core/json_string.h"

namespace vessa::core {

class JsonTapeBuilder;
class JsonTape;
class JsonTextTapeBuilder;

/// The kind of one tape entry. Strings with escapes keep their decoded bytes
/// apart, so that they are escaped again when written.
enum class TapeKind : std::uint8_t {
  Null,
  True,
  False,
  Integer,  // its text, which is already canonical
  Float,
  FloatText,  // a float whose text is its canonical text and reads back as the same float
  String,         // the bytes between the quotes, which contain no escape
  EscapedString,  // the decoded bytes
  Piece,          // closed containers already rendered by a `TapeSink`, in its pieces
  Array,
  Object,
};

/// Where an array's or object's content lies.
struct TapeLinks {
  std::uint32_t end;           // tape index just past the container's last descendant
  std::uint32_t first_member;  // objects: index of their first member in `JsonTape::member`
};

/// One value of a tape.
struct TapeEntry {
  union {
    const char* text;            // Integer, FloatText, String, EscapedString
    std::uint64_t piece_offset;  // Piece: where its bytes start in the sink's pieces
  };
  union {
    // Integer, Float, FloatText: the number as the reader made it of the text
    // (an integer rounded to the nearest double); a Float's once settled.
    double number;
    TapeLinks links;           // Array, Object
    std::uint64_t piece_size;  // Piece: its bytes
  };
  /// Bytes at `text`; for a Float, the length of its text; for an array or
  /// object, its element or member count (after repeated keys are dropped).
  std::uint32_t size;
  TapeKind kind;

  bool is_container() const noexcept { return kind >= TapeKind::Array; }
  std::string_view view() const noexcept { return {text, size}; }
};

/// One member of an object: the key's bytes and the tape index of its value.
struct TapeMember {
  const char* key;
  std::uint64_t key_prefix;  // the key's first 8 bytes as a big-endian word, zeros past its end
  std::uint32_t key_bits;    // the key's length; the top bit marks a key decoded from escapes
  std::uint32_t value;

  /// The prefix word of `key`; `readable_end` bounds the bytes that may be
  /// loaded past it (the end of the buffer the key lies in).
  static std::uint64_t prefix_of(std::string_view key, const char* readable_end) noexcept {
    std::uint64_t w = 0;
    if (key.empty()) return w;
    if (readable_end - key.data() >= 8) {
      std::memcpy(&w, key.data(), 8);
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
      if (key.size() < 8) w &= ~std::uint64_t{0} << (8 * (8 - key.size()));
      return w;
    }
    // Near the end of what may be read: the key's own first bytes, copied
    // into a word of zeros.
    char head[8] = {};
    copy_slice(key.data(), key.size() < 8 ? key.size() : 8, head);
    std::memcpy(&w, head, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
  }

  static constexpr std::uint32_t escaped_bit = std::uint32_t{1} << 31;
  std::string_view key_view() const noexcept { return {key, key_bits & ~escaped_bit}; }
  bool key_escaped() const noexcept { return (key_bits & escaped_bit) != 0; }
};

/// A growable block of trivially copyable values for the tape: append is one
/// compare (growing is out of line), values are not zeroed first, and growing
/// takes a large block the thread kept when one fits (core/block_cache.h),
/// else reallocates in place where it can. A large block grows by remapping
/// its pages instead of copying them, so a large tape never holds its old and
/// its new block at once; past `large` values it grows by half, not by double.
/// A large block goes back to the thread's keeping when the tape is done.
template <typename T>
class TapeBlock {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  TapeBlock() = default;
  TapeBlock(TapeBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  TapeBlock& operator=(TapeBlock&& other) noexcept {
    TapeBlock old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }
  ~TapeBlock() { give_back_block(data_, capacity_ * sizeof(T)); }

  /// Room for `n` values in all.
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    std::size_t bytes = n * sizeof(T);
    if (void* kept = take_kept_block(bytes)) {
      if (size_ != 0) std::memcpy(kept, data_, size_ * sizeof(T));
      give_back_block(data_, capacity_ * sizeof(T));
      data_ = static_cast<T*>(kept);
      capacity_ = bytes / sizeof(T);
      return;
    }
    void* p = std::realloc(data_, n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    capacity_ = n;
  }
  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(size_); }
  std::size_t capacity() const noexcept { return capacity_; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  /// The new last value, not initialized.
  T& append() {
    if (size_ == capacity_) [[unlikely]] grow(size_ + 1);
    return data_[size_++];
  }
  /// Appends the values in [first, last), which lie outside the block.
  void append(const T* first, const T* last) {
    const auto n = static_cast<std::size_t>(last - first);
    if (size_ + n > capacity_) grow(size_ + n);
    if (n != 0) std::memcpy(data_ + size_, first, n * sizeof(T));
    size_ += n;
  }
  /// Shrinks to `n` values, or grows to `n` with the new ones not initialized.
  void resize(std::size_t n) {
    if (n > capacity_) grow(n);
    size_ = n;
  }
  /// Gives the room past the values back to the allocator (a large block's
  /// pages to the system).
  void shrink_to_fit() {
    if (size_ == capacity_) return;
    if (size_ == 0) {
      give_back_block(std::exchange(data_, nullptr), capacity_ * sizeof(T));
      capacity_ = 0;
      return;
    }
    void* p = std::realloc(data_, size_ * sizeof(T));
    if (p == nullptr) return;  // the larger block stays: nothing is lost
    data_ = static_cast<T*>(p);
    capacity_ = size_;
  }

 private:
  static constexpr std::size_t large = std::size_t{1} << 22;

  [[gnu::noinline]] void grow(std::size_t needed) {
    const std::size_t step = capacity_ < large ? capacity_ : capacity_ / 2;
    reserve(std::max(needed, capacity_ + step + 16));
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// Puts the members of one object after another in key byte order, the later
/// of repeated keys winning: what every object read from text or built goes
/// through when it closes. Remembers the key orders of the last few large
/// objects sorted, for objects that repeat their keys in the same text order
/// (records of one kind in a list).
class MemberOrder {
 public:
  /// Appends the `count` members at `first`, in text order, to `out` in key
  /// order, without the earlier of repeated keys; each keeps its `value`.
  void sort_into(const TapeMember* first, std::size_t count, TapeBlock<TapeMember>& out);

 private:
  // sort_into for more members than an insertion sort takes.
  void sort_large(const TapeMember* first, std::size_t count, TapeBlock<TapeMember>& out);
  // Drops from `out` the earlier of each run of equal keys among the sorted
  // members [sorted_first, sorted_last), its last ones; forgets `shape`
  // (when not null) when there is one.
  void drop_repeated_keys(TapeBlock<TapeMember>& out, TapeMember* sorted_first, TapeMember* sorted_last,
                          std::vector<TapeMember>* shape);
  // Appends the `count` members at `first` in key order to `out` when their
  // keys, in text order, are those of a remembered shape.
  bool reuse_shape(const TapeMember* first, std::size_t count, TapeBlock<TapeMember>& out);
  // A shape to remember (one of the last few) holding the `count` members at
  // `first`, whose `value`s the caller sets to the text places in key order.
  std::vector<TapeMember>& next_shape(const TapeMember* first, std::size_t count);

  // Each member in text order, with in `value` the text place of the member
  // that comes at its place in key order.
  std::vector<std::vector<TapeMember>> shapes_;
  std::size_t next_shape_ = 0;  // the one replaced next once all are taken
};

/// Where a `TapeSink` put the rendering of a closed container: `size` bytes at
/// `offset` in its pieces.
struct TapePiece {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

/// Renders each array and object of a tape being read as soon as it closes, so
/// that the tape holds no more than the containers still open: the closed
/// container's entries and members give way to one Piece entry, which the
/// writer of its parent copies where the container's text or bytes go. A
/// large text thus never has its whole tape at once. A piece is the rendering
/// of one place of its parent: an object member (its key included) or array
/// elements (consecutive ones share one piece, with the separators between
/// them); the root's piece is the whole output.
class TapeSink {
 public:
  virtual ~TapeSink() = default;
  /// Renders the closed container at `at`, whose children are scalars or
  /// pieces of this sink, for its place: the value of `member` (key
  /// included) when not null; an element otherwise, after the separator of
  /// elements when `join` (it goes on the piece just before it). False after
  /// a float that does not read back; the tape is of no use then.
  virtual bool render(JsonTape& tape, std::uint32_t at, const TapeMember* member, bool join,
                      TapePiece& piece) = 0;
};

/// The bytes a `TapeSink` renders pieces into, and the one way every sink
/// renders a closed container there. The pieces of a container's children lie
/// one after the other at the end of the bytes, in text order, so its own
/// rendering takes their place: a writer that copies them in that order
/// (an array's, or an object's whose members are in text order) writes over
/// them in place, once they are moved up by the bytes it adds. An object's
/// pieces in another order are first put in key order by rotating them in
/// place; only when that would move them many times over (many pieces far
/// out of order) does the writer write past them instead. So the bytes never
/// hold much more than the output they become.
class TapePieces {
 public:
  /// Renders the container at `at` with `write(out, pieces)`, which writes at
  /// `out`, reads a piece at offset o at `pieces + o`, copying it with
  /// memmove, and returns its end (null after a failure); `extra` bounds the
  /// bytes it writes besides the pieces. False when `write` failed.
  template <typename Write>
  bool render(JsonTape& tape, std::uint32_t at, std::size_t extra, Write&& write, TapePiece& piece);

  const char* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  /// Copies the bytes at [0, `size()`) to `out`, from the last, giving the
  /// bytes copied back as it goes: the output is not held twice. Leaves the
  /// pieces empty.
  void move_to(char* out);

 private:
  // Where the pieces of the children of the container at `at` start, and
  // whether its writer copies them in the order they lie in.
  struct Region {
    std::size_t start;
    bool in_order;
  };
  Region region(const JsonTape& tape, std::uint32_t at) const noexcept;
  // Puts the pieces of the object at `at`, from `start` on, in the order its
  // members are written, moving them by rotations; false, with nothing
  // moved, when that would move too many bytes.
  bool reorder(JsonTape& tape, std::uint32_t at, std::size_t start);

  TapeBlock<char> bytes_;
};

/// A JSON text read into a tape by `read_json_tape` (core/json_tape_read.h),
/// or a value built by `JsonTapeBuilder`. Entry 0
/// is the top-level value; an array's elements follow it in order, each
/// container followed by its own content; an object's members are kept in key
/// byte order with, for a repeated key, only the member that came last. Views
/// point into the text read, which must outlive the tape.
class JsonTape {
 public:
  /// An empty tape, sized for reading `text` (with `read_json_tape`), whose
  /// containers go to `sink` as they close when it is not null.
  explicit JsonTape(std::string_view text, TapeSink* sink = nullptr);
  ~JsonTape() = default;
  JsonTape(JsonTape&&) noexcept = default;
  JsonTape& operator=(JsonTape&&) noexcept = default;

  /// The bytes its entries, members and own texts take room for (what a
  /// caller keeping the tape for a next one keeps).
  std::size_t room_bytes() const noexcept;

  /// Whether a text of `size` bytes fits the tape's 31-bit sizes and indices.
  static bool fits(std::size_t size) noexcept { return size < (std::size_t{1} << 31); }

  const TapeEntry& entry(std::uint32_t i) const noexcept { return entries_[i]; }
  TapeEntry& entry(std::uint32_t i) noexcept { return entries_[i]; }
  std::uint32_t entry_count() const noexcept { return entries_.size(); }
  /// All entries and all members, in place, for walks that index them directly.
  const TapeEntry* entry_data() const noexcept { return &entries_[0]; }
  const TapeMember* member_data() const noexcept { return members_.data(); }
  /// Members of all objects (repeated keys dropped).
  std::uint32_t member_count() const noexcept { return static_cast<std::uint32_t>(members_.size()); }
  /// The index of the value after entry `i` and all it contains.
  std::uint32_t next(std::uint32_t i) const noexcept {
    return entries_[i].is_container() ? entries_[i].links.end : i + 1;
  }
  /// The first of the `size` members of an Object entry.
  const TapeMember* members(const TapeEntry& object) const noexcept {
    return members_.data() + object.links.first_member;
  }
  /// An upper bound of the length of the canonical text.
  std::size_t text_size_bound() const noexcept { return text_bound_; }
  /// For a built tape, the most containers nested in one another (0 for a
  /// scalar). A tape read from text keeps 0: its reader refused any nesting
  /// at the limit already.
  std::uint32_t depth() const noexcept { return depth_; }
  /// Whether the floats are the value's own: written as they are, without the
  /// round trip's re-read (so after `settle_tape_floats`, or for a value that
  /// is not to be normalized). Otherwise the writer settles each float first.
  bool floats_final() const noexcept { return floats_final_; }
  void set_floats_final() noexcept { floats_final_ = true; }
  /// `n` bytes for a text the tape keeps itself (a number's), which never move.
  char* own_text(std::size_t n);

  /// Whether every container closed so far went to the sink (true without one).
  bool collapsed() const noexcept { return !collapse_failed_; }

 private:
  // The two ways to fill a tape.
  friend class JsonTapeBuilder;
  friend class JsonTextTapeBuilder;
  JsonTape() = default;

  std::uint32_t push(TapeKind kind) {
    TapeEntry& e = entries_.append();
    e.kind = kind;
    e.size = 0;
    return entries_.size() - 1;
  }
  void push_text(TapeKind kind, std::string_view text) {
    TapeEntry& e = entries_.append();
    e.kind = kind;
    e.text = text.data();
    e.size = static_cast<std::uint32_t>(text.size());
  }
  /// An Integer or FloatText entry: its text and its float.
  void push_number(TapeKind kind, std::string_view text, double v) {
    TapeEntry& e = entries_.append();
    e.kind = kind;
    e.text = text.data();
    e.number = v;
    e.size = static_cast<std::uint32_t>(text.size());
  }
  /// The float `v` read from `text`, laid out as `f` says: kept with its text
  /// when the text is canonical.
  void push_float(double v, std::string_view text, const FloatLayout& f) {
    if (is_canonical_float_inline(f, v)) {
      push_number(TapeKind::FloatText, text, v);
      return;
    }
    push_float_value(v, text.size());
  }
  void push_float_value(double v, std::size_t text_size);
  /// Copies escape-decoded bytes out of the reader's scratch buffer.
  std::string_view keep_decoded(std::string_view decoded);
  void close_array(std::uint32_t at, std::uint32_t count) {
    TapeEntry& e = entries_[at];
    e.links.end = entries_.size();
    e.links.first_member = 0;
    e.size = count;
    if (sink_ != nullptr) [[unlikely]] collapse(at);
  }
  /// Hands the container at `at`, just closed, to the sink and puts its piece
  /// in its place.
  void collapse(std::uint32_t at);
  /// Sorts the members opened since `base`, drops the earlier of repeated keys
  /// and moves them to `members_`.
  void close_object(std::uint32_t at, std::size_t base) {
    // At most two members whose prefix words are in order (so their keys are
    // too), the most common object, close here; the rest in `close_any_object`.
    const std::size_t count = open_members_.size() - base;
    const TapeMember* const first = open_members_.data() + base;
    if (count > 2 || sink_ != nullptr || (count == 2 && first[0].key_prefix >= first[1].key_prefix)) {
      close_any_object(at, base);
      return;
    }
    const std::uint32_t out_first = members_.size();
    for (std::size_t k = 0; k < count; ++k) members_.append() = first[k];
    open_members_.resize(base);
    TapeEntry& e = entries_[at];
    e.links.end = entries_.size();
    e.links.first_member = out_first;
    e.size = static_cast<std::uint32_t>(count);
  }
  void close_any_object(std::uint32_t at, std::size_t base);

  TapeBlock<TapeEntry> entries_;
  TapeBlock<TapeMember> members_;  // members of all closed objects, object by object
  std::vector<TapeMember> open_members_;  // members of the objects being read
  MemberOrder order_;
  // Decoded escaped strings, in one block of at least the text's length taken
  // at the first escape: it never moves, also not when the tape does.
  CharBlock decoded_;
  std::size_t decoded_capacity_ = 0;
  std::size_t decoded_size_ = 0;
  std::size_t text_size_ = 0;
  std::size_t text_bound_ = 0;
  std::uint32_t depth_ = 0;
  bool floats_final_ = false;
  // Texts the tape made itself (integers of a built tape), in blocks that never move.
  std::vector<std::unique_ptr<char[]>> own_texts_;
  std::size_t own_left_ = 0;  // bytes left in the last block
  TapeSink* sink_ = nullptr;
  bool collapse_failed_ = false;
};

/// A container opened on a tape being filled: its entry and where its members start.
struct OpenTapeObject {
  std::uint32_t at;
  std::uint32_t base;
};

template <typename Write>
bool TapePieces::render(JsonTape& tape, std::uint32_t at, std::size_t extra, Write&& write,
                        TapePiece& piece) {
  Region r = region(tape, at);
  if (!r.in_order) r.in_order = reorder(tape, at, r.start);
  const std::size_t end = bytes_.size();
  const std::size_t held = end - r.start;
  char* written = nullptr;
  if (r.in_order) {
    // Each piece is copied to no later a place than the one it was moved up
    // to: before it come the pieces before it and at most `extra` bytes more.
    // So the writer never writes over a piece it has still to copy.
    bytes_.resize(end + extra);
    char* const base = bytes_.data();
    std::memmove(base + r.start + extra, base + r.start, held);
    written = write(base + r.start, base + extra);
    if (written == nullptr) return false;
  } else {
    bytes_.resize(end + held + extra);
    char* const base = bytes_.data();
    char* const out = base + end;
    char* const stop = write(out, base);
    if (stop == nullptr) return false;
    std::memmove(base + r.start, out, static_cast<std::size_t>(stop - out));
    written = base + r.start + (stop - out);
  }
  piece.offset = r.start;
  piece.size = static_cast<std::size_t>(written - (bytes_.data() + r.start));
  bytes_.resize(r.start + piece.size);
  return true;
}

/// Fills a tape with the values of one JSON text in text order, for the text
/// reader (core/json_tape_read.h), which has checked each value's syntax:
/// strings without escapes and number texts are viewed in the text, decoded
/// strings and keys copied into the tape. Objects get their members sorted
/// once, the later of repeated keys winning.
class JsonTextTapeBuilder {
 public:
  /// A tape sized for reading `text`, whose containers go to `sink` as they
  /// close when it is not null (see `TapeSink`).
  explicit JsonTextTapeBuilder(std::string_view text, TapeSink* sink = nullptr)
      : tape_(text, sink), text_end_(text.data() + text.size()) {}

  /// Null, True or False.
  void literal(TapeKind kind) { tape_.push(kind); }
  /// A string without escapes: the bytes between its quotes, in the text.
  void string(std::string_view raw) { tape_.push_text(TapeKind::String, raw); }
  /// A string decoded from escapes, held in a buffer the reader reuses: copied.
  void escaped_string(std::string_view decoded) {
    tape_.push_text(TapeKind::EscapedString, tape_.keep_decoded(decoded));
  }
  /// An integer: its text, which is already canonical, and its value rounded
  /// to the nearest double.
  void integer(std::string_view text, double v) { tape_.push_number(TapeKind::Integer, text, v); }
  /// A float read from `text`, laid out as `f` says.
  void floating(double v, std::string_view text, const FloatLayout& f) {
    tape_.push_float(v, text, f);
  }
  /// Opens an array; returns its entry for `close_array`.
  std::uint32_t open_array() { return tape_.push(TapeKind::Array); }
  void close_array(std::uint32_t at, std::uint32_t count) { tape_.close_array(at, count); }
  OpenTapeObject open_object() {
    const std::uint32_t at = tape_.push(TapeKind::Object);
    return {at, static_cast<std::uint32_t>(tape_.open_members_.size())};
  }
  /// The key of the member whose value comes next: its bytes between the
  /// quotes, in the text.
  void key(std::string_view raw) {
    tape_.open_members_.push_back({raw.data(), TapeMember::prefix_of(raw, text_end_),
                                   static_cast<std::uint32_t>(raw.size()), tape_.entry_count()});
  }
  /// The same for a key decoded from escapes, held in a buffer the reader
  /// reuses: copied.
  void escaped_key(std::string_view decoded) {
    const std::string_view kept = tape_.keep_decoded(decoded);
    tape_.open_members_.push_back(
        {kept.data(), TapeMember::prefix_of(kept, kept.data() + kept.size()),
         static_cast<std::uint32_t>(kept.size()) | TapeMember::escaped_bit, tape_.entry_count()});
  }
  void close_object(OpenTapeObject object) { tape_.close_object(object.at, object.base); }

  JsonTape finish() && { return std::move(tape_); }

 private:
  JsonTape tape_;
  const char* text_end_;
};

/// Builds a tape from values handed over one by one, in the order a text would
/// hold them, for sources other than JSON text. Strings and keys are viewed,
/// not copied: they must outlive the tape. Objects get their members sorted
/// once, the later of repeated keys winning, as for a text.
class JsonTapeBuilder {
 public:
  /// `values_hint`: about how many values are coming. `sink`, when given,
  /// takes each container as it closes, as for a text read with one.
  explicit JsonTapeBuilder(std::size_t values_hint, TapeSink* sink = nullptr);
  /// The same, built in the blocks of `spent`, a tape done with: its values
  /// are dropped, the room of its entries, members and first own text block
  /// is kept, so that a caller that keeps one tape from call to call asks
  /// the heap for nothing while its values fit.
  JsonTapeBuilder(JsonTape&& spent, std::size_t values_hint, TapeSink* sink = nullptr);
  /// The values' floats are final as handed over (see `JsonTape::floats_final`).
  void floats_as_given() noexcept { tape_.set_floats_final(); }

  /// A string's bytes as the tape views them, with what the tape works out
  /// of them once (whether they need escapes, the prefix word of a key): a
  /// source that meets the same string again hands this over instead.
  struct Text {
    const char* data;
    std::uint64_t prefix;  // as `TapeMember::key_prefix`
    std::uint32_t bits;    // its length, with `TapeMember::escaped_bit` when it needs escapes
  };
  static Text text(std::string_view utf8) noexcept {
    const char* const end = utf8.data() + utf8.size();
    std::uint32_t bits = static_cast<std::uint32_t>(utf8.size());
    if (has_json_string_special(utf8.data(), utf8.size())) bits |= TapeMember::escaped_bit;
    return {utf8.data(), TapeMember::prefix_of(utf8, end), bits};
  }

  void null();
  void boolean(bool v);
  void integer(std::int64_t v) {
    if (v >= 0 && v < 100) {
      // Small integers (a schema's types, counts, flags) view a text of them all.
      const char* const text = two_digits + 2 * v + (v < 10 ? 1 : 0);
      tape_.push_number(TapeKind::Integer, std::string_view(text, v < 10 ? 1 : 2), static_cast<double>(v));
      tape_.text_bound_ += integer_bound;
      return;
    }
    large_integer(v);
  }
  /// A finite float, to be settled by `settle_tape_floats`.
  void floating(double v);
  void string(std::string_view utf8) { string(text(utf8)); }
  void string(const Text& t) {
    const std::uint32_t size = t.bits & ~TapeMember::escaped_bit;
    const bool escaped = size != t.bits;
    tape_.push_text(escaped ? TapeKind::EscapedString : TapeKind::String, {t.data, size});
    tape_.text_bound_ += text_bound(size, escaped);
  }
  /// Opens a container at nesting level `depth()` + 1; returns its entry.
  std::uint32_t open_array() {
    opened();
    return tape_.push(TapeKind::Array);
  }
  void close_array(std::uint32_t at, std::uint32_t count) {
    tape_.close_array(at, count);
    --open_;
  }
  using OpenObject = OpenTapeObject;
  OpenObject open_object() {
    opened();
    const std::uint32_t at = tape_.push(TapeKind::Object);
    return {at, static_cast<std::uint32_t>(tape_.open_members_.size())};
  }
  /// The key of the member whose value comes next.
  void key(std::string_view utf8) { key(text(utf8)); }
  void key(const Text& t) {
    const std::uint32_t size = t.bits & ~TapeMember::escaped_bit;
    tape_.open_members_.push_back({t.data, t.prefix, t.bits, tape_.entry_count()});
    tape_.text_bound_ += text_bound(size, size != t.bits);
  }
  void close_object(OpenObject object) {
    tape_.close_object(object.at, object.base);
    --open_;
  }

  /// Containers open now.
  std::uint32_t depth() const noexcept { return open_; }
  JsonTape finish() &&;

 private:
  // Room for about `values_hint` values; containers go to `sink` when not null.
  void start(std::size_t values_hint, TapeSink* sink);

  // Room an integer may take in the canonical text, with its comma or colon.
  static constexpr std::size_t integer_bound = 21;
  static constexpr char two_digits[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // An integer outside [0, 100): its text written into the tape.
  void large_integer(std::int64_t v);
  // Room a string may take in the canonical text, with its comma or colon.
  static std::size_t text_bound(std::size_t size, bool escaped) noexcept {
    return (escaped ? 6 * size : size) + 3;
  }
  void opened() {
    ++open_;
    if (open_ > tape_.depth_) tape_.depth_ = open_;
    tape_.text_bound_ += 3;
  }

  JsonTape tape_;
  std::uint32_t open_ = 0;
};

/// Texts of this many bytes or more are read with a `TapeSink` by the
/// functions that write one output of them (canonical text, Struct bytes, the
/// member count): their tape would otherwise take several times their size.
inline constexpr std::size_t collapse_text_size = std::size_t{16} << 20;

/// Settles the floats among the children of the closed container at `at` (or
/// the value at `at` when it is a scalar) as the round trip does, in place,
/// for a sink that writes their numbers and not their text. False when one
/// does not read back.
bool settle_child_floats(JsonTape& tape, std::uint32_t at);

/// Replaces every float of the tape by the one the round trip settles on
/// (what `json_roundtrip_normalize` does) and marks them final. False, with
/// the tape unchanged, when a float does not read back.
bool settle_tape_floats(JsonTape& tape);

/// One top-level member of an object tape given another value: the member at
/// `member` (its place among the root object's members) reads as the root of
/// `value`.
struct TapeSplice {
  std::uint32_t member;
  const JsonTape* value;
};

}  // namespace vessa::core
