// Small JSON values the encoder tests build on.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_value.h"
#include "core/normalize.h"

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

}  // namespace vessa::test
