// The JSON reader: its positioned errors, the cursor with the lexical
// procedures all readers share, and three readers on it: text to JsonValue
// (core/json_value_read.cc), value by value for records read straight from the
// text (core/json_pull_read.cc) and a syntax check that builds nothing
// (core/json_skip.cc). The tape reader is core/json_tape_read.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_lex.h"
#include "core/json_number.h"
#include "core/json_string.h"
#include "core/json_value.h"

namespace vessa::core {

/// What went wrong; fixes the message text (see `JsonReadError::message`).
enum class JsonReadErrorKind : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
  Message,  // a built message (typed reading): "invalid type: ...", "duplicate field `...`"
};

/// The reader's failure: kind, 1-based line and byte column (0 and 0 when unknown),
/// and the built text for `JsonReadErrorKind::Message`.
struct JsonReadError {
  JsonReadErrorKind kind;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string built;

  /// The message without position.
  std::string message() const;
  /// The message, then " at line L column C" when line != 0.
  std::string to_string() const;
};

/// Reads exactly one JSON value, optionally surrounded by whitespace.
Result<JsonValue, JsonReadError> read_json_text(std::string_view text);

/// Containers one text may nest: the 128th opening bracket fails.
constexpr std::uint8_t json_nesting_limit = 128;

/// The next value as its first byte announces it (see `JsonReader::peek`).
enum class JsonToken : std::uint8_t { Null, Bool, Number, String, Array, Object, EndOfText, Other };

/// How the readers that build a value fail on a number text the scanner
/// refused: the kind, and the byte past which it is reported. The skip
/// reader words every syntax fault as "invalid number" and converts nothing.
struct NumberFailure {
  JsonReadErrorKind kind;
  const char* at;
};
constexpr NumberFailure value_number_failure(const JsonNumberText& n) noexcept {
  switch (n.fault) {
    case NumberTextFault::EndOfText:
      return {JsonReadErrorKind::EofWhileParsingValue, n.end};
    case NumberTextFault::OutOfRange:
      return {JsonReadErrorKind::NumberOutOfRange, n.out_of_range_at};
    case NumberTextFault::None:
    case NumberTextFault::Invalid:
      break;
  }
  return {JsonReadErrorKind::InvalidNumber, n.end};
}

/// Outcome of stepping through an array or object: one more element or member
/// follows, the closing bracket was consumed, or the read failed.
enum class JsonStep : std::uint8_t { Item, End, Failed };

