// The Span encoder: the one Span writer, which lays out fields by
// span_field_list, and the encoders of the messages a Span holds.
#include <string>
#include <utility>

#include "core/span_proto.h"

namespace vessa::core {

std::size_t span_fields_size(const SpanFieldValues& values) noexcept {
  std::size_t total = 0;
  for (const SpanFieldInfo& info : span_field_list) {
    const SpanFieldValue& v = values[info.field];
    const std::uint32_t number = field_number(info.field);
    switch (info.rule) {
      case SpanFieldRule::text:
        total += string_field_size(number, v.bytes);
        break;
      case SpanFieldRule::int32:
        total += varint_field_size(number, v.varint);
        break;
      case SpanFieldRule::flag:
        total += bool_field_size(number, v.varint != 0);
        break;
      case SpanFieldRule::optional_text:
      case SpanFieldRule::structure:
      case SpanFieldRule::schema:
      case SpanFieldRule::status:
      case SpanFieldRule::timestamp:
      case SpanFieldRule::duration:
        if (v.present) total += key_size(number) + delimited_size(v.bytes.size());
        break;
    }
  }
  return total;
}

char* write_span_fields(const SpanFieldValues& values, char* out) noexcept {
  for (const SpanFieldInfo& info : span_field_list) {
    const SpanFieldValue& v = values[info.field];
    const std::uint32_t number = field_number(info.field);
    switch (info.rule) {
      case SpanFieldRule::text:
        out = put_string_field(out, number, v.bytes);
        break;
      case SpanFieldRule::int32:
        out = put_varint_field(out, number, v.varint);
        break;
      case SpanFieldRule::flag:
        out = put_bool_field(out, number, v.varint != 0);
        break;
      case SpanFieldRule::optional_text:
      case SpanFieldRule::structure:
      case SpanFieldRule::schema:
      case SpanFieldRule::status:
      case SpanFieldRule::timestamp:
      case SpanFieldRule::duration:
        if (v.present) out = put_delimited(put_key(out, number, WireType::LengthDelimited), v.bytes);
        break;
    }
  }
  return out;
}

namespace {

template <typename T>  // Timestamp or Duration
std::string encode_time(const T& time) {
  const std::uint64_t seconds = as_varint(time.seconds);
  const std::uint64_t nanos = as_varint(time.nanos);
  std::string out(varint_field_size(field_number(TimeField::seconds), seconds) +
                      varint_field_size(field_number(TimeField::nanos), nanos),
                  '\0');
  char* p = put_varint_field(out.data(), field_number(TimeField::seconds), seconds);
  p = put_varint_field(p, field_number(TimeField::nanos), nanos);
  VESSA_CHECK(p == out.data() + out.size(), "time: size and write passes disagree");
  return out;
}

// The payload of `member` for the one Span writer; a message is encoded into
// `owned`, which the payload then views.
void set_span_value(SpanFieldValues& values, SpanField field, const std::string& text,
                    std::string&) {
  values.set_text(field, text);
}
void set_span_value(SpanFieldValues& values, SpanField field,
                    const std::optional<std::string>& text, std::string&) {
  if (text) values.set_present(field, *text);
}
void set_span_value(SpanFieldValues& values, SpanField field, std::int32_t v, std::string&) {
  values.set_int32(field, v);
}
void set_span_value(SpanFieldValues& values, SpanField field, bool v, std::string&) {
  values.set_flag(field, v);
}
template <typename M>
void set_span_value(SpanFieldValues& values, SpanField field, const std::optional<M>& message,
                    std::string& owned) {
  if (!message) return;
  if constexpr (std::is_same_v<M, Struct>) {
    owned = encode_struct(*message);
  } else if constexpr (std::is_same_v<M, JsonSchema>) {
    owned = encode_json_schema(*message);
  } else if constexpr (std::is_same_v<M, SpanStatus>) {
    owned = encode_span_status(*message);
  } else if constexpr (std::is_same_v<M, Timestamp>) {
    owned = encode_timestamp(*message);
  } else {
    static_assert(std::is_same_v<M, Duration>);
    owned = encode_duration(*message);
  }
  values.set_present(field, owned);
}

}  // namespace

std::string encode_span_status(const SpanStatus& status) {
  const std::uint64_t code = as_varint(status.code);
  std::string out(varint_field_size(field_number(SpanStatusField::code), code) +
                      string_field_size(field_number(SpanStatusField::message), status.message),
                  '\0');
  char* p = put_varint_field(out.data(), field_number(SpanStatusField::code), code);
  p = put_string_field(p, field_number(SpanStatusField::message), status.message);
  VESSA_CHECK(p == out.data() + out.size(), "status: size and write passes disagree");
  return out;
}

std::string encode_timestamp(const Timestamp& time) { return encode_time(time); }

std::string encode_duration(const Duration& time) { return encode_time(time); }

std::string encode_span(const Span& span) {
  SpanFieldValues values;
  std::array<std::string, span_field_list.size()> owned;  // the encoded messages
  for (const SpanFieldInfo& info : span_field_list) {
    visit_span_member(span, info.field, [&](const auto& member) {
      set_span_value(values, info.field, member, owned[span_field_index(info.field)]);
    });
  }
  std::string out(span_fields_size(values), '\0');
  char* end = write_span_fields(values, out.data());
  VESSA_CHECK(end == out.data() + out.size(), "span: size and write passes disagree");
  return out;
}

}  // namespace vessa::core
