#include "core/span_proto.h"

#include <bit>
#include <cstring>
#include <limits>
#include <utility>

namespace vessa::core {
namespace {

template <typename E>
constexpr std::uint32_t number(E field) {
  return static_cast<std::uint32_t>(field);
}

// ---- Encoding: a size pass that records every nested message's size in
// pre-order, then a write pass into one buffer that consumes them in order.

std::size_t schema_body_size(const JsonSchema& schema, NestedSizes& sizes);
char* write_schema_body(const JsonSchema& schema, NestedSizes& sizes, char* out);

// A default schema, and only a default schema, has an empty body: every field of
// a schema that differs from the default writes at least its key.
std::size_t schema_body_size(const JsonSchema& schema, NestedSizes& sizes) {
  std::size_t total = varint_field_size(number(JsonSchemaField::type), as_varint(schema.type));
  for (const auto& [key, value] : schema.properties) {
    std::size_t slot = sizes.reserve();
    std::size_t body = schema_body_size(value, sizes);
    sizes.fill(slot, body);
    std::size_t entry = (key.empty() ? 0 : 1 + delimited_size(key.size())) +
                        (body == 0 ? 0 : 1 + delimited_size(body));
    total += key_size(number(JsonSchemaField::properties)) + delimited_size(entry);
  }
  if (schema.items) {
    total += nested_field_size(number(JsonSchemaField::items), sizes,
                               [&] { return schema_body_size(*schema.items, sizes); });
  }
  if (schema.encoding) {
    total += key_size(number(JsonSchemaField::encoding)) + varint_size(as_varint(*schema.encoding));
  }
  if (schema.decoded_type) {
    total += key_size(number(JsonSchemaField::decoded_type)) +
             varint_size(as_varint(*schema.decoded_type));
  }
  if (schema.match_importance) total += key_size(number(JsonSchemaField::match_importance)) + 8;
  return total;
}

char* write_schema_body(const JsonSchema& schema, NestedSizes& sizes, char* out) {
  out = put_varint_field(out, number(JsonSchemaField::type), as_varint(schema.type));
  for (const auto& [key, value] : schema.properties) {
    std::size_t body = sizes.peek();
    std::size_t entry = (key.empty() ? 0 : 1 + delimited_size(key.size())) +
                        (body == 0 ? 0 : 1 + delimited_size(body));
    out = put_key(out, number(JsonSchemaField::properties), WireType::LengthDelimited);
    out = put_varint(out, entry);
    out = put_string_field(out, number(MapEntryField::key), key);
    sizes.take();
    if (body == 0) continue;
    out = put_key(out, number(MapEntryField::value), WireType::LengthDelimited);
    out = put_varint(out, body);
    out = write_schema_body(value, sizes, out);
  }
  if (schema.items) {
    out = put_nested_header(out, number(JsonSchemaField::items), sizes);
    out = write_schema_body(*schema.items, sizes, out);
  }
  if (schema.encoding) {
    out = put_key(out, number(JsonSchemaField::encoding), WireType::Varint);
    out = put_varint(out, as_varint(*schema.encoding));
  }
  if (schema.decoded_type) {
    out = put_key(out, number(JsonSchemaField::decoded_type), WireType::Varint);
    out = put_varint(out, as_varint(*schema.decoded_type));
  }
  if (schema.match_importance) {
    out = put_key(out, number(JsonSchemaField::match_importance), WireType::SixtyFourBit);
    out = put_double(out, *schema.match_importance);
  }
  return out;
}

std::size_t status_body_size(const SpanStatus& status) {
  return varint_field_size(number(SpanStatusField::code), as_varint(status.code)) +
         string_field_size(number(SpanStatusField::message), status.message);
}

char* write_status_body(const SpanStatus& status, char* out) {
  out = put_varint_field(out, number(SpanStatusField::code), as_varint(status.code));
  return put_string_field(out, number(SpanStatusField::message), status.message);
}

template <typename T>  // Timestamp or Duration
std::size_t time_body_size(const T& time) {
  return varint_field_size(number(TimeField::seconds), as_varint(time.seconds)) +
         varint_field_size(number(TimeField::nanos), as_varint(time.nanos));
}

template <typename T>
char* write_time_body(const T& time, char* out) {
  out = put_varint_field(out, number(TimeField::seconds), as_varint(time.seconds));
  return put_varint_field(out, number(TimeField::nanos), as_varint(time.nanos));
}

// ---- Decoding.

constexpr std::string_view invalid_utf8 = "invalid string value: data is not UTF-8 encoded";

// Decodes messages from one buffer. Each `*_fields` function reads the fields
// of one message up to `end` into its target, merging into what is already
// there; on failure it returns false with error_ set and the path extended by
// the fields the failure passed out of.
class Decoder {
 public:
  explicit Decoder(std::string_view data) noexcept : cursor_(data) {}

  ProtoDecodeError take_error() && { return std::move(error_); }

  bool span_fields(Span& span, std::size_t end, std::uint32_t budget);
  bool struct_fields(Struct& s, std::size_t end, std::uint32_t budget);

 private:
  bool fail(std::string description) {
    error_.description = std::move(description);
    return false;
  }
  bool trail(std::string_view message, std::string_view field) {
    error_.path.push_back({message, field});
    return false;
  }

  bool read_key(std::uint32_t& field, WireType& type) {
    std::uint64_t key = 0;
    if (!cursor_.read_varint(key)) return fail("invalid varint");
    if (key > std::numeric_limits<std::uint32_t>::max()) {
      return fail("invalid key value: " + std::to_string(key));
    }
    std::uint64_t wire = key & 7;
    if (wire > 5) return fail("invalid wire type value: " + std::to_string(wire));
    type = static_cast<WireType>(wire);
    field = static_cast<std::uint32_t>(key >> 3);
    if (field == 0) return fail("invalid tag value: 0");
    return true;
  }

  bool expect(WireType found, WireType expected) {
    if (found == expected) return true;
    std::string text = "invalid wire type: ";
    text += wire_type_name(found);
    text += " (expected ";
    text += wire_type_name(expected);
    text += ')';
    return fail(std::move(text));
  }

  bool read_varint(WireType type, std::uint64_t& v) {
    if (!expect(type, WireType::Varint)) return false;
    if (!cursor_.read_varint(v)) return fail("invalid varint");
    return true;
  }

  bool read_int32(WireType type, std::int32_t& v) {
    std::uint64_t raw = 0;
    if (!read_varint(type, raw)) return false;
    v = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw & 0xFFFFFFFFu));
    return true;
  }

  bool read_int64(WireType type, std::int64_t& v) {
    std::uint64_t raw = 0;
    if (!read_varint(type, raw)) return false;
    v = static_cast<std::int64_t>(raw);
    return true;
  }

  bool read_bool(WireType type, bool& v) {
    std::uint64_t raw = 0;
    if (!read_varint(type, raw)) return false;
    v = raw != 0;
    return true;
  }

  bool read_double(WireType type, double& v) {
    if (!expect(type, WireType::SixtyFourBit)) return false;
    std::uint64_t raw = 0;
    if (!cursor_.read_fixed64(raw)) return fail("buffer underflow");
    v = std::bit_cast<double>(raw);
    return true;
  }

  bool read_length(std::uint64_t& length) {
    if (!cursor_.read_varint(length)) return fail("invalid varint");
    if (length > cursor_.remaining()) return fail("buffer underflow");
    return true;
  }

  bool read_string(WireType type, std::string& out) {
    if (!expect(type, WireType::LengthDelimited)) return false;
    std::uint64_t length = 0;
    if (!read_length(length)) return false;
    std::string_view bytes = cursor_.take(static_cast<std::size_t>(length));
    if (!is_valid_utf8(bytes)) return fail(std::string(invalid_utf8));
    out.assign(bytes);
    return true;
  }

  // Enters a nested message, a map entry or a group's body: needs budget left.
  // Reads the length and decodes the body with one less.
  template <typename F>
  bool nested(std::uint32_t budget, F&& fields) {
    if (budget == 0) return fail("recursion limit reached");
    std::uint64_t length = 0;
    if (!read_length(length)) return false;
    std::size_t end = cursor_.position() + static_cast<std::size_t>(length);
    if (!fields(end, budget - 1)) return false;
    if (cursor_.position() != end) return fail("delimited length exceeded");
    return true;
  }

