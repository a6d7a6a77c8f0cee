#include "core/protobuf_struct.h"

#include <bit>
#include <cstring>

#include "core/json_tape_read.h"
#include "core/normalize.h"

namespace vessa::core {
namespace {

constexpr std::uint32_t field(StructField f) { return static_cast<std::uint32_t>(f); }
constexpr std::uint32_t field(MapEntryField f) { return static_cast<std::uint32_t>(f); }
constexpr std::uint32_t field(ValueField f) { return static_cast<std::uint32_t>(f); }
constexpr std::uint32_t field(ListValueField f) { return static_cast<std::uint32_t>(f); }

// Every key of these three messages fits in one byte.
constexpr char tag(std::uint32_t number, WireType type) {
  return static_cast<char>(make_key(number, type));
}
constexpr char entry_tag = tag(field(StructField::fields), WireType::LengthDelimited);
constexpr char list_element_tag = tag(field(ListValueField::values), WireType::LengthDelimited);
constexpr char key_tag = tag(field(MapEntryField::key), WireType::LengthDelimited);
constexpr char value_tag = tag(field(MapEntryField::value), WireType::LengthDelimited);
constexpr char null_tag = tag(field(ValueField::null_value), WireType::Varint);
constexpr char number_tag = tag(field(ValueField::number_value), WireType::SixtyFourBit);
constexpr char string_tag = tag(field(ValueField::string_value), WireType::LengthDelimited);
constexpr char bool_tag = tag(field(ValueField::bool_value), WireType::Varint);
constexpr char struct_tag = tag(field(ValueField::struct_value), WireType::LengthDelimited);
constexpr char list_tag = tag(field(ValueField::list_value), WireType::LengthDelimited);

constexpr std::size_t number_body_size = 9;  // tag and 8 bytes
constexpr std::size_t bool_body_size = 2;    // tag and 00 or 01

// ---- Struct, Value and ListValue.
//
// Only struct and list members record a size: every other Value body size is
// cheap to recompute in the write pass from the member alone.

std::size_t list_body_size(const ListValue& list, NestedSizes& sizes);
char* write_list_body(const ListValue& list, NestedSizes& sizes, char* out);

bool has_recorded_size(const Value& v) {
  return v.kind() == Value::Kind::Struct || v.kind() == Value::Kind::List;
}

// The Value body size, given the recorded body size `inner` of a struct or list member.
std::size_t value_body_size_given(const Value& v, std::size_t inner) {
  switch (v.kind()) {
    case Value::Kind::None:
      return 0;
    case Value::Kind::Null:
      return 1 + varint_size(as_varint(v.as_null().number));
    case Value::Kind::Number:
      return number_body_size;
    case Value::Kind::String:
      return 1 + delimited_size(v.as_string().size());
    case Value::Kind::Bool:
      return bool_body_size;
    case Value::Kind::Struct:
    case Value::Kind::List:
      return 1 + delimited_size(inner);
  }
  return 0;  // unreachable: every kind is handled above
}

std::size_t value_body_size(const Value& v, NestedSizes& sizes) {
  if (!has_recorded_size(v)) return value_body_size_given(v, 0);
  std::size_t slot = sizes.reserve();
  std::size_t inner = v.kind() == Value::Kind::Struct ? struct_body_size(v.as_struct(), sizes)
                                                       : list_body_size(v.as_list(), sizes);
  sizes.fill(slot, inner);
  return 1 + delimited_size(inner);
}

char* write_value_body(const Value& v, NestedSizes& sizes, char* out) {
  switch (v.kind()) {
    case Value::Kind::None:
      return out;
    case Value::Kind::Null:
      *out++ = null_tag;
      return put_varint(out, as_varint(v.as_null().number));
    case Value::Kind::Number:
      *out++ = number_tag;
      return put_double(out, v.as_number());
    case Value::Kind::String:
      *out++ = string_tag;
      return put_delimited(out, v.as_string());
    case Value::Kind::Bool:
      *out++ = bool_tag;
      *out++ = v.as_bool() ? '\x01' : '\x00';
      return out;
    case Value::Kind::Struct:
      *out++ = struct_tag;
      out = put_varint(out, sizes.take());
      return write_struct_body(v.as_struct(), sizes, out);
    case Value::Kind::List:
      *out++ = list_tag;
      out = put_varint(out, sizes.take());
      return write_list_body(v.as_list(), sizes, out);
  }
  return out;  // unreachable: every kind is handled above
}

std::size_t list_body_size(const ListValue& list, NestedSizes& sizes) {
  std::size_t total = 0;
  for (const Value& v : list.values) total += 1 + delimited_size(value_body_size(v, sizes));
  return total;
}

char* write_list_body(const ListValue& list, NestedSizes& sizes, char* out) {
  for (const Value& v : list.values) {
    std::size_t body = value_body_size_given(v, has_recorded_size(v) ? sizes.peek() : 0);
    *out++ = list_element_tag;
    out = put_varint(out, body);
    out = write_value_body(v, sizes, out);
  }
  return out;
}

// The entry body: key part, then the value part unless the value is empty.
std::size_t entry_body_size(std::string_view key, const Value& v, std::size_t value_body) {
  return entry_key_size(key.size()) + (v.empty() ? 0 : 1 + delimited_size(value_body));
}

// ---- The fused path: a JsonValue written as the Value it converts to.
//
// Both passes walk the tree with a stack of open containers on the heap, not
// on the native stack: the values of Python callers nest up to 1024 levels.

bool is_container(const JsonValue& v) { return v.is_object() || v.is_array(); }

std::size_t json_value_body_size_given(const JsonValue& v, std::size_t inner) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      return 2;  // 08 00
    case JsonValue::Kind::Bool:
      return bool_body_size;
    case JsonValue::Kind::Number:
      return number_body_size;
    case JsonValue::Kind::String:
      return 1 + delimited_size(v.as_string().size());
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
      return 1 + delimited_size(inner);
  }
  return 0;  // unreachable: every kind is handled above
}

