// Protocol Buffers binary wire format: varints, keys, fixed-width values, the
// size tape of the two-pass encoders and the bounds-checked decode cursor.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/utf8.h"

namespace vessa::core {

/// The six wire types; the numbers are the low three bits of a key.
enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

/// The name decoder messages use for `type` ("Varint", "LengthDelimited", ...).
constexpr std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "";  // unreachable: every wire type is named above
}

constexpr std::size_t max_varint_length = 10;  // 64 bits in groups of 7

// Enums and int32 are sign-extended to 64 bits on the wire: -1 takes ten bytes.
constexpr std::uint64_t as_varint(std::int32_t v) {
  return static_cast<std::uint64_t>(std::int64_t{v});
}
constexpr std::uint64_t as_varint(std::int64_t v) { return static_cast<std::uint64_t>(v); }

/// An int32 or enum read from a varint: its low 32 bits as a signed number.
constexpr std::int32_t low_32_bits(std::uint64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
}

/// Bytes of the varint of `v`: one per started group of seven bits, that is
/// ceil(b / 7) for its b significant bits, which (9b + 64) / 64 gives for every
/// b from 1 to 64 without a loop or a division.
constexpr std::size_t varint_size(std::uint64_t v) {
  if (v < 0x80) [[likely]] return 1;  // keys, lengths and small numbers
  const auto bits = static_cast<std::size_t>(std::bit_width(v));
  return (bits * 9 + 64) >> 6;
}

/// Writes `v` at `out`, returns the new end. The size pass sized the buffer.
inline char* put_varint(char* out, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) *out++ = static_cast<char>(v | 0x80);
  *out++ = static_cast<char>(v);
  return out;
}

/// The number of a field given as an enumerator of its message's field enum.
template <typename E>
  requires std::is_enum_v<E>
constexpr std::uint32_t field_number(E field) {
  return static_cast<std::uint32_t>(field);
}

/// The key of `field` with wire type `type`: field number shifted left by three.
constexpr std::uint32_t make_key(std::uint32_t field, WireType type) {
  return (field << 3) | static_cast<std::uint32_t>(type);
}

/// Bytes of a key of `field` (any wire type): one up to field 15, two up to 2047.
constexpr std::size_t key_size(std::uint32_t field) { return varint_size(std::uint64_t{field} << 3); }

inline char* put_key(char* out, std::uint32_t field, WireType type) {
  return put_varint(out, make_key(field, type));
}

/// Size of a length-delimited payload of `n` bytes: its varint length and the bytes.
constexpr std::size_t delimited_size(std::size_t n) { return varint_size(n) + n; }

inline char* put_bytes(char* out, std::string_view bytes) {
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

/// Writes the varint length of `bytes`, then the bytes.
inline char* put_delimited(char* out, std::string_view bytes) {
  return put_bytes(put_varint(out, bytes.size()), bytes);
}

/// Writes the 8 bytes of `v` little-endian.
inline char* put_fixed64(char* out, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i, v >>= 8) out[i] = static_cast<char>(v & 0xFF);
  }
  return out + 8;
}

/// Writes the IEEE 754 bytes of `v` little-endian, bit for bit (-0.0 and NaN kept).
inline char* put_double(char* out, double v) {
  return put_fixed64(out, std::bit_cast<std::uint64_t>(v));
}

/// Nested message sizes of one encoding, recorded by the size pass in pre-order
/// (a message's slot before those of the messages inside it) and consumed in the
/// same order by the write pass, so no size is computed twice.
class NestedSizes {
 public:
  /// Makes room for `n` sizes, so that recording them does not reallocate.
  void reserve_slots(std::size_t n) { sizes_.reserve(n); }
  /// Forgets every size, keeping the storage.
  void clear() noexcept {
    sizes_.clear();
    next_ = 0;
  }
  /// Reserves the slot of a message whose size the caller is about to compute.
  std::size_t reserve() {
    sizes_.push_back(0);
    return sizes_.size() - 1;
  }
  void fill(std::size_t slot, std::size_t size) noexcept { sizes_[slot] = size; }
  /// The next recorded size, without consuming it.
  std::size_t peek() const noexcept { return sizes_[next_]; }
  /// The next recorded size, consumed.
  std::size_t take() noexcept { return sizes_[next_++]; }
  /// True when the write pass consumed exactly what the size pass recorded.
  bool consumed() const noexcept { return next_ == sizes_.size(); }

 private:
  std::vector<std::size_t> sizes_;
  std::size_t next_ = 0;
};

// ---- Fields: key and payload of one field, sized and written.

/// An implicit string or bytes field: left out when empty.
constexpr std::size_t string_field_size(std::uint32_t field, std::string_view text) {
  return text.empty() ? 0 : key_size(field) + delimited_size(text.size());
}

inline char* put_string_field(char* out, std::uint32_t field, std::string_view text) {
  if (text.empty()) return out;
  return put_delimited(put_key(out, field, WireType::LengthDelimited), text);
}

/// An implicit varint field (enum, int32, int64): left out when 0.
constexpr std::size_t varint_field_size(std::uint32_t field, std::uint64_t v) {
  return v == 0 ? 0 : key_size(field) + varint_size(v);
}

inline char* put_varint_field(char* out, std::uint32_t field, std::uint64_t v) {
  if (v == 0) return out;
  return put_varint(put_key(out, field, WireType::Varint), v);
}

