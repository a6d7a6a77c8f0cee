#include "core/schema_write.h"

#include <algorithm>

namespace vessa::core {
namespace {

// The most a document takes besides its members' names and the documents
// nested in it: "{", "\"items\":" and the "," after its document,
// "\"properties\":{" and "}", ",\"type\":N}", and the "," before it as a
// member of its parent.
constexpr std::size_t document_bound = 1 + 8 + 1 + 14 + 1 + 10 + 1;
// A rule's annotations: "\"decoded_type\":", "\"encoding\":" and
// "\"match_importance\":", each with its number and ",".
constexpr std::size_t rule_bound = (15 + 20 + 1) + (11 + 20 + 1) + (19 + max_float_text_length + 1);

// Every entry of a tape has at most one document, and every member's name is
// written at most once, quoted, with its colon: the canonical text's bound
// counts at least that for each name.
std::size_t tape_schema_bound(const JsonTape& tape) noexcept {
  return tape.text_size_bound() + document_bound * std::size_t{tape.entry_count()};
}

}  // namespace

std::size_t schema_text_size_bound(const JsonTape& tape, std::span<const TapeSplice> splices,
                                   const SchemaMerges& merges) noexcept {
  // A rule annotates at most one document: the top-level member of its name.
  std::size_t bound = tape_schema_bound(tape) + rule_bound * merges.size();
  for (const TapeSplice& s : splices) bound += tape_schema_bound(*s.value);
  return bound;
}

SchemaTextSink::SchemaTextSink(const JsonTape& tape, std::span<const TapeSplice> splices,
                               const SchemaMerges& merges) {
  // A payload's bound is a few kilobytes; a large array's is many times what
  // its schema takes, and is not taken whole.
  constexpr std::size_t first_size_cap = std::size_t{64} << 10;
  const std::size_t size = std::min(schema_text_size_bound(tape, splices, merges), first_size_cap);
  buffer_ = take_char_block(size);
  cur_ = buffer_.get();
  end_ = cur_ + size;
}

void SchemaTextSink::grow(std::size_t n) {
  const std::size_t used = static_cast<std::size_t>(cur_ - buffer_.get());
  const std::size_t size = std::max(used + n, 2 * static_cast<std::size_t>(end_ - buffer_.get()));
  CharBlock bigger = take_char_block(size);
  std::memcpy(bigger.get(), buffer_.get(), used);
  buffer_ = std::move(bigger);
  cur_ = buffer_.get() + used;
  end_ = buffer_.get() + size;
}

void write_schema_json_text(const JsonTape& tape, std::span<const TapeSplice> splices,
                            const SchemaMerges& merges, std::string& out) {
  SchemaTextSink sink(tape, splices, merges);
  SchemaWalk<SchemaTextSink>(sink).run(tape, splices, merges);
  out.assign(sink.text());
}

}  // namespace vessa::core
