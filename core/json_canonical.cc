#include "core/json_canonical.h"

#include <cstring>
#include <memory>

#include "core/copy_slice.h"
#include "core/json_number.h"
#include "core/json_string.h"
#include "core/key_order.h"

namespace vessa::core {

namespace {

// The open arrays and objects of a walk over a tape: the first 128 levels (all
// that a tape read from text can have) on the native stack, deeper ones (tapes
// of Python values nest up to 1024 levels) in a block on the heap.
template <typename Frame>
class OpenContainers {
 public:
  OpenContainers() = default;
  OpenContainers(const OpenContainers&) = delete;
  OpenContainers& operator=(const OpenContainers&) = delete;

  bool empty() const noexcept { return size_ == 0; }
  Frame& top() noexcept { return data_[size_ - 1]; }
  void pop() noexcept { --size_; }
  void push(const Frame& f) {
    if (size_ == capacity_) [[unlikely]] grow();
    data_[size_++] = f;
  }

 private:
  [[gnu::noinline]] void grow() {
    auto bigger = std::make_unique_for_overwrite<Frame[]>(2 * std::size_t{capacity_});
    std::memcpy(bigger.get(), data_, size_ * sizeof(Frame));
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ *= 2;
  }

  static constexpr std::uint32_t inline_levels = 128;
  Frame inline_[inline_levels];
  std::unique_ptr<Frame[]> heap_;
  Frame* data_ = inline_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = inline_levels;
};

// Writes the canonical text of a tape into a buffer sized by its bound; with
// `Reread`, each float is first settled as the round trip settles it. The
// output position is kept in a local and returned (null after a float that
// does not read back), and so are the tape's entries and members as plain
// pointers, so that they stay in registers: kept in an object, every byte
// stored could alias them and force a reload. What is needed of an entry or
// member is read before any byte of it is written, for the same reason.
// Nested arrays and objects are walked with a stack of open ones
// (`OpenContainers`), not by recursion. A Piece entry's bytes, at `pieces`
// plus its offset, are its text as it stands in its parent (for a member's
// value, with the member's key).
template <bool Reread>
class CanonicalWriter {
 public:
  static char* value(const TapeEntry* entries, const TapeMember* members, std::uint32_t i,
                     char* out, const char* pieces) {
    OpenContainers<Open> open;
    for (;;) {
      // Write the value at `i`: a scalar whole, an array or object its
      // opening bracket (it is then open, and written on below).
      const TapeEntry& e = entries[i];
      if (!e.is_container()) {
        out = scalar(e, out, pieces);
        if (out == nullptr) return nullptr;
      } else if (e.size == 0) {
        std::memcpy(out, e.kind == TapeKind::Array ? "[]" : "{}", 2);
        out += 2;
      } else if (e.kind == TapeKind::Array) {
        *out++ = '[';
        open.push({nullptr, i + 1, e.size, false});
      } else {
        *out++ = '{';
        open.push({members + e.links.first_member, 0, e.size, false});
      }
      // Write on the innermost open container: its scalars here, until it
      // closes or a nested array or object comes, which the loop above opens.
      for (;;) {
        if (open.empty()) return out;
        Open& c = open.top();
        std::uint32_t left = c.left;
        bool comma = c.started;
        bool descend = false;
        if (c.member != nullptr) {
          const TapeMember* member = c.member;
          while (left != 0) {
            if (comma) *out++ = ',';
            comma = true;
            const std::uint32_t at = member->value;
            const TapeEntry& v = entries[at];
            if (v.kind != TapeKind::Piece) out = key(*member, out);
            ++member;
            --left;
            if (v.is_container()) {
              c.member = member;
              i = at;
              descend = true;
              break;
            }
            out = scalar(v, out, pieces);
            if (out == nullptr) return nullptr;
          }
        } else {
          std::uint32_t element = c.element;
          while (left != 0) {
            if (comma) *out++ = ',';
            comma = true;
            const TapeEntry& v = entries[element];
            --left;
            if (v.is_container()) {
              c.element = v.links.end;
              i = element;
              descend = true;
              break;
            }
            out = scalar(v, out, pieces);
            if (out == nullptr) return nullptr;
            ++element;
          }
        }
        if (descend) {
          c.left = left;
          c.started = true;
          break;
        }
        *out++ = c.member != nullptr ? '}' : ']';
        open.pop();
      }
    }
  }

  // Writes a member's key and its colon.
  static char* key(const TapeMember& member, char* out) {
    const char* const text = member.key;
    const std::uint32_t key_bits = member.key_bits;
    *out++ = '"';
    if ((key_bits & TapeMember::escaped_bit) != 0) {
      out = put_json_escaped(std::string_view(text, key_bits & ~TapeMember::escaped_bit), out);
    } else {
      out = copy_slice(text, key_bits, out);
    }
    std::memcpy(out, "\":", 2);
    return out + 2;
  }