/// An implicit bool field: written only when true, as 01.
constexpr std::size_t bool_field_size(std::uint32_t field, bool v) {
  return v ? key_size(field) + 1 : 0;
}

inline char* put_bool_field(char* out, std::uint32_t field, bool v) {
  if (!v) return out;
  out = put_key(out, field, WireType::Varint);
  *out++ = '\x01';
  return out;
}

/// The size pass of an encoder that hands its fields to a sink: adds up the
/// bytes of each field as the helpers above lay it out.
struct FieldSizer {
  std::size_t total = 0;
  void string_field(std::uint32_t field, std::string_view text) noexcept {
    total += string_field_size(field, text);
  }
  void varint_field(std::uint32_t field, std::uint64_t v) noexcept {
    total += varint_field_size(field, v);
  }
  void bool_field(std::uint32_t field, bool v) noexcept { total += bool_field_size(field, v); }
  /// A length-delimited field written whatever its length (optional, message).
  void delimited_field(std::uint32_t field, std::string_view bytes) noexcept {
    total += key_size(field) + delimited_size(bytes.size());
  }
};

/// The write pass of the same encoder: writes each field at `out`, which the
/// size pass sized.
struct FieldWriter {
  char* out;
  void string_field(std::uint32_t field, std::string_view text) noexcept {
    out = put_string_field(out, field, text);
  }
  void varint_field(std::uint32_t field, std::uint64_t v) noexcept {
    out = put_varint_field(out, field, v);
  }
  void bool_field(std::uint32_t field, bool v) noexcept { out = put_bool_field(out, field, v); }
  void delimited_field(std::uint32_t field, std::string_view bytes) noexcept {
    out = put_delimited(put_key(out, field, WireType::LengthDelimited), bytes);
  }
};

/// Writes the key and recorded length of a nested message; its body follows.
inline char* put_nested_header(char* out, std::uint32_t field, NestedSizes& sizes) {
  return put_varint(put_key(out, field, WireType::LengthDelimited), sizes.take());
}

/// The key part of a map entry (field 1, string) with a key of `key_size`
/// bytes: left out for the empty key.
[[gnu::always_inline]] inline std::size_t entry_key_size(std::size_t key_size) noexcept {
  return key_size == 0 ? 0 : 1 + delimited_size(key_size);
}

inline char* put_entry_key(char* out, std::string_view key) {
  if (key.empty()) return out;
  *out++ = static_cast<char>(make_key(1, WireType::LengthDelimited));
  return put_delimited(out, key);
}

/// Where a varint read from a buffer ends (null when it is cut short by the end
/// of the buffer, longer than ten bytes or above 64 bits) and its value.
struct VarintRead {
  const unsigned char* next;
  std::uint64_t value;
};

/// The varint of more than two bytes at `p`, read out of line.
[[gnu::noinline]] inline VarintRead read_long_varint(const unsigned char* p,
                                                     const unsigned char* end) noexcept {
  std::uint64_t v = 0;
  for (unsigned shift = 0; shift < 7 * max_varint_length; shift += 7) {
    if (p == end) return {nullptr, 0};
    const unsigned char b = *p++;
    if (shift == 63 && b > 1) return {nullptr, 0};  // above 64 bits
    v |= std::uint64_t{b & 0x7Fu} << shift;
    if (b < 0x80) return {p, v};
  }
  return {nullptr, 0};
}

/// The varint at `p` in [p, end): one and two bytes (keys, lengths and small
/// numbers) inline, longer ones out of line. The one varint reader of the
/// decoder and the canonical check.
[[gnu::always_inline]] inline VarintRead read_varint(const unsigned char* p,
                                                     const unsigned char* end) noexcept {
  if (p != end) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return {p + 1, b0};
    if (end - p >= 2 && p[1] < 0x80) return {p + 2, (b0 & 0x7Fu) | (std::uint64_t{p[1]} << 7)};
  }
  return read_long_varint(p, end);
}

/// A bounds-checked read position over one input buffer. Nested messages share
/// the cursor and bound their loops by an end position, so a field that runs
/// past its message's length is read in full and the overrun is noticed after.
class WireCursor {
 public:
  explicit WireCursor(std::string_view data) noexcept : data_(data) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  bool at_end() const noexcept { return pos_ == data_.size(); }

  /// Reads one varint. False when it is cut short by the end of input, longer
  /// than ten bytes or above 64 bits; the position is then unspecified.
  bool read_varint(std::uint64_t& value) noexcept {
    const auto* const begin = reinterpret_cast<const unsigned char*>(data_.data());
    const VarintRead r = vessa::core::read_varint(begin + pos_, begin + data_.size());
    if (r.next == nullptr) return false;
    pos_ = static_cast<std::size_t>(r.next - begin);
    value = r.value;
    return true;
  }

  /// Reads 8 little-endian bytes. False when fewer remain.
  bool read_fixed64(std::uint64_t& value) noexcept {
    if (remaining() < 8) return false;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&value, data_.data() + pos_, 8);
    } else {
      value = 0;
      for (int i = 7; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(data_[pos_ + static_cast<std::size_t>(i)]);
      }
    }
    pos_ += 8;
    return true;
  }

  /// Takes the next `n` bytes (the caller checked `n <= remaining()`).
  std::string_view take(std::size_t n) noexcept {
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  /// Steps over `n` bytes. False when fewer remain.
  bool skip(std::size_t n) noexcept {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace vessa::core
