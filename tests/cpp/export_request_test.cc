/*
 * Checks that build_export_spans_request_bytes writes the header strings first and then each span,
 * decoded and re-encoded canonically, as a length-prefixed element. Expected bytes come either
 * from hex tables or from the reference message encoder run on decode_span of the same spans, so
 * the two roads must agree byte for byte. The helper build turns success into hex and failure into
 * the error text, so one CHECK_EQ compares either outcome. built_span gives a span longer than 127
 * bytes for the length-prefix and ordering cases.
 */
#include "core/export_request_proto.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/normalize.h"
#include "core/protobuf_struct.h"
#include "tests/cpp/check.h"
#include "tests/cpp/json_fixtures.h"
#include "tests/reference/proto_reference.h"

using vessa::core::CoreErrorKind;
using vessa::core::JsonMember;
using vessa::core::JsonObject;
using vessa::core::JsonValue;
using vessa::core::Span;
using vessa::core::SpanBuildInput;
using vessa::reference::ExportSpansRequest;

namespace {

using vessa::test::hex;
using vessa::test::parse;
using vessa::test::unhex;

std::string build(std::string_view service, std::string_view environment,
                  std::string_view version, std::string_view instance,
                  const std::vector<std::string>& spans) {
  // The builder takes views, so these point into spans, which outlives the call.
  std::vector<std::string_view> views(spans.begin(), spans.end());
  auto bytes =
      vessa::core::build_export_spans_request_bytes(service, environment, version, instance, views);
  // A test that expects bytes but gets an error shows the error text in its failure message.
  return bytes ? hex(bytes.value()) : bytes.error().to_string();
}

std::string build_spans(const std::vector<std::string>& spans) {
  // Empty header strings write no header bytes, as the first table row checks.
  return build("", "", "", "", spans);
}

// A span as the builder makes it, with at most one property per schema object.
std::string built_span() {
  // These are static, so they are built once and shared by every call; the schema must outlive in,
  // since input_schema holds a view of its encoding.
  static const std::string input =
      vessa::core::encode_json_object_as_struct(parse(R"({"q": [1, "é", {"r": null}], "s": true})"));
  static const vessa::test::DocumentTape schema(
      parse(R"({"type": 6, "properties": {"q": {"type": 7, "items": {"encoding": 1}}}})"));
  static const std::string metadata = vessa::core::encode_json_object_as_struct(parse(R"({"m": -2.5})"));
  SpanBuildInput in;
  in.trace_id = "0123456789abcdef0123456789abcdef";
  in.span_id = "0123456789abcdef";
  in.name = "GET /users";
  in.package_type = 2;
  in.environment = "prod";
  in.kind = 1;
  in.input_value = input;
  in.input_schema = schema.get();
  in.output_schema = schema.get();
  in.input_schema_hash = std::string_view("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  in.status_code = 2;
  in.status_message = "boom";
  in.is_root_span = true;
  in.timestamp_seconds = 1700000000;
  in.timestamp_nanos = 123456789;
  in.duration_nanos = -1;
  in.metadata = metadata;
  // The test relies on the reference builder succeeding for this input.
  return vessa::reference::build_span_proto_bytes(in).value();
}

}  // namespace

TEST(export_request, request_fields_as_tabled) {
  // No header strings and no spans give an empty request, not an error.
  CHECK_EQ(build_spans({}), std::string());
  CHECK_EQ(build("svc", "", "", "", {}), hex(unhex("0A 03 73 76 63")));
  CHECK_EQ(build("a", "b", "c", "d", {}), hex(unhex("0A 01 61 12 01 62 1A 01 63 22 01 64")));
  // An empty span still gets an element with a zero length, so empty spans are kept rather than
  // skipped.
  CHECK_EQ(build("", "", "1.0", "", {""}), hex(unhex("1A 03 31 2E 30 2A 00")));
  CHECK_EQ(build_spans({"", ""}), hex(unhex("2A 00 2A 00")));
}

TEST(export_request, spans_are_reencoded_canonically) {
  struct Row {
    const char* span;
    const char* element;  // the span's bytes inside the request
  };
  const Row rows[] = {
      {"88 01 02 0A 01 61", "0A 01 61 88 01 02"},  // field 17 before field 1
      {"0A 01 61 F0 01 05", "0A 01 61"},           // unknown field 30 dropped
      {"0A 01 61 0A 01 62", "0A 01 62"},           // trace_id twice: the last one
      {"88 01 63", "88 01 63"},                    // kind 99 is not range-checked
      {"CA 01 00", "CA 01 00"},                    // id present and empty survives
      {"92 01 02 08 01 92 01 02 08 02", "92 01 02 08 02"},  // status merged
      {"4A 04 0A 02 0A 00", "4A 02 0A 00"},                 // struct entry: empty key and value
  };
  for (const Row& row : rows) {
    std::string element = unhex(row.element);
    // Every element in these rows is shorter than 128 bytes, so its length prefix is the single
    // byte element.size(); an empty element is the tag and a zero length only.
    std::string expected = "2A " + hex(std::string(1, static_cast<char>(element.size())));
    if (!element.empty()) expected += " " + hex(element);
    CHECK_EQ(build_spans({unhex(row.span)}), expected);
  }
}

TEST(export_request, built_spans_come_out_byte_identical) {
  std::string span = built_span();
  // Past 127 bytes, the element length takes two varint bytes, which the element below builds by
  // hand.
  CHECK(span.size() > 127);  // a two-byte element length
  std::string request = unhex(build("svc", "prod", "1.2.3", "inst", {span, span}));
  std::string prefix = unhex("0A 03 73 76 63 12 04 70 72 6F 64 1A 05 31 2E 32 2E 33 22 04 69 6E 73 74");
  std::string element = unhex("2A");
  // The low seven bits with the continuation bit, then the rest, which fits only while the size is
  // below 2^14; a size of 300 gives 0xAC then 0x02.
  element.push_back(static_cast<char>((span.size() & 0x7F) | 0x80));
  element.push_back(static_cast<char>(span.size() >> 7));
  element += span;
  CHECK_EQ(hex(request), hex(prefix + element + element));

  // The same request from decoded spans through the message encoder.
  ExportSpansRequest message;
  message.observable_service_id = "svc";
  message.environment = "prod";
  message.sdk_version = "1.2.3";
  message.sdk_instance_id = "inst";
  message.spans.push_back(vessa::core::decode_span(span).value());
  // The same decoded span twice, to match the request built from span twice.
  message.spans.push_back(message.spans.front());
  CHECK_EQ(hex(vessa::reference::encode_export_spans_request(message)), hex(request));
}

TEST(export_request, a_span_that_does_not_decode_fails_the_request) {
  const std::string prefix =
      "serialization error: failed to decode span proto bytes: failed to decode Protobuf message: ";
  // The decoder's own message follows the fixed prefix, so the expected text pins both.
  CHECK_EQ(build_spans({unhex("07")}), prefix + "invalid wire type value: 7");
  // With only the second span malformed nothing is returned.
  CHECK_EQ(build_spans({built_span(), unhex("0A 01 FF")}),
           prefix + "Span.trace_id: invalid string value: data is not UTF-8 encoded");
  // The builder is called directly here, so the error kind can be checked and not only its text.
  std::vector<std::string_view> spans = {"\x07"};
  auto failed = vessa::core::build_export_spans_request_bytes("", "", "", "", spans);
  CHECK(!failed.has_value() && failed.error().kind == CoreErrorKind::Serialization);
}

TEST(export_request, spans_of_every_road_in_any_order) {
  // A canonical span, one out of map order only (metadata "b" before "a"), and
  // one the decoder must re-encode: every sequence of three gives what the
  // message encoder gives for the decoded spans, and a malformed span at any
  // place fails the request with the decoder's text.
  const std::string kinds[] = {
      built_span(),
      unhex("0A 01 74 BA 01 12 0A 07 0A 01 62 12 02 20 01 0A 07 0A 01 61 12 02 20 01"),
      unhex("88 01 02 0A 01 61"),
  };
  const std::string failure =
      "serialization error: failed to decode span proto bytes: failed to decode Protobuf message: "
      "Span.trace_id: invalid string value: data is not UTF-8 encoded";
  // code counts from 0 to 26 in base 3, and its digits pick the first, second and third span, so
  // every sequence of the three kinds appears; code 14 gives kinds 2, 1, 1.
  for (int code = 0; code < 27; ++code) {
    const std::vector<std::string> spans = {kinds[code % 3], kinds[code / 3 % 3], kinds[code / 9]};
    ExportSpansRequest message;
    // Every kind decodes, and the reference encoder writes the expected request from the decoded
    // spans.
    for (const std::string& span : spans) message.spans.push_back(vessa::core::decode_span(span).value());
    CHECK_EQ(build_spans(spans), hex(vessa::reference::encode_export_spans_request(message)));
    // at runs up to spans.size() inclusive, so the bad span is tried before, between and after the
    // good ones.
    for (std::size_t at = 0; at <= spans.size(); ++at) {
      std::vector<std::string> with_bad = spans;
      with_bad.insert(with_bad.begin() + static_cast<std::ptrdiff_t>(at), unhex("0A 01 FF"));
      CHECK_EQ(build_spans(with_bad), failure);
    }
  }
}

TEST(export_request, metadata_34_levels_deep_builds_but_does_not_export) {
  // 33 levels is expected to export and 34 to fail.
  for (int levels : {33, 34}) {
    JsonValue metadata;
    for (int i = 0; i < levels; ++i) {
      std::vector<JsonMember> members;
      members.emplace_back("a", std::move(metadata));
      // Each pass wraps the previous value in a one-member object; a single member is trivially
      // sorted and unique.
      metadata = JsonValue(JsonObject::from_sorted_unique(std::move(members)));
    }
    const std::string metadata_struct = vessa::core::encode_json_object_as_struct(metadata);
    SpanBuildInput in;
    in.metadata = metadata_struct;
    auto span = vessa::reference::build_span_proto_bytes(in);
    // The reference builder accepts both depths; only the request builder, which decodes the span,
    // reaches the limit.
    CHECK(span.has_value());
    if (!span) continue;
    std::string result = build_spans({span.value()});
    const std::string tail = "recursion limit reached";
    // The check matches only the end of the error text, so the prefix added around the decoder's
    // message does not matter.
    bool failed = result.size() >= tail.size() && result.compare(result.size() - tail.size(), tail.size(), tail) == 0;
    CHECK_EQ(failed, levels == 34);
  }
}
