// orlo.vessa.core.v1.JsonSchema: the in-memory message, its field numbers and its
// one wire writer. The writer reads either a JsonSchema (a decoded span's, written
// again) or a schema document held on a tape (the span builder's schema arguments),
// and writes both through the same one pass, from the message's end back to its start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/json_tape.h"
#include "core/protobuf_struct.h"

namespace vessa::core {

/// Field numbers of orlo.vessa.core.v1.JsonSchema.
enum class JsonSchemaField : std::uint32_t {
  type = 1,
  properties = 2,
  items = 3,
  encoding = 4,
  decoded_type = 5,
  match_importance = 6,
};

/// The shape of a JSON value. `properties` is kept in key byte order, so a
/// schema always encodes to the same bytes. Owns its whole tree; copies deeply.
struct JsonSchema {
  std::int32_t type = 0;
  KeyOrderedMap<JsonSchema> properties;
  std::unique_ptr<JsonSchema> items;  // absent when null
  std::optional<std::int32_t> encoding;
  std::optional<std::int32_t> decoded_type;
  std::optional<double> match_importance;

  JsonSchema() = default;
  JsonSchema(const JsonSchema& other);
  JsonSchema& operator=(const JsonSchema& other);
  JsonSchema(JsonSchema&&) noexcept = default;
  JsonSchema& operator=(JsonSchema&&) noexcept = default;
  ~JsonSchema() = default;

  /// All six fields equal; `items` compared by content, floats by value.
  friend bool operator==(const JsonSchema& a, const JsonSchema& b);
};

/// The encoding of `schema` as a top-level message. Never fails.
std::string encode_json_schema(const JsonSchema& schema);

/// The encoding of the JsonSchema that the schema document at entry 0 of
/// `document` describes (`document` null: JSON null), read as the span builder
/// reads its schema arguments: each field from the member of the same name, a
/// missing or ill-typed member leaving it at the default, and the default schema
/// for a document that is not an object. The document is walked without
/// recursion, so any depth is safe. Never fails.
std::string encode_schema_document(const JsonTape* document);

}  // namespace vessa::core
