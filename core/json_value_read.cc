// The value reader: text to JsonValue.
#include <iterator>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json_read.h"

namespace vessa::core {
namespace {

using Kind = JsonReadErrorKind;

constexpr std::size_t initial_stack_capacity = 64;  // skips the smallest growth steps

}  // namespace

// Reads one value and hands it to `emit` as the argument of a JsonValue constructor,
// so that it is built where it is kept.
template <typename Emit>
bool JsonReader::read_element(Emit&& emit) {
  // Whitespace before the value is skipped here; at the end of the input there is no value at all,
  // so the error is the end-of-input kind rather than ExpectedValue.
  skip_whitespace();
  if (p_ == end_) return fail_at_end(Kind::EofWhileParsingValue);
  // json_value_start classifies by the first byte alone, and each case below reads the rest;
  // `emit` is called only after a full read succeeds, so a failed read emits nothing.
  switch (json_value_start(*p_)) {
    case JsonValueStart::String: {
      // Steps over the opening quote before the body is read; the view is copied into an owned
      // string before it is emitted.
      ++p_;
      std::string_view s;
      if (!read_string_body(s)) return false;
      emit(std::string(s));
      return true;
    }
    case JsonValueStart::Number: {
      JsonNumber n = JsonNumber::from_unsigned(0);
      if (!read_number_text(n)) return false;
      emit(n);
      return true;
    }
    case JsonValueStart::Array: {
      JsonArray items;
      if (!read_array_items(items)) return false;
      emit(std::move(items));
      return true;
    }
    case JsonValueStart::Object: {
      JsonObject object;
      if (!read_object_members(object)) return false;
      emit(std::move(object));
      return true;
    }
    case JsonValueStart::True:
      // The first letter was already matched by the classification, so only the remaining letters
      // are compared.
      ++p_;
      if (!read_literal("rue")) return false;
      emit(true);
      return true;
    case JsonValueStart::False:
      ++p_;
      if (!read_literal("alse")) return false;
      emit(false);
      return true;
    case JsonValueStart::Null:
      ++p_;
      if (!read_literal("ull")) return false;
      emit(nullptr);
      return true;
    case JsonValueStart::Other:
      break;
  }
  // A byte that cannot begin any value.
  return fail_past_next(Kind::ExpectedValue);
}

bool JsonReader::read_value(JsonValue& out) {
  // `out` is assigned only when a value was read in full; on failure it keeps what it held.
  return read_element([&out](auto&& v) { out = JsonValue(std::forward<decltype(v)>(v)); });
}

bool JsonReader::read_array_items(JsonArray& out) {
  if (!begin_array()) return false;
  // Elements collect on a stack shared by all levels, so that each array is
  // allocated once, at its exact size.
  const std::size_t base = value_stack_.size();
  // Reserved only on first use: the erase below keeps the capacity, so later arrays read by the
  // same reader reuse it.
  if (value_stack_.capacity() == 0) value_stack_.reserve(initial_stack_capacity);
  // Each element, nested arrays included, is built straight onto the stack; a nested array
  // consumes and erases its own elements above its own base, so when it returns, this array's
  // elements are again the top run from `base`.
  const auto push = [this](auto&& v) { value_stack_.emplace_back(std::forward<decltype(v)>(v)); };
  for (bool first = true;; first = false) {
    const JsonStep step = next_element(first);
    if (step == JsonStep::End) break;
    if (step == JsonStep::Failed) return false;
    if (!read_element(push)) return false;
  }
  // The iterator is taken only after the loop because emplace_back may reallocate the stack.
  // Example: with base 3 and two elements read the size is 5; both are moved into `out` and the
  // stack shrinks back to 3.
  const auto from = value_stack_.begin() + static_cast<std::ptrdiff_t>(base);
  out.assign(std::make_move_iterator(from), std::make_move_iterator(value_stack_.end()));
  value_stack_.erase(from, value_stack_.end());
  return true;
}

bool JsonReader::read_object_members(JsonObject& out) {
  if (!begin_object()) return false;
  const std::size_t base = member_stack_.size();
  if (member_stack_.capacity() == 0) member_stack_.reserve(initial_stack_capacity);
  std::string_view key;
  std::string escaped_key;  // a key decoded in the scratch buffer, which the value may reuse
  const auto push = [this, &key](auto&& v) {
    member_stack_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                               std::forward_as_tuple(std::forward<decltype(v)>(v)));
  };
  for (bool first = true;; first = false) {
    const JsonStep step = next_key(first, key);
    if (step == JsonStep::End) break;
    if (step == JsonStep::Failed) return false;
    // Detected by pointer identity with scratch_; the push lambda holds `key` by reference and
    // reads it only when the value is emitted, after the value's own read.
    if (key.data() == scratch_.data()) {
      escaped_key.assign(key);
      key = escaped_key;
    }
    if (!read_colon() || !read_element(push)) return false;
  }
  out = JsonObject::from_unsorted(take_members(base));  // later duplicates win
  return true;
}

std::vector<JsonMember> JsonReader::take_members(std::size_t base) {
  const auto from = member_stack_.begin() + static_cast<std::ptrdiff_t>(base);
  std::vector<JsonMember> members(std::make_move_iterator(from),
                                  std::make_move_iterator(member_stack_.end()));
  member_stack_.erase(from, member_stack_.end());
  return members;
}

// A failure in either the value read or the closing `finish` check returns the error the reader
// recorded.
Result<JsonValue, JsonReadError> read_json_text(std::string_view text) {
  JsonReader reader(text);
  JsonValue value;
  if (!reader.read_value(value) || !reader.finish()) return reader.take_error();
  return value;
}


}  // namespace vessa::core
