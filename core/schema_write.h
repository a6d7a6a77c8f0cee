// Schema documents written as compact JSON text: a sink of SchemaWalk.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/block_cache.h"
#include "core/copy_slice.h"
#include "core/json_number.h"
#include "core/json_string.h"
#include "core/schema_walk.h"

namespace vessa::core {

/// Room for the schema text of `tape` with `splices` and `merges`, as
/// `SchemaWalk` walks it: enough for any value, and far more than most need
/// (an array's elements past the first have no document of their own).
std::size_t schema_text_size_bound(const JsonTape& tape, std::span<const TapeSplice> splices,
                                   const SchemaMerges& merges) noexcept;

/// Writes the schema text at a cursor into a buffer of its own: taken at once
/// of `schema_text_size_bound` bytes up to a cap, so that a payload's text
/// never makes it grow, and grown past the cap only as a large text's schema
/// needs.
class SchemaTextSink {
 public:
  SchemaTextSink(const JsonTape& tape, std::span<const TapeSplice> splices, const SchemaMerges& merges);

  /// The text written so far.
  std::string_view text() const noexcept {
    return {buffer_.get(), static_cast<std::size_t>(cur_ - buffer_.get())};
  }

  void open(const MergeRule* rule) {
    reserve(1 + 2 * (16 + max_integer_text_length));
    *cur_++ = '{';
    if (rule == nullptr) return;
    if (rule->decoded_type) {
      literal("\"decoded_type\":");
      integer(*rule->decoded_type);
      *cur_++ = ',';
    }
    if (rule->encoding) {
      literal("\"encoding\":");
      integer(*rule->encoding);
      *cur_++ = ',';
    }
  }
  void open_items() {
    reserve(8);
    literal("\"items\":");
  }
  void close_items() {
    reserve(1);
    *cur_++ = ',';
  }
  void match_importance(const MergeRule& rule) {
    reserve(20 + max_float_text_length);
    literal("\"match_importance\":");
    cur_ += format_json_float(*rule.match_importance, cur_);
    *cur_++ = ',';
  }
  void open_properties(const JsonTape&, const TapeEntry&) {
    reserve(14);
    literal("\"properties\":{");
    first_ = true;
  }
  void property(const JsonTape&, const TapeMember& m) {
    const std::string_view name = m.key_view();
    reserve(6 * name.size() + 4);
    // Written through a local cursor: a byte stored through the member one
    // could change the member itself, as far as the compiler knows, and each
    // store would be followed by its reload.
    char* out = cur_;
    *out = ',';
    out += first_ ? 0 : 1;
    *out++ = '"';
    out = m.key_escaped() ? put_json_escaped(name, out) : copy_slice(name.data(), name.size(), out);
    std::memcpy(out, "\":", 2);
    cur_ = out + 2;
    first_ = true;  // the member's own document opens next
  }
  void close_properties() {
    reserve(1);
    *cur_++ = '}';
  }
  void leaf(std::uint64_t type_code) {
    constexpr char text[] = "{\"properties\":{},\"type\":0}";
    constexpr std::size_t n = sizeof text - 1;
    reserve(n);
    std::memcpy(cur_, text, n);
    cur_[n - 2] = static_cast<char>('0' + type_code);
    cur_ += n;
    first_ = false;
  }
  void close(std::uint64_t type_code) {
    reserve(10);
    std::memcpy(cur_, ",\"type\":", 8);
    cur_[8] = static_cast<char>('0' + type_code);
    cur_[9] = '}';
    cur_ += 10;
    first_ = false;  // a document ends: the next property is not the first
  }

 private:
  static constexpr std::size_t max_integer_text_length = 20;

  void reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) [[unlikely]] grow(n);
  }
  [[gnu::noinline]] void grow(std::size_t n);

  // Writes `text` without its terminating zero; room reserved by the caller.
  template <std::size_t N>
  void literal(const char (&text)[N]) {
    std::memcpy(cur_, text, N - 1);
    cur_ += N - 1;
  }

  void integer(std::int64_t v) { cur_ = std::to_chars(cur_, cur_ + max_integer_text_length, v).ptr; }

  CharBlock buffer_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  bool first_ = true;  // no member written yet in the innermost open "properties"
};

/// The compact text of the schema document that SchemaWalk walks, written into
/// `out` (replacing its content).
void write_schema_json_text(const JsonTape& tape, std::span<const TapeSplice> splices,
                            const SchemaMerges& merges, std::string& out);

}  // namespace vessa::core
