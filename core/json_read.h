// The JSON reader: text to JsonValue, or a positioned error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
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

}  // namespace vessa::core
