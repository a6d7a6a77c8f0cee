// Decoding of Span, JsonSchema, SpanStatus, Timestamp, Duration and the Struct
// family: fields merged as they arrive, unknown fields checked and dropped, the
// nesting budget, and the failure path.
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "core/span_proto.h"

namespace vessa::core {
namespace {

// ---- Decoding.

constexpr std::string_view invalid_utf8 = "invalid string value: data is not UTF-8 encoded";

// Decodes messages from one buffer. Each `*_fields` function reads the fields
// of one message up to `end` into its target, merging into what is already
// there; on failure it returns false with error_ set and the path extended by
// the fields the failure passed out of.
class Decoder {
 public:
  // The decoder keeps only a view of `data`, so the buffer must outlive it and every string it
  // reads is copied out before the decoder ends.
  explicit Decoder(std::string_view data) noexcept : cursor_(data) {}

  // This can only be called on an rvalue and moves the error out. It is meant for after a
  // `*_fields` call has returned false, when `description` and `path` are filled.
  ProtoDecodeError take_error() && { return std::move(error_); }

  bool span_fields(Span& span, std::size_t end, std::uint32_t budget);
  bool struct_fields(Struct& s, std::size_t end, std::uint32_t budget);

 private:
  // This sets the innermost cause of a failure. Callers return its false at once, so the first
  // description set is the one reported.
  bool fail(std::string description) {
    error_.description = std::move(description);
    return false;
  }
  // This appends one step while a failure unwinds, so `path` runs from the innermost message
  // outward. For example, a bad varint inside a Span's Struct gives [Value.kind, Struct.fields,
  // Span.<field>].
  bool trail(std::string_view message, std::string_view field) {
    error_.path.push_back({message, field});
    return false;
  }

  // A key is `field << 3 | wire`. For example, byte 0x0A gives wire 2 (length-delimited) and field
  // 1. Keys above 32 bits, wire values 6 and 7, and field 0 are rejected.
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

  // The wire type is checked before any byte is read, so on a mismatch the cursor has not moved.
  bool read_varint(WireType type, std::uint64_t& v) {
    if (!expect(type, WireType::Varint)) return false;
    if (!cursor_.read_varint(v)) return fail("invalid varint");
    return true;
  }

  bool read_int32(WireType type, std::int32_t& v) {
    std::uint64_t raw = 0;
    if (!read_varint(type, raw)) return false;
    // Negative int32 values are sent as 64-bit sign-extended varints, so only the low 32 bits
    // carry the value.
    v = low_32_bits(raw);
    return true;
  }

  bool read_int64(WireType type, std::int64_t& v) {
    std::uint64_t raw = 0;
    if (!read_varint(type, raw)) return false;
    // The conversion reinterprets the bits in two's complement. For example, a raw value of 2^64-1
    // becomes -1.
    v = static_cast<std::int64_t>(raw);
    return true;
  }

  bool read_bool(WireType type, bool& v) {
    std::uint64_t raw = 0;
    if (!read_varint(type, raw)) return false;
    // Any nonzero varint reads as true, including 2 or a large value.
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

  // Checking the length against the remaining bytes is what lets later `take` and `skip` calls,
  // and the cast to `size_t`, work without overrunning the buffer.
  bool read_length(std::uint64_t& length) {
    if (!cursor_.read_varint(length)) return fail("invalid varint");
    if (length > cursor_.remaining()) return fail("buffer underflow");
    return true;
  }

  // The bytes are checked as UTF-8 before they are assigned, so `out` is left unchanged on
  // failure.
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
    // The budget is checked before the length is read. The top level starts at
    // `decode_nesting_budget`, and each message, map entry or group level inside spends one.
    if (budget == 0) return fail("recursion limit reached");
    std::uint64_t length = 0;
    if (!read_length(length)) return false;
    // The inner loop stops once the cursor reaches `end`. If a field's payload runs past `end`,
    // the position overshoots and the check below rejects the message.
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
    // The target is engaged before its body is decoded, so a later occurrence decodes into the
    // same object and merges with it. After a failure, the target stays engaged with whatever was
    // read.
    if (!target) target.emplace();
    return nested(budget, [&](std::size_t end, std::uint32_t inner) {
      return fields(*target, end, inner);
    });
  }

