// Small JSON values the encoder tests build on.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_tape.h"
#include "core/json_tape_read.h"
#include "core/json_value.h"
#include "core/json_write.h"
#include "core/normalize.h"
#include "tests/reference/proto_reference.h"

namespace vessa::test {

/// The value of a JSON text the test knows to be valid.
inline core::JsonValue parse(std::string_view text) { return core::parse_json(text).value(); }

/// {key: value}.
inline core::JsonValue object_of(std::string key, core::JsonValue value) {
  std::vector<core::JsonMember> members;
  members.emplace_back(std::move(key), std::move(value));
  return core::JsonValue(core::JsonObject::from_sorted_unique(std::move(members)));
}

/// {"a": {"a": ... {"a": null}}}: `levels` objects, a member at the deepest one.
inline core::JsonValue nested_objects(int levels) {
  core::JsonValue v;
  for (int i = 0; i < levels; ++i) v = object_of("a", std::move(v));
  return v;
}

/// A schema document on a tape read from the document's text, which it keeps
/// for the tape's views, and encoded as the span builder takes it (get()).
/// Never copied or moved.
class DocumentTape {
 public:
  explicit DocumentTape(const core::JsonValue& document)
      : text_(core::write_json_text(document)),
        tape_(core::read_json_tape(text_).value()),
        encoded_(reference::encode_schema_document(&tape_)) {}
  DocumentTape(const DocumentTape&) = delete;
  DocumentTape& operator=(const DocumentTape&) = delete;

  const core::JsonTape* tape() const noexcept { return &tape_; }
  std::string_view get() const noexcept { return encoded_; }

 private:
  std::string text_;
  core::JsonTape tape_;
  std::string encoded_;
};

}  // namespace vessa::test