  // A message-typed field: declared length-delimited.
  template <typename F>
  bool message(WireType type, std::uint32_t budget, F&& fields) {
    if (!expect(type, WireType::LengthDelimited)) return false;
    return nested(budget, std::forward<F>(fields));
  }

  // An optional message field: present from its first occurrence, later ones merge.
  template <typename T, typename F>
  bool optional_message(WireType type, std::uint32_t budget, std::optional<T>& target,
                        F&& fields) {
    if (!expect(type, WireType::LengthDelimited)) return false;
    if (!target) target.emplace();
    return nested(budget, [&](std::size_t end, std::uint32_t inner) {
      return fields(*target, end, inner);
    });
  }

  bool skip_field(std::uint32_t field, WireType type, std::uint32_t budget) {
    switch (type) {
      case WireType::Varint: {
        std::uint64_t ignored = 0;
        if (!cursor_.read_varint(ignored)) return fail("invalid varint");
        return true;
      }
      case WireType::SixtyFourBit:
        if (!cursor_.skip(8)) return fail("buffer underflow");
        return true;
      case WireType::ThirtyTwoBit:
        if (!cursor_.skip(4)) return fail("buffer underflow");
        return true;
      case WireType::LengthDelimited: {
        std::uint64_t length = 0;
        if (!read_length(length)) return false;
        cursor_.skip(static_cast<std::size_t>(length));
        return true;
      }
      case WireType::StartGroup: {
        if (budget == 0) return fail("recursion limit reached");
        for (;;) {
          std::uint32_t inner_field = 0;
          WireType inner_type = WireType::Varint;
          if (!read_key(inner_field, inner_type)) return false;
          if (inner_type == WireType::EndGroup) {
            if (inner_field != field) return fail("unexpected end group tag");
            return true;
          }
          if (!skip_field(inner_field, inner_type, budget - 1)) return false;
        }
      }
      case WireType::EndGroup:
        return fail("unexpected end group tag");
    }
    return true;  // unreachable: every wire type is handled above
  }

  // One map entry: key (field 1) and value (field 2), each defaulting when missing.
  template <typename V, typename F>
  bool entry_fields(std::string& key, V& value, std::size_t end, std::uint32_t budget,
                    F decode_value) {
    while (cursor_.position() < end) {
      std::uint32_t field = 0;
      WireType type = WireType::Varint;
      if (!read_key(field, type)) return false;
      if (field == number(MapEntryField::key)) {
        if (!read_string(type, key)) return false;
      } else if (field == number(MapEntryField::value)) {
        if (!message(type, budget, [&](std::size_t e, std::uint32_t b) {
              return (this->*decode_value)(value, e, b);
            })) {
          return false;
        }
      } else if (!skip_field(field, type, budget)) {
        return false;
      }
    }
    return true;
  }

  // A map field, whatever wire type its key names: appends the entry, keeping
  // `sorted` while the keys arrive in ascending order.
  template <typename V, typename F>
  bool map_entry(std::vector<std::pair<std::string, V>>& entries, bool& sorted,
                 std::uint32_t budget, F decode_value) {
    std::string key;
    V value{};
    if (!nested(budget, [&](std::size_t e, std::uint32_t b) {
          return entry_fields(key, value, e, b, decode_value);
        })) {
      return false;
    }
    if (entries.empty() || entries.back().first < key) {
      entries.emplace_back(std::move(key), std::move(value));
    } else if (entries.back().first == key) {
      entries.back().second = std::move(value);
    } else {
      entries.emplace_back(std::move(key), std::move(value));
      sorted = false;
    }
    return true;
  }

  template <typename V>
  static KeyOrderedMap<V> adopt(std::vector<std::pair<std::string, V>> entries, bool sorted) {
    return sorted ? KeyOrderedMap<V>::from_sorted_unique(std::move(entries))
                  : KeyOrderedMap<V>::from_unsorted(std::move(entries));
  }

  bool value_fields(Value& value, std::size_t end, std::uint32_t budget);
  bool list_fields(ListValue& list, std::size_t end, std::uint32_t budget);
  bool schema_fields(JsonSchema& schema, std::size_t end, std::uint32_t budget);
  bool status_fields(SpanStatus& status, std::size_t end, std::uint32_t budget);
  template <typename T>
  bool time_fields(T& time, std::string_view message, std::size_t end, std::uint32_t budget);

  WireCursor cursor_;
  ProtoDecodeError error_;
};

bool Decoder::struct_fields(Struct& s, std::size_t end, std::uint32_t budget) {
  auto entries = std::move(s.fields).release();
  bool sorted = true;
  while (cursor_.position() < end) {
    std::uint32_t field = 0;
    WireType type = WireType::Varint;
    if (!read_key(field, type)) return false;
    if (field == number(StructField::fields)) {
      // Map fields are read as length-delimited whatever wire type the key names.
      if (!map_entry(entries, sorted, budget, &Decoder::value_fields)) {
        return trail("Struct", "fields");
      }
    } else if (!skip_field(field, type, budget)) {
      return false;
    }
  }
  s.fields = adopt(std::move(entries), sorted);
  return true;
}

bool Decoder::value_fields(Value& value, std::size_t end, std::uint32_t budget) {
  while (cursor_.position() < end) {
    std::uint32_t field = 0;
    WireType type = WireType::Varint;
    if (!read_key(field, type)) return false;
    bool ok = true;
    switch (static_cast<ValueField>(field)) {
      case ValueField::null_value: {
        NullValue null;
        ok = read_int32(type, null.number);
        if (ok) value.set(null);
        break;
      }
      case ValueField::number_value: {
        double v = 0;
        ok = read_double(type, v);
        if (ok) value.set(v);
        break;
      }
      case ValueField::string_value: {
        std::string v;
        ok = read_string(type, v);
        if (ok) value.set(std::move(v));
        break;
      }
      case ValueField::bool_value: {
        bool v = false;
        ok = read_bool(type, v);
        if (ok) value.set(v);
        break;
      }
      // A repeated struct or list member merges into the one already set.
      case ValueField::struct_value:
        ok = expect(type, WireType::LengthDelimited);
        if (!ok) break;
        if (value.kind() != Value::Kind::Struct) value.set(Struct{});
        ok = nested(budget, [&](std::size_t e, std::uint32_t b) {
          return struct_fields(value.as_struct(), e, b);
        });
        break;
      case ValueField::list_value:
        ok = expect(type, WireType::LengthDelimited);
        if (!ok) break;
        if (value.kind() != Value::Kind::List) value.set(ListValue{});
        ok = nested(budget, [&](std::size_t e, std::uint32_t b) {
          return list_fields(value.as_list(), e, b);
        });
        break;
      default:
        if (!skip_field(field, type, budget)) return false;
        continue;
    }
    if (!ok) return trail("Value", "kind");
  }
  return true;
}

bool Decoder::list_fields(ListValue& list, std::size_t end, std::uint32_t budget) {
  while (cursor_.position() < end) {
    std::uint32_t field = 0;
    WireType type = WireType::Varint;
    if (!read_key(field, type)) return false;
    if (field == number(ListValueField::values)) {
      if (!expect(type, WireType::LengthDelimited)) return trail("ListValue", "values");
      Value& element = list.values.emplace_back();
      if (!nested(budget, [&](std::size_t e, std::uint32_t b) {
            return value_fields(element, e, b);
          })) {
        return trail("ListValue", "values");
      }
    } else if (!skip_field(field, type, budget)) {
      return false;
    }
  }
  return true;
}

