#include "core/schema_write.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/json_number.h"
#include "core/json_string.h"

namespace vessa::core {
namespace {

constexpr std::size_t max_integer_text_length = 20;

// Appends through a raw cursor into `out`, which is kept resized to its whole
// capacity while writing; `finish` trims it to what was written.
class SchemaTextSink {
 public:
  explicit SchemaTextSink(std::string& out) : out_(out) {
    out.resize(std::max(out.capacity(), std::size_t{256}));
    cur_ = out.data();
    end_ = out.data() + out.size();
  }

  void finish() { out_.resize(static_cast<std::size_t>(cur_ - out_.data())); }

  void open(const MergeRule* rule) {
    literal("{");
    if (rule == nullptr) return;
    if (rule->decoded_type) {
      literal("\"decoded_type\":");
      integer(*rule->decoded_type);
      literal(",");
    }
    if (rule->encoding) {
      literal("\"encoding\":");
      integer(*rule->encoding);
      literal(",");
    }
  }
  void open_items() { literal("\"items\":"); }
  void close_items() { literal(","); }
  void match_importance(const MergeRule& rule) {
    literal("\"match_importance\":");
    reserve(max_float_text_length + 1);
    cur_ += format_json_float(*rule.match_importance, cur_);
    literal(",");
  }
  void open_properties(std::uint32_t) {
    literal("\"properties\":{");
    first_ = true;
  }
  void property(const JsonTape&, const TapeMember& m) {
    const std::string_view name = m.key_view();
    reserve(6 * name.size() + 4);
    if (!first_) *cur_++ = ',';
    *cur_++ = '"';
    cur_ = m.key_escaped() ? put_json_escaped(name, cur_) : copy_slice(name.data(), name.size(), cur_);
    *cur_++ = '"';
    *cur_++ = ':';
    first_ = true;  // the member's own document opens next
  }
  void close_properties() { literal("}"); }
  void close(std::uint64_t type_code) {
    reserve(16);
    std::memcpy(cur_, ",\"type\":", 8);
    cur_[8] = static_cast<char>('0' + type_code);
    cur_[9] = '}';
    cur_ += 10;
    first_ = false;  // a document ends: the next property is not the first
  }

 private:
  void reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) [[unlikely]] grow(n);
  }

  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(cur_ - out_.data());
    out_.resize(std::max(used + n, 2 * out_.size()));
    cur_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  template <std::size_t N>
  void literal(const char (&text)[N]) {
    reserve(N - 1);
    std::memcpy(cur_, text, N - 1);
    cur_ += N - 1;
  }

  void integer(std::int64_t v) {
    reserve(max_integer_text_length);
    cur_ = std::to_chars(cur_, end_, v).ptr;
  }

  std::string& out_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  bool first_ = true;  // no member written yet in the innermost open "properties"
};

}  // namespace

void write_schema_json_text(const JsonTape& tape, std::span<const TapeSplice> splices,
                            const SchemaMerges& merges, std::string& out) {
  SchemaTextSink sink(out);
  SchemaWalk<SchemaTextSink>(sink).run(tape, splices, merges);
  sink.finish();
}

}  // namespace vessa::core
