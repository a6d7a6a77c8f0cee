// The one in-memory JSON document type of the module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vessa::core {

/// A JSON number in exactly one representation: unsigned 64-bit integer (every
/// integer >= 0), negative signed 64-bit integer, or finite binary64 float.
class JsonNumber {
 public:
  enum class Kind : std::uint8_t { Unsigned, Negative, Float };

  static JsonNumber from_unsigned(std::uint64_t v) noexcept {
    JsonNumber n(Kind::Unsigned);
    n.u_ = v;
    return n;
  }
  /// A value >= 0 is stored as unsigned.
  static JsonNumber from_signed(std::int64_t v) noexcept {
    if (v >= 0) return from_unsigned(static_cast<std::uint64_t>(v));
    JsonNumber n(Kind::Negative);
    n.i_ = v;
    return n;
  }
  /// The caller guarantees `v` is finite (NaN and infinities are never stored).
  static JsonNumber from_float(double v) noexcept {
    JsonNumber n(Kind::Float);
    n.f_ = v;
    return n;
  }

  Kind kind() const noexcept { return kind_; }
  bool is_unsigned() const noexcept { return kind_ == Kind::Unsigned; }
  bool is_negative() const noexcept { return kind_ == Kind::Negative; }
  bool is_float() const noexcept { return kind_ == Kind::Float; }
  bool is_integer() const noexcept { return kind_ != Kind::Float; }
  std::uint64_t as_unsigned() const noexcept { return u_; }
  std::int64_t as_negative() const noexcept { return i_; }
  double as_float() const noexcept { return f_; }
  /// The nearest double of any representation (round to nearest, ties to even).
  double to_double() const noexcept {
    switch (kind_) {
      case Kind::Unsigned:
        return static_cast<double>(u_);
      case Kind::Negative:
        return static_cast<double>(i_);
      case Kind::Float:
        return f_;
    }
    return f_;
  }

  /// The integer when it fits in a signed 64-bit integer; false for a float
  /// (also 6.0) and for an unsigned integer above 9223372036854775807.
  bool to_int64(std::int64_t& out) const noexcept {
    if (kind_ == Kind::Negative) {
      out = i_;
      return true;
    }
    if (kind_ == Kind::Unsigned && u_ <= std::uint64_t{INT64_MAX}) {
      out = static_cast<std::int64_t>(u_);
      return true;
    }
    return false;
  }

  /// Same representation and same value; floats compare by bits, so -0.0 != 0.0.
  friend bool operator==(const JsonNumber& a, const JsonNumber& b) noexcept {
    return a.kind_ == b.kind_ && a.u_ == b.u_;
  }

 private:
  explicit JsonNumber(Kind kind) noexcept : kind_(kind) {}
  Kind kind_;
  union {
    std::uint64_t u_ = 0;
    std::int64_t i_;
    double f_;
  };
};

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;

/// Members kept in ascending unsigned byte order of their keys, keys unique.
class JsonObject {
 public:
  JsonObject() = default;
  /// Adopts members in any order: sorts them once (stable) and keeps, for a
  /// repeated key, the value that came last.
  static JsonObject from_unsorted(std::vector<JsonMember> members);
  /// Adopts members the caller guarantees to be sorted with unique keys.
  static JsonObject from_sorted_unique(std::vector<JsonMember> members);

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  std::vector<JsonMember>::iterator begin() noexcept { return members_.begin(); }
  std::vector<JsonMember>::iterator end() noexcept { return members_.end(); }
  std::vector<JsonMember>::const_iterator begin() const noexcept { return members_.begin(); }
  std::vector<JsonMember>::const_iterator end() const noexcept { return members_.end(); }
  const std::vector<JsonMember>& members() const noexcept { return members_; }

  /// The member's value, or nullptr; exact byte comparison of keys.
  const JsonValue* find(std::string_view key) const noexcept;
  JsonValue* find(std::string_view key) noexcept;
  /// Inserts at the key's place, or replaces the value of an existing key.
  void insert_or_assign(std::string key, JsonValue value);

 private:
  std::vector<JsonMember> members_;
};

/// One JSON value: null, boolean, number, string (UTF-8), array or object.
/// Owns its whole tree; copying copies the tree.
class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  JsonValue() noexcept = default;  // null
  JsonValue(std::nullptr_t) noexcept {}
  explicit JsonValue(bool b) noexcept : v_(b) {}
  JsonValue(JsonNumber n) noexcept : v_(n) {}
  explicit JsonValue(std::string s) noexcept : v_(std::move(s)) {}
  JsonValue(JsonArray a) noexcept : v_(std::move(a)) {}
  JsonValue(JsonObject o) noexcept : v_(std::move(o)) {}
  JsonValue(const JsonValue&) = default;
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(const JsonValue&) = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;
  /// Releases the tree without recursing once per level, so a deep tree is
  /// safe on a small thread stack.
  ~JsonValue() {
    if (kind() >= Kind::Array) release_nested();
  }

  static JsonValue from_unsigned(std::uint64_t v) { return JsonValue(JsonNumber::from_unsigned(v)); }
  static JsonValue from_signed(std::int64_t v) { return JsonValue(JsonNumber::from_signed(v)); }
  static JsonValue from_float(double v) { return JsonValue(JsonNumber::from_float(v)); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept { return kind() == Kind::Number; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  const JsonNumber& as_number() const { return std::get<JsonNumber>(v_); }
  JsonNumber& as_number() { return std::get<JsonNumber>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  JsonArray& as_array() { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  // Moves every nested array and object of the tree out onto a list and
  // releases them one by one, each emptied of its own first.
  void release_nested() noexcept;

 public:

 private:
  // Alternative order matches Kind.
  std::variant<std::nullptr_t, bool, JsonNumber, std::string, JsonArray, JsonObject> v_;
};

bool operator==(const JsonObject& a, const JsonObject& b);

// Defined once JsonValue is complete: clang instantiates the vector members a
// function body uses at that body, which needs the size of a JsonMember.
inline std::size_t JsonObject::size() const noexcept { return members_.size(); }
inline bool JsonObject::empty() const noexcept { return members_.empty(); }
inline JsonObject JsonObject::from_sorted_unique(std::vector<JsonMember> members) {
  JsonObject o;
  o.members_ = std::move(members);
  return o;
}

}  // namespace vessa::core
