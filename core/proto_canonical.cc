// The canonical check of Span and Struct bytes: whether they are exactly what the
// encoder writes, so that they can be copied instead of decoded and encoded again.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "core/key_order.h"
#include "core/span_proto.h"

namespace vessa::core {
namespace {

// ---- The canonical check: accepts exactly what the encoder writes, so it
// rejects anything it does not prove; the decoder then gives the verdict.
//
// One loop over the whole input with an explicit stack of the open messages
// that can hold further messages (Span, Struct, ListValue, JsonSchema). The
// encoder writes every key in its shortest form, so a key is matched by its
// bytes, which checks field number and wire type at once. Messages that hold
// no messages (Value with a scalar, SpanStatus, Timestamp, Duration) and map
// entries are checked where they start; a Value or an entry whose only message
// ends where it ends pushes that message with the same end. Entering any
// message, entry or Value costs one unit of the decoder's nesting budget.

// Key bytes of the fields the encoder writes in the messages below Span, all
// of one byte.
namespace key {
constexpr unsigned varint(std::uint32_t field) { return field << 3; }
constexpr unsigned delimited(std::uint32_t field) { return (field << 3) | 2; }
constexpr unsigned fixed64(std::uint32_t field) { return (field << 3) | 1; }
}  // namespace key

using Byte = unsigned char;

// The offsets [begin, end) of one run of map entries in span bytes.
struct MapEntryRun {
  std::size_t begin;
  std::size_t end;
};

// A shortest varint inside [p, end): one of more than one byte does not end in 0.
[[gnu::always_inline]] inline bool canonical_varint(const Byte*& p, const Byte* end,
                                                     std::uint64_t& v) noexcept {
  const VarintRead r = read_varint(p, end);
  if (r.next == nullptr || (r.next - p > 1 && r.next[-1] == 0)) return false;
  p = r.next;
  v = r.value;
  return true;
}

// A length inside [p, end) whose bytes follow within it.
[[gnu::always_inline]] inline bool canonical_length(const Byte*& p, const Byte* end,
                                                     std::size_t& n) noexcept {
  std::uint64_t v = 0;
  if (!canonical_varint(p, end, v) || v > static_cast<std::uint64_t>(end - p)) return false;
  n = static_cast<std::size_t>(v);
  return true;
}

// An int32 as the encoder writes it: sign-extended to 64 bits, and when
// `nonzero`, an implicit field that is written only when not 0.
[[gnu::always_inline]] inline bool canonical_int32(const Byte*& p, const Byte* end,
                                                    bool nonzero) noexcept {
  std::uint64_t v = 0;
  if (!canonical_varint(p, end, v)) return false;
  const std::uint64_t extended = as_varint(low_32_bits(v));
  return extended == v && (!nonzero || v != 0);
}

// UTF-8 of n bytes at p: the ASCII test in place, the full check out of line.
[[gnu::always_inline]] inline bool valid_text(const Byte* p, std::size_t n) noexcept {
  const std::string_view bytes(reinterpret_cast<const char*>(p), n);
  return is_ascii(bytes) || is_valid_utf8_multibyte(bytes);
}

// A string: its length, then UTF-8 bytes; an implicit one is written only when not empty.
[[gnu::always_inline]] inline bool canonical_text(const Byte*& p, const Byte* end,
                                                   bool empty_allowed) noexcept {
  std::size_t n = 0;
  if (!canonical_length(p, end, n) || (n == 0 && !empty_allowed)) return false;
  const Byte* text = p;
  p += n;
  return valid_text(text, n);
}

// `v` as a value the compiler cannot see through, so that a test of it stays
// one branch.
[[gnu::always_inline]] inline unsigned opaque(unsigned v) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(v));
#endif
  return v;
}

// A word loaded from memory, as if its bytes were read little-endian.
[[gnu::always_inline]] inline std::uint32_t little_endian_word(std::uint32_t w) noexcept {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(w);
  return w;
}

