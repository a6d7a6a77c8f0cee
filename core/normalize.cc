#include "core/normalize.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/json_canonical.h"
#include "core/json_read.h"
#include "core/json_tape_read.h"
#include "core/json_write.h"

namespace vessa::core {
namespace {

constexpr std::size_t recursion_limit = 128;  // the reader fails at the 128th opening bracket

// The round trip as its definition states it: write, read back. Only the rare
// values the fast forms cannot settle come here, for the reader's own error.
Result<JsonValue> literal_roundtrip(const JsonValue& value) {
  auto back = read_json_text(write_json_text(value));
  if (!back) return CoreError::serialization(back.error().to_string());
  return std::move(back).value();
}

struct FloatChange {
  JsonNumber* number;
  double settled;
};

// Collects the floats of `v` that the round trip moves, in text order. False
// when the round trip would fail: a container at the reader's nesting limit or
// a float the reader refuses. Nothing is changed here, so that the literal
// round trip can still report the error at its place in the original text.
bool collect_float_changes(JsonValue& v, std::size_t depth, std::vector<FloatChange>& changes) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
    case JsonValue::Kind::Bool:
    case JsonValue::Kind::String:
      return true;
    case JsonValue::Kind::Number: {
      JsonNumber& n = v.as_number();
      if (!n.is_float()) return true;
      double settled = n.as_float();
      if (!reread_float(settled)) return false;
      double original = n.as_float();
      if (std::memcmp(&settled, &original, sizeof settled) != 0) changes.push_back({&n, settled});
      return true;
    }
    case JsonValue::Kind::Array:
      if (depth + 1 >= recursion_limit) return false;
      for (JsonValue& element : v.as_array()) {
        if (!collect_float_changes(element, depth + 1, changes)) return false;
      }
      return true;
    case JsonValue::Kind::Object:
      if (depth + 1 >= recursion_limit) return false;
      for (JsonMember& member : v.as_object()) {
        if (!collect_float_changes(member.second, depth + 1, changes)) return false;
      }
      return true;
  }
  return true;  // unreachable: every kind is handled above
}

}  // namespace

Result<JsonValue> parse_json(std::string_view text) {
  auto value = read_json_text(text);
  if (!value) return CoreError::invalid_json(value.error().to_string());
  return std::move(value).value();
}

Result<JsonValue> json_roundtrip_normalize(const JsonValue& value) {
  return json_roundtrip_normalize(JsonValue(value));
}

Result<JsonValue> json_roundtrip_normalize(JsonValue&& value) {
  // Writing then reading keeps everything but floats as it is (the value
  // already holds the one form the writer writes and the reader reads), so
  // only the floats are re-read, each from its own short text.
  std::vector<FloatChange> changes;
  if (!collect_float_changes(value, 0, changes)) return literal_roundtrip(value);
  for (const FloatChange& change : changes) *change.number = JsonNumber::from_float(change.settled);
  return std::move(value);
}

std::optional<CoreError> roundtrip_tape(JsonTape& tape) {
  if (tape.depth() < recursion_limit && settle_tape_floats(tape)) return std::nullopt;
  // The reader meets the text in order: what it fails on first is what the
  // literal round trip reports, and the text past the bracket that opens the
  // level it refuses is never read.
  const std::string text = json_text_up_to_depth(tape, recursion_limit);
  auto back = read_json_text(text);
  VESSA_CHECK(!back.has_value(), "json tape: a value that cannot be settled read back");
  return CoreError::serialization(back.error().to_string());
}

Result<std::string> write_normalized_json_text(const JsonValue& value, std::size_t capacity_hint) {
  std::string out;
  out.reserve(capacity_hint);
  if (write_reread_json_text(value, out, recursion_limit)) return out;
  auto normalized = literal_roundtrip(value);
  if (!normalized) return std::move(normalized).error();
  return write_json_text(normalized.value());
}

Result<CanonicalText> write_normalized_json(std::string_view text, std::size_t collapse_from) {
  if (JsonTape::fits(text.size()) && text.size() >= collapse_from) {
    auto sink = std::make_unique<CanonicalTextSink>();
    auto tape = read_json_tape(text, sink.get());
    if (!tape) return CoreError::invalid_json(tape.error().to_string());
    if (sink->finish(tape.value())) return CanonicalText(std::move(sink));
  } else if (JsonTape::fits(text.size())) {
    bool abandoned = false;
    {
      CanonicalTextBuilder builder(text);
      if (auto failure = read_json_canonical(text, builder)) return CoreError::invalid_json(failure->to_string());
      if (builder.settled()) {
        const std::size_t size = builder.size();
        return CanonicalText(std::move(builder).take(), size);
      }
      abandoned = builder.abandoned();
    }  // its buffer given back for the tape's text
    if (abandoned) {
      auto tape = read_json_tape(text);
      if (!tape) return CoreError::invalid_json(tape.error().to_string());
      CharBlock buffer = take_char_block(tape.value().text_size_bound());
      std::size_t size = 0;
      if (write_canonical_json(tape.value(), buffer.get(), size)) return CanonicalText(std::move(buffer), size);
    }
    // A float that does not read back: the literal route reports where.
  }
  auto literal = normalize_json_by_value(text);
  if (!literal) return std::move(literal).error();
  return CanonicalText(std::move(literal).value());
}

Result<std::string> normalize_json(std::string_view text, std::size_t collapse_from) {
  auto normalized = write_normalized_json(text, collapse_from);
  if (!normalized) return std::move(normalized).error();
  return std::string(normalized.value().view());
}

Result<std::string> normalize_json_by_value(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::move(value).error();
  // Compact output is rarely longer than its input: one buffer of that size
  // usually holds it without growing.
  return write_normalized_json_text(value.value(), text.size());
}

}  // namespace vessa::core