bool Decoder::schema_fields(JsonSchema& schema, std::size_t end, std::uint32_t budget) {
  auto entries = std::move(schema.properties).release();
  bool sorted = true;
  while (cursor_.position() < end) {
    std::uint32_t field = 0;
    WireType type = WireType::Varint;
    if (!read_key(field, type)) return false;
    switch (static_cast<JsonSchemaField>(field)) {
      case JsonSchemaField::type:
        if (!read_int32(type, schema.type)) return trail("JsonSchema", "r#type");
        break;
      case JsonSchemaField::properties:
        if (!map_entry(entries, sorted, budget, &Decoder::schema_fields)) {
          return trail("JsonSchema", "properties");
        }
        break;
      case JsonSchemaField::items: {
        bool ok = expect(type, WireType::LengthDelimited);
        if (ok) {
          if (!schema.items) schema.items = std::make_unique<JsonSchema>();
          ok = nested(budget, [&](std::size_t e, std::uint32_t b) {
            return schema_fields(*schema.items, e, b);
          });
        }
        if (!ok) return trail("JsonSchema", "items");
        break;
      }
      case JsonSchemaField::encoding:
        if (!read_int32(type, schema.encoding.emplace())) return trail("JsonSchema", "encoding");
        break;
      case JsonSchemaField::decoded_type:
        if (!read_int32(type, schema.decoded_type.emplace())) {
          return trail("JsonSchema", "decoded_type");
        }
        break;
      case JsonSchemaField::match_importance:
        if (!read_double(type, schema.match_importance.emplace())) {
          return trail("JsonSchema", "match_importance");
        }
        break;
      default:
        if (!skip_field(field, type, budget)) return false;
        break;
    }
  }
  schema.properties = adopt(std::move(entries), sorted);
  return true;
}

bool Decoder::status_fields(SpanStatus& status, std::size_t end, std::uint32_t budget) {
  while (cursor_.position() < end) {
    std::uint32_t field = 0;
    WireType type = WireType::Varint;
    if (!read_key(field, type)) return false;
    if (field == number(SpanStatusField::code)) {
      if (!read_int32(type, status.code)) return trail("SpanStatus", "code");
    } else if (field == number(SpanStatusField::message)) {
      if (!read_string(type, status.message)) return trail("SpanStatus", "message");
    } else if (!skip_field(field, type, budget)) {
      return false;
    }
  }
  return true;
}

template <typename T>
bool Decoder::time_fields(T& time, std::string_view message, std::size_t end,
                          std::uint32_t budget) {
  while (cursor_.position() < end) {
    std::uint32_t field = 0;
    WireType type = WireType::Varint;
    if (!read_key(field, type)) return false;
    if (field == number(TimeField::seconds)) {
      if (!read_int64(type, time.seconds)) return trail(message, "seconds");
    } else if (field == number(TimeField::nanos)) {
      if (!read_int32(type, time.nanos)) return trail(message, "nanos");
    } else if (!skip_field(field, type, budget)) {
      return false;
    }
  }
  return true;
}

bool Decoder::span_fields(Span& span, std::size_t end, std::uint32_t budget) {
  auto structure = [this](Struct& s, std::size_t e, std::uint32_t b) {
    return struct_fields(s, e, b);
  };
  auto schema = [this](JsonSchema& s, std::size_t e, std::uint32_t b) {
    return schema_fields(s, e, b);
  };
  while (cursor_.position() < end) {
    std::uint32_t field = 0;
    WireType type = WireType::Varint;
    if (!read_key(field, type)) return false;
    switch (static_cast<SpanField>(field)) {
      case SpanField::trace_id:
        if (!read_string(type, span.trace_id)) return trail("Span", "trace_id");
        break;
      case SpanField::span_id:
        if (!read_string(type, span.span_id)) return trail("Span", "span_id");
        break;
      case SpanField::parent_span_id:
        if (!read_string(type, span.parent_span_id)) return trail("Span", "parent_span_id");
        break;
      case SpanField::name:
        if (!read_string(type, span.name)) return trail("Span", "name");
        break;
      case SpanField::package_name:
        if (!read_string(type, span.package_name)) return trail("Span", "package_name");
        break;
      case SpanField::instrumentation_name:
        if (!read_string(type, span.instrumentation_name)) {
          return trail("Span", "instrumentation_name");
        }
        break;
      case SpanField::submodule_name:
        if (!read_string(type, span.submodule_name)) return trail("Span", "submodule_name");
        break;
      case SpanField::package_type:
        if (!read_int32(type, span.package_type)) return trail("Span", "package_type");
        break;
      case SpanField::input_value:
        if (!optional_message(type, budget, span.input_value, structure)) {
          return trail("Span", "input_value");
        }
        break;
      case SpanField::output_value:
        if (!optional_message(type, budget, span.output_value, structure)) {
          return trail("Span", "output_value");
        }
        break;
      case SpanField::input_schema:
        if (!optional_message(type, budget, span.input_schema, schema)) {
          return trail("Span", "input_schema");
        }
        break;
      case SpanField::output_schema:
        if (!optional_message(type, budget, span.output_schema, schema)) {
          return trail("Span", "output_schema");
        }
        break;
      case SpanField::input_schema_hash:
        if (!read_string(type, span.input_schema_hash)) return trail("Span", "input_schema_hash");
        break;
      case SpanField::output_schema_hash:
        if (!read_string(type, span.output_schema_hash)) {
          return trail("Span", "output_schema_hash");
        }
        break;
      case SpanField::input_value_hash:
        if (!read_string(type, span.input_value_hash)) return trail("Span", "input_value_hash");
        break;
      case SpanField::output_value_hash:
        if (!read_string(type, span.output_value_hash)) return trail("Span", "output_value_hash");
        break;
      case SpanField::kind:
        if (!read_int32(type, span.kind)) return trail("Span", "kind");
        break;
      case SpanField::status:
        if (!optional_message(type, budget, span.status,
                              [this](SpanStatus& s, std::size_t e, std::uint32_t b) {
                                return status_fields(s, e, b);
                              })) {
          return trail("Span", "status");
        }
        break;
      case SpanField::is_pre_app_start:
        if (!read_bool(type, span.is_pre_app_start)) return trail("Span", "is_pre_app_start");
        break;
      case SpanField::timestamp:
        if (!optional_message(type, budget, span.timestamp,
                              [this](Timestamp& t, std::size_t e, std::uint32_t b) {
                                return time_fields(t, "Timestamp", e, b);
                              })) {
          return trail("Span", "timestamp");
        }
        break;
      case SpanField::duration:
        if (!optional_message(type, budget, span.duration,
                              [this](Duration& d, std::size_t e, std::uint32_t b) {
                                return time_fields(d, "Duration", e, b);
                              })) {
          return trail("Span", "duration");
        }
        break;
      case SpanField::is_root_span:
        if (!read_bool(type, span.is_root_span)) return trail("Span", "is_root_span");
        break;
      case SpanField::metadata:
        if (!optional_message(type, budget, span.metadata, structure)) {
          return trail("Span", "metadata");
        }
        break;
      case SpanField::environment:
        if (!read_string(type, span.environment.emplace())) return trail("Span", "environment");
        break;
      case SpanField::id:
        if (!read_string(type, span.id.emplace())) return trail("Span", "id");
        break;
      default:
        if (!skip_field(field, type, budget)) return false;
        break;
    }
  }
  return true;
}

// ---- The canonical check: accepts exactly what the encoder writes, so it
// rejects anything it does not prove; the decoder then gives the verdict.
//
// One loop over the whole input with an explicit stack of the open messages
// that can hold further messages (Span, Struct, ListValue, JsonSchema). The
// encoder writes every key in its shortest form, so a key is matched by its
// bytes, which checks field number and wire type at once. Messages that hold
// no messages (Value with a scalar, SpanStatus, Timestamp, Duration) and map
// entries are checked where they start; a Value or an entry whose only message
// ends where it ends pushes that message with the same end. Entering any
// message, entry or Value costs one unit of the decoder's nesting budget.

// Key bytes of the fields the encoder writes; a key of a Span field above 15
// takes two bytes, the second being 01, and is matched by its first byte.
namespace key {
constexpr unsigned varint(std::uint32_t field) { return field << 3; }
constexpr unsigned delimited(std::uint32_t field) { return (field << 3) | 2; }
constexpr unsigned fixed64(std::uint32_t field) { return (field << 3) | 1; }
// The first byte of a two-byte key (fields 16 to 31).
constexpr unsigned first_byte(unsigned key) { return (key & 0x7F) | 0x80; }
}  // namespace key

using Byte = unsigned char;

// A shortest varint inside [p, end): one of more than one byte does not end in 0.
[[gnu::always_inline]] inline bool canonical_varint(const Byte*& p, const Byte* end,
                                                     std::uint64_t& v) noexcept {
  const VarintRead r = read_varint(p, end);
  if (r.next == nullptr || (r.next - p > 1 && r.next[-1] == 0)) return false;
  p = r.next;
  v = r.value;
  return true;
}