 private:
  // An open array (`member` null, `element` its next element's index) or
  // object (`member` its next member), the elements or members left, and
  // whether one was written.
  struct Open {
    const TapeMember* member;
    std::uint32_t element;
    std::uint32_t left;
    bool started;
  };

  // Writes a scalar entry; null after a float that does not read back.
  [[gnu::always_inline]] static char* scalar(const TapeEntry& e, char* out, const char* pieces) {
    switch (e.kind) {
      case TapeKind::Null:
        std::memcpy(out, "null", 4);
        return out + 4;
      case TapeKind::True:
        std::memcpy(out, "true", 4);
        return out + 4;
      case TapeKind::False:
        std::memcpy(out, "false", 5);
        return out + 5;
      case TapeKind::Integer:
      case TapeKind::FloatText:
        return copy_slice(e.text, e.size, out);
      case TapeKind::Float:
        if constexpr (Reread) {
          return put_reread_float(e.number, out);
        } else {
          return out + format_json_float(e.number, out);
        }
      case TapeKind::String: {
        const char* const text = e.text;
        const std::size_t size = e.size;
        *out++ = '"';
        out = copy_slice(text, size, out);
        *out++ = '"';
        return out;
      }
      case TapeKind::EscapedString: {
        const std::string_view text = e.view();
        *out++ = '"';
        out = put_json_escaped(text, out);
        *out++ = '"';
        return out;
      }
      case TapeKind::Piece: {
        // It may overlap the place it goes to (see `TapePieces::render`).
        const auto size = static_cast<std::size_t>(e.piece_size);
        std::memmove(out, pieces + e.piece_offset, size);
        return out + size;
      }
      case TapeKind::Array:
      case TapeKind::Object:
        break;
    }
    return out;  // containers are written by `value`
  }
};

}  // namespace

namespace {

char* write_canonical_value(const JsonTape& tape, std::uint32_t i, char* out,
                            const char* pieces = nullptr) {
  if (tape.floats_final()) {
    return CanonicalWriter<false>::value(tape.entry_data(), tape.member_data(), i, out, pieces);
  }
  return CanonicalWriter<true>::value(tape.entry_data(), tape.member_data(), i, out, pieces);
}

}  // namespace

bool write_canonical_json(const JsonTape& tape, char* out, std::size_t& size) {
  const char* const end = write_canonical_value(tape, 0, out);
  if (end == nullptr) return false;
  size = static_cast<std::size_t>(end - out);
  return true;
}

bool write_canonical_json(const JsonTape& tape, std::string& out) {
  out.assign(tape.text_size_bound(), '\0');
  std::size_t size = 0;
  if (!write_canonical_json(tape, out.data(), size)) return false;
  out.resize(size);
  return true;
}

namespace {

// Room a scalar entry's canonical text may take, or 0 for a piece, whose bytes
// are counted apart.
std::size_t canonical_bound(const TapeEntry& e) {
  switch (e.kind) {
    case TapeKind::Null:
    case TapeKind::True:
    case TapeKind::False:
      return 5;
    case TapeKind::Integer:
    case TapeKind::FloatText:
      return e.size;
    case TapeKind::Float:
      return max_float_text_length;
    case TapeKind::String:
      return std::size_t{e.size} + 2;
    case TapeKind::EscapedString:
      return 6 * std::size_t{e.size} + 2;
    case TapeKind::Piece:
      return 0;
    case TapeKind::Array:
    case TapeKind::Object:
      break;
  }
  VESSA_CHECK(false, "json tape: a closed container's child is still a container");
  return 0;
}

// Room for a member's key, its quotes and its colon.
std::size_t key_bound(const TapeMember& m) noexcept {
  const std::size_t n = m.key_view().size();
  return (m.key_escaped() ? 6 * n : n) + 3;
}

}  // namespace

bool CanonicalTextSink::render(JsonTape& tape, std::uint32_t at, const TapeMember* member, bool join,
                               TapePiece& piece) {
  const TapeEntry& e = tape.entry(at);
  std::size_t extra = (join ? 1 : 0) + (member != nullptr ? key_bound(*member) : 0);
  if (!e.is_container()) {
    extra += canonical_bound(e);
  } else {
    extra += 2;  // brackets
    const std::uint32_t end = tape.entry_count();
    for (std::uint32_t i = at + 1; i < end; ++i) extra += 1 + canonical_bound(tape.entry(i));
    if (e.kind == TapeKind::Object) {
      const TapeMember* const members = tape.members(e);
      for (std::uint32_t k = 0; k < e.size; ++k) extra += key_bound(members[k]);
    }
  }
  const TapeEntry* const entries = tape.entry_data();
  const TapeMember* const members = tape.member_data();
  const bool reread = !tape.floats_final();
  const auto write = [&](char* out, const char* pieces) -> char* {
    if (join) *out++ = ',';
    if (member != nullptr) out = CanonicalWriter<true>::key(*member, out);
    return reread ? CanonicalWriter<true>::value(entries, members, at, out, pieces)
                  : CanonicalWriter<false>::value(entries, members, at, out, pieces);
  };
  return pieces_.render(tape, at, extra, write, piece);
}

bool CanonicalTextSink::finish(JsonTape& tape) {
  if (!tape.collapsed()) return false;
  if (tape.entry(0).kind == TapeKind::Piece) return true;
  // A value without a container: no piece yet.
  TapePiece piece;
  return render(tape, 0, nullptr, false, piece);
}

std::size_t spliced_text_size_bound(const JsonTape& tape, std::span<const TapeSplice> splices) noexcept {
  std::size_t bound = tape.text_size_bound();
  for (const TapeSplice& s : splices) bound += s.value->text_size_bound();
  return bound;
}

bool write_canonical_json(const JsonTape& tape, std::span<const TapeSplice> splices, char* out,
                          std::size_t& size) {
  if (splices.empty()) return write_canonical_json(tape, out, size);
  const TapeEntry& root = tape.entry(0);
  VESSA_CHECK(root.kind == TapeKind::Object, "json tape: splices into a value that is no object");
  const TapeMember* const members = tape.members(root);
  char* p = out;
  *p++ = '{';
  const TapeSplice* splice = splices.data();
  const TapeSplice* const splices_end = splice + splices.size();
  for (std::uint32_t k = 0; k < root.size; ++k) {
    const TapeMember& m = members[k];
    if (k != 0) *p++ = ',';
    *p++ = '"';
    p = m.key_escaped() ? put_json_escaped(m.key_view(), p) : copy_slice(m.key, m.key_view().size(), p);
    *p++ = '"';
    *p++ = ':';
    if (splice != splices_end && splice->member == k) {
      p = write_canonical_value(*splice->value, 0, p);
      ++splice;
    } else {
      p = write_canonical_value(tape, m.value, p);
    }
    if (p == nullptr) return false;
  }
  *p++ = '}';
  size = static_cast<std::size_t>(p - out);
  return true;
}

std::string json_text_up_to_depth(const JsonTape& tape, std::uint32_t depth_limit) {
  // One frame per open container: its entry and the next element or member.
  struct Frame {
    std::uint32_t at;
    std::uint32_t next;  // arrays: the tape index of the next element; objects: the member number
    std::uint32_t done;  // elements or members written
  };
  std::vector<Frame> open;
  std::string out;
  char buffer[max_float_text_length];
  std::uint32_t i = 0;
  for (;;) {
    // Write the value at `i`.
    const TapeEntry& e = tape.entry(i);
    switch (e.kind) {
      case TapeKind::Null:
        out += "null";
        break;
      case TapeKind::True:
        out += "true";
        break;
      case TapeKind::False:
        out += "false";
        break;
      case TapeKind::Integer:
      case TapeKind::FloatText:
        out.append(e.text, e.size);
        break;
      case TapeKind::Float:
        out.append(buffer, format_json_float(e.number, buffer));
        break;
      case TapeKind::String:
      case TapeKind::EscapedString: {
        const std::size_t at = out.size();
        out.resize(at + 6 * std::size_t{e.size} + 2);
        char* p = out.data() + at;
        *p++ = '"';
        p = put_json_escaped(e.view(), p);
        *p++ = '"';
        out.resize(static_cast<std::size_t>(p - out.data()));
        break;
      }
      case TapeKind::Piece:  // only in a tape read with a sink, which this never sees
        break;
      case TapeKind::Array:
      case TapeKind::Object:
        out += e.kind == TapeKind::Array ? '[' : '{';
        if (open.size() + 1 >= depth_limit) return out;
        open.push_back({i, e.kind == TapeKind::Array ? i + 1 : 0, 0});
        break;
    }
    // Find the next value to write, closing the containers that are done.
    for (;;) {
      if (open.empty()) return out;
      Frame& f = open.back();
      const TapeEntry& c = tape.entry(f.at);
      if (f.done == c.size) {
        out += c.kind == TapeKind::Array ? ']' : '}';
        open.pop_back();
        continue;
      }
      if (f.done != 0) out += ',';
      ++f.done;
      if (c.kind == TapeKind::Array) {
        i = f.next;
        f.next = tape.next(i);
      } else {
        const TapeMember& m = tape.members(c)[f.next++];
        const std::size_t at = out.size();
        out.resize(at + 6 * m.key_view().size() + 3);
        char* p = out.data() + at;
        *p++ = '"';
        p = put_json_escaped(m.key_view(), p);
        *p++ = '"';
        *p++ = ':';
        out.resize(static_cast<std::size_t>(p - out.data()));
        i = m.value;
      }
      break;
    }
  }
}

}  // namespace vessa::core

