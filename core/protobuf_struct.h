// google.protobuf.Struct, Value and ListValue: conversion from JsonValue and the
// wire encoding, including a fused path that encodes a JsonValue directly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/block_cache.h"
#include "core/error.h"
#include "core/json_tape.h"
#include "core/json_value.h"
#include "core/key_order.h"
#include "core/wire.h"

namespace vessa::core {

/// Field numbers of google.protobuf.Struct.
enum class StructField : std::uint32_t { fields = 1 };
/// Field numbers of a map entry (Struct.fields, JsonSchema.properties).
enum class MapEntryField : std::uint32_t { key = 1, value = 2 };
/// Field numbers of the one-of `kind` of google.protobuf.Value.
enum class ValueField : std::uint32_t {
  null_value = 1,
  number_value = 2,
  string_value = 3,
  bool_value = 4,
  struct_value = 5,
  list_value = 6,
};
/// Field numbers of google.protobuf.ListValue.
enum class ListValueField : std::uint32_t { values = 1 };

/// A map from text keys to `V`, kept in ascending unsigned byte order of the
/// keys, keys unique. A sorted vector: building and iterating are contiguous.
template <typename V>
class KeyOrderedMap {
 public:
  using Entry = std::pair<std::string, V>;

  KeyOrderedMap() = default;
  /// Adopts entries the caller guarantees to be sorted with unique keys.
  static KeyOrderedMap from_sorted_unique(std::vector<Entry> entries) {
    KeyOrderedMap m;
    m.entries_ = std::move(entries);
    return m;
  }
  /// Adopts entries in any order: sorts them once (stable) and keeps, for a
  /// repeated key, the value that came last.
  static KeyOrderedMap from_unsorted(std::vector<Entry> entries);

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }
  auto begin() noexcept { return entries_.begin(); }
  auto end() noexcept { return entries_.end(); }
  /// The value of `key`, or nullptr; exact byte comparison.
  const V* find(std::string_view key) const noexcept;
  /// Inserts at the key's place, or replaces the value of an existing key.
  V& insert_or_assign(std::string key, V value);
  /// Gives the entries up, in order; the map is left empty.
  std::vector<Entry> release() && noexcept { return std::move(entries_); }

  friend bool operator==(const KeyOrderedMap& a, const KeyOrderedMap& b) {
    return a.entries_ == b.entries_;
  }

 private:
  std::vector<Entry> entries_;
};

class Value;

/// google.protobuf.Struct: `fields`, a map from member name to Value.
struct Struct {
  KeyOrderedMap<Value> fields;
  friend bool operator==(const Struct& a, const Struct& b);
};

/// google.protobuf.ListValue: `values`, in order.
struct ListValue {
  std::vector<Value> values;
  friend bool operator==(const ListValue& a, const ListValue& b);
};

/// The `null_value` member; holds the enum number as read (0, NULL_VALUE, when built).
struct NullValue {
  std::int32_t number = 0;
  friend bool operator==(const NullValue&, const NullValue&) = default;
};

/// google.protobuf.Value: the one-of `kind` with one member set, or none (the empty Value).
class Value {
 public:
  enum class Kind : std::uint8_t { None, Null, Number, String, Bool, Struct, List };

  Value() noexcept = default;  // the empty Value
  static Value null() { return Value(NullValue{}); }
  static Value number(double v) { return Value(v); }
  static Value string(std::string v) { return Value(std::move(v)); }
  static Value boolean(bool v) { return Value(v); }
  static Value structure(Struct v) { return Value(std::move(v)); }
  static Value list(ListValue v) { return Value(std::move(v)); }

  Kind kind() const noexcept { return static_cast<Kind>(kind_.index()); }
  bool empty() const noexcept { return kind() == Kind::None; }

  const NullValue& as_null() const { return std::get<NullValue>(kind_); }
  double as_number() const { return std::get<double>(kind_); }
  const std::string& as_string() const { return std::get<std::string>(kind_); }
  bool as_bool() const { return std::get<bool>(kind_); }
  const Struct& as_struct() const { return std::get<Struct>(kind_); }
  Struct& as_struct() { return std::get<Struct>(kind_); }
  const ListValue& as_list() const { return std::get<ListValue>(kind_); }
  ListValue& as_list() { return std::get<ListValue>(kind_); }

  /// Replaces the member set, whichever it was.
  template <typename T>
  T& set(T member) {
    return kind_.template emplace<T>(std::move(member));
  }