// One open array or object of a walk: its elements or members, the next to
// visit, and (size pass) the slot of its size and the body bytes counted so far.
struct OpenJsonContainer {
  const JsonValue* elements = nullptr;  // arrays
  const JsonMember* members = nullptr;  // objects
  std::size_t count = 0;
  std::size_t next = 0;
  std::size_t slot = 0;
  std::size_t total = 0;
  bool object = false;

  static OpenJsonContainer of(const JsonValue& v) {
    OpenJsonContainer c;
    c.object = v.is_object();
    if (c.object) {
      c.members = v.as_object().members().data();
      c.count = v.as_object().size();
    } else {
      c.elements = v.as_array().data();
      c.count = v.as_array().size();
    }
    return c;
  }
  // The field bytes of its element or member `k`, whose Value body takes `body` bytes.
  std::size_t field_size(std::size_t k, std::size_t body) const noexcept {
    if (!object) return 1 + delimited_size(body);
    const std::size_t entry = entry_key_size(members[k].first.size()) + 1 + delimited_size(body);
    return 1 + delimited_size(entry);
  }
  const JsonValue& child(std::size_t k) const noexcept {
    return object ? members[k].second : elements[k];
  }
};

// Size pass of the Struct body of `object`: returns it and records the body
// size of every nested array and object in pre-order.
std::size_t json_object_body_size(const JsonValue& object, NestedSizes& sizes) {
  std::vector<OpenJsonContainer> open;
  open.push_back(OpenJsonContainer::of(object));
  for (;;) {
    OpenJsonContainer& c = open.back();
    if (c.next == c.count) {
      const std::size_t inner = c.total;
      const std::size_t slot = c.slot;
      open.pop_back();
      if (open.empty()) return inner;
      sizes.fill(slot, inner);
      OpenJsonContainer& parent = open.back();
      parent.total += parent.field_size(parent.next - 1, 1 + delimited_size(inner));
      continue;
    }
    const std::size_t k = c.next++;
    const JsonValue& v = c.child(k);
    if (is_container(v)) {
      OpenJsonContainer inner = OpenJsonContainer::of(v);
      inner.slot = sizes.reserve();
      open.push_back(inner);  // `c` may move: not used past here
      continue;
    }
    c.total += c.field_size(k, json_value_body_size_given(v, 0));
  }
}

// Writes a scalar's Value body.
char* write_json_scalar_body(const JsonValue& v, char* out) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      *out++ = null_tag;
      *out++ = '\x00';
      return out;
    case JsonValue::Kind::Bool:
      *out++ = bool_tag;
      *out++ = v.as_bool() ? '\x01' : '\x00';
      return out;
    case JsonValue::Kind::Number:
      *out++ = number_tag;
      return put_double(out, v.as_number().to_double());
    case JsonValue::Kind::String:
      *out++ = string_tag;
      return put_delimited(out, v.as_string());
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
      break;
  }
  return out;  // containers are written by the walk
}

