// Normalization: any JSON text to its one canonical compact text.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/block_cache.h"
#include "core/error.h"
#include "core/json_canonical.h"
#include "core/json_tape.h"
#include "core/json_value.h"

namespace vessa::core {

/// Reads one JSON text. A reader failure becomes an invalid-JSON error whose
/// message is the reader error's display text.
Result<JsonValue> parse_json(std::string_view text);

/// The value the reader gives back for the compact text of `value`: floats may
/// move to the float the reader makes of their shortest digits, and a value
/// nested 128 or more levels fails with a serialization error. `value` is only read.
Result<JsonValue> json_roundtrip_normalize(const JsonValue& value);

/// The same round trip for a caller that gives up its value: floats are fixed
/// in place and the value is returned without a copy.
Result<JsonValue> json_roundtrip_normalize(JsonValue&& value);

/// The round trip of a value held as a tape, in place: every float settled as
/// `json_roundtrip_normalize` settles it. Fails as that operation does, with
/// the same message, for a value nested 128 or more levels or a float that
/// does not read back; the tape is then left as it was.
std::optional<CoreError> roundtrip_tape(JsonTape& tape);

/// `write_json_text(json_roundtrip_normalize(value))`, written at once without
/// building the normalized value. `capacity_hint` sizes the first buffer.
Result<std::string> write_normalized_json_text(const JsonValue& value,
                                               std::size_t capacity_hint = 0);

/// A canonical text held where it was written: the buffer the writer wrote it
/// into (neither zero-filled first nor copied after), the pieces of a
/// `CanonicalTextSink`, or the literal route's string.
class CanonicalText {
 public:
  explicit CanonicalText(std::string text) : string_(std::move(text)) {}
  CanonicalText(CharBlock buffer, std::size_t size)
      : buffer_(std::move(buffer)), size_(size) {}
  explicit CanonicalText(std::unique_ptr<CanonicalTextSink> sink) : sink_(std::move(sink)) {}

  std::string_view view() const noexcept {
    if (sink_ != nullptr) return sink_->text();
    if (buffer_ != nullptr) return {buffer_.get(), size_};
    return string_;
  }
  operator std::string_view() const noexcept { return view(); }
  friend bool operator==(const CanonicalText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const CanonicalText& a, const CanonicalText& b) noexcept {
    return a.view() == b.view();
  }

 private:
  std::string string_;
  CharBlock buffer_;
  std::size_t size_ = 0;
  std::unique_ptr<CanonicalTextSink> sink_;
};

/// The canonical compact text of a JSON text. Read into a tape and written
/// from it (with a `CanonicalTextSink` from `collapse_from` bytes on); a text
/// the tape cannot take goes the route below.
Result<CanonicalText> write_normalized_json(std::string_view text,
                                            std::size_t collapse_from = collapse_text_size);

/// The same text as a string.
Result<std::string> normalize_json(std::string_view text, std::size_t collapse_from = collapse_text_size);

/// The same text by the literal route: `parse_json`, `json_roundtrip_normalize`,
/// `write_json_text`. The fast route is tested against it.
Result<std::string> normalize_json_by_value(std::string_view text);

}  // namespace vessa::core
