#include "core/export_request_proto.h"

#include <utility>

#include "core/wire.h"

namespace vessa::core {
namespace {

std::size_t text_field_size(ExportSpansRequestField field, std::string_view text) {
  return string_field_size(field_number(field), text);
}

char* put_text_field(char* out, ExportSpansRequestField field, std::string_view text) {
  return put_string_field(out, field_number(field), text);
}

std::size_t texts_size(std::string_view observable_service_id, std::string_view environment,
                       std::string_view sdk_version, std::string_view sdk_instance_id) {
  return text_field_size(ExportSpansRequestField::observable_service_id, observable_service_id) +
         text_field_size(ExportSpansRequestField::environment, environment) +
         text_field_size(ExportSpansRequestField::sdk_version, sdk_version) +
         text_field_size(ExportSpansRequestField::sdk_instance_id, sdk_instance_id);
}

char* put_texts(char* out, std::string_view observable_service_id, std::string_view environment,
                std::string_view sdk_version, std::string_view sdk_instance_id) {
  out = put_text_field(out, ExportSpansRequestField::observable_service_id, observable_service_id);
  out = put_text_field(out, ExportSpansRequestField::environment, environment);
  out = put_text_field(out, ExportSpansRequestField::sdk_version, sdk_version);
  return put_text_field(out, ExportSpansRequestField::sdk_instance_id, sdk_instance_id);
}

}  // namespace

Result<std::size_t> ExportSpansRequestWriter::prepare(std::string_view observable_service_id,
                                                      std::string_view environment,
                                                      std::string_view sdk_version,
                                                      std::string_view sdk_instance_id,
                                                      const std::vector<std::string_view>& spans) {
  texts_[0] = observable_service_id;
  texts_[1] = environment;
  texts_[2] = sdk_version;
  texts_[3] = sdk_instance_id;
  reencoded_.clear();
  reencoded_.reserve(spans.size());
  elements_.clear();
  elements_.reserve(spans.size());
  const std::size_t span_key = key_size(field_number(ExportSpansRequestField::spans));
  std::size_t total = texts_size(observable_service_id, environment, sdk_version, sdk_instance_id);
  // A span already in the form encode_span writes is its own re-encoding, so it
  // is copied as it is; one that differs only in the order of map entries (as
  // another writer's spans do) is copied with its entries sorted; any other
  // span is decoded and encoded again, which also gives the verdict on a span
  // that does not decode. After a span out of map order the others are most
  // likely out of order too (one writer wrote them): the map order check, which
  // also tells a canonical span, is then the first and only check of each.
  bool maps_out_of_order = false;
  for (std::string_view bytes : spans) {
    if (!maps_out_of_order && is_canonical_span(bytes)) {
      elements_.push_back(bytes);
      total += span_key + delimited_size(bytes.size());
      continue;
    }
    std::string& reencoded = reencoded_.emplace_back();
    const SpanMapOrder order = sort_span_maps(bytes, reencoded);
    if (order == SpanMapOrder::reordered) maps_out_of_order = true;
    if (order == SpanMapOrder::canonical) {
      reencoded_.pop_back();  // nothing points into it yet
      elements_.push_back(bytes);
      total += span_key + delimited_size(bytes.size());
      continue;
    }
    if (order == SpanMapOrder::other) {
      auto span = decode_span(bytes);
      if (!span) {
        return CoreError::serialization("failed to decode span proto bytes: " +
                                        span.error().to_string());
      }
      reencoded = encode_span(span.value());
    }
    elements_.push_back(reencoded);
    total += span_key + delimited_size(elements_.back().size());
  }
  size_ = total;
  return total;
}

void ExportSpansRequestWriter::write(char* out) const {
  char* p = put_texts(out, texts_[0], texts_[1], texts_[2], texts_[3]);
  for (std::string_view element : elements_) {
    p = put_key(p, field_number(ExportSpansRequestField::spans), WireType::LengthDelimited);
    p = put_delimited(p, element);
  }
  VESSA_CHECK(p == out + size_, "export request: size and write passes disagree");
}

Result<std::string> build_export_spans_request_bytes(std::string_view observable_service_id,
                                                     std::string_view environment,
                                                     std::string_view sdk_version,
                                                     std::string_view sdk_instance_id,
                                                     const std::vector<std::string_view>& spans) {
  ExportSpansRequestWriter writer;
  auto size = writer.prepare(observable_service_id, environment, sdk_version, sdk_instance_id,
                             spans);
  if (!size) return size.error();
  std::string out(size.value(), '\0');
  writer.write(out.data());
  return out;
}

}  // namespace vessa::core
