// Schema documents written as compact JSON text: a sink of SchemaWalk.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "core/copy_slice.h"
#include "core/json_number.h"
#include "core/json_string.h"
#include "core/schema_walk.h"

namespace vessa::core {

/// Room for the schema text of `tape` with `splices` and `merges`, as
/// `SchemaWalk` walks it: every sink that writes it may write at its cursor
/// without checking.
std::size_t schema_text_size_bound(const JsonTape& tape, std::span<const TapeSplice> splices,
                                   const SchemaMerges& merges) noexcept;

/// Writes the schema text at a cursor into a buffer of at least
/// `schema_text_size_bound` bytes.
class SchemaTextSink {
 public:
  explicit SchemaTextSink(char* out) noexcept : begin_(out), cur_(out) {}

  /// Bytes written so far.
  std::size_t size() const noexcept { return static_cast<std::size_t>(cur_ - begin_); }

  void open(const MergeRule* rule) {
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
  void open_items() { literal("\"items\":"); }
  void close_items() { *cur_++ = ','; }
  void match_importance(const MergeRule& rule) {
    literal("\"match_importance\":");
    cur_ += format_json_float(*rule.match_importance, cur_);
    *cur_++ = ',';
  }
  void open_properties(std::uint32_t) {
    literal("\"properties\":{");
    first_ = true;
  }
  void property(const JsonTape&, const TapeMember& m) {
    const std::string_view name = m.key_view();
    if (!first_) *cur_++ = ',';
    *cur_++ = '"';
    cur_ = m.key_escaped() ? put_json_escaped(name, cur_) : copy_slice(name.data(), name.size(), cur_);
    *cur_++ = '"';
    *cur_++ = ':';
    first_ = true;  // the member's own document opens next
  }
  void close_properties() { *cur_++ = '}'; }
  void close(std::uint64_t type_code) {
    std::memcpy(cur_, ",\"type\":", 8);
    cur_[8] = static_cast<char>('0' + type_code);
    cur_[9] = '}';
    cur_ += 10;
    first_ = false;  // a document ends: the next property is not the first
  }

 private:
  template <std::size_t N>
  void literal(const char (&text)[N]) {
    std::memcpy(cur_, text, N - 1);
    cur_ += N - 1;
  }

  void integer(std::int64_t v) { cur_ = std::to_chars(cur_, cur_ + 20, v).ptr; }

  char* begin_;
  char* cur_;
  bool first_ = true;  // no member written yet in the innermost open "properties"
};

/// The compact text of the schema document that SchemaWalk walks, written into
/// `out` (replacing its content).
void write_schema_json_text(const JsonTape& tape, std::span<const TapeSplice> splices,
                            const SchemaMerges& merges, std::string& out);

}  // namespace vessa::core
