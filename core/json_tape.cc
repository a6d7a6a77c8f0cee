#include "core/json_tape.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "core/json_string.h"
#include "core/key_order.h"

namespace vessa::core {
namespace {

constexpr std::size_t insertion_sort_limit = 16;  // below this, cheaper than std::sort

// Key byte order (core/key_order.h). Keys mostly differ in their first eight
// bytes, which the prefix words settle inline (a prefix word pads with zeros,
// so equal words leave a tie to the full compare); past them the bytes are
// equal, and the rest decides.
[[gnu::noinline]] int key_compare_past_prefix(const TapeMember& a, const TapeMember& b) noexcept {
  const std::string_view x = a.key_view();
  const std::string_view y = b.key_view();
  const std::size_t equal = std::min<std::size_t>({x.size(), y.size(), 8});
  return key_compare(x.substr(equal), y.substr(equal));
}

// The prefix words settle most comparisons inline; ties go to the full compare.
[[gnu::always_inline]] inline int key_compare(const TapeMember& a, const TapeMember& b) noexcept {
  if (a.key_prefix != b.key_prefix) return a.key_prefix < b.key_prefix ? -1 : 1;
  return key_compare_past_prefix(a, b);
}

// As the sorts take it.
constexpr auto key_compare_members = [](const TapeMember& a, const TapeMember& b) noexcept {
  return key_compare(a, b);
};

// Key order, then text order (a member's value comes later in the tape the
// later the member is written): a strict order without ties, so an unstable
// sort keeps repeated keys in text order without a merge buffer.
[[gnu::always_inline]] inline int key_then_text_compare(const TapeMember& a, const TapeMember& b) noexcept {
  const int c = key_compare(a, b);
  return c != 0 ? c : (a.value < b.value ? -1 : 1);
}
[[gnu::always_inline]] inline bool key_then_text_less(const TapeMember& a, const TapeMember& b) noexcept {
  return key_then_text_compare(a, b) < 0;
}

// Writes the `count` members at `first` to `out` ordered by the first byte of
// their keys, in text order within each first byte, each with its text place
// for `value`: one counting pass and one scattering pass without a compare.
// True when no first byte is shared by more than a few members: an insertion
// sort then finishes the order cheaply, as it moves members only within those
// short runs.
[[gnu::noinline]] bool order_by_first_byte(const TapeMember* first, std::size_t count,
                                           TapeMember* out) noexcept {
  // Counted only over the first bytes met, mostly a few letters.
  std::size_t low = 255;
  std::size_t high = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const auto b = static_cast<std::size_t>(first[k].key_prefix >> 56);
    low = std::min(low, b);
    high = std::max(high, b);
  }
  if (low > high) return true;  // no member
  std::uint32_t starts[257];
  const std::size_t buckets = high - low + 1;
  std::fill_n(starts, buckets + 1, 0);
  for (std::size_t k = 0; k < count; ++k) ++starts[(first[k].key_prefix >> 56) - low + 1];
  std::uint32_t longest_run = 0;
  for (std::size_t b = 1; b <= buckets; ++b) {
    longest_run = std::max(longest_run, starts[b]);
    starts[b] += starts[b - 1];
  }
  for (std::size_t k = 0; k < count; ++k) {
    TapeMember& m = out[starts[(first[k].key_prefix >> 56) - low]++];
    m = first[k];
    m.value = static_cast<std::uint32_t>(k);
  }
  return longest_run <= insertion_sort_limit;
}

// Whether two keys of `n` bytes (more than 8) whose first eight are equal
// are equal: a word at a time, the last word ending at the keys' end (so
// overlapping the one before), as keys are mostly short and a library call
// costs more than the compare.
[[gnu::always_inline]] inline bool same_past_prefix(const char* a, const char* b, std::size_t n) noexcept {
  const auto word = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  for (std::size_t i = 8; i + 8 < n; i += 8) {
    if (word(a + i) != word(b + i)) return false;
  }
  return word(a + n - 8) == word(b + n - 8);
}

}  // namespace

JsonTape::JsonTape(std::string_view text, TapeSink* sink) : sink_(sink) {
  text_size_ = text.size();
  text_bound_ = text.size();
  // Rough counts for typical texts; the vectors grow past them when needed.
  // Nothing is kept between calls: a host may run many threads, and each call
  // releases what it allocated. A tape with a sink holds only what is open.
  const std::size_t counted = sink == nullptr ? text.size() : std::min<std::size_t>(text.size(), 1 << 16);
  entries_.reserve(counted / 8 + 4);
  open_members_.reserve(64);
  members_.reserve(counted / 24 + 4);
}

