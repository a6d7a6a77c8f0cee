#include "core/json_write.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/copy_slice.h"
#include "core/json_string.h"

namespace vessa::core {
namespace {

constexpr std::size_t first_allocation = 128;  // the buffer's first heap block
constexpr auto no_depth_limit = static_cast<std::size_t>(-1);  // never reached: needs as many levels
constexpr std::size_t max_integer_text_length = 20;  // "-9223372036854775808", "18446744073709551615"

// Writes into the bytes of `out` past its current end, growing it by doubling.
// The string is kept resized to its whole capacity while writing, so the hot
// loops store through a raw pointer; `finish` trims it to what was written.
class TextWriter {
 public:
  TextWriter(std::string& out, bool reread_floats, std::size_t depth_limit)
      : out_(out), reread_floats_(reread_floats), depth_left_(depth_limit) {
    std::size_t used = out.size();
    // Use the room the string already has (for a fresh string, its inline buffer).
    out.resize(out.capacity());
    cur_ = out.data() + used;
    end_ = out.data() + out.size();
  }

  void finish() { out_.resize(static_cast<std::size_t>(cur_ - out_.data())); }

  // Writes `root`. Arrays and objects are walked with a stack of open ones on
  // the heap, not on the native stack: values of Python callers nest up to
  // 1024 levels.
  bool value(const JsonValue& root) {
    if (!is_container(root)) return scalar(root);
    if (!open(root)) return false;
    while (!open_.empty()) {
      OpenContainer& c = open_.back();
      if (c.next == c.count) {
        put(c.object ? '}' : ']');
        open_.pop_back();
        ++depth_left_;
        continue;
      }
      const std::size_t k = c.next++;
      if (k != 0) put(',');
      const JsonValue* v = nullptr;
      if (c.object) {
        string(c.members[k].first);
        put(':');
        v = &c.members[k].second;
      } else {
        v = &c.elements[k];
      }
      if (is_container(*v)) {
        if (!open(*v)) return false;  // `c` may move: not used past here
        continue;
      }
      if (!scalar(*v)) return false;
    }
    return true;
  }

 private:
  void reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
  }

  void grow(std::size_t n) {
    std::size_t used = static_cast<std::size_t>(cur_ - out_.data());
    std::size_t size = std::max({used + n, 2 * out_.size(), first_allocation});
    out_.resize(size);
    cur_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  void put(char c) {
    if (cur_ == end_) grow(1);
    *cur_++ = c;
  }

  void literal(const char* text, std::size_t n) {
    reserve(n);
    std::memcpy(cur_, text, n);
    cur_ += n;
  }

  bool number(const JsonNumber& n) {
    switch (n.kind()) {
      case JsonNumber::Kind::Unsigned:
        integer(n.as_unsigned());
        return true;
      case JsonNumber::Kind::Negative:
        integer(n.as_negative());
        return true;
      case JsonNumber::Kind::Float:
        return floating(n.as_float());
    }
    return true;  // unreachable: every kind is handled above
  }

  template <typename Int>
  void integer(Int v) {
    reserve(max_integer_text_length);
    cur_ = std::to_chars(cur_, end_, v).ptr;
  }

  bool floating(double v) {
    reserve(max_float_text_length);
    if (!reread_floats_) {
      cur_ += format_json_float(v, cur_);
      return true;
    }
    char* const end = put_reread_float(v, cur_);
    if (end == nullptr) return false;
    cur_ = end;
    return true;
  }

  // An array or object being written: its elements or members and the next one.
  struct OpenContainer {
    const JsonValue* elements;  // arrays
    const JsonMember* members;  // objects
    std::size_t count;
    std::size_t next;
    bool object;
  };

  static bool is_container(const JsonValue& v) { return v.is_array() || v.is_object(); }

  bool scalar(const JsonValue& v) {
    switch (v.kind()) {
      case JsonValue::Kind::Null:
        literal("null", 4);
        return true;
      case JsonValue::Kind::Bool:
        if (v.as_bool()) {
          literal("true", 4);
        } else {
          literal("false", 5);
        }
        return true;
      case JsonValue::Kind::Number:
        return number(v.as_number());
      case JsonValue::Kind::String:
        string(v.as_string());
        return true;
      case JsonValue::Kind::Array:
      case JsonValue::Kind::Object:
        break;
    }
    return true;  // containers are written by `value`
  }

  // Opens an array or object: false when it is one level too deep.
  bool open(const JsonValue& v) {
    if (--depth_left_ == 0) return false;
    if (v.is_array()) {
      put('[');
      open_.push_back({v.as_array().data(), nullptr, v.as_array().size(), 0, false});
    } else {
      put('{');
      open_.push_back({nullptr, v.as_object().members().data(), v.as_object().size(), 0, true});
    }
    return true;
  }

  // The run of bytes before a string's first special byte is copied as it is,
  // with room for just that; from there on the string is escaped by
  // put_json_escaped a piece at a time, each piece with room for all its bytes
  // escaped, so that a long string never reserves six times its length.
  static constexpr std::size_t string_piece = 4096;

  void string(std::string_view s) {
    const char* const special = find_json_string_special(s.data(), s.data() + s.size());
    const auto plain = static_cast<std::size_t>(special - s.data());
    reserve(plain + 2);  // and both quotes
    *cur_++ = '"';
    cur_ = copy_slice(s.data(), plain, cur_);
    s.remove_prefix(plain);
    while (!s.empty()) {
      const std::string_view piece = s.substr(0, string_piece);
      reserve(6 * piece.size() + 1);  // and the closing quote
      cur_ = put_json_escaped(piece, cur_);
      s.remove_prefix(piece.size());
    }
    *cur_++ = '"';
  }

  std::string& out_;
  bool reread_floats_;
  std::size_t depth_left_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::vector<OpenContainer> open_;
};

}  // namespace


void write_json_text(const JsonValue& value, std::string& out) {
  TextWriter writer(out, false, no_depth_limit);
  writer.value(value);
  writer.finish();
}

std::string write_json_text(const JsonValue& value) {
  std::string out;
  write_json_text(value, out);
  return out;
}

bool write_reread_json_text(const JsonValue& value, std::string& out, std::size_t depth_limit) {
  TextWriter writer(out, true, depth_limit);
  bool complete = writer.value(value);
  writer.finish();
  return complete;
}

}  // namespace vessa::core