// A length inside [p, end) whose bytes follow within it.
[[gnu::always_inline]] inline bool canonical_length(const Byte*& p, const Byte* end,
                                                     std::size_t& n) noexcept {
  std::uint64_t v = 0;
  if (!canonical_varint(p, end, v) || v > static_cast<std::uint64_t>(end - p)) return false;
  n = static_cast<std::size_t>(v);
  return true;
}

// An int32 as the encoder writes it: sign-extended to 64 bits, and when
// `nonzero`, an implicit field that is written only when not 0.
[[gnu::always_inline]] inline bool canonical_int32(const Byte*& p, const Byte* end,
                                                    bool nonzero) noexcept {
  std::uint64_t v = 0;
  if (!canonical_varint(p, end, v)) return false;
  const std::uint64_t extended =
      as_varint(static_cast<std::int32_t>(static_cast<std::uint32_t>(v & 0xFFFFFFFFu)));
  return extended == v && (!nonzero || v != 0);
}

// UTF-8 of n bytes at p: the ASCII test in place, the full check out of line.
[[gnu::always_inline]] inline bool valid_text(const Byte* p, std::size_t n) noexcept {
  const std::string_view bytes(reinterpret_cast<const char*>(p), n);
  return is_ascii(bytes) || is_valid_utf8_multibyte(bytes);
}

// A string: its length, then UTF-8 bytes; an implicit one is written only when not empty.
[[gnu::always_inline]] inline bool canonical_text(const Byte*& p, const Byte* end,
                                                   bool empty_allowed) noexcept {
  std::size_t n = 0;
  if (!canonical_length(p, end, n) || (n == 0 && !empty_allowed)) return false;
  const Byte* text = p;
  p += n;
  return valid_text(text, n);
}

// A word loaded from memory, as if its bytes were read little-endian.
[[gnu::always_inline]] inline std::uint32_t little_endian_word(std::uint32_t w) noexcept {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(w);
  return w;
}

// Unsigned byte order; keys mostly differ early, so a loop beats a memcmp call.
// Keys of 8 bytes or more compare their first 8 bytes as one big-endian word.
inline bool key_less(const Byte* a, std::size_t an, const Byte* b, std::size_t bn) noexcept {
  const std::size_t n = an < bn ? an : bn;
  std::size_t i = 0;
  if (n >= 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y;
    }
    i = 8;
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return an < bn;
}

// Map keys are short, of varying lengths: where the input has 8 or 16 more
// bytes from where a key starts, the checks below read whole words and mask off
// the bytes past the key instead of branching on its length.

// The first min(n, 8) bytes at p, little-endian, the others 0; p + 8 <= limit.
[[gnu::always_inline]] inline std::uint64_t word_prefix(const Byte* p, std::size_t n) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  const unsigned keep = n < 8 ? static_cast<unsigned>(n) : 8u;
  const std::uint64_t mask = keep == 0 ? 0 : ~std::uint64_t{0} >> (64 - 8 * keep);
  return w & mask;
}

// A key of n bytes at p is UTF-8.
[[gnu::always_inline]] inline bool valid_name(const Byte* p, std::size_t n, const Byte* limit) noexcept {
  if (n <= 16 && limit - p >= 16) [[likely]] {
    const std::uint64_t bytes = word_prefix(p, n) | word_prefix(p + 8, n < 8 ? 0 : n - 8);
    if ((bytes & 0x8080808080808080ULL) == 0) return true;
    return is_valid_utf8_multibyte(std::string_view(reinterpret_cast<const char*>(p), n));
  }
  return valid_text(p, n);
}

// The first min(n, 8) bytes of a key at p as a big-endian word, zero-padded;
// p + 8 <= limit. Where the words of two keys differ they order as the keys;
// when they agree and a key is shorter than 8 bytes, it is a prefix of the other.
[[gnu::always_inline]] inline std::uint64_t name_word(const Byte* p, std::size_t n) noexcept {
  return __builtin_bswap64(word_prefix(p, n));
}

// SpanStatus: code when not 0, then message when not empty.
inline bool canonical_status(const Byte* p, const Byte* end) noexcept {
  if (p != end && *p == key::varint(number(SpanStatusField::code))) {
    if (!canonical_int32(++p, end, true)) return false;
  }
  if (p != end && *p == key::delimited(number(SpanStatusField::message))) {
    if (!canonical_text(++p, end, false)) return false;
  }
  return p == end;
}

// Timestamp or Duration: seconds when not 0, then nanos when not 0.
inline bool canonical_time(const Byte* p, const Byte* end) noexcept {
  if (p != end && *p == key::varint(number(TimeField::seconds))) {
    std::uint64_t v = 0;
    if (!canonical_varint(++p, end, v) || v == 0) return false;
  }
  if (p != end && *p == key::varint(number(TimeField::nanos))) {
    if (!canonical_int32(++p, end, true)) return false;
  }
  return p == end;
}

class CanonicalCheck {
 public:
  bool span(std::string_view data) noexcept { return run(data, Kind::Span); }
  bool top_level_struct(std::string_view data) noexcept { return run(data, Kind::Struct); }

 private:
  enum class Kind : std::uint8_t { Span, Struct, List, Schema };

  // One open message. `last` is the last key read (Span, JsonSchema: keys ascend);
  // `map_key` the key of the last map entry (Struct, JsonSchema properties).
  struct Frame {
    const Byte* end;
    const Byte* map_key;  // null until the first entry
    std::size_t map_key_size;
    std::uint64_t map_key_word;  // map_key's name_word, when it has one
    std::uint32_t budget;
    unsigned last;
    Kind kind;
  };

  // Each pushed message costs at least one unit of the budget.
  static constexpr std::size_t max_frames = decode_nesting_budget + 2;

  // The read position and the innermost open message live in registers of
  // run(); the steps below take them by reference and are inlined into it.
  [[gnu::always_inline]] static void push(Frame*& top, Kind kind, const Byte* end,
                                          std::uint32_t budget) noexcept {
    *++top = Frame{end, nullptr, 0, 0, budget, 0, kind};
  }

  // A Value body [q, end), not empty, entered with `budget`: exactly one member.
  // A struct or list member ends with the Value and is pushed, `p` moving to its body.
  [[gnu::always_inline]] static bool value(const Byte*& p, Frame*& top, const Byte* q,
                                           const Byte* end, std::uint32_t budget) noexcept {
    const unsigned k = *q++;
    if (k == key::delimited(number(ValueField::string_value))) [[likely]] {
      return canonical_text(q, end, true) && q == end;
    }
    switch (k) {
      case key::varint(number(ValueField::null_value)):
        return canonical_int32(q, end, false) && q == end;
      case key::fixed64(number(ValueField::number_value)):
        return end - q == 8;
      case key::varint(number(ValueField::bool_value)):
        return end - q == 1 && *q <= 1;
      case key::delimited(number(ValueField::struct_value)):
      case key::delimited(number(ValueField::list_value)): {
        std::size_t n = 0;
        if (budget == 0 || !canonical_length(q, end, n) || q + n != end) return false;
        push(top,
             k == key::delimited(number(ValueField::struct_value)) ? Kind::Struct : Kind::List,
             end, budget - 1);
        p = q;
        return true;
      }
      default:
        return false;
    }
  }