void JsonTape::push_float_value(double v, std::size_t text_size) {
  // The canonical form may be longer than the text read ("1e9" is "1000000000.0").
  TapeEntry& e = entries_.append();
  e.size = static_cast<std::uint32_t>(text_size);
  e.kind = TapeKind::Float;
  e.number = v;
  if (text_size < max_float_text_length) text_bound_ += max_float_text_length - text_size;
}

std::string_view JsonTape::keep_decoded(std::string_view decoded) {
  // Decoding never lengthens a string, so all decoded strings together fit in
  // the length of the text.
  if (decoded_ == nullptr) {
    decoded_ = take_char_block(text_size_);
    decoded_capacity_ = text_size_;
  }
  VESSA_CHECK(decoded_size_ + decoded.size() <= decoded_capacity_,
              "json tape: decoded strings outgrew the text");
  char* const at = decoded_.get() + decoded_size_;
  std::memcpy(at, decoded.data(), decoded.size());
  decoded_size_ += decoded.size();
  return std::string_view(at, decoded.size());
}

namespace {

// Drops from `out` the earlier of each run of equal keys among its sorted
// last members [sorted_first, sorted_last).
[[gnu::noinline]] void drop_repeated_keys_of(TapeBlock<TapeMember>& out, TapeMember* sorted_first,
                                             TapeMember* sorted_last) {
  TapeMember* const kept_end = keep_last_of_equal_keys(
      sorted_first, sorted_last,
      [](const TapeMember& a, const TapeMember& b) noexcept { return key_compare(a, b) == 0; });
  out.resize(static_cast<std::size_t>(kept_end - out.data()));
}

// Appends the members [first, last), at most an insertion sort takes, to
// `out` in key order, the later of repeated keys winning. Copied out and
// sorted in place: the members come later in the text the later they are,
// and the sort keeps equal keys in their order, so the last of repeated keys
// ends up last of its run.
[[gnu::always_inline]] inline void sort_small_into(const TapeMember* first, const TapeMember* last,
                                                   TapeBlock<TapeMember>& out) {
  const auto count = static_cast<std::size_t>(last - first);
  const std::size_t out_first = out.size();
  out.append(first, last);
  TapeMember* const sorted_first = out.data() + out_first;
  TapeMember* const sorted_last = sorted_first + count;
  if (insertion_sort_by_key(sorted_first, sorted_last, key_compare_members)) {
    drop_repeated_keys_of(out, sorted_first, sorted_last);
  }
}

}  // namespace

void JsonTape::close_any_object(std::uint32_t at, std::size_t base) {
  const TapeMember* const first = open_members_.data() + base;
  const TapeMember* const last = open_members_.data() + open_members_.size();
  const auto count = static_cast<std::size_t>(last - first);
  const std::size_t out_first = members_.size();
  order_.sort_into(first, count, members_);
  open_members_.resize(base);
  TapeEntry& e = entries_[at];
  e.links.end = entries_.size();
  e.links.first_member = static_cast<std::uint32_t>(out_first);
  e.size = static_cast<std::uint32_t>(members_.size() - out_first);
  if (sink_ != nullptr) [[unlikely]] collapse(at);
}

void MemberOrder::sort_into(const TapeMember* first, std::size_t count, TapeBlock<TapeMember>& out) {
  if (count <= insertion_sort_limit) {
    sort_small_into(first, first + count, out);
  } else {
    sort_large(first, count, out);
  }
}

void MemberOrder::drop_repeated_keys(TapeBlock<TapeMember>& out, TapeMember* sorted_first,
                                     TapeMember* sorted_last, std::vector<TapeMember>* shape) {
  const std::size_t before = out.size();
  drop_repeated_keys_of(out, sorted_first, sorted_last);
  if (out.size() != before && shape != nullptr) shape->clear();  // a shape is kept only of unique keys
}

