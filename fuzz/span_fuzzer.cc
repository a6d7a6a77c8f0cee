// orlo.vessa.core.v1.Span bytes: decoding never crashes; the canonical check
// agrees with decode-then-encode, and so does its reorder mode when it takes a
// span; what is encoded decodes to the same span and encodes to itself.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/span_proto.h"
#include "fuzz/fuzz_check.h"
#include "tests/reference/proto_reference.h"

namespace {

using vessa::core::JsonSchema;

// Schemas compare their floats by value, so a NaN importance never equals itself.
bool has_nan_importance(const JsonSchema& s) {
  if (s.match_importance && std::isnan(*s.match_importance)) return true;
  if (s.items && has_nan_importance(*s.items)) return true;
  for (const auto& [key, child] : s.properties) {
    if (has_nan_importance(child)) return true;
  }
  return false;
}

bool has_nan_importance(const vessa::core::Span& span) {
  return (span.input_schema && has_nan_importance(*span.input_schema)) ||
         (span.output_schema && has_nan_importance(*span.output_schema));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = vessa::core::decode_span(bytes);
  std::string reordered;
  const bool takes_reorder = vessa::reference::reorder_span_maps(bytes, reordered);
  if (!decoded) {
    VESSA_FUZZ_CHECK(!takes_reorder);
    VESSA_FUZZ_CHECK(!vessa::core::is_canonical_span(bytes));
    VESSA_FUZZ_CHECK(!decoded.error().to_string().empty());
    return 0;
  }
  const std::string encoded = vessa::core::encode_span(decoded.value());
  VESSA_FUZZ_CHECK(vessa::core::is_canonical_span(bytes) == (encoded == bytes));
  VESSA_FUZZ_CHECK(vessa::core::is_canonical_span(encoded));
  if (takes_reorder) VESSA_FUZZ_CHECK(reordered == encoded);
  if (encoded == bytes) VESSA_FUZZ_CHECK(takes_reorder);

  auto again = vessa::core::decode_span(encoded);
  VESSA_FUZZ_CHECK(again.has_value());
  VESSA_FUZZ_CHECK(again.value() == decoded.value() || has_nan_importance(decoded.value()));
  VESSA_FUZZ_CHECK(vessa::core::encode_span(again.value()) == encoded);
  return 0;
}
