/*
 * Rebuilds a JsonValue tree bottom-up so that every object, at any depth, passes through
 * JsonObject::from_unsorted, which sets the key order. Scalars are copied unchanged.
 */
#include "tests/reference/value_reference.h"

#include <utility>
#include <vector>

namespace vessa::reference {

core::JsonValue sort_keys_recursively(const core::JsonValue& value) {
  switch (value.kind()) {
    case core::JsonValue::Kind::Null:
    case core::JsonValue::Kind::Bool:
    case core::JsonValue::Kind::Number:
    case core::JsonValue::Kind::String:
      return value;
    case core::JsonValue::Kind::Array: {
      core::JsonArray elements;
      elements.reserve(value.as_array().size());
      for (const core::JsonValue& element : value.as_array()) {
        // Recursion sorts objects nested inside arrays too.
        elements.push_back(sort_keys_recursively(element));
      }
      return core::JsonValue(std::move(elements));
    }
    case core::JsonValue::Kind::Object: {
      std::vector<core::JsonMember> members;
      members.reserve(value.as_object().size());
      for (const core::JsonMember& member : value.as_object()) {
        // Each key is kept as it is; only its value is rebuilt.
        members.emplace_back(member.first, sort_keys_recursively(member.second));
      }
      // The members arrive in their current order, and from_unsorted is what sorts them.
      return core::JsonValue(core::JsonObject::from_unsorted(std::move(members)));
    }
  }
  return value;  // unreachable: every kind is handled above
}

}  // namespace vessa::reference
