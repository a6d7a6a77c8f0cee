#include "core/json_write.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

  // The room for one escape (six bytes at most) plus what `string` keeps in
  // reserve for the rest: `rest` bytes, the closing quote and the slack.
  void escape(unsigned char b, std::size_t rest) {
    reserve(6 + rest + 1 + string_slack);
    cur_ = put_json_escape(b, cur_);
  }

  // While writing a string, the room past cur_ always covers the unwritten
  // input, the closing quote and 16 bytes of slack, so each step may store a
  // whole 16-byte block and advance by only the part of it that counts.
  static constexpr std::size_t string_slack = 16;

  void string(const std::string& s) {
    reserve(s.size() + 2 + string_slack);
    *cur_++ = '"';
    const char* p = s.data();
    const char* const end = p + s.size();
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    while (p != end) {
      std::size_t rest = static_cast<std::size_t>(end - p);
      std::size_t take = rest < 16 ? rest : 16;
      __m128i block;
      if (rest >= 16) {
        block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      } else {
        // Spaces pad the short block: they need no escape and stop nothing.
        alignas(16) char tail[16];
        std::memset(tail, ' ', sizeof tail);
        std::memcpy(tail, p, rest);
        block = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cur_), block);
      // A byte needs escaping when it is '"', '\' or at most 0x1F (unsigned).
      __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
          _mm_cmpeq_epi8(_mm_max_epu8(block, control_max), control_max));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask == 0) {
        p += take;
        cur_ += take;
        continue;
      }
      unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      p += k;
      cur_ += k;
      unsigned char b = static_cast<unsigned char>(*p++);
      escape(b, static_cast<std::size_t>(end - p));
    }
#else
    while (p != end) {
      unsigned char b = static_cast<unsigned char>(*p++);
      if (json_escape_letter[b] == 0) {
        *cur_++ = static_cast<char>(b);
      } else {
        escape(b, static_cast<std::size_t>(end - p));
      }
    }
#endif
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