  // A map entry at `p` (past its key byte) of the open Struct or JsonSchema:
  // the key when not empty, keys ascending, then the value when not default,
  // ending with the entry. A value holding a message pushes it.
  template <Kind value_kind>
  [[gnu::always_inline]] static bool entry(const Byte*& p, Frame*& top, const Byte* limit) noexcept {
    Frame& f = *top;
    std::size_t n = 0;
    if (f.budget == 0 || !canonical_length(p, f.end, n)) return false;
    const Byte* q = p;
    const Byte* const entry_end = q + n;
    p = entry_end;
    const Byte* name = q;
    std::size_t name_size = 0;
    if (q != entry_end && *q == key::delimited(number(MapEntryField::key))) {
      ++q;
      if (!canonical_length(q, entry_end, name_size) || name_size == 0 ||
          !valid_name(q, name_size, limit)) {
        return false;
      }
      name = q;
      q += name_size;
    }
    // Keys ascend. The previous key's word is kept, so only this one is read.
    const bool has_word = limit - name >= 8;
    const std::uint64_t key_word = has_word ? name_word(name, name_size) : 0;
    if (f.map_key != nullptr) {
      if (has_word) [[likely]] {
        // The previous key starts earlier, so it has its word too.
        if (f.map_key_word != key_word) {
          if (f.map_key_word > key_word) return false;
        } else if (f.map_key_size < 8 || name_size < 8) {
          if (f.map_key_size >= name_size) return false;
        } else if (!key_less(f.map_key, f.map_key_size, name, name_size)) {
          return false;
        }
      } else if (!key_less(f.map_key, f.map_key_size, name, name_size)) {
        return false;
      }
    }
    f.map_key = name;
    f.map_key_size = name_size;
    f.map_key_word = key_word;
    if (q == entry_end) return true;  // the value is the default
    if constexpr (value_kind == Kind::Schema) {
      // Most properties are a schema holding only a type of one byte: the value
      // key, length 2, the type key and the type, matched as one word.
      if (entry_end - q == 4 && f.budget >= 2) {
        std::uint32_t word;
        std::memcpy(&word, q, 4);
        word = little_endian_word(word);
        constexpr std::uint32_t leaf = key::delimited(number(MapEntryField::value)) | (2u << 8) |
                                       (key::varint(number(JsonSchemaField::type)) << 16);
        if ((word & 0xFFFFFFu) == leaf && (word >> 24) - 1 < 0x7F) return true;
      }
    } else {
      // Most Struct values are a string or a number with one-byte lengths: the
      // value key, its length, the member key and (for a string) its length,
      // matched as one word.
      const std::size_t rest = static_cast<std::size_t>(entry_end - q);
      if (rest >= 4 && rest <= 0x81 && f.budget >= 2) {
        std::uint32_t word;
        std::memcpy(&word, q, 4);
        word = little_endian_word(word);
        constexpr std::uint32_t value_key = key::delimited(number(MapEntryField::value));
        constexpr std::uint32_t string_key = key::delimited(number(ValueField::string_value));
        constexpr std::uint32_t number_key = key::fixed64(number(ValueField::number_value));
        const auto size = static_cast<std::uint32_t>(rest);
        if (word == (value_key | ((size - 2) << 8) | (string_key << 16) | ((size - 4) << 24))) {
          return valid_text(q + 4, rest - 4);
        }
        if (rest == 11 && (word & 0xFFFFFFu) == (value_key | (9u << 8) | (number_key << 16))) {
          return true;
        }
      }
    }
    // The entry costs one unit of the budget, its value one more.
    if (*q != key::delimited(number(MapEntryField::value)) || f.budget < 2) return false;
    ++q;
    if (!canonical_length(q, entry_end, n) || n == 0 || q + n != entry_end) return false;
    if constexpr (value_kind == Kind::Schema) {
      return schema_body(p, top, q, entry_end, f.budget - 2);
    } else {
      return value(p, top, q, entry_end, f.budget - 2);
    }
  }

  // A JsonSchema body [q, end) entered with `budget`. Most schemas hold a type
  // and nothing else, so that is read in place; any other field pushes the
  // schema, `p` moving to that field.
  [[gnu::always_inline]] static bool schema_body(const Byte*& p, Frame*& top, const Byte* q,
                                                 const Byte* end, std::uint32_t budget) noexcept {
    constexpr unsigned type = key::varint(number(JsonSchemaField::type));
    unsigned last = 0;
    if (q != end && *q == type) {
      if (!canonical_int32(++q, end, true)) return false;
      last = type;
    }
    if (q == end) return true;
    push(top, Kind::Schema, end, budget);
    top->last = last;
    p = q;
    return true;
  }

  // A message field of the open Span or JsonSchema: pushes `kind` over its body.
  [[gnu::always_inline]] static bool nested(const Byte*& p, Frame*& top, Kind kind) noexcept {
    const Frame& f = *top;
    std::size_t n = 0;
    if (f.budget == 0 || !canonical_length(p, f.end, n)) return false;
    push(top, kind, p + n, f.budget - 1);
    return true;
  }

  // A field of a message that holds no messages, read in place: SpanStatus,
  // Timestamp, Duration.
  template <bool (*body)(const Byte*, const Byte*)>
  [[gnu::always_inline]] static bool leaf(const Byte*& p, const Frame& f) noexcept {
    std::size_t n = 0;
    if (f.budget == 0 || !canonical_length(p, f.end, n)) return false;
    const Byte* start = p;
    p += n;
    return body(start, p);
  }

  [[gnu::always_inline]] static bool span_field(const Byte*& p, Frame*& top) noexcept {
    Frame& f = *top;
    unsigned k = *p++;
    if (k >= 0x80) {  // a two-byte key: fields 16 to 31
      if (p == f.end || *p != 0x01) return false;
      ++p;
    }
    if (k <= f.last) return false;
    f.last = k;
    switch (k) {
      case key::delimited(number(SpanField::trace_id)):
      case key::delimited(number(SpanField::span_id)):
      case key::delimited(number(SpanField::parent_span_id)):
      case key::delimited(number(SpanField::name)):
      case key::delimited(number(SpanField::package_name)):
      case key::delimited(number(SpanField::instrumentation_name)):
      case key::delimited(number(SpanField::submodule_name)):
      case key::delimited(number(SpanField::input_schema_hash)):
      case key::delimited(number(SpanField::output_schema_hash)):
      case key::delimited(number(SpanField::input_value_hash)):
      case key::first_byte(key::delimited(number(SpanField::output_value_hash))):
        return canonical_text(p, f.end, false);
      case key::first_byte(key::delimited(number(SpanField::environment))):
      case key::first_byte(key::delimited(number(SpanField::id))):
        return canonical_text(p, f.end, true);
      case key::varint(number(SpanField::package_type)):
      case key::first_byte(key::varint(number(SpanField::kind))):
        return canonical_int32(p, f.end, true);
      case key::first_byte(key::varint(number(SpanField::is_pre_app_start))):
      case key::first_byte(key::varint(number(SpanField::is_root_span))):
        if (p == f.end || *p != 0x01) return false;
        ++p;
        return true;
      case key::delimited(number(SpanField::input_value)):
      case key::delimited(number(SpanField::output_value)):
      case key::first_byte(key::delimited(number(SpanField::metadata))):
        return nested(p, top, Kind::Struct);
      case key::delimited(number(SpanField::input_schema)):
      case key::delimited(number(SpanField::output_schema)):
        return nested(p, top, Kind::Schema);
      case key::first_byte(key::delimited(number(SpanField::status))):
        return leaf<&canonical_status>(p, f);
      case key::first_byte(key::delimited(number(SpanField::timestamp))):
      case key::first_byte(key::delimited(number(SpanField::duration))):
        return leaf<&canonical_time>(p, f);
      default:
        return false;
    }
  }

  [[gnu::always_inline]] static bool schema_field(const Byte*& p, Frame*& top,
                                                  const Byte* limit) noexcept {
    Frame& f = *top;
    const unsigned k = *p++;
    constexpr unsigned properties = key::delimited(number(JsonSchemaField::properties));
    if (k < f.last || (k == f.last && k != properties)) return false;
    f.last = k;
    if (k == properties) [[likely]] return entry<Kind::Schema>(p, top, limit);
    switch (k) {
      case key::varint(number(JsonSchemaField::type)):
        return canonical_int32(p, f.end, true);
      case key::delimited(number(JsonSchemaField::items)): {
        std::size_t n = 0;
        if (f.budget == 0 || !canonical_length(p, f.end, n)) return false;
        const Byte* body = p;
        p += n;
        return schema_body(p, top, body, p, f.budget - 1);
      }
      case key::varint(number(JsonSchemaField::encoding)):
      case key::varint(number(JsonSchemaField::decoded_type)):
        return canonical_int32(p, f.end, false);
      case key::fixed64(number(JsonSchemaField::match_importance)):
        if (f.end - p < 8) return false;
        p += 8;
        return true;
      default:
        return false;
    }
  }

