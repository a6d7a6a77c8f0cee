// Records shared between the core's areas and the bindings.
#pragma once

#include <string>

#include "core/json_value.h"

namespace vessa::core {

/// Everything export payload processing knows about one payload. Owns all fields.
struct ExportPayloadValueResult {
  JsonValue normalized_value;  // the payload after the round trip
  JsonValue decoded_value;     // normalized_value with the rules' member decoding applied
  std::string value_hash;      // hash of decoded_value
  JsonValue schema;            // schema document of decoded_value, annotated by the rules
  std::string schema_hash;     // hash of schema
  std::string proto_struct_bytes;  // Struct of normalized_value; empty unless it is an object
};

}  // namespace vessa::core