  /// Same member with the same content; numbers compare by bits (as written).
  friend bool operator==(const Value& a, const Value& b);

 private:
  template <typename T>
  explicit Value(T member) : kind_(std::move(member)) {}
  // Alternative order matches Kind.
  std::variant<std::monostate, NullValue, double, std::string, bool, Struct, ListValue> kind_;
};

/// The wire encoding of `s` as a top-level message (no tag or length); an empty
/// Struct gives zero bytes. Never fails.
std::string encode_struct(const Struct& s);

/// The Struct of a JSON object (an empty one for any other kind: one entry per
/// member, numbers as the nearest double) in the encoding of encode_struct, written
/// straight from `value` without building the Struct. Never fails.
std::string encode_json_object_as_struct(const JsonValue& value);

/// Size pass of a Struct body nested in another message: returns its size and
/// records the sizes of the containers inside it on `sizes`.
std::size_t struct_body_size(const Struct& s, NestedSizes& sizes);

/// Write pass of a Struct body sized by struct_body_size with the same `sizes`:
/// writes at `out` and returns the new end.
char* write_struct_body(const Struct& s, NestedSizes& sizes, char* out);

/// Parses `payload_json`, normalizes it and encodes it as a Struct (zero bytes
/// for a top level that is not an object). Fails only as the parse or the
/// normalization does. `collapse_from` as for `normalize_json`.
Result<std::string> object_to_protobuf_struct_bytes(std::string_view payload_json,
                                                    std::size_t collapse_from = collapse_text_size);

/// The Struct bytes as a `TapeSink`: a piece is the field (or the list
/// elements) its place holds, whole; the root object's piece is its Struct.
/// Floats are settled as the round trip does unless the tape's are final.
class StructSink final : public TapeSink {
 public:
  bool render(JsonTape& tape, std::uint32_t at, const TapeMember* member, bool join,
              TapePiece& piece) override;
  /// After `tape` was read with this sink, its Struct (`bytes()`); false when
  /// a float does not read back.
  bool finish(JsonTape& tape);
  std::string_view bytes() const noexcept { return {pieces_.data(), pieces_.size()}; }
  TapePieces& pieces() noexcept { return pieces_; }

 private:
  TapePieces pieces_;
};

/// The bytes of `object_to_protobuf_struct_bytes` (with the same failures),
/// written into storage of the writer, for a caller that copies them once
/// where it keeps them.
class StructBytesWriter {
 public:
  /// Texts of `collapse_from` bytes or more are read with a `StructSink`.
  explicit StructBytesWriter(std::size_t collapse_from = collapse_text_size) noexcept
      : collapse_from_(collapse_from) {}
  /// The bytes, valid until the next call or the writer's end.
  Result<std::string_view> write(std::string_view payload_json);
  /// The bytes of a tape whose floats are settled (`settle_tape_floats`).
  std::string_view write(const JsonTape& tape);
  /// Copies `bytes`, the last write's, to `out`; bytes of a sink are given
  /// back as they are copied, so that they are not held twice.
  void move_to(std::string_view bytes, char* out);

 private:
  std::size_t collapse_from_;
  CharBlock buffer_;  // sized by a bound taken from the tape
  std::string fallback_;            // the bytes, when the text took the JsonValue route
  StructSink sink_;
};

/// The number of top-level members of the normalized `payload_json` (0 when it
/// is not an object). Fails only as the parse or the normalization does.
/// `collapse_from` as for `normalize_json`.
Result<std::uint32_t> object_to_protobuf_struct_field_count(std::string_view payload_json,
                                                            std::size_t collapse_from = collapse_text_size);

// ---- KeyOrderedMap members: defined here, once V is complete where they are used.

template <typename V>
KeyOrderedMap<V> KeyOrderedMap<V>::from_unsorted(std::vector<Entry> entries) {
  sort_keys_last_wins(entries, [](const Entry& e) { return std::string_view(e.first); });
  return from_sorted_unique(std::move(entries));
}

template <typename V>
const V* KeyOrderedMap<V>::find(std::string_view key) const noexcept {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  if (it == entries_.end() || it->first != key) return nullptr;
  return &it->second;
}

template <typename V>
V& KeyOrderedMap<V>::insert_or_assign(std::string key, V value) {
  if (entries_.empty() || entries_.back().first < key) {
    return entries_.emplace_back(std::move(key), std::move(value)).second;
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, const std::string& k) { return e.first < k; });
  if (it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  return entries_.emplace(it, std::move(key), std::move(value))->second;
}

}  // namespace vessa::core