  bool run(std::string_view data, Kind kind) noexcept {
    const Byte* p = reinterpret_cast<const Byte*>(data.data());
    const Byte* const limit = p + data.size();
    Frame* top = stack_;
    *top = Frame{limit, nullptr, 0, 0, decode_nesting_budget, 0, kind};
    for (;;) {
      if (p == top->end) {
        if (top == stack_) return true;
        --top;
        continue;
      }
      // The fields of the innermost message, until it ends or opens another.
      Frame* const open = top;
      const Byte* const end = open->end;
      switch (open->kind) {
        case Kind::Struct:
          do {
            if (*p++ != key::delimited(number(StructField::fields)) ||
                !entry<Kind::Struct>(p, top, limit)) {
              return false;
            }
          } while (top == open && p != end);
          break;
        case Kind::List:
          do {
            std::size_t n = 0;
            if (*p++ != key::delimited(number(ListValueField::values)) || open->budget == 0 ||
                !canonical_length(p, end, n)) {
              return false;
            }
            const Byte* q = p;
            p += n;
            // An empty element is the empty Value.
            if (n != 0 && !value(p, top, q, p, open->budget - 1)) return false;
          } while (top == open && p != end);
          break;
        case Kind::Schema:
          do {
            if (!schema_field(p, top, limit)) return false;
          } while (top == open && p != end);
          break;
        case Kind::Span:
          do {
            if (!span_field(p, top)) return false;
          } while (top == open && p != end);
          break;
      }
    }
  }

  Frame stack_[max_frames];
};

// ---- Schema documents.

// A JSON integer that fits in a signed 64-bit integer.
std::optional<std::int64_t> signed_integer(const JsonValue& v) {
  if (!v.is_number()) return std::nullopt;
  const JsonNumber& n = v.as_number();
  if (n.is_negative()) return n.as_negative();
  if (n.is_unsigned() && n.as_unsigned() <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    return static_cast<std::int64_t>(n.as_unsigned());
  }
  return std::nullopt;
}

// The low 32 bits as a signed 32-bit number.
std::int32_t low_32_bits(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

// The members of a schema document that its JsonSchema is read from. Their
// names all differ in length, so one pass over the object finds them.
struct SchemaMembers {
  const JsonValue* type = nullptr;
  const JsonValue* properties = nullptr;
  const JsonValue* items = nullptr;
  const JsonValue* encoding = nullptr;
  const JsonValue* decoded_type = nullptr;
  const JsonValue* match_importance = nullptr;
};

SchemaMembers schema_members(const JsonObject& object) {
  SchemaMembers m;
  for (const auto& [key, value] : object) {
    switch (key.size()) {
      case 4:
        if (key == "type") m.type = &value;
        break;
      case 5:
        if (key == "items") m.items = &value;
        break;
      case 8:
        if (key == "encoding") m.encoding = &value;
        break;
      case 10:
        if (key == "properties" && value.is_object()) m.properties = &value;
        break;
      case 12:
        if (key == "decoded_type") m.decoded_type = &value;
        break;
      case 16:
        if (key == "match_importance" && value.is_number()) m.match_importance = &value;
        break;
      default:
        break;
    }
  }
  return m;
}

// The int32 field a schema document member gives, or nullopt.
std::optional<std::int32_t> schema_int32(const JsonValue* member) {
  if (member == nullptr) return std::nullopt;
  auto v = signed_integer(*member);
  if (!v) return std::nullopt;
  return low_32_bits(*v);
}

// The scalar fields of the JsonSchema of a schema document with members `m`.
std::size_t schema_scalars_size(const SchemaMembers& m) {
  std::size_t total =
      varint_field_size(number(JsonSchemaField::type), as_varint(schema_int32(m.type).value_or(0)));
  if (auto v = schema_int32(m.encoding)) {
    total += key_size(number(JsonSchemaField::encoding)) + varint_size(as_varint(*v));
  }
  if (auto v = schema_int32(m.decoded_type)) {
    total += key_size(number(JsonSchemaField::decoded_type)) + varint_size(as_varint(*v));
  }
  if (m.match_importance) total += key_size(number(JsonSchemaField::match_importance)) + 8;
  return total;
}

// The fields after `items`: encoding, decoded_type, match_importance.
char* write_schema_trailing_fields(const SchemaMembers& m, char* out) {
  if (auto v = schema_int32(m.encoding)) {
    out = put_key(out, number(JsonSchemaField::encoding), WireType::Varint);
    out = put_varint(out, as_varint(*v));
  }
  if (auto v = schema_int32(m.decoded_type)) {
    out = put_key(out, number(JsonSchemaField::decoded_type), WireType::Varint);
    out = put_varint(out, as_varint(*v));
  }
  if (m.match_importance) {
    out = put_key(out, number(JsonSchemaField::match_importance), WireType::SixtyFourBit);
    out = put_double(out, m.match_importance->as_number().to_double());
  }
  return out;
}

// The body of a `properties` map entry: the key (left out when empty), then
// the schema (left out when it is the default, whose body is empty).
std::size_t property_entry_size(std::string_view key, std::size_t body) {
  return entry_key_size(key.size()) + (body == 0 ? 0 : 1 + delimited_size(body));
}

// One open schema document of a walk: its members, the next property to visit,
// whether `items` was visited (which comes after every property), and (size
// pass) the slot of its size and the bytes of its nested fields so far.
struct OpenSchemaDocument {
  SchemaMembers m;
  const JsonMember* properties = nullptr;
  std::size_t property_count = 0;
  std::size_t next = 0;
  bool items_visited = false;
  std::size_t slot = 0;
  std::size_t nested = 0;

  explicit OpenSchemaDocument(const JsonValue& document) : m(schema_members(document.as_object())) {
    if (m.properties) {
      properties = m.properties->as_object().members().data();
      property_count = m.properties->as_object().size();
    }
  }
  // The next nested document (a property's value, then `items`), or null.
  const JsonValue* next_child() noexcept {
    if (next < property_count) return &properties[next++].second;
    if (m.items && !items_visited) {
      items_visited = true;
      return m.items;
    }
    return nullptr;
  }
  // Counts the field of the child just visited, whose schema body takes `body` bytes.
  void add_child(std::size_t body) noexcept {
    if (items_visited) {
      nested += key_size(number(JsonSchemaField::items)) + delimited_size(body);
    } else {
      nested += key_size(number(JsonSchemaField::properties)) +
                delimited_size(property_entry_size(properties[next - 1].first, body));
    }
  }
};

// Size and write passes of the JsonSchema of a schema document, field for field
// as schema_body_size / write_schema_body write the JsonSchema it describes.
// Both walk with a stack of open documents on the heap, not on the
// native stack: documents of Python callers nest up to 1024 levels.
std::size_t document_schema_size(const JsonValue& document, NestedSizes& sizes) {
  if (!document.is_object()) return 0;
  std::vector<OpenSchemaDocument> open;
  open.emplace_back(document);
  for (;;) {
    OpenSchemaDocument& d = open.back();
    const JsonValue* child = d.next_child();
    if (child == nullptr) {
      const std::size_t body = d.nested + schema_scalars_size(d.m);
      const std::size_t slot = d.slot;
      open.pop_back();
      if (open.empty()) return body;
      sizes.fill(slot, body);
      open.back().add_child(body);
      continue;
    }
    const std::size_t slot = sizes.reserve();
    if (!child->is_object()) {
      d.add_child(0);  // the default schema; its slot keeps 0
      continue;
    }
    open.emplace_back(*child).slot = slot;  // `d` may move: not used past here
  }
}

char* write_document_schema(const JsonValue& document, NestedSizes& sizes, char* out) {
  if (!document.is_object()) return out;
  std::vector<OpenSchemaDocument> open;
  const auto enter = [&](const JsonValue& doc) {
    const SchemaMembers& m = open.emplace_back(doc).m;
    out = put_varint_field(out, number(JsonSchemaField::type),
                           as_varint(schema_int32(m.type).value_or(0)));
  };
  enter(document);
  while (!open.empty()) {
    OpenSchemaDocument& d = open.back();
    if (d.next < d.property_count) {
      const JsonMember& property = d.properties[d.next++];
      const std::size_t body = sizes.take();
      out = put_key(out, number(JsonSchemaField::properties), WireType::LengthDelimited);
      out = put_varint(out, property_entry_size(property.first, body));
      out = put_string_field(out, number(MapEntryField::key), property.first);
      if (body == 0) continue;  // the default schema, which has no nested size either
      out = put_key(out, number(MapEntryField::value), WireType::LengthDelimited);
      out = put_varint(out, body);
      enter(property.second);  // `d` may move: not used past here
      continue;
    }
    if (d.m.items && !d.items_visited) {
      d.items_visited = true;
      out = put_nested_header(out, number(JsonSchemaField::items), sizes);
      if (d.m.items->is_object()) enter(*d.m.items);
      continue;
    }
    out = write_schema_trailing_fields(d.m, out);
    open.pop_back();
  }
  return out;
}

// The body of a Span's Struct field: given bytes as they are when canonical,
// else decoded and encoded again; without bytes, the object `value` (absent:
// the empty Struct). Fails only when the given bytes do not decode.
Result<std::string_view> struct_field_body(const std::optional<std::string_view>& bytes,
                                           const JsonValue* value, std::string& owned) {
  if (bytes) {
    if (is_canonical_struct(*bytes)) return *bytes;
    auto decoded = decode_struct(*bytes);
    if (!decoded) return CoreError::serialization(decoded.error().to_string());
    owned = encode_struct(decoded.value());
    return std::string_view(owned);
  }
  if (value != nullptr) owned = encode_json_object_as_struct(*value);
  return std::string_view(owned);
}

std::size_t bytes_field_size(std::uint32_t field, std::string_view body) {
  return key_size(field) + delimited_size(body.size());
}

char* put_bytes_field(char* out, std::uint32_t field, std::string_view body) {
  return put_delimited(put_key(out, field, WireType::LengthDelimited), body);
}

}  // namespace

