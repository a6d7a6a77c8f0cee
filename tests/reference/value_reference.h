// Value-tree operations the core does without, kept for differential tests.
#pragma once

#include "core/json_value.h"

namespace vessa::reference {

/// A deep copy of `value` in which every object is rebuilt from its members
/// in ascending key byte order. Every JsonObject keeps that order already, so
/// the copy equals `value`; tests use it to show that hashing needs no sort.
core::JsonValue sort_keys_recursively(const core::JsonValue& value);

}  // namespace vessa::reference