namespace vessa::core {

namespace {
// Room for one float and its comma, beyond the text's length: a buffer barely
// longer than the text, of a size the thread's kept blocks mostly have (those
// of a tape read from the same text), as the rare float that comes out longer
// than its text makes the buffer grow.
constexpr std::size_t float_spare = max_float_text_length + 1;
}  // namespace

CanonicalTextBuilder::CanonicalTextBuilder(std::string_view text)
    : text_end_(text.data() + text.size()), text_size_(text.size()) {
  // What is written never runs more than two bytes ahead of what was read
  // (a value's comma, a key's colon), floats of another form aside.
  capacity_ = text.size() + 2 + float_spare;
  buffer_ = take_char_block(capacity_);
  out_ = buffer_.get();
  spare_ = float_spare;
  members_.reserve(64);
}

void CanonicalTextBuilder::grow() {
  const std::size_t used = offset();
  const std::size_t more = capacity_ / 2 + 4 * float_spare;
  CharBlock bigger = take_char_block(capacity_ + more);
  std::memcpy(bigger.get(), buffer_.get(), used);
  buffer_ = std::move(bigger);
  capacity_ += more;
  spare_ += more;
  out_ = buffer_.get() + used;
}

void CanonicalTextBuilder::float_value(double v, std::size_t text_size) {
  // The buffer holds the rest of the text and `spare_` bytes more from here.
  if (spare_ < float_spare) grow();
  char* o = put_reread_float(v, out_);
  if (o == nullptr) {
    // The text is of no use now; the reading goes on for its failures.
    unsettled_ = true;
    o = out_;
  } else if (static_cast<std::size_t>(o - out_) > text_size) {
    spare_ -= static_cast<std::size_t>(o - out_) - text_size;
  }
  *o = ',';
  out_ = o + 1;
}

bool CanonicalTextBuilder::escaped_key(std::string_view decoded) {
  // Kept for the order of the members: decoding never lengthens a string, so
  // all decoded keys together fit in the length of the text.
  if (decoded_ == nullptr) decoded_ = take_char_block(text_size_);
  char* const kept = decoded_.get() + decoded_size_;
  std::memcpy(kept, decoded.data(), decoded.size());
  decoded_size_ += decoded.size();
  const std::string_view key(kept, decoded.size());
  const std::uint64_t prefix = TapeMember::prefix_of(key, kept + key.size());
  if (members_.size() > object_base_ && members_.back().key_prefix >= prefix && !out_of_order(key, prefix)) {
    return false;
  }
  members_.push_back({kept, prefix, static_cast<std::uint32_t>(key.size()) | TapeMember::escaped_bit, offset()});
  char* o = out_;
  *o++ = '"';
  o = put_json_escaped(key, o);
  std::memcpy(o, "\":", 2);
  out_ = o + 2;
  return true;
}

bool CanonicalTextBuilder::out_of_order(std::string_view raw, std::uint64_t prefix) {
  const TapeMember& before = members_.back();
  if (before.key_prefix == prefix && key_compare(before.key_view(), raw) < 0) return true;
  // Keys out of order twice near the text's start: records whose keys are
  // not sorted, likely all through the text. What was read is read again
  // into a tape, a small part of the whole. A text with one object out of
  // order, or with such objects only further on, goes on here.
  if (++keys_out_of_order_ >= 2 && offset() <= text_size_ / 16) {
    abandoned_ = true;
    return false;
  }
  members_[object_base_].value |= out_of_order_bit;  // its object's first member
  return true;
}

void CanonicalTextBuilder::order_members(std::size_t base) {
  TapeMember* const first = members_.data() + base;
  const std::size_t count = members_.size() - base;
  first[0].value &= ~out_of_order_bit;
  // Member k's text (key, colon, value and its comma) runs from starts_[k] to
  // starts_[k + 1]; the texts are copied out, then back in key order.
  starts_.resize(count + 1);
  for (std::size_t k = 0; k < count; ++k) {
    starts_[k] = first[k].value;
    first[k].value = static_cast<std::uint32_t>(k);
  }
  const std::uint32_t start = starts_[0];
  starts_[count] = offset();
  sorted_.resize(0);
  order_.sort_into(first, count, sorted_);
  char* const at = buffer_.get() + start;
  moved_.assign(at, out_);
  char* o = at;
  for (std::uint32_t j = 0; j < sorted_.size(); ++j) {
    const std::uint32_t k = sorted_[j].value;
    o = copy_slice(moved_.data() + (starts_[k] - start), starts_[k + 1] - starts_[k], o);
  }
  out_ = o;
}

}  // namespace vessa::core