// Write pass of the Struct body of `object`, sized by json_object_body_size
// with the same `sizes`.
char* write_json_object_body(const JsonValue& object, NestedSizes& sizes, char* out) {
  std::vector<OpenJsonContainer> open;
  open.push_back(OpenJsonContainer::of(object));
  while (!open.empty()) {
    OpenJsonContainer& c = open.back();
    if (c.next == c.count) {
      open.pop_back();
      continue;
    }
    const std::size_t k = c.next++;
    const JsonValue& v = c.child(k);
    const bool container = is_container(v);
    const std::size_t body = json_value_body_size_given(v, container ? sizes.peek() : 0);
    if (c.object) {
      const std::string& key = c.members[k].first;
      *out++ = entry_tag;
      out = put_varint(out, entry_key_size(key.size()) + 1 + delimited_size(body));
      out = put_entry_key(out, key);
      *out++ = value_tag;
    } else {
      *out++ = list_element_tag;
    }
    out = put_varint(out, body);
    if (!container) {
      out = write_json_scalar_body(v, out);
      continue;
    }
    *out++ = v.is_object() ? struct_tag : list_tag;
    out = put_varint(out, sizes.take());
    open.push_back(OpenJsonContainer::of(v));  // `c` may move: not used past here
  }
  return out;
}

// ---- The tape path: the tape of a JSON text written as the Struct it converts to.
//
// One forward pass, without a size pass: a scalar's sizes follow from its
// entry alone; an array or object is written with one byte held for each
// length in front of it, and once its content is written and measured the
// lengths are filled in, the content moved up in the rare case that one of
// them takes more than a byte. The buffer is sized from counts of the tape.

// A map entry's tag, its length `entry` and its key part.
[[gnu::always_inline]] inline char* put_entry_head(char* out, std::size_t entry, const char* key,
                                                   std::size_t key_size) noexcept {
  *out++ = entry_tag;
  out = put_varint(out, entry);
  if (key_size != 0) {
    *out++ = key_tag;
    out = put_varint(out, key_size);
    out = copy_slice(key, key_size, out);
  }
  return out;
}

// Bytes the Struct of a tape may take at most: per value, a field key and
// length (six bytes at most) and a Value body of at most six bytes more than
// the value's text (nine for a number, whose text has a byte at least); per
// member, the entry's key and length and the key's (twelve bytes at most)
// beside the key's bytes. Keys and strings decode to at most their text.
std::size_t tape_struct_size_bound(const JsonTape& tape) noexcept {
  return tape.text_size_bound() + 16 * std::size_t{tape.entry_count()} +
         16 * std::size_t{tape.member_count()};
}

// The writers below take the tape's entries and members as plain pointers,
// and read what they need of an entry or member into locals before writing:
// every byte stored may alias anything, and would force a reload of what is
// read through a reference afterwards.
// A Piece entry's bytes (at `pieces` plus its offset) are the field or fields
// it stands for, whole.
struct TapeView {
  const TapeEntry* entries;
  const TapeMember* members;
  const char* pieces;
};

// Copies a Piece entry's bytes, which may overlap the place they go to (see
// `TapePieces::render`).
char* copy_piece(TapeView tape, const TapeEntry& e, char* out) noexcept {
  const auto size = static_cast<std::size_t>(e.piece_size);
  std::memmove(out, tape.pieces + e.piece_offset, size);
  return out + size;
}

char* write_tape_object_body(TapeView tape, const TapeEntry& object, char* out);
char* write_tape_array_body(TapeView tape, std::uint32_t i, const TapeEntry& array, char* out);

// The Value body of a scalar entry, as a length-delimited field whose one key
// byte is `field_tag`.
[[gnu::always_inline]] inline char* write_tape_scalar_field(const TapeEntry& e, char field_tag,
                                                            char* out) noexcept {
  const TapeKind kind = e.kind;
  switch (kind) {
    case TapeKind::Null:
      out[0] = field_tag;
      out[1] = 2;
      out[2] = null_tag;
      out[3] = '\x00';
      return out + 4;
    case TapeKind::True:
    case TapeKind::False:
      out[0] = field_tag;
      out[1] = 2;
      out[2] = bool_tag;
      out[3] = kind == TapeKind::True ? '\x01' : '\x00';
      return out + 4;
    case TapeKind::Integer:
    case TapeKind::Float:
    case TapeKind::FloatText: {
      const double number = e.number;
      out[0] = field_tag;
      out[1] = 9;
      out[2] = number_tag;
      return put_double(out + 3, number);
    }
    default: {  // String, EscapedString
      const char* const text = e.text;
      const std::size_t size = e.size;
      out[0] = field_tag;
      out = put_varint(out + 1, 1 + delimited_size(size));
      *out++ = string_tag;
      out = put_varint(out, size);
      return copy_slice(text, size, out);
    }
  }
}

