#include "core/schema_write.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/json_write.h"

namespace vessa::core {
namespace {

constexpr std::size_t max_integer_text_length = 20;

// Appends through a raw cursor into `out`, which is kept resized to its whole
// capacity while writing; `finish` trims it to what was written.
class SchemaWriter {
 public:
  explicit SchemaWriter(std::string& out) : out_(out) {
    const std::size_t used = out.size();
    out.resize(out.capacity());
    cur_ = out.data() + used;
    end_ = out.data() + out.size();
  }

  void finish() { out_.resize(static_cast<std::size_t>(cur_ - out_.data())); }

  // The document of `value`; `rule` annotates it when not null. Keys in byte
  // order: decoded_type, encoding, items, match_importance, properties, type.
  void document(const JsonValue& value, const MergeRule* rule) {
    literal("{");
    if (rule != nullptr && rule->decoded_type) {
      literal("\"decoded_type\":");
      integer(static_cast<std::int64_t>(*rule->decoded_type));
      literal(",");
    }
    if (rule != nullptr && rule->encoding) {
      literal("\"encoding\":");
      integer(static_cast<std::int64_t>(*rule->encoding));
      literal(",");
    }
    if (value.is_array() && !value.as_array().empty()) {
      literal("\"items\":");
      document(value.as_array().front(), nullptr);
      literal(",");
    }
    if (rule != nullptr && rule->match_importance && std::isfinite(*rule->match_importance)) {
      literal("\"match_importance\":");
      reserve(max_float_text_length);
      cur_ += format_json_float(*rule->match_importance, cur_);
      literal(",");
    }
    properties(value, nullptr);
    literal(",\"type\":");
    reserve(1);
    *cur_++ = static_cast<char>('0' + schema_type_code(value.kind()));
    literal("}");
  }

  // "properties": the members' documents, each annotated by its rule when
  // `merges` is not null.
  void properties(const JsonValue& value, const SchemaMerges* merges) {
    literal("\"properties\":{");
    if (value.is_object()) {
      bool first = true;
      for (const auto& [name, member] : value.as_object()) {
        if (!first) literal(",");
        first = false;
        key(name);
        literal(":");
        document(member, merges != nullptr ? find_merge_rule(*merges, name) : nullptr);
      }
    }
    literal("}");
  }

  void top_level_object(const JsonValue& value, const SchemaMerges& merges) {
    literal("{");
    properties(value, &merges);
    literal(",\"type\":6}");
  }

 private:
  void reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
  }

  void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(cur_ - out_.data());
    const std::size_t size = std::max({used + n, 2 * out_.size(), std::size_t{256}});
    out_.resize(size);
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

  // A member name in the writer's string form: '"', '\' and the control bytes
  // escaped, every other byte as it is.
  void key(const std::string& s) {
    reserve(6 * s.size() + 2);
    *cur_++ = '"';
    cur_ = put_json_escaped(s, cur_);
    *cur_++ = '"';
  }

  std::string& out_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace

const MergeRule* find_merge_rule(const SchemaMerges& schema_merges, std::string_view name) {
  if (schema_merges.empty()) return nullptr;
  const auto rule = schema_merges.find(name);
  return rule != schema_merges.end() ? &rule->second : nullptr;
}

void write_schema_json_text(const JsonValue& value, const SchemaMerges& schema_merges,
                            bool apply_merges, std::string& out) {
  SchemaWriter writer(out);
  if (apply_merges && !schema_merges.empty() && value.is_object()) {
    writer.top_level_object(value, schema_merges);
  } else {
    writer.document(value, nullptr);
  }
  writer.finish();
}

}  // namespace vessa::core