void MemberOrder::sort_large(const TapeMember* first, std::size_t count, TapeBlock<TapeMember>& out) {
  const TapeMember* const last = first + count;
  const std::size_t out_first = out.size();
  // Strictly ascending keys, the usual case, need neither sorting nor dropping.
  const TapeMember* it = first;
  while (it + 1 < last && key_compare(it[0], it[1]) < 0) ++it;
  if (it + 1 >= last) {
    out.append(first, last);
    return;
  }
  if (reuse_shape(first, count, out)) return;
  // Sorted where they go. The members hold their text place in `value`
  // meanwhile: it orders repeated keys as the value indices would, and tells
  // the remembered shape where each member came from.
  out.resize(out_first + count);
  // Whether an insertion sort finishes the order cheaply.
  const bool short_runs = order_by_first_byte(first, count, out.data() + out_first);
  TapeMember* const sorted_first = out.data() + out_first;
  TapeMember* const sorted_last = sorted_first + count;
  // Repeated keys stay in text order, so the last of each run wins.
  if (short_runs) {
    insertion_sort_by_key(sorted_first, sorted_last, [](const TapeMember& a, const TapeMember& b) noexcept {
      return key_then_text_compare(a, b);
    });
  } else {
    std::sort(sorted_first, sorted_last,
              [](const TapeMember& a, const TapeMember& b) { return key_then_text_less(a, b); });
  }
  // The shape is remembered at once: a copy costs far less than the sort the
  // next object of the same keys then saves. Small objects sort cheaply
  // enough.
  std::vector<TapeMember>& shape = next_shape(first, count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t place = sorted_first[k].value;
    shape[k].value = place;
    sorted_first[k].value = first[place].value;
  }
  drop_repeated_keys(out, sorted_first, sorted_last, &shape);
}

void JsonTape::collapse(std::uint32_t at) {
  if (collapse_failed_) return;
  const std::uint32_t end = entries_.size();
  // Each child is one entry by now, its containers having become pieces; an
  // array's count is of its entries, as consecutive elements share a piece.
  if (entries_[at].kind == TapeKind::Array) entries_[at].size = end - at - 1;
  // The value of the innermost open object's last member is this container
  // when that object is its parent; an array parent's previous element, when
  // it is a piece, lies just before it.
  const TapeMember* member = nullptr;
  if (!open_members_.empty() && open_members_.back().value == at) member = &open_members_.back();
  const bool join = member == nullptr && at != 0 && entries_[at - 1].kind == TapeKind::Piece;
  TapePiece piece;
  if (!sink_->render(*this, at, member, join, piece)) {
    collapse_failed_ = true;
    return;
  }
  if (entries_[at].kind == TapeKind::Object) members_.resize(entries_[at].links.first_member);
  if (join) {
    entries_[at - 1].piece_size += piece.size;
    entries_.resize(at);
    return;
  }
  TapeEntry& e = entries_[at];
  e.kind = TapeKind::Piece;
  e.piece_offset = piece.offset;
  e.piece_size = piece.size;
  e.size = 0;
  entries_.resize(at + 1);
}

TapePieces::Region TapePieces::region(const JsonTape& tape, std::uint32_t at) const noexcept {
  Region r{bytes_.size(), true};
  const std::uint32_t end = tape.entry_count();
  for (std::uint32_t i = at + 1; i < end; ++i) {
    if (tape.entry(i).kind == TapeKind::Piece) {
      r.start = tape.entry(i).piece_offset;
      break;
    }
  }
  const TapeEntry& e = tape.entry(at);
  if (e.kind != TapeKind::Object) return r;
  // Members are written in key order; their pieces lie in text order.
  const TapeMember* const members = tape.members(e);
  std::uint64_t last = r.start;
  for (std::uint32_t k = 0; k < e.size; ++k) {
    const TapeEntry& v = tape.entry(members[k].value);
    if (v.kind != TapeKind::Piece) continue;
    if (v.piece_offset < last) {
      r.in_order = false;
      break;
    }
    last = v.piece_offset;
  }
  return r;
}

