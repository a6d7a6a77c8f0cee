#include "core/normalize.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/json_read.h"
#include "core/json_tape.h"
#include "core/json_write.h"

namespace vessa::core {
namespace {

constexpr std::size_t recursion_limit = 128;  // the reader fails at the 128th opening bracket

// The reader's significand and decimal exponent of `text`, a float's canonical
// text ("-d.ddde+X", "ddd.ddd"): false for any other form, which then takes
// the reader itself.
bool canonical_float_parts(std::string_view text, std::uint64_t& s, int& e, bool& negative) noexcept {
  const char* p = text.data();
  const char* const end = p + text.size();
  negative = p != end && *p == '-';
  if (negative) ++p;
  s = 0;
  e = 0;
  int digits = 0;
  bool fraction = false;
  for (; p != end; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      s = s * 10 + static_cast<std::uint64_t>(c - '0');
      ++digits;
      if (fraction) --e;
    } else if (c == '.' && !fraction) {
      fraction = true;
    } else {
      break;
    }
  }
  constexpr int max_kept_digits = 19;  // the reader keeps every digit up to here
  if (digits == 0 || digits > max_kept_digits) return false;
  if (p == end) return true;
  if (*p != 'e' || end - p < 3 || end - p > 5 || (p[1] != '+' && p[1] != '-')) return false;
  const bool exponent_negative = p[1] == '-';
  int x = 0;
  for (p += 2; p != end; ++p) {
    if (*p < '0' || *p > '9') return false;
    x = x * 10 + (*p - '0');
  }
  e += exponent_negative ? -x : x;
  return true;
}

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
      char text[max_float_text_length];
      double settled = n.as_float();
      if (!reread_canonical_float(settled, std::string_view(text, format_json_float(settled, text)))) {
        return false;
      }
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

bool reread_canonical_float(double& v, std::string_view text) {
  std::uint64_t s = 0;
  int e = 0;
  bool negative = false;
  if (canonical_float_parts(text, s, e, negative)) {
    // The reader turns the text into s and e, then computes s converted to
    // binary64, times or divided by the binary64 power 10^|e|. When s <= 2^53
    // and |e| <= 22 both operands are exact, so the one rounding gives the
    // nearest float to s * 10^e; the writer's digits are ones that the
    // nearest-float reading maps back to `v`.
    constexpr std::uint64_t exact_significand = std::uint64_t{1} << 53;
    constexpr int exact_power = 22;  // 10^22 is the largest power of ten binary64 holds exactly
    if (s <= exact_significand && e >= -exact_power && e <= exact_power) return true;
    // Otherwise the reader's own procedure, without reading a whole value.
    return json_reader_float(s, e, negative, v);
  }
  auto back = read_json_text(text);
  if (!back) return false;
  const JsonValue& number = back.value();
  VESSA_CHECK(number.is_number() && number.as_number().is_float(),
              "a written float read back as another kind");
  v = number.as_number().as_float();
  return true;
}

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

Result<std::string> write_normalized_json_text(const JsonValue& value, std::size_t capacity_hint) {
  std::string out;
  out.reserve(capacity_hint);
  if (write_json_text(value, out, &reread_canonical_float, recursion_limit)) return out;
  auto normalized = literal_roundtrip(value);
  if (!normalized) return std::move(normalized).error();
  return write_json_text(normalized.value());
}

Result<std::string> normalize_json(std::string_view text) {
  if (JsonTape::fits(text.size())) {
    auto tape = read_json_tape(text);
    if (!tape) return CoreError::invalid_json(tape.error().to_string());
    std::string out;
    if (write_canonical_json(tape.value(), out)) return out;
    // A float that does not read back: the literal route reports where.
  }
  return normalize_json_by_value(text);
}

Result<std::string> normalize_json_by_value(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::move(value).error();
  // Compact output is rarely longer than its input: one buffer of that size
  // usually holds it without growing.
  return write_normalized_json_text(value.value(), text.size());
}

}  // namespace vessa::core
