// google.protobuf.Struct bytes: decoding never crashes; the canonical check
// agrees with decode-then-encode; what is encoded decodes to the same Struct
// and encodes to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/protobuf_struct.h"
#include "core/span_proto.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = vessa::core::decode_struct(bytes);
  if (!decoded) {
    VESSA_FUZZ_CHECK(!vessa::core::is_canonical_struct(bytes));
    VESSA_FUZZ_CHECK(!decoded.error().to_string().empty());
    return 0;
  }
  const std::string encoded = vessa::core::encode_struct(decoded.value());
  VESSA_FUZZ_CHECK(vessa::core::is_canonical_struct(bytes) == (encoded == bytes));
  VESSA_FUZZ_CHECK(vessa::core::is_canonical_struct(encoded));

  auto again = vessa::core::decode_struct(encoded);
  VESSA_FUZZ_CHECK(again.has_value());
  VESSA_FUZZ_CHECK(again.value() == decoded.value());
  VESSA_FUZZ_CHECK(vessa::core::encode_struct(again.value()) == encoded);
  return 0;
}