  // Reads the keys of one message's fields up to `end`, handing each to
  // `on_field(field, type)`, which reads or skips the payload; the first
  // false return ends the loop.
  template <typename F>
  [[gnu::always_inline]] bool message_fields(std::size_t end, F&& on_field) {
    // This loop handles every field. A payload that is malformed or of the wrong wire type ends
    // the loop through `on_field`'s false.
    while (cursor_.position() < end) {
      std::uint32_t field = 0;
      WireType type = WireType::Varint;
      if (!read_key(field, type) || !on_field(field, type)) return false;
    }
    return true;
  }

  // Unknown fields are consumed so that the next key lines up. Their content is validated only as
  // far as reading varints, lengths and group tags requires.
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
        // Groups nest without a length prefix, so each inner group spends budget like a nested
        // message. The matching end tag must name the same field number as the start.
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
      // An end-group tag reached outside a group being skipped has nothing to close.
      case WireType::EndGroup:
        return fail("unexpected end group tag");
    }
    return true;  // unreachable: every wire type is handled above
  }

  // One map entry: key (field 1) and value (field 2), each defaulting when missing.
  template <typename V, typename F>
  bool entry_fields(std::string& key, V& value, std::size_t end, std::uint32_t budget,
                    F decode_value) {
    // If key or value appears twice, the later key replaces the earlier one, while a repeated
    // value is decoded into the same `value` and merges with it.
    return message_fields(end, [&](std::uint32_t field, WireType type) {
      if (field == field_number(MapEntryField::key)) return read_string(type, key);
      if (field == field_number(MapEntryField::value)) {
        return message(type, budget, [&](std::size_t e, std::uint32_t b) {
          // `decode_value` is a member-function pointer, so the same entry code serves Value maps
          // and JsonSchema maps.
          return (this->*decode_value)(value, e, b);
        });
      }
      return skip_field(field, type, budget);
    });
  }

  // The entries of a map field (Struct.fields, JsonSchema.properties) as its
  // message's fields bring them, `sorted` while the keys arrive in ascending
  // order; adopted into the map when the message ends.
  template <typename V>
  struct MapEntries {
    // The entries start as the target map's existing contents, so a map field repeated across
    // occurrences of its message adds to the entries already decoded.
    std::vector<std::pair<std::string, V>> entries;
    bool sorted = true;

    explicit MapEntries(KeyOrderedMap<V>&& map) noexcept : entries(std::move(map).release()) {}
    void add(std::string&& key, V&& value) {
      // For example, with keys arriving as "a", "a", "c", "b": the second "a" replaces the first,
      // "c" is appended, and "b" is appended with `sorted` cleared.
      if (entries.empty() || entries.back().first < key) {
        entries.emplace_back(std::move(key), std::move(value));
      } else if (entries.back().first == key) {
        entries.back().second = std::move(value);
      } else {
        entries.emplace_back(std::move(key), std::move(value));
        sorted = false;
      }
    }
    KeyOrderedMap<V> adopt() && {
      // While `sorted` holds, the keys are strictly ascending, because an equal key replaced the
      // last entry instead of being appended. That is what `from_sorted_unique` takes.
      return sorted ? KeyOrderedMap<V>::from_sorted_unique(std::move(entries))
                    : KeyOrderedMap<V>::from_unsorted(std::move(entries));
    }
  };

  // One entry of a map field, whatever wire type its key names.
  template <typename V, typename F>
  bool map_entry(MapEntries<V>& map, std::uint32_t budget, F decode_value) {
    std::string key;
    // The key and value start empty or value-initialized, so an entry without field 1 or field 2
    // still adds a key of "" or a default value.
    V value{};
    if (!nested(budget, [&](std::size_t e, std::uint32_t b) {
          return entry_fields(key, value, e, b, decode_value);
        })) {
      return false;
    }
    // The entry is added only after its whole body has decoded and its length has checked out.
    map.add(std::move(key), std::move(value));
    return true;
  }

  bool value_fields(Value& value, std::size_t end, std::uint32_t budget);
  bool list_fields(ListValue& list, std::size_t end, std::uint32_t budget);
  bool schema_fields(JsonSchema& schema, std::size_t end, std::uint32_t budget);
  bool status_fields(SpanStatus& status, std::size_t end, std::uint32_t budget);
  template <typename T>
  bool time_fields(T& time, std::string_view message, std::size_t end, std::uint32_t budget);
  bool span_member(std::string& text, WireType type, std::uint32_t budget);
  bool span_member(std::optional<std::string>& text, WireType type, std::uint32_t budget);
  bool span_member(std::int32_t& v, WireType type, std::uint32_t budget);
  bool span_member(bool& v, WireType type, std::uint32_t budget);
  template <typename M>
  bool span_member(std::optional<M>& message, WireType type, std::uint32_t budget);