// The field body size of a scalar entry.
[[gnu::always_inline]] inline std::size_t tape_scalar_body_bytes(const TapeEntry& e) noexcept {
  switch (e.kind) {
    case TapeKind::Null:
    case TapeKind::True:
    case TapeKind::False:
      return 2;
    case TapeKind::Integer:
    case TapeKind::Float:
    case TapeKind::FloatText:
      return number_body_size;
    default:  // String, EscapedString
      return 1 + delimited_size(e.size);
  }
}

// Writes the array or object at `i` as the Value of a field: a map entry of
// `member` (with the entry's own tag and key part), or a list element when
// `member` is null.
char* write_tape_container_field(TapeView tape, std::uint32_t i, const TapeEntry& e,
                                 const TapeMember* member, char* out) {
  const bool object = e.kind == TapeKind::Object;
  const char inner_tag = object ? struct_tag : list_tag;
  const char* key = nullptr;
  std::size_t key_size = 0;
  if (member != nullptr) {
    key = member->key;
    key_size = member->key_bits & ~TapeMember::escaped_bit;
  }
  char* const head = out;
  // The header with one byte held for each length.
  if (member != nullptr) {
    out = put_entry_head(out, 0, key, key_size);
    *out++ = value_tag;
  } else {
    *out++ = list_element_tag;
  }
  out[1] = inner_tag;
  char* const content = out + 3;
  char* end = object ? write_tape_object_body(tape, e, content)
                     : write_tape_array_body(tape, i, e, content);
  const auto inner = static_cast<std::size_t>(end - content);
  const std::size_t value = 1 + delimited_size(inner);
  const std::size_t entry = entry_key_size(key_size) + 1 + delimited_size(value);
  if (inner < 0x80 && value < 0x80 && (member == nullptr || entry < 0x80)) [[likely]] {
    content[-1] = static_cast<char>(inner);
    content[-3] = static_cast<char>(value);
    if (member != nullptr) head[1] = static_cast<char>(entry);
    return end;
  }
  // A length of more than one byte: the content moves up by the extra bytes
  // and the header is written again in full.
  const std::size_t extra = varint_size(inner) + varint_size(value) - 2 +
                            (member != nullptr ? varint_size(entry) - 1 : 0);
  std::memmove(content + extra, content, inner);
  end += extra;
  out = member != nullptr ? put_entry_head(head, entry, key, key_size) : head;
  *out++ = member != nullptr ? value_tag : list_element_tag;
  out = put_varint(out, value);
  *out++ = inner_tag;
  out = put_varint(out, inner);
  VESSA_CHECK(out + inner == end, "json tape struct: container header misplaced");
  return end;
}

char* write_tape_array_body(TapeView tape, std::uint32_t i, const TapeEntry& array, char* out) {
  const std::uint32_t count = array.size;
  std::uint32_t element = i + 1;
  for (std::uint32_t k = 0; k < count; ++k) {
    const TapeEntry& v = tape.entries[element];
    if (v.is_container()) {
      const std::uint32_t next = v.links.end;
      out = write_tape_container_field(tape, element, v, nullptr, out);
      element = next;
    } else if (v.kind == TapeKind::Piece) {
      out = copy_piece(tape, v, out);
      ++element;
    } else {
      out = write_tape_scalar_field(v, list_element_tag, out);
      ++element;
    }
  }
  return out;
}

char* write_tape_object_body(TapeView tape, const TapeEntry& object, char* out) {
  const std::uint32_t count = object.size;
  const TapeMember* member = tape.members + object.links.first_member;
  for (std::uint32_t k = 0; k < count; ++k, ++member) {
    const std::uint32_t at = member->value;
    const TapeEntry& v = tape.entries[at];
    if (v.is_container()) {
      out = write_tape_container_field(tape, at, v, member, out);
      continue;
    }
    if (v.kind == TapeKind::Piece) {
      out = copy_piece(tape, v, out);
      continue;
    }
    const char* const key = member->key;
    const std::size_t key_size = member->key_bits & ~TapeMember::escaped_bit;
    const std::size_t entry = entry_key_size(key_size) + 1 + delimited_size(tape_scalar_body_bytes(v));
    out = put_entry_head(out, entry, key, key_size);
    out = write_tape_scalar_field(v, value_tag, out);
  }
  return out;
}