bool TapePieces::reorder(JsonTape& tape, std::uint32_t at, std::size_t start) {
  // Few pieces, moved at most twice their bytes in all: a record's members,
  // or a top-level object with a few large ones.
  constexpr std::size_t max_pieces = 64;
  constexpr std::size_t max_moved_per_byte = 2;
  struct Held {
    std::uint32_t entry;
    std::uint64_t size;
  };
  Held lying[max_pieces];  // the pieces as they lie, front to back
  std::size_t count = 0;
  const std::uint32_t end = tape.entry_count();
  for (std::uint32_t i = at + 1; i < end; ++i) {
    const TapeEntry& e = tape.entry(i);
    if (e.kind != TapeKind::Piece) continue;
    if (count == max_pieces) return false;
    lying[count++] = {i, e.piece_size};
  }
  const TapeEntry& object = tape.entry(at);
  const TapeMember* const members = tape.members(object);
  // Each step brings the next piece to be written to the front of those not
  // yet placed, rotating it past the ones before it. First counted, then done.
  for (int pass = 0; pass < 2; ++pass) {
    Held order[max_pieces];
    std::copy_n(lying, count, order);
    std::size_t placed = 0;
    std::uint64_t at_byte = start;  // where the pieces not yet placed start
    std::uint64_t moved = 0;
    for (std::uint32_t k = 0; k < object.size; ++k) {
      const std::uint32_t value = members[k].value;
      if (tape.entry(value).kind != TapeKind::Piece) continue;
      std::size_t j = placed;
      std::uint64_t before = 0;  // bytes of the pieces it passes
      while (order[j].entry != value) before += order[j++].size;
      if (j != placed) {
        moved += before + order[j].size;
        if (pass == 1) {
          char* const first = bytes_.data() + at_byte;
          std::rotate(first, first + before, first + before + order[j].size);
        }
        std::rotate(order + placed, order + j, order + j + 1);
      }
      at_byte += order[placed++].size;
    }
    if (pass == 0 && moved > max_moved_per_byte * (bytes_.size() - start)) return false;
    if (pass == 1) {
      std::uint64_t offset = start;
      for (std::size_t j = 0; j < count; ++j) {
        tape.entry(order[j].entry).piece_offset = offset;
        offset += order[j].size;
      }
    }
  }
  return true;
}

void TapePieces::move_to(char* out) {
  // From the end, a step at a time: each step copied is given back at once.
  constexpr std::size_t step = std::size_t{16} << 20;
  std::size_t left = bytes_.size();
  while (left != 0) {
    const std::size_t n = std::min(left, step);
    left -= n;
    std::memcpy(out + left, bytes_.data() + left, n);
    bytes_.resize(left);
    bytes_.shrink_to_fit();
  }
}

bool MemberOrder::reuse_shape(const TapeMember* first, std::size_t count, TapeBlock<TapeMember>& out) {
  for (const std::vector<TapeMember>& shape : shapes_) {
    if (shape.size() != count || shape[0].key_prefix != first[0].key_prefix) continue;
    // The same keys in the same order: equal prefix words and lengths, then
    // equal bytes past the prefix.
    bool same = true;
    for (std::size_t k = 0; k < count && same; ++k) {
      const TapeMember& a = shape[k];
      const TapeMember& b = first[k];
      same = a.key_prefix == b.key_prefix && a.key_bits == b.key_bits &&
             (b.key_view().size() <= 8 || same_past_prefix(a.key, b.key, b.key_view().size()));
    }
    if (!same) continue;
    const std::size_t out_first = out.size();
    out.resize(out_first + count);
    TapeMember* const sorted = out.data() + out_first;
    for (std::size_t k = 0; k < count; ++k) sorted[k] = first[shape[k].value];
    return true;
  }
  return false;
}

std::vector<TapeMember>& MemberOrder::next_shape(const TapeMember* first, std::size_t count) {
  constexpr std::size_t max_shapes = 8;
  std::vector<TapeMember>* shape = nullptr;
  if (shapes_.size() < max_shapes) {
    shape = &shapes_.emplace_back();
  } else {
    shape = &shapes_[next_shape_];
    next_shape_ = (next_shape_ + 1) % max_shapes;
  }
  shape->assign(first, first + count);
  return *shape;
}

bool settle_child_floats(JsonTape& tape, std::uint32_t at) {
  const std::uint32_t first = tape.entry(at).is_container() ? at + 1 : at;
  const std::uint32_t end = tape.entry_count();
  for (std::uint32_t i = first; i < end; ++i) {
    TapeEntry& e = tape.entry(i);
    if (e.kind != TapeKind::Float) continue;
    double v = e.number;
    if (!reread_float(v)) return false;
    e.number = v;
  }
  return true;
}

