/*
 * Copies each run of plain bytes whole, then writes the escape of the byte that ends it, until the
 * input runs out.
 */
#include "core/json_string.h"

namespace vessa::core {

char* put_json_escaped(std::string_view s, char* out) noexcept {
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    const char* const run_end = find_json_string_special(p, end);
    std::memcpy(out, p, static_cast<std::size_t>(run_end - p));
    out += run_end - p;
    // A run that reaches `end` leaves no special byte to escape.
    if (run_end == end) return out;
    const auto b = static_cast<unsigned char>(*run_end);
    p = run_end + 1;
    out = put_json_escape(b, out);
  }
}

}  // namespace vessa::core