  WireCursor cursor_;
  ProtoDecodeError error_;
};

bool Decoder::struct_fields(Struct& s, std::size_t end, std::uint32_t budget) {
  // The map is moved out and rebuilt at the end, so every entry of this message, and of earlier
  // merged occurrences, goes through one adopt.
  MapEntries<Value> fields(std::move(s.fields));
  if (!message_fields(end, [&](std::uint32_t field, WireType type) {
        // Fields other than `fields` are skipped without adding a step to the path.
        if (field != field_number(StructField::fields)) return skip_field(field, type, budget);
        // Map fields are read as length-delimited whatever wire type the key names.
        return map_entry(fields, budget, &Decoder::value_fields) || trail("Struct", "fields");
      })) {
    return false;
  }
  s.fields = std::move(fields).adopt();
  return true;
}

bool Decoder::value_fields(Value& value, std::size_t end, std::uint32_t budget) {
  return message_fields(end, [&](std::uint32_t field, WireType type) {
    bool ok = true;
    // The field number is cast to the enum. Numbers with no matching case fall to `default` and
    // are skipped.
    switch (static_cast<ValueField>(field)) {
      case ValueField::null_value: {
        NullValue null;
        ok = read_int32(type, null.number);
        // Each scalar case replaces whatever kind the value held before, so the last member read
        // decides the kind.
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
        // If the value already holds a Struct, the body merges into it. Any other kind is replaced
        // by an empty Struct first.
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
        return skip_field(field, type, budget);
    }
    // `trail` runs only when a known member failed. A failure inside `skip_field` has already
    // returned without adding a step.
    return ok || trail("Value", "kind");
  });
}

bool Decoder::list_fields(ListValue& list, std::size_t end, std::uint32_t budget) {
  return message_fields(end, [&](std::uint32_t field, WireType type) {
    if (field != field_number(ListValueField::values)) return skip_field(field, type, budget);
    if (!expect(type, WireType::LengthDelimited)) return trail("ListValue", "values");
    // Each occurrence appends a new element before its body is read. Repeated values fields
    // therefore grow the list and never merge.
    Value& element = list.values.emplace_back();
    return nested(budget, [&](std::size_t e, std::uint32_t b) {
             return value_fields(element, e, b);
           }) ||
           trail("ListValue", "values");
  });
}

bool Decoder::schema_fields(JsonSchema& schema, std::size_t end, std::uint32_t budget) {
  MapEntries<JsonSchema> properties(std::move(schema.properties));
  if (!message_fields(end, [&](std::uint32_t field, WireType type) {
        switch (static_cast<JsonSchemaField>(field)) {
          case JsonSchemaField::type:
            // "r#type" is recorded in the path exactly as written.
            return read_int32(type, schema.type) || trail("JsonSchema", "r#type");
          case JsonSchemaField::properties:
            return map_entry(properties, budget, &Decoder::schema_fields) ||
                   trail("JsonSchema", "properties");
          case JsonSchemaField::items: {
            bool ok = expect(type, WireType::LengthDelimited);
            if (ok) {
              // `items` is allocated on its first occurrence and reused after that, so repeated
              // items fields merge into one schema.
              if (!schema.items) schema.items = std::make_unique<JsonSchema>();
              ok = nested(budget, [&](std::size_t e, std::uint32_t b) {
                return schema_fields(*schema.items, e, b);
              });
            }
            return ok || trail("JsonSchema", "items");
          }
          case JsonSchemaField::encoding:
            // `emplace` resets the optional to a value-initialized int32 before each read. A
            // repeated field therefore keeps only its last value.
            return read_int32(type, schema.encoding.emplace()) || trail("JsonSchema", "encoding");
          case JsonSchemaField::decoded_type:
            return read_int32(type, schema.decoded_type.emplace()) ||
                   trail("JsonSchema", "decoded_type");
          case JsonSchemaField::match_importance:
            return read_double(type, schema.match_importance.emplace()) ||
                   trail("JsonSchema", "match_importance");
          default:
            return skip_field(field, type, budget);
        }
      })) {
    return false;
  }
  schema.properties = std::move(properties).adopt();
  return true;
}

bool Decoder::status_fields(SpanStatus& status, std::size_t end, std::uint32_t budget) {
  return message_fields(end, [&](std::uint32_t field, WireType type) {
    if (field == field_number(SpanStatusField::code)) {
      return read_int32(type, status.code) || trail("SpanStatus", "code");
    }
    if (field == field_number(SpanStatusField::message)) {
      return read_string(type, status.message) || trail("SpanStatus", "message");
    }
    return skip_field(field, type, budget);
  });
}

template <typename T>
bool Decoder::time_fields(T& time, std::string_view message, std::size_t end,
                          std::uint32_t budget) {
  // Timestamp and Duration share field numbers and types. `message` supplies the name used in the
  // error path.
  return message_fields(end, [&](std::uint32_t field, WireType type) {
    if (field == field_number(TimeField::seconds)) {
      return read_int64(type, time.seconds) || trail(message, "seconds");
    }
    if (field == field_number(TimeField::nanos)) {
      return read_int32(type, time.nanos) || trail(message, "nanos");
    }
    return skip_field(field, type, budget);
  });
}

// Reads the payload of one Span field into its member: the member's type
// gives how, span_field_list gave the wire type, checked before.
bool Decoder::span_member(std::string& text, WireType type, std::uint32_t) {
  // The trailing budget parameter is unused by the scalar overloads. It exists so that the visitor
  // in `span_fields` can call every overload the same way.
  return read_string(type, text);
}
bool Decoder::span_member(std::optional<std::string>& text, WireType type, std::uint32_t) {
  return read_string(type, text.emplace());
}
bool Decoder::span_member(std::int32_t& v, WireType type, std::uint32_t) {
  return read_int32(type, v);
}
bool Decoder::span_member(bool& v, WireType type, std::uint32_t) { return read_bool(type, v); }
template <typename M>
bool Decoder::span_member(std::optional<M>& message, WireType type, std::uint32_t budget) {
  return optional_message(type, budget, message, [this](M& m, std::size_t e, std::uint32_t b) {
    // The `if constexpr` chain picks the body decoder for each message-typed Span member. The
    // final `static_assert` makes any other type fail to compile.
    if constexpr (std::is_same_v<M, Struct>) {
      return struct_fields(m, e, b);
    } else if constexpr (std::is_same_v<M, JsonSchema>) {
      return schema_fields(m, e, b);
    } else if constexpr (std::is_same_v<M, SpanStatus>) {
      return status_fields(m, e, b);
    } else if constexpr (std::is_same_v<M, Timestamp>) {
      return time_fields(m, "Timestamp", e, b);
    } else {
      static_assert(std::is_same_v<M, Duration>);
      return time_fields(m, "Duration", e, b);
    }
  });
}

bool Decoder::span_fields(Span& span, std::size_t end, std::uint32_t budget) {
  return message_fields(end, [&](std::uint32_t field, WireType type) {
    // Field numbers missing from the Span field table are skipped as unknown fields.
    const SpanFieldInfo* info = find_span_field(field);
    if (info == nullptr) return skip_field(field, type, budget);
    // The wire type is checked against the table's rule before any member is visited. On any
    // failure, the step names the Span field by its table name.
    return (expect(type, wire_type(info->rule)) &&
            visit_span_member(span, info->field,
                              [&](auto& member) { return span_member(member, type, budget); })) ||
           trail("Span", info->name);
  });
}

}  // namespace

std::string ProtoDecodeError::to_string() const {
  std::string text = "failed to decode Protobuf message: ";
  // Steps print in stored order, innermost first. For example: "failed to decode Protobuf message:
  // Value.kind: Struct.fields: Span.x: invalid varint".
  for (const ProtoPathEntry& step : path) {
    text += step.message;
    text += '.';
    text += step.field;
    text += ": ";
  }
  text += description;
  return text;
}

Result<Span, ProtoDecodeError> decode_span(std::string_view data) {
  Decoder decoder(data);
  Span span;
  // The whole buffer is one message, so `end` is `data.size()` and the top level receives the full
  // nesting budget.
  if (!decoder.span_fields(span, data.size(), decode_nesting_budget)) {
    return std::move(decoder).take_error();
  }
  return span;
}

Result<Struct, ProtoDecodeError> decode_struct(std::string_view data) {
  Decoder decoder(data);
  Struct s;
  // `decode_struct` follows the same path as `decode_span`, but starts at a bare Struct.
  if (!decoder.struct_fields(s, data.size(), decode_nesting_budget)) {
    return std::move(decoder).take_error();
  }
  return s;
}

}  // namespace vessa::core