JsonSchema::JsonSchema(const JsonSchema& other)
    : type(other.type),
      properties(other.properties),
      items(other.items ? std::make_unique<JsonSchema>(*other.items) : nullptr),
      encoding(other.encoding),
      decoded_type(other.decoded_type),
      match_importance(other.match_importance) {}

JsonSchema& JsonSchema::operator=(const JsonSchema& other) {
  if (this != &other) *this = JsonSchema(other);
  return *this;
}

bool operator==(const JsonSchema& a, const JsonSchema& b) {
  if (a.type != b.type || !(a.properties == b.properties)) return false;
  if (static_cast<bool>(a.items) != static_cast<bool>(b.items)) return false;
  if (a.items && !(*a.items == *b.items)) return false;
  return a.encoding == b.encoding && a.decoded_type == b.decoded_type &&
         a.match_importance == b.match_importance;
}

std::string ProtoDecodeError::to_string() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const ProtoPathEntry& step : path) {
    text += step.message;
    text += '.';
    text += step.field;
    text += ": ";
  }
  text += description;
  return text;
}

std::size_t span_body_size(const Span& span, NestedSizes& sizes) {
  std::size_t total = string_field_size(number(SpanField::trace_id), span.trace_id) +
                      string_field_size(number(SpanField::span_id), span.span_id) +
                      string_field_size(number(SpanField::parent_span_id), span.parent_span_id) +
                      string_field_size(number(SpanField::name), span.name) +
                      string_field_size(number(SpanField::package_name), span.package_name) +
                      string_field_size(number(SpanField::instrumentation_name),
                                        span.instrumentation_name) +
                      string_field_size(number(SpanField::submodule_name), span.submodule_name) +
                      varint_field_size(number(SpanField::package_type),
                                        as_varint(span.package_type));
  auto add_struct = [&](SpanField field, const std::optional<Struct>& s) {
    if (!s) return;
    total += nested_field_size(number(field), sizes, [&] { return struct_body_size(*s, sizes); });
  };
  auto add_schema = [&](SpanField field, const std::optional<JsonSchema>& s) {
    if (!s) return;
    total += nested_field_size(number(field), sizes, [&] { return schema_body_size(*s, sizes); });
  };
  add_struct(SpanField::input_value, span.input_value);
  add_struct(SpanField::output_value, span.output_value);
  add_schema(SpanField::input_schema, span.input_schema);
  add_schema(SpanField::output_schema, span.output_schema);
  total += string_field_size(number(SpanField::input_schema_hash), span.input_schema_hash) +
           string_field_size(number(SpanField::output_schema_hash), span.output_schema_hash) +
           string_field_size(number(SpanField::input_value_hash), span.input_value_hash) +
           string_field_size(number(SpanField::output_value_hash), span.output_value_hash) +
           varint_field_size(number(SpanField::kind), as_varint(span.kind));
  if (span.status) {
    total += nested_field_size(number(SpanField::status), sizes,
                               [&] { return status_body_size(*span.status); });
  }
  total += bool_field_size(number(SpanField::is_pre_app_start), span.is_pre_app_start);
  if (span.timestamp) {
    total += nested_field_size(number(SpanField::timestamp), sizes,
                               [&] { return time_body_size(*span.timestamp); });
  }
  if (span.duration) {
    total += nested_field_size(number(SpanField::duration), sizes,
                               [&] { return time_body_size(*span.duration); });
  }
  total += bool_field_size(number(SpanField::is_root_span), span.is_root_span);
  add_struct(SpanField::metadata, span.metadata);
  total += optional_string_size(number(SpanField::environment), span.environment) +
           optional_string_size(number(SpanField::id), span.id);
  return total;
}

char* write_span_body(const Span& span, NestedSizes& sizes, char* out) {
  out = put_string_field(out, number(SpanField::trace_id), span.trace_id);
  out = put_string_field(out, number(SpanField::span_id), span.span_id);
  out = put_string_field(out, number(SpanField::parent_span_id), span.parent_span_id);
  out = put_string_field(out, number(SpanField::name), span.name);
  out = put_string_field(out, number(SpanField::package_name), span.package_name);
  out = put_string_field(out, number(SpanField::instrumentation_name), span.instrumentation_name);
  out = put_string_field(out, number(SpanField::submodule_name), span.submodule_name);
  out = put_varint_field(out, number(SpanField::package_type), as_varint(span.package_type));
  auto put_struct = [&](SpanField field, const std::optional<Struct>& s) {
    if (!s) return;
    out = put_nested_header(out, number(field), sizes);
    out = write_struct_body(*s, sizes, out);
  };
  auto put_schema = [&](SpanField field, const std::optional<JsonSchema>& s) {
    if (!s) return;
    out = put_nested_header(out, number(field), sizes);
    out = write_schema_body(*s, sizes, out);
  };
  put_struct(SpanField::input_value, span.input_value);
  put_struct(SpanField::output_value, span.output_value);
  put_schema(SpanField::input_schema, span.input_schema);
  put_schema(SpanField::output_schema, span.output_schema);
  out = put_string_field(out, number(SpanField::input_schema_hash), span.input_schema_hash);
  out = put_string_field(out, number(SpanField::output_schema_hash), span.output_schema_hash);
  out = put_string_field(out, number(SpanField::input_value_hash), span.input_value_hash);
  out = put_string_field(out, number(SpanField::output_value_hash), span.output_value_hash);
  out = put_varint_field(out, number(SpanField::kind), as_varint(span.kind));
  if (span.status) {
    out = put_nested_header(out, number(SpanField::status), sizes);
    out = write_status_body(*span.status, out);
  }
  out = put_bool_field(out, number(SpanField::is_pre_app_start), span.is_pre_app_start);
  if (span.timestamp) {
    out = put_nested_header(out, number(SpanField::timestamp), sizes);
    out = write_time_body(*span.timestamp, out);
  }
  if (span.duration) {
    out = put_nested_header(out, number(SpanField::duration), sizes);
    out = write_time_body(*span.duration, out);
  }
  out = put_bool_field(out, number(SpanField::is_root_span), span.is_root_span);
  put_struct(SpanField::metadata, span.metadata);
  out = put_optional_string(out, number(SpanField::environment), span.environment);
  out = put_optional_string(out, number(SpanField::id), span.id);
  return out;
}

std::string encode_span(const Span& span) {
  NestedSizes sizes;
  std::string out(span_body_size(span, sizes), '\0');
  char* end = write_span_body(span, sizes, out.data());
  VESSA_CHECK(end == out.data() + out.size() && sizes.consumed(),
              "span: size and write passes disagree");
  return out;
}

bool is_canonical_span(std::string_view data) {
  return CanonicalCheck().span(data);
}

Result<Span, ProtoDecodeError> decode_span(std::string_view data) {
  Decoder decoder(data);
  Span span;
  if (!decoder.span_fields(span, data.size(), decode_nesting_budget)) {
    return std::move(decoder).take_error();
  }
  return span;
}

