// The tape road against the JsonValue road it replaced: for every text, the
// same canonical text, hash, Struct bytes and member count, byte for byte, or
// the same error text; and the same again with every container collapsed into
// its sink's piece as it closes (as large texts are read), against the tape
// road without; the tape's own writer, and the canonical text written as the
// text is read, also where that gives up for a tape (the text padded so that
// it does). The text's value read as a schema document by the span
// builder's writer encodes as the JsonSchema the JsonValue road reads from it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/hash.h"
#include "core/json_tape_read.h"
#include "core/normalize.h"
#include "core/protobuf_struct.h"
#include "fuzz/fuzz_check.h"
#include "tests/reference/proto_reference.h"

namespace {

using vessa::core::Result;

template <typename T>
std::string shown(const Result<T>& r) {
  if (!r) return "error: " + r.error().to_string();
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return std::string(r.value());
  } else {
    return std::to_string(r.value());
  }
}

// The JsonValue road: read, round trip, then the one step of each output.
Result<vessa::core::JsonValue> normalized_by_value(std::string_view text) {
  auto v = vessa::core::parse_json(text);
  if (!v) return std::move(v).error();
  return vessa::core::json_roundtrip_normalize(std::move(v).value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto by_value = normalized_by_value(text);
  const auto canonical = vessa::core::normalize_json_by_value(text);

  VESSA_FUZZ_CHECK(shown(vessa::core::normalize_json(text)) == shown(canonical));

  const std::string hash = canonical ? vessa::core::sha256_hex(canonical.value()) : shown(canonical);
  VESSA_FUZZ_CHECK(shown(vessa::core::deterministic_hash(text)) == hash);
  const auto both = vessa::core::normalize_and_hash(text);
  VESSA_FUZZ_CHECK(both.has_value() == canonical.has_value());
  if (both) {
    VESSA_FUZZ_CHECK(both.value().normalized == canonical.value());
    VESSA_FUZZ_CHECK(both.value().hash == hash);
  } else {
    VESSA_FUZZ_CHECK(both.error().to_string() == canonical.error().to_string());
  }

  std::string struct_bytes;
  std::string field_count;
  if (!by_value) {
    struct_bytes = field_count = "error: " + by_value.error().to_string();
  } else {
    const auto& v = by_value.value();
    struct_bytes = vessa::core::encode_struct(vessa::reference::json_object_to_struct(v));
    field_count = std::to_string(v.is_object() ? v.as_object().size() : 0);
  }
  VESSA_FUZZ_CHECK(shown(vessa::core::object_to_protobuf_struct_bytes(text)) == struct_bytes);
  vessa::core::StructBytesWriter writer;
  VESSA_FUZZ_CHECK(shown(writer.write(text)) == struct_bytes);
  VESSA_FUZZ_CHECK(shown(vessa::core::object_to_protobuf_struct_field_count(text)) == field_count);

  // Collapsing from the first byte on: the threshold 0.
  VESSA_FUZZ_CHECK(shown(vessa::core::normalize_json(text, 0)) == shown(vessa::core::normalize_json(text)));
  VESSA_FUZZ_CHECK(shown(vessa::core::deterministic_hash(text, 0)) == hash);
  const auto collapsed = vessa::core::normalize_and_hash(text, 0);
  VESSA_FUZZ_CHECK(collapsed.has_value() == both.has_value());
  if (collapsed) {
    VESSA_FUZZ_CHECK(collapsed.value().normalized == both.value().normalized);
    VESSA_FUZZ_CHECK(collapsed.value().hash == both.value().hash);
  } else {
    VESSA_FUZZ_CHECK(collapsed.error().to_string() == both.error().to_string());
  }
  VESSA_FUZZ_CHECK(shown(vessa::core::object_to_protobuf_struct_bytes(text, 0)) ==
                   shown(vessa::core::object_to_protobuf_struct_bytes(text)));
  vessa::core::StructBytesWriter collapsing(0);
  const auto bytes = collapsing.write(text);
  VESSA_FUZZ_CHECK(shown(bytes) == struct_bytes);
  if (bytes) {
    std::string moved(bytes.value().size(), '\0');
    collapsing.move_to(bytes.value(), moved.data());
    VESSA_FUZZ_CHECK(moved == struct_bytes);
  }
  VESSA_FUZZ_CHECK(shown(vessa::core::object_to_protobuf_struct_field_count(text, 0)) ==
                   shown(vessa::core::object_to_protobuf_struct_field_count(text)));

  // The text followed by whitespace fifteen times its length: objects out of
  // order in it now come within the first sixteenth, where the canonical
  // text builder gives up for a tape.
  const std::string padded = std::string(text) + std::string(15 * text.size(), ' ');
  VESSA_FUZZ_CHECK(shown(vessa::core::normalize_json(padded)) ==
                   shown(vessa::core::normalize_json_by_value(padded)));

  const auto document = vessa::core::parse_json(text);
  const auto tape = vessa::core::read_json_tape(text);
  VESSA_FUZZ_CHECK(document.has_value() == tape.has_value());
  if (tape) {
    // The tape's own writer, the road of a text given up on.
    std::string written;
    const bool ok = vessa::core::write_canonical_json(tape.value(), written);
    VESSA_FUZZ_CHECK(ok == canonical.has_value());
    if (ok) VESSA_FUZZ_CHECK(written == canonical.value());
  }
  if (document) {
    VESSA_FUZZ_CHECK(vessa::reference::encode_schema_document(&tape.value()) ==
                     vessa::core::encode_json_schema(vessa::reference::json_schema_from_value(document.value())));
  }
  return 0;
}