/// A forward-only reader over one UTF-8 text. It reads `JsonValue`s, or lets a
/// record reader drive it value by value. Every operation that can fail returns
/// false (or `JsonStep::Failed`) and keeps the failure for `take_error`; after a
/// failure the reader must not be used for anything else. The text must outlive it.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) noexcept;

  /// Reads one value into `out`, with the nesting limit; leading whitespace is skipped.
  [[nodiscard]] bool read_value(JsonValue& out);
  /// Skips whitespace and fails with "trailing characters" if any byte is left.
  [[nodiscard]] bool finish();

  /// Skips whitespace and names the next value by its first byte, consuming nothing:
  /// `EndOfText` at the end, `Other` for a byte that cannot start a value.
  JsonToken peek() noexcept;

  /// The scalar reads below each follow a `peek` that named their kind (a fault otherwise).
  /// Each leaves the reader just past the value.
  [[nodiscard]] bool read_null();
  [[nodiscard]] bool read_bool(bool& out);
  [[nodiscard]] bool read_number(JsonNumber& out);
  /// `out` views the text or the scratch buffer and is valid until the next read.
  [[nodiscard]] bool read_string(std::string_view& out);

  /// Consumes the `[` that `peek` named, counting it against the nesting limit.
  [[nodiscard]] bool begin_array();
  /// Positions the reader before the next element (pass `first` for the first call)
  /// or consumes the `]`.
  JsonStep next_element(bool first);
  /// For an array whose record takes no more elements: consumes the `]`; a further
  /// element fails with "trailing characters".
  [[nodiscard]] bool end_array();

  /// Consumes the `{` that `peek` named, counting it against the nesting limit.
  [[nodiscard]] bool begin_object();
  /// Reads the next member's key (pass `first` for the first call), leaving the
  /// reader just past its closing quote, or consumes the `}`. `key` is valid until
  /// the next read.
  JsonStep next_key(bool first, std::string_view& key);
  /// Consumes the `:` between a key and its value.
  [[nodiscard]] bool read_colon();

  /// Checks the syntax of one value and builds nothing. No nesting limit, and
  /// iterative, so any depth is safe.
  [[nodiscard]] bool skip_value();

  /// Fails with "invalid type: {found}, expected {expected}" at the current offset.
  [[nodiscard]] bool fail_invalid_type(std::string_view found, std::string_view expected);
  /// Fails with "invalid value: {found}, expected {expected}" at the current offset.
  [[nodiscard]] bool fail_invalid_value(std::string_view found, std::string_view expected);
  /// Reads the next value to describe it, then fails with the invalid-type message;
  /// arrays and objects are not consumed and the failure points at their bracket.
  /// A syntax error met on the way is reported instead.
  [[nodiscard]] bool fail_unexpected(std::string_view expected);
  /// Fails with the built `text` at the current offset.
  [[nodiscard]] bool fail_message(std::string text);

  /// Byte offset of the next unread byte.
  std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
  /// The failure of the last failed operation, with its line and column.
  JsonReadError take_error();

  // The reader's own procedures, for readers that keep the position themselves
  // and hand it over only for these (the tape reader, core/json_tape_read.cc).

  /// The next unread byte, and moving it.
  const char* position() const noexcept { return p_; }
  void seek(const char* p) noexcept { p_ = p; }
  /// Reads on a string whose content starts at `start` from the position, its
  /// first byte that is not plain content (an escape, a fault or the end),
  /// leaving the reader past its closing quote. `out` receives the decoded
  /// content, in the scratch buffer, valid until the next read.
  [[gnu::noinline]] bool read_escaped_string_body(const char* start, std::string_view& out);
  /// Reads the remaining bytes `rest` of a literal from the position.
  [[nodiscard]] bool read_literal(const char* rest);
  /// Records the failure `kind` at byte offset `offset`; returns false.
  bool fail(JsonReadErrorKind kind, std::size_t offset);

 private:
  bool fail_here(JsonReadErrorKind kind) { return fail(kind, offset()); }
  bool fail_past_next(JsonReadErrorKind kind) { return fail(kind, offset() + 1); }
  bool fail_at_end(JsonReadErrorKind kind) { return fail(kind, size()); }
  // Turns the result of a fail_* call into the failed step.
  static JsonStep failed_step(bool) { return JsonStep::Failed; }
  // Before an array's element or an object's member (next_element, next_key):
  // `close` ends the container; after the first item a comma comes first, and
  // a value after it.
  JsonStep next_item(bool first, char close, JsonReadErrorKind end_of_text,
                     JsonReadErrorKind no_comma);
  std::size_t size() const noexcept { return static_cast<std::size_t>(end_ - begin_); }
  [[gnu::always_inline]] void skip_whitespace() noexcept { p_ = skip_json_whitespace(p_, end_); }
  bool read_string_body(std::string_view& out);
  bool read_hex4(std::uint32_t& out);
  // The number at the position (its minus sign or first digit).
  bool read_number_text(JsonNumber& out);
  std::size_t offset_of(const char* p) const noexcept { return static_cast<std::size_t>(p - begin_); }
  template <typename Emit>
  bool read_element(Emit&& emit);
  bool read_array_items(JsonArray& out);
  bool read_object_members(JsonObject& out);
  std::vector<JsonMember> take_members(std::size_t base);
  bool skip_string_body();
  bool skip_number();

  const char* begin_;
  const char* p_;
  const char* end_;
  std::uint8_t depth_ = json_nesting_limit;  // remaining levels
  std::string scratch_;
  std::vector<JsonValue> value_stack_;    // elements of the arrays being read
  std::vector<JsonMember> member_stack_;  // members of the objects being read
  JsonReadErrorKind error_kind_ = JsonReadErrorKind::Message;
  std::size_t error_offset_ = 0;
  std::string error_text_;
};

/// The found text of a number in typed-reading messages: "integer `-5`",
/// "floating point `2.5`".
std::string json_found_number(const JsonNumber& n);
/// The found text of a string in typed-reading messages: "string \"...\"", with
/// quotes, backslashes, controls and invisible characters escaped.
std::string json_found_string(std::string_view s);

// Most strings have no escape: one scan finds their closing quote, here
// inline; the rest, escapes and errors, goes out of line.
inline bool JsonReader::read_string_body(std::string_view& out) {
  const char* const start = p_;
  const char* const stop = find_json_string_special(start, end_);
  if (stop != end_ && *stop == '"') [[likely]] {
    out = std::string_view(start, static_cast<std::size_t>(stop - start));
    p_ = stop + 1;
    return true;
  }
  p_ = stop;
  return read_escaped_string_body(start, out);
}

}  // namespace vessa::core
