// The tape reader: a JSON text read into a tape (core/json_tape.h), with the
// JSON reader's failures.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/json_canonical.h"
#include "core/json_read.h"
#include "core/json_tape.h"

namespace vessa::core {

/// Reads exactly one JSON value into a tape, with the same failures, messages
/// and positions as `read_json_text`. The tape views `text`, which must outlive it.
/// With a `sink`, each container goes to it as it closes (see `TapeSink`).
Result<JsonTape, JsonReadError> read_json_tape(std::string_view text, TapeSink* sink = nullptr);

/// Reads exactly one JSON value as `read_json_tape` does, with the same
/// failures, and writes its canonical text into `out` as it goes, without a
/// tape. Nothing on success, and also when `out` gave up early
/// (`out.abandoned()`): the text is then to be read into a tape.
std::optional<JsonReadError> read_json_canonical(std::string_view text, CanonicalTextBuilder& out);

}  // namespace vessa::core