Result<Struct, ProtoDecodeError> decode_struct(std::string_view data) {
  Decoder decoder(data);
  Struct s;
  if (!decoder.struct_fields(s, data.size(), decode_nesting_budget)) {
    return std::move(decoder).take_error();
  }
  return s;
}

bool is_canonical_struct(std::string_view data) {
  return CanonicalCheck().top_level_struct(data);
}

std::string encode_json_schema(const JsonSchema& schema) {
  NestedSizes sizes;
  std::string out(schema_body_size(schema, sizes), '\0');
  char* end = write_schema_body(schema, sizes, out.data());
  VESSA_CHECK(end == out.data() + out.size() && sizes.consumed(),
              "schema: size and write passes disagree");
  return out;
}

std::string encode_schema_document(const JsonValue& document) {
  NestedSizes sizes;
  std::string out(document_schema_size(document, sizes), '\0');
  char* end = write_document_schema(document, sizes, out.data());
  VESSA_CHECK(end == out.data() + out.size() && sizes.consumed(),
              "schema document: size and write passes disagree");
  return out;
}

// The Span that encode_span would write for these fields, straight into one
// buffer: Struct bodies are copied when canonical, schemas are encoded from
// their documents, and no Span is built.
Result<std::size_t> SpanWriter::prepare(const SpanBuildInput& input) {
  input_ = input;
  sizes_.clear();
  auto input_value = struct_field_body(input.input_value_proto_struct_bytes, input.input_value,
                                       input_owned_);
  if (!input_value) return input_value.error();
  auto output_value = struct_field_body(input.output_value_proto_struct_bytes,
                                        input.output_value, output_owned_);
  if (!output_value) return output_value.error();
  input_value_ = input_value.value();
  output_value_ = output_value.value();
  metadata_ = struct_field_body(std::nullopt, input.metadata, metadata_owned_).value();

  // Schemas: their sizes go on the tape in field order, as the write pass takes them.
  input_schema_size_ = input.input_schema_bytes
                           ? input.input_schema_bytes->size()
                           : document_schema_size(input_schema(), sizes_);
  output_schema_size_ = input.output_schema_bytes
                            ? input.output_schema_bytes->size()
                            : document_schema_size(output_schema(), sizes_);

  const std::size_t status_size =
      varint_field_size(number(SpanStatusField::code), as_varint(input.status_code)) +
      string_field_size(number(SpanStatusField::message), input.status_message);
  const std::size_t timestamp_size =
      time_body_size(Timestamp{input.timestamp_seconds, input.timestamp_nanos});
  const std::size_t duration_size =
      time_body_size(Duration{input.duration_seconds, input.duration_nanos});

  auto nested_size = [](SpanField field, std::size_t body) {
    return key_size(number(field)) + delimited_size(body);
  };
  size_ =
      string_field_size(number(SpanField::trace_id), input.trace_id) +
      string_field_size(number(SpanField::span_id), input.span_id) +
      string_field_size(number(SpanField::parent_span_id), input.parent_span_id) +
      string_field_size(number(SpanField::name), input.name) +
      string_field_size(number(SpanField::package_name), input.package_name) +
      string_field_size(number(SpanField::instrumentation_name), input.instrumentation_name) +
      string_field_size(number(SpanField::submodule_name), input.submodule_name) +
      varint_field_size(number(SpanField::package_type), as_varint(input.package_type)) +
      bytes_field_size(number(SpanField::input_value), input_value_) +
      bytes_field_size(number(SpanField::output_value), output_value_) +
      nested_size(SpanField::input_schema, input_schema_size_) +
      nested_size(SpanField::output_schema, output_schema_size_) +
      string_field_size(number(SpanField::input_schema_hash), input.input_schema_hash) +
      string_field_size(number(SpanField::output_schema_hash), input.output_schema_hash) +
      string_field_size(number(SpanField::input_value_hash), input.input_value_hash) +
      string_field_size(number(SpanField::output_value_hash), input.output_value_hash) +
      varint_field_size(number(SpanField::kind), as_varint(input.kind)) +
      nested_size(SpanField::status, status_size) +
      bool_field_size(number(SpanField::is_pre_app_start), input.is_pre_app_start) +
      nested_size(SpanField::timestamp, timestamp_size) +
      nested_size(SpanField::duration, duration_size) +
      bool_field_size(number(SpanField::is_root_span), input.is_root_span) +
      bytes_field_size(number(SpanField::metadata), metadata_) +
      (input.environment ? bytes_field_size(number(SpanField::environment), *input.environment)
                         : 0);
  return size_;
}

const JsonValue& SpanWriter::input_schema() const noexcept {
  static const JsonValue null;
  return input_.input_schema ? *input_.input_schema : null;
}

const JsonValue& SpanWriter::output_schema() const noexcept {
  static const JsonValue null;
  return input_.output_schema ? *input_.output_schema : null;
}

void SpanWriter::write(char* out) {
  const SpanBuildInput& input = input_;
  const std::size_t status_size =
      varint_field_size(number(SpanStatusField::code), as_varint(input.status_code)) +
      string_field_size(number(SpanStatusField::message), input.status_message);
  const Timestamp timestamp{input.timestamp_seconds, input.timestamp_nanos};
  const Duration duration{input.duration_seconds, input.duration_nanos};
  char* p = out;
  p = put_string_field(p, number(SpanField::trace_id), input.trace_id);
  p = put_string_field(p, number(SpanField::span_id), input.span_id);
  p = put_string_field(p, number(SpanField::parent_span_id), input.parent_span_id);
  p = put_string_field(p, number(SpanField::name), input.name);
  p = put_string_field(p, number(SpanField::package_name), input.package_name);
  p = put_string_field(p, number(SpanField::instrumentation_name), input.instrumentation_name);
  p = put_string_field(p, number(SpanField::submodule_name), input.submodule_name);
  p = put_varint_field(p, number(SpanField::package_type), as_varint(input.package_type));
  p = put_bytes_field(p, number(SpanField::input_value), input_value_);
  p = put_bytes_field(p, number(SpanField::output_value), output_value_);
  p = put_key(p, number(SpanField::input_schema), WireType::LengthDelimited);
  p = put_varint(p, input_schema_size_);
  p = input.input_schema_bytes ? put_bytes(p, *input.input_schema_bytes)
                               : write_document_schema(input_schema(), sizes_, p);
  p = put_key(p, number(SpanField::output_schema), WireType::LengthDelimited);
  p = put_varint(p, output_schema_size_);
  p = input.output_schema_bytes ? put_bytes(p, *input.output_schema_bytes)
                                : write_document_schema(output_schema(), sizes_, p);
  p = put_string_field(p, number(SpanField::input_schema_hash), input.input_schema_hash);
  p = put_string_field(p, number(SpanField::output_schema_hash), input.output_schema_hash);
  p = put_string_field(p, number(SpanField::input_value_hash), input.input_value_hash);
  p = put_string_field(p, number(SpanField::output_value_hash), input.output_value_hash);
  p = put_varint_field(p, number(SpanField::kind), as_varint(input.kind));
  p = put_key(p, number(SpanField::status), WireType::LengthDelimited);
  p = put_varint(p, status_size);
  p = put_varint_field(p, number(SpanStatusField::code), as_varint(input.status_code));
  p = put_string_field(p, number(SpanStatusField::message), input.status_message);
  p = put_bool_field(p, number(SpanField::is_pre_app_start), input.is_pre_app_start);
  p = put_key(p, number(SpanField::timestamp), WireType::LengthDelimited);
  p = put_varint(p, time_body_size(timestamp));
  p = write_time_body(timestamp, p);
  p = put_key(p, number(SpanField::duration), WireType::LengthDelimited);
  p = put_varint(p, time_body_size(duration));
  p = write_time_body(duration, p);
  p = put_bool_field(p, number(SpanField::is_root_span), input.is_root_span);
  p = put_bytes_field(p, number(SpanField::metadata), metadata_);
  if (input.environment) p = put_bytes_field(p, number(SpanField::environment), *input.environment);
  VESSA_CHECK(p == out + size_ && sizes_.consumed(),
              "span builder: size and write passes disagree");
}

}  // namespace vessa::core
