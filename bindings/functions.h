// The bodies of the module's functions: convert arguments already bound by the
// frame, call the core, and build the result objects.
#pragma once

#include <optional>

#include "bindings/frame.h"

namespace vessa::bindings {

Outcome normalize_json(Text payload_json);
Outcome deterministic_hash(Text payload_json);
Outcome normalize_and_hash(Text payload_json);

}  // namespace vessa::bindings
