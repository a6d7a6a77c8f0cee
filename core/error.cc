/*
 * Turns a CoreError into its message text with a prefix for its kind, and reports a broken
 * invariant by writing it to standard error and then throwing InternalFault.
 */
#include "core/error.h"

#include <cstdio>

namespace vessa::core {

std::string CoreError::to_string() const {
  switch (kind) {
    case CoreErrorKind::InvalidJson:
      return "invalid json: " + message;
    case CoreErrorKind::Serialization:
      return "serialization error: " + message;
  }
  return message;  // unreachable: every kind is handled above
}

void fault(const char* file, int line, std::string message) {
  std::fprintf(stderr, "vessa_core internal fault at %s:%d: %s\n", file, line, message.c_str());
  // Flushed before the throw, so the line is written out even if the exception ends the process.
  std::fflush(stderr);
  throw InternalFault(std::move(message));
}

}  // namespace vessa::core