// Room the Struct fields of a closed container's scalar children may take,
// with their keys, and its own field's header, besides its pieces.
std::size_t tape_struct_extra_bound(const JsonTape& tape, std::uint32_t at, const TapeMember* member) {
  constexpr std::size_t header = 48;  // tags and varint lengths of an entry, a key, a value, a body
  const TapeEntry& e = tape.entry(at);
  std::size_t extra = header + (member != nullptr ? member->key_view().size() : 0);
  const std::uint32_t end = tape.entry_count();
  for (std::uint32_t i = at + 1; i < end; ++i) {
    const TapeEntry& v = tape.entry(i);
    if (v.kind != TapeKind::Piece) extra += header + tape_scalar_body_bytes(v);
  }
  if (e.kind == TapeKind::Object) {
    const TapeMember* const members = tape.members(e);
    for (std::uint32_t k = 0; k < e.size; ++k) extra += members[k].key_view().size();
  }
  return extra;
}

// The member count as a `TapeSink`: the floats of each closed container are
// checked, and nothing is written.
class MemberCountSink final : public TapeSink {
 public:
  bool render(JsonTape& tape, std::uint32_t at, const TapeMember*, bool, TapePiece& piece) override {
    if (!settle_child_floats(tape, at)) return false;
    const TapeEntry& e = tape.entry(at);
    if (at == 0 && e.kind == TapeKind::Object) count_ = e.size;
    piece = TapePiece{};
    return true;
  }
  std::uint32_t count() const noexcept { return count_; }

 private:
  std::uint32_t count_ = 0;
};

}  // namespace

bool StructSink::render(JsonTape& tape, std::uint32_t at, const TapeMember* member, bool,
                        TapePiece& piece) {
  // Fields follow one another without a separator: joining needs nothing.
  if (!tape.floats_final() && !settle_child_floats(tape, at)) return false;
  if (tape.entry(0).kind != TapeKind::Object) {
    piece = TapePiece{};  // the Struct of a value that is no object has no bytes
    return true;
  }
  const TapeEntry& e = tape.entry(at);
  const TapeView view{tape.entry_data(), tape.member_data(), nullptr};
  const auto write = [&](char* out, const char* pieces) -> char* {
    TapeView v = view;
    v.pieces = pieces;
    if (at == 0) return write_tape_object_body(v, e, out);
    return write_tape_container_field(v, at, e, member, out);
  };
  return pieces_.render(tape, at, tape_struct_extra_bound(tape, at, member), write, piece);
}

bool StructSink::finish(JsonTape& tape) {
  if (!tape.collapsed()) return false;
  if (tape.entry(0).kind == TapeKind::Piece) return true;
  // A value without a container: zero bytes.
  return tape.floats_final() || settle_child_floats(tape, 0);
}

bool operator==(const Struct& a, const Struct& b) { return a.fields == b.fields; }

bool operator==(const ListValue& a, const ListValue& b) { return a.values == b.values; }

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == Value::Kind::Number) {
    return std::bit_cast<std::uint64_t>(a.as_number()) == std::bit_cast<std::uint64_t>(b.as_number());
  }
  return a.kind_ == b.kind_;
}

std::size_t struct_body_size(const Struct& s, NestedSizes& sizes) {
  std::size_t total = 0;
  for (const auto& [key, v] : s.fields) {
    total += 1 + delimited_size(entry_body_size(key, v, value_body_size(v, sizes)));
  }
  return total;
}

char* write_struct_body(const Struct& s, NestedSizes& sizes, char* out) {
  for (const auto& [key, v] : s.fields) {
    std::size_t body = value_body_size_given(v, has_recorded_size(v) ? sizes.peek() : 0);
    *out++ = entry_tag;
    out = put_varint(out, entry_body_size(key, v, body));
    out = put_entry_key(out, key);
    if (v.empty()) continue;
    *out++ = value_tag;
    out = put_varint(out, body);
    out = write_value_body(v, sizes, out);
  }
  return out;
}

