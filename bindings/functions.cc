#include "bindings/functions.h"

#include "core/hash.h"
#include "core/json_write.h"
#include "core/normalize.h"

namespace vessa::bindings {

Outcome normalize_json(Text payload_json) {
  auto text = core::normalize_json(payload_json.view());
  if (!text) return text.error();
  return to_py_str(text.value());
}

Outcome deterministic_hash(Text payload_json) {
  auto hash = core::deterministic_hash(payload_json.view());
  if (!hash) return hash.error();
  return to_py_str(hash.value());
}

Outcome normalize_and_hash(Text payload_json) {
  auto r = core::normalize_and_hash(payload_json.view());
  if (!r) return r.error();
  return to_py_tuple(to_py_str(r->normalized), to_py_str(r->hash));
}

}  // namespace vessa::bindings