bool settle_tape_floats(JsonTape& tape) {
  if (tape.floats_final()) return true;
  // Each float becomes the one the round trip settles on, kept with its
  // canonical text so that no writer formats it again. The tape changes only
  // once all have read back, so that a failure leaves the value as it was,
  // for the literal route to report.
  struct Settled {
    std::uint32_t at;
    double value;
    FloatDigits digits;
  };
  // The first few on the stack, as a payload has; more on the heap.
  constexpr std::size_t held_inline = 32;
  Settled first[held_inline];
  std::vector<Settled> more;
  std::size_t held = 0;
  const std::uint32_t count = tape.entry_count();
  for (std::uint32_t i = 0; i < count; ++i) {
    const TapeEntry& e = tape.entry(i);
    if (e.kind != TapeKind::Float) continue;  // FloatText is settled already
    Settled s{i, e.number, shortest_float_digits(e.number)};
    if (!reread_float_digits(s.digits, s.value)) return false;
    if (held < held_inline) {
      first[held] = s;
    } else {
      more.push_back(s);
    }
    ++held;
  }
  const auto settle = [&tape](const Settled& s) {
    char* const text = tape.own_text(max_float_text_length);
    TapeEntry& e = tape.entry(s.at);
    e.kind = TapeKind::FloatText;
    e.number = s.value;
    e.text = text;
    e.size = static_cast<std::uint32_t>(put_float_digits(s.digits, text));
  };
  for (std::size_t k = 0; k < std::min(held, held_inline); ++k) settle(first[k]);
  for (const Settled& s : more) settle(s);
  tape.set_floats_final();
  return true;
}

// ---- JsonTapeBuilder

namespace {

// Room a scalar may take in the canonical text, with its comma or colon.
constexpr std::size_t literal_bound = 6;
constexpr std::size_t own_text_block = 1024;

}  // namespace

JsonTapeBuilder::JsonTapeBuilder(std::size_t values_hint, TapeSink* sink) { start(values_hint, sink); }

JsonTapeBuilder::JsonTapeBuilder(JsonTape&& spent, std::size_t values_hint, TapeSink* sink) {
  tape_.entries_ = std::move(spent.entries_);
  tape_.entries_.resize(0);
  tape_.members_ = std::move(spent.members_);
  tape_.members_.resize(0);
  tape_.open_members_ = std::move(spent.open_members_);
  tape_.open_members_.clear();
  if (!spent.own_texts_.empty()) {
    // The first block stays, empty; the others go with the spent tape.
    tape_.own_texts_.push_back(std::move(spent.own_texts_.front()));
    tape_.own_left_ = own_text_block;
  }
  start(values_hint, sink);
}

void JsonTapeBuilder::start(std::size_t values_hint, TapeSink* sink) {
  tape_.sink_ = sink;
  tape_.entries_.reserve(values_hint + 4);
  // Members of the objects open at once: a few dozen, fewer in a small value.
  tape_.open_members_.reserve(std::min<std::size_t>(values_hint + 4, 64));
  tape_.members_.reserve(values_hint / 2 + 4);
}

std::size_t JsonTape::room_bytes() const noexcept {
  return entries_.capacity() * sizeof(TapeEntry) + members_.capacity() * sizeof(TapeMember) +
         open_members_.capacity() * sizeof(TapeMember) + own_texts_.size() * own_text_block;
}

char* JsonTape::own_text(std::size_t n) {
  if (own_left_ < n) {
    own_texts_.push_back(std::make_unique_for_overwrite<char[]>(own_text_block));
    own_left_ = own_text_block;
  }
  char* const p = own_texts_.back().get() + (own_text_block - own_left_);
  own_left_ -= n;
  return p;
}

void JsonTapeBuilder::null() {
  tape_.push(TapeKind::Null);
  tape_.text_bound_ += literal_bound;
}

void JsonTapeBuilder::boolean(bool v) {
  tape_.push(v ? TapeKind::True : TapeKind::False);
  tape_.text_bound_ += literal_bound;
}

void JsonTapeBuilder::large_integer(std::int64_t v) {
  char digits[integer_bound];
  const auto size = static_cast<std::size_t>(std::to_chars(digits, digits + integer_bound, v).ptr - digits);
  char* const text = tape_.own_text(size);
  std::memcpy(text, digits, size);
  tape_.push_number(TapeKind::Integer, std::string_view(text, size), static_cast<double>(v));
  tape_.text_bound_ += integer_bound;
}

void JsonTapeBuilder::floating(double v) {
  tape_.push_float_value(v, 0);  // counts the longest float text
  tape_.text_bound_ += 1;
}

JsonTape JsonTapeBuilder::finish() && { return std::move(tape_); }

}  // namespace vessa::core