std::string encode_struct(const Struct& s) {
  NestedSizes sizes;
  std::string out(struct_body_size(s, sizes), '\0');
  char* end = write_struct_body(s, sizes, out.data());
  VESSA_CHECK(end == out.data() + out.size() && sizes.consumed(),
              "struct: size and write passes disagree");
  return out;
}

std::string encode_json_object_as_struct(const JsonValue& value) {
  if (!value.is_object()) return std::string();
  NestedSizes sizes;
  std::string out(json_object_body_size(value, sizes), '\0');
  char* end = write_json_object_body(value, sizes, out.data());
  VESSA_CHECK(end == out.data() + out.size() && sizes.consumed(),
              "json struct: size and write passes disagree");
  return out;
}

// ---- Operations over JSON text: parse, normalize, then convert.

Result<std::string_view> StructBytesWriter::write(std::string_view payload_json) {
  if (JsonTape::fits(payload_json.size()) && payload_json.size() >= collapse_from_) {
    sink_ = StructSink();
    auto tape = read_json_tape(payload_json, &sink_);
    if (!tape) return CoreError::invalid_json(tape.error().to_string());
    if (sink_.finish(tape.value())) return sink_.bytes();
    // A float that does not read back: the route below reports it.
  } else if (JsonTape::fits(payload_json.size())) {
    auto tape = read_json_tape(payload_json);
    if (!tape) return CoreError::invalid_json(tape.error().to_string());
    if (settle_tape_floats(tape.value())) return write(tape.value());
    // A float that does not read back: the route below reports it.
  }
  auto parsed = parse_json(payload_json);
  if (!parsed) return std::move(parsed).error();
  auto normalized = json_roundtrip_normalize(std::move(parsed).value());
  if (!normalized) return std::move(normalized).error();
  fallback_ = encode_json_object_as_struct(normalized.value());
  return std::string_view(fallback_);
}

std::string_view StructBytesWriter::write(const JsonTape& tape) {
  VESSA_CHECK(tape.floats_final(), "json tape struct: floats not settled");
  const TapeEntry& root = tape.entry(0);
  // Zero bytes for a top level that is not an object.
  if (root.kind != TapeKind::Object) return std::string_view();
  buffer_ = take_char_block(tape_struct_size_bound(tape));
  const TapeView view{tape.entry_data(), tape.member_data(), nullptr};
  const char* const end = write_tape_object_body(view, root, buffer_.get());
  return std::string_view(buffer_.get(), static_cast<std::size_t>(end - buffer_.get()));
}

void StructBytesWriter::move_to(std::string_view bytes, char* out) {
  if (!bytes.empty() && bytes.data() == sink_.pieces().data()) {
    sink_.pieces().move_to(out);
    return;
  }
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
}

Result<std::string> object_to_protobuf_struct_bytes(std::string_view payload_json, std::size_t collapse_from) {
  StructBytesWriter writer(collapse_from);
  auto bytes = writer.write(payload_json);
  if (!bytes) return std::move(bytes).error();
  return std::string(bytes.value());
}

Result<std::uint32_t> object_to_protobuf_struct_field_count(std::string_view payload_json,
                                                            std::size_t collapse_from) {
  if (JsonTape::fits(payload_json.size()) && payload_json.size() >= collapse_from) {
    MemberCountSink sink;
    auto tape = read_json_tape(payload_json, &sink);
    if (!tape) return CoreError::invalid_json(tape.error().to_string());
    JsonTape& t = tape.value();
    if (t.collapsed() && (t.entry(0).kind == TapeKind::Piece || settle_child_floats(t, 0))) {
      return sink.count();
    }
  } else if (JsonTape::fits(payload_json.size())) {
    auto tape = read_json_tape(payload_json);
    if (!tape) return CoreError::invalid_json(tape.error().to_string());
    if (settle_tape_floats(tape.value())) {
      const TapeEntry& root = tape.value().entry(0);
      return root.kind == TapeKind::Object ? root.size : std::uint32_t{0};
    }
  }
  auto parsed = parse_json(payload_json);
  if (!parsed) return std::move(parsed).error();
  auto normalized = json_roundtrip_normalize(std::move(parsed).value());
  if (!normalized) return std::move(normalized).error();
  const JsonValue& v = normalized.value();
  return v.is_object() ? static_cast<std::uint32_t>(v.as_object().size()) : std::uint32_t{0};
}

}  // namespace vessa::core
