// The Span encoder: the one Span writer, which lays out fields by
// span_field_list, and the encoders of the messages a Span holds.
#include <cstddef>
#include <string>
#include <utility>

#include "core/span_proto.h"

namespace vessa::core {

namespace {

// One Span field to `sink` (a FieldSizer or a FieldWriter), as its rule says.
template <std::size_t I, typename Sink>
[[gnu::always_inline]] inline void span_field_to(const SpanFieldValues& values,
                                                 Sink& sink) noexcept {
  constexpr SpanFieldInfo info = span_field_list[I];
  constexpr std::uint32_t number = field_number(info.field);
  const SpanFieldValue& v = values[info.field];
  if constexpr (info.rule == SpanFieldRule::text) {
    sink.string_field(number, v.bytes);
  } else if constexpr (info.rule == SpanFieldRule::int32) {
    sink.varint_field(number, v.varint);
  } else if constexpr (info.rule == SpanFieldRule::flag) {
    sink.bool_field(number, v.varint != 0);
  } else {  // an optional text or a message: its bytes, whenever present
    if (v.present) sink.delimited_field(number, v.bytes);
  }
}

// The one walk over the Span fields, in number order, that both the size pass
// and the write pass take; unrolled, so each field's rule and key are
// constants.
template <typename Sink, std::size_t... I>
[[gnu::always_inline]] inline void span_fields_to(const SpanFieldValues& values, Sink& sink,
                                                  std::index_sequence<I...>) noexcept {
  (span_field_to<I>(values, sink), ...);
}

template <typename Sink>
[[gnu::always_inline]] inline void span_fields_to(const SpanFieldValues& values,
                                                  Sink& sink) noexcept {
  span_fields_to(values, sink, std::make_index_sequence<span_field_list.size()>{});
}

// A message of a few fields, encoded by handing them (`fields(sink)`) to the
// size pass and then to the write pass.
template <typename Fields>
std::string encode_fields(Fields fields, const char* disagreement) {
  FieldSizer sizer;
  fields(sizer);
  std::string out(sizer.total, '\0');
  FieldWriter writer{out.data()};
  fields(writer);
  VESSA_CHECK(writer.out == out.data() + out.size(), disagreement);
  return out;
}

}  // namespace

std::size_t span_fields_size(const SpanFieldValues& values) noexcept {
  FieldSizer sizer;
  span_fields_to(values, sizer);
  return sizer.total;
}

char* write_span_fields(const SpanFieldValues& values, char* out) noexcept {
  FieldWriter writer{out};
  span_fields_to(values, writer);
  return writer.out;
}

namespace {

template <typename T>  // Timestamp or Duration
std::string encode_time(const T& time) {
  return encode_fields(
      [&](auto& sink) {
        sink.varint_field(field_number(TimeField::seconds), as_varint(time.seconds));
        sink.varint_field(field_number(TimeField::nanos), as_varint(time.nanos));
      },
      "time: size and write passes disagree");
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
  return encode_fields(
      [&](auto& sink) {
        sink.varint_field(field_number(SpanStatusField::code), as_varint(status.code));
        sink.string_field(field_number(SpanStatusField::message), status.message);
      },
      "status: size and write passes disagree");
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