// Map keys are short, of varying lengths: the checks below hold the first 16
// bytes of a key as two big-endian words, zero-padded, read as whole words and
// masked instead of byte by byte. Compared as a pair, and by length when the
// pairs agree and either key has at most 16 bytes, two keys' words order as the
// keys (the padding sorts a prefix first); longer keys that agree on 16 bytes
// are compared in full.
struct KeyWords {
  std::uint64_t high;  // bytes 0 to 7
  std::uint64_t low;   // bytes 8 to 15
};

// The 8 bytes at p as a big-endian word (the first byte the most significant).
[[gnu::always_inline]] inline std::uint64_t big_endian_word(const Byte* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

// The words of a key of n <= 16 bytes at p; p + 16 <= the input's end.
[[gnu::always_inline]] inline KeyWords loaded_key_words(const Byte* p, std::size_t n) noexcept {
  // prefix_byte_masks keeps the first n bytes of a window from 48 - n on.
  const Byte* const mask = prefix_byte_masks + short_ascii_max - n;
  return {big_endian_word(p) & big_endian_word(mask), big_endian_word(p + 8) & big_endian_word(mask + 8)};
}

// The words of a key of n bytes at p, wherever it lies in [p, limit).
inline KeyWords key_words(const Byte* p, std::size_t n, const Byte* limit) noexcept {
  const std::size_t k = n < 16 ? n : 16;
  if (limit - p >= 16) return loaded_key_words(p, k);
  Byte padded[16] = {};
  if (k != 0) std::memcpy(padded, p, k);
  return {big_endian_word(padded), big_endian_word(padded + 8)};
}

// A key's bytes are UTF-8; `words` are its words.
[[gnu::always_inline]] inline bool valid_key(const Byte* p, std::size_t n, KeyWords words) noexcept {
  if (n <= 16 && ((words.high | words.low) & 0x8080808080808080ULL) == 0) [[likely]] return true;
  return valid_text(p, n);
}

// The n bytes at p as text.
[[gnu::always_inline]] inline std::string_view text_at(const Byte* p, std::size_t n) noexcept {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

// SpanStatus: code when not 0, then message when not empty.
inline bool canonical_status(const Byte* p, const Byte* end) noexcept {
  if (p != end && *p == key::varint(field_number(SpanStatusField::code))) {
    if (!canonical_int32(++p, end, true)) return false;
  }
  if (p != end && *p == key::delimited(field_number(SpanStatusField::message))) {
    if (!canonical_text(++p, end, false)) return false;
  }
  return p == end;
}

// Timestamp or Duration: seconds when not 0, then nanos when not 0.
inline bool canonical_time(const Byte* p, const Byte* end) noexcept {
  if (p != end && *p == key::varint(field_number(TimeField::seconds))) {
    std::uint64_t v = 0;
    if (!canonical_varint(++p, end, v) || v == 0) return false;
  }
  if (p != end && *p == key::varint(field_number(TimeField::nanos))) {
    if (!canonical_int32(++p, end, true)) return false;
  }
  return p == end;
}

class CanonicalCheck {
 public:
  bool span(std::string_view data) noexcept { return run<false>(data, Kind::Span, nullptr); }
  bool top_level_struct(std::string_view data) noexcept {
    return run<false>(data, Kind::Struct, nullptr);
  }
  /// As span(), but map entries may come in any order (keys not repeated);
  /// `runs` gets each map whose entries are out of order, innermost first.
  bool span_but_map_order(std::string_view data, std::vector<MapEntryRun>& runs) noexcept {
    return run<true>(data, Kind::Span, &runs);
  }

 private:
  enum class Kind : std::uint8_t { Span, Struct, List, Schema };

  // The map entries read so far in one Struct or JsonSchema: the last key, and
  // in reorder mode where the run of entries lies and whether it is in order.
  // The loop over a message's entries holds it in registers, in the frame between.
  struct MapState {
    const Byte* key;  // null until the first entry
    std::size_t key_size;
    KeyWords words;        // key's words
    const Byte* begin;     // the run of map entries, from the first one's key byte
    const Byte* end;
    bool unsorted;  // map entries out of key order (reorder mode)
  };

  // One open message. `last` is the last key read (Span, JsonSchema: keys ascend);
  // `map` the map entries read (Struct, JsonSchema properties).
  struct Frame {
    const Byte* end;
    MapState map;
    std::uint32_t budget;
    unsigned last;
    Kind kind;
  };

  // Each pushed message costs at least one unit of the budget.
  static constexpr std::size_t max_frames = decode_nesting_budget + 2;

  // The read position and the innermost open message live in registers of
  // run(); the steps below take them by reference and are inlined into it.
  [[gnu::always_inline]] static void push(Frame*& top, Kind kind, const Byte* end,
                                          std::uint32_t budget) noexcept {
    *++top = Frame{end, MapState{nullptr, 0, {0, 0}, nullptr, nullptr, false}, budget, 0, kind};
  }

  // A Value body [q, end), not empty, entered with `budget`: exactly one member.
  // A struct or list member ends with the Value and is pushed, `p` moving to its body.
  [[gnu::always_inline]] static bool value(const Byte*& p, Frame*& top, const Byte* q,
                                           const Byte* end, std::uint32_t budget) noexcept {
    const unsigned k = *q++;
    if (k == key::delimited(field_number(ValueField::string_value))) [[likely]] {
      return canonical_text(q, end, true) && q == end;
    }
    switch (k) {
      case key::varint(field_number(ValueField::null_value)):
        return canonical_int32(q, end, false) && q == end;
      case key::fixed64(field_number(ValueField::number_value)):
        return end - q == 8;
      case key::varint(field_number(ValueField::bool_value)):
        return end - q == 1 && *q <= 1;
      case key::delimited(field_number(ValueField::struct_value)):
      case key::delimited(field_number(ValueField::list_value)): {
        std::size_t n = 0;
        if (budget == 0 || !canonical_length(q, end, n) || q + n != end) return false;
        push(top,
             k == key::delimited(field_number(ValueField::struct_value)) ? Kind::Struct : Kind::List,
             end, budget - 1);
        p = q;
        return true;
      }
      default:
        return false;
    }
  }

  // A map entry at `p` (past its key byte) of the open Struct or JsonSchema:
  // the key when not empty, keys ascending, then the value when not default,
  // ending with the entry. A value holding a message pushes it.
  template <Kind value_kind, bool reorder>
  [[gnu::always_inline]] static bool entry(const Byte*& p, Frame*& top, const Byte* limit,
                                           MapState& m) noexcept {
    const Frame& f = *top;
    const Byte* const entry_begin = p - 1;
    const Byte* name;
    std::size_t name_size;
    KeyWords words;
    const Byte* q;  // the entry's body past its key
    const Byte* entry_end;
    constexpr unsigned name_key = key::delimited(field_number(MapEntryField::key));
    // Most entries are shorter than 128 bytes, with a key of 1 to 16 bytes:
    // their lengths are one byte each, the key's words read in place.
    if (limit - p >= 3 + 16 && p[0] < 0x80 && p[1] == name_key && p[2] - 1u < 16u &&
        p[2] + 2u <= p[0] && f.budget != 0) [[likely]] {
      entry_end = p + 1 + p[0];
      if (entry_end > f.end) return false;
      name = p + 3;
      name_size = p[2];
      words = loaded_key_words(name, name_size);
      if (((words.high | words.low) & 0x8080808080808080ULL) != 0 &&
          !is_valid_utf8_multibyte(text_at(name, name_size))) {
        return false;
      }
      q = name + name_size;
    } else {
      std::size_t n = 0;
      if (f.budget == 0 || !canonical_length(p, f.end, n)) return false;
      q = p;
      entry_end = q + n;
      name = q;
      name_size = 0;
      if (q != entry_end && *q == name_key) {
        ++q;
        if (!canonical_length(q, entry_end, name_size) || name_size == 0) return false;
        name = q;
        q += name_size;
      }
      words = key_words(name, name_size, limit);
      if (!valid_key(name, name_size, words)) return false;
    }
    p = entry_end;
    if constexpr (reorder) {
      if (m.key == nullptr) m.begin = entry_begin;
      m.end = entry_end;
    }
    // Keys ascend. The previous key's words are kept, so only this one is read;
    // before the first entry they are 0, below every key but those whose first
    // 16 bytes are 0 (the empty key among them).
    bool ascending;
    if (m.words.high != words.high) [[likely]] {
      ascending = m.words.high < words.high;
    } else if (m.words.low != words.low) {
      ascending = m.words.low < words.low;
    } else if (m.key == nullptr) {
      ascending = true;
    } else if (m.key_size <= 16 || name_size <= 16) {
      ascending = m.key_size < name_size;
    } else {
      ascending = key_less(text_at(m.key, m.key_size), text_at(name, name_size));
    }
    if (!ascending) [[unlikely]] {
      // Out of order: the reorder mode notes it, unless the key repeats
      // (the decoder keeps one entry of a repeated key, which changes the size).
      if (!reorder || text_at(m.key, m.key_size) == text_at(name, name_size)) {
        return false;
      }
      m.unsorted = true;
    }
    m.key = name;
    m.key_size = name_size;
    m.words = words;
    if (q == entry_end) return true;  // the value is the default
    if constexpr (value_kind == Kind::Schema) {
      // Most properties are a schema holding only a type of one byte: the value
      // key, length 2, the type key and the type, matched as one word.
      if (entry_end - q == 4 && f.budget >= 2) {
        std::uint32_t word;
        std::memcpy(&word, q, 4);
        word = little_endian_word(word);
        constexpr std::uint32_t leaf = key::delimited(field_number(MapEntryField::value)) | (2u << 8) |
                                       (key::varint(field_number(JsonSchemaField::type)) << 16);
        if ((word & 0xFFFFFFu) == leaf && (word >> 24) - 1 < 0x7F) return true;
      }
    } else {
      // Most Struct values are a string, a number, a bool or null with one-byte
      // lengths: the value key, its length, the member key and (for a string)
      // its length, matched as one word. A string's text of up to
      // short_ascii_max bytes is tested in one window, without a branch on the
      // kind of value or the text's length.
      const std::size_t rest = static_cast<std::size_t>(entry_end - q);
      if (rest >= 4 && rest <= 0x81 && f.budget >= 2) {
        std::uint32_t word;
        std::memcpy(&word, q, 4);
        word = little_endian_word(word);
        constexpr std::uint32_t value_key = key::delimited(field_number(MapEntryField::value));
        constexpr std::uint32_t string_key = key::delimited(field_number(ValueField::string_value));
        constexpr std::uint32_t number_key = key::fixed64(field_number(ValueField::number_value));
        constexpr std::uint32_t bool_key = key::varint(field_number(ValueField::bool_value));
        constexpr std::uint32_t null_key = key::varint(field_number(ValueField::null_value));
        const auto size = static_cast<std::uint32_t>(rest);
        const bool string =
            word == (value_key | ((size - 2) << 8) | (string_key << 16) | ((size - 4) << 24));
        const bool number =
            (rest == 11) & ((word & 0xFFFFFFu) == (value_key | (9u << 8) | (number_key << 16)));
        // A bool (0 or 1) or the null value (0).
        const bool small =
            (rest == 4) & (((word & 0xFEFFFFFFu) == (value_key | (2u << 8) | (bool_key << 16))) |
                           (word == (value_key | (2u << 8) | (null_key << 16))));
        // One branch for the three: the text's length is masked, not chosen,
        // and the compiler is kept from splitting the test into one branch
        // per kind again (which one comes next is anyone's guess).
        const std::size_t text = (rest - 4) & (std::size_t{0} - string);
        if (opaque(static_cast<unsigned>(string) | static_cast<unsigned>(number) |
                   static_cast<unsigned>(small)) != 0) [[likely]] {
          if (text <= short_ascii_max && limit - q >= static_cast<std::ptrdiff_t>(4 + short_ascii_max))
              [[likely]] {
            return is_short_ascii(q + 4, text) || is_valid_utf8_multibyte(text_at(q + 4, text));
          }
          return valid_text(q + 4, text);
        }
      }
    }
    // The entry costs one unit of the budget, its value one more.
    if (*q != key::delimited(field_number(MapEntryField::value)) || f.budget < 2) return false;
    ++q;
    std::size_t n = 0;
    if (!canonical_length(q, entry_end, n) || n == 0 || q + n != entry_end) return false;
    if constexpr (value_kind == Kind::Schema) {
      return schema_body(p, top, q, entry_end, f.budget - 2);
    } else {
      return value(p, top, q, entry_end, f.budget - 2);
    }
  }

  // A JsonSchema body [q, end) entered with `budget`. Most schemas hold a type
  // and nothing else, so that is read in place; any other field pushes the
  // schema, `p` moving to that field.
  [[gnu::always_inline]] static bool schema_body(const Byte*& p, Frame*& top, const Byte* q,
                                                 const Byte* end, std::uint32_t budget) noexcept {
    constexpr unsigned type = key::varint(field_number(JsonSchemaField::type));
    unsigned last = 0;
    if (q != end && *q == type) {
      if (!canonical_int32(++q, end, true)) return false;
      last = type;
    }
    if (q == end) return true;
    push(top, Kind::Schema, end, budget);
    top->last = last;
    p = q;
    return true;
  }

  // A message field of the open Span or JsonSchema: pushes `kind` over its body.
  [[gnu::always_inline]] static bool nested(const Byte*& p, Frame*& top, Kind kind) noexcept {
    const Frame& f = *top;
    std::size_t n = 0;
    if (f.budget == 0 || !canonical_length(p, f.end, n)) return false;
    push(top, kind, p + n, f.budget - 1);
    return true;
  }

  // A field of a message that holds no messages, read in place: SpanStatus,
  // Timestamp, Duration.
  template <bool (*body)(const Byte*, const Byte*)>
  [[gnu::always_inline]] static bool leaf(const Byte*& p, const Frame& f) noexcept {
    std::size_t n = 0;
    if (f.budget == 0 || !canonical_length(p, f.end, n)) return false;
    const Byte* start = p;
    p += n;
    return body(start, p);
  }

  // A field of the open Span, laid out as span_field_list says.
  [[gnu::always_inline]] static bool span_field(const Byte*& p, Frame*& top) noexcept {
    Frame& f = *top;
    unsigned k = *p++;
    if (k >= 0x80) {  // a two-byte key in its shortest form: fields 16 to 31
      if (p == f.end || *p != 0x01) return false;
      ++p;
      k = (k & 0x7F) | 0x80;
    }
    if (k <= f.last) return false;
    f.last = k;
    const SpanFieldInfo* info = find_span_field(k >> 3);
    if (info == nullptr || (k & 7) != static_cast<unsigned>(wire_type(info->rule))) return false;
    switch (info->rule) {
      case SpanFieldRule::text:
        return canonical_text(p, f.end, false);
      case SpanFieldRule::optional_text:
        return canonical_text(p, f.end, true);
      case SpanFieldRule::int32:
        return canonical_int32(p, f.end, true);
      case SpanFieldRule::flag:
        if (p == f.end || *p != 0x01) return false;
        ++p;
        return true;
      case SpanFieldRule::structure:
        return nested(p, top, Kind::Struct);
      case SpanFieldRule::schema:
        return nested(p, top, Kind::Schema);
      case SpanFieldRule::status:
        return leaf<&canonical_status>(p, f);
      case SpanFieldRule::timestamp:
      case SpanFieldRule::duration:
        return leaf<&canonical_time>(p, f);
    }
    return false;  // unreachable: every rule is named above
  }

  template <bool reorder>
  [[gnu::always_inline]] static bool schema_field(const Byte*& p, Frame*& top, const Byte* limit,
                                                  MapState& m, unsigned& last) noexcept {
    const Frame& f = *top;
    const unsigned k = *p++;
    constexpr unsigned properties = key::delimited(field_number(JsonSchemaField::properties));
    if (k < last || (k == last && k != properties)) return false;
    last = k;
    if (k == properties) [[likely]] return entry<Kind::Schema, reorder>(p, top, limit, m);
    switch (k) {
      case key::varint(field_number(JsonSchemaField::type)):
        return canonical_int32(p, f.end, true);
      case key::delimited(field_number(JsonSchemaField::items)): {
        std::size_t n = 0;
        if (f.budget == 0 || !canonical_length(p, f.end, n)) return false;
        const Byte* body = p;
        p += n;
        return schema_body(p, top, body, p, f.budget - 1);
      }
      case key::varint(field_number(JsonSchemaField::encoding)):
      case key::varint(field_number(JsonSchemaField::decoded_type)):
        return canonical_int32(p, f.end, false);
      case key::fixed64(field_number(JsonSchemaField::match_importance)):
        if (f.end - p < 8) return false;
        p += 8;
        return true;
      default:
        return false;
    }
  }

  template <bool reorder>
  bool run(std::string_view data, Kind kind, std::vector<MapEntryRun>* runs) noexcept {
    const Byte* const base = reinterpret_cast<const Byte*>(data.data());
    const Byte* p = base;
    const Byte* const limit = p + data.size();
    Frame* top = stack_;
    *top = Frame{limit, MapState{nullptr, 0, {0, 0}, nullptr, nullptr, false}, decode_nesting_budget, 0,
                 kind};
    for (;;) {
      if (p == top->end) {
        if constexpr (reorder) {
          // Frames close innermost first, so inner maps are listed before outer ones.
          if (top->map.unsorted) {
            runs->push_back({static_cast<std::size_t>(top->map.begin - base),
                             static_cast<std::size_t>(top->map.end - base)});
          }
        }
        if (top == stack_) return true;
        --top;
        continue;
      }
      // The fields of the innermost message, until it ends or opens another.
      Frame* const open = top;
      const Byte* const end = open->end;
      switch (open->kind) {
        case Kind::Struct: {
          do {
            if (*p++ != key::delimited(field_number(StructField::fields)) ||
                !entry<Kind::Struct, reorder>(p, top, limit, open->map)) {
              return false;
            }
          } while (top == open && p != end);
          break;
        }
        case Kind::List:
          do {
            std::size_t n = 0;
            if (*p++ != key::delimited(field_number(ListValueField::values)) || open->budget == 0 ||
                !canonical_length(p, end, n)) {
              return false;
            }
            const Byte* q = p;
            p += n;
            // An empty element is the empty Value.
            if (n != 0 && !value(p, top, q, p, open->budget - 1)) return false;
          } while (top == open && p != end);
          break;
        case Kind::Schema: {
          do {
            if (!schema_field<reorder>(p, top, limit, open->map, open->last)) return false;
          } while (top == open && p != end);
          break;
        }
        case Kind::Span:
          do {
            if (!span_field(p, top)) return false;
          } while (top == open && p != end);
          break;
      }
    }
  }

  Frame stack_[max_frames];
};

}  // namespace

bool is_canonical_span(std::string_view data) {
  CanonicalCheck check;  // default-initialized: its stack is written before it is read
  return check.span(data);
}

bool is_canonical_struct(std::string_view data) {
  CanonicalCheck check;
  return check.top_level_struct(data);
}

namespace {

// One map entry of a run being sorted: its key and its whole bytes.
struct RunEntry {
  std::string_view key;
  KeyWords words;  // the key's words, which order most pairs of keys alone
  std::string_view bytes;
};

// Key byte order of two entries, by their words first: negative, zero or
// positive.
[[gnu::always_inline]] inline int entry_key_compare(const RunEntry& a, const RunEntry& b) noexcept {
  if (a.words.high != b.words.high) return a.words.high < b.words.high ? -1 : 1;
  if (a.words.low != b.words.low) return a.words.low < b.words.low ? -1 : 1;
  if (a.key.size() <= 16 || b.key.size() <= 16) {
    return a.key.size() < b.key.size() ? -1 : (a.key.size() > b.key.size() ? 1 : 0);
  }
  return key_compare(a.key, b.key);
}
inline bool entry_key_less(const RunEntry& a, const RunEntry& b) noexcept { return entry_key_compare(a, b) < 0; }

// Puts the entries of the run [p, p + n) in key byte order, in place. The run
// passed the check, so each entry is a key byte, a shortest length and a body
// whose first field, when it is field 1, is the entry's key.
bool sort_entry_run(char* p, std::size_t n, std::vector<RunEntry>& entries, std::string& scratch) {
  entries.clear();
  const auto* q = reinterpret_cast<const Byte*>(p);
  const Byte* const end = q + n;
  while (q != end) {
    const Byte* const start = q;
    const VarintRead length = read_varint(q + 1, end);
    VESSA_CHECK(length.next != nullptr, "map entry run: a length the check passed");
    const Byte* const body = length.next;
    q = body + length.value;
    std::string_view key;
    KeyWords words{0, 0};
    if (body != q && *body == key::delimited(field_number(MapEntryField::key))) {
      const VarintRead key_length = read_varint(body + 1, q);
      key = text_at(key_length.next, static_cast<std::size_t>(key_length.value));
      words = key_words(key_length.next, key.size(), end);
    }
    entries.push_back({key, words, text_at(start, static_cast<std::size_t>(q - start))});
  }
  // Another writer's maps are mostly in order already, a few entries out of
  // place: a short run is sorted by insertion, in about one compare per entry.
  // A repeated key makes the map no canonical one.
  RunEntry* const first = entries.data();
  RunEntry* const last = first + entries.size();
  if (entries.size() <= 32) {
    if (insertion_sort_by_key(first, last, [](const RunEntry& a, const RunEntry& b) noexcept {
          return entry_key_compare(a, b);
        })) {
      return false;
    }
  } else {
    std::sort(first, last, entry_key_less);
    for (const RunEntry* e = first + 1; e < last; ++e) {
      if (e[-1].key == e->key) return false;
    }
  }
  scratch.resize(n);
  char* to = scratch.data();
  for (const RunEntry* e = first; e != last; ++e) {
    std::memcpy(to, e->bytes.data(), e->bytes.size());
    to += e->bytes.size();
  }
  std::memcpy(p, scratch.data(), n);
  return true;
}

}  // namespace

SpanMapOrder sort_span_maps(std::string_view data, std::string& out) {
  std::vector<MapEntryRun> runs;
  CanonicalCheck check;
  if (!check.span_but_map_order(data, runs)) return SpanMapOrder::other;
  if (runs.empty()) return SpanMapOrder::canonical;
  out.assign(data);
  std::vector<RunEntry> entries;
  entries.reserve(32);
  std::string scratch;
  for (const MapEntryRun& run : runs) {
    if (!sort_entry_run(out.data() + run.begin, run.end - run.begin, entries, scratch)) {
      return SpanMapOrder::other;
    }
  }
  return SpanMapOrder::reordered;
}

}  // namespace vessa::core
