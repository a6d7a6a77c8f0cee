/*
 * Tests the Span protobuf codec: encode_span and decode_span, encode_struct and decode_struct, the
 * error texts and paths the decoder reports, and its nesting budget. It also covers the conversion
 * of schema documents to JsonSchema, the span builder, the fast checks is_canonical_span and
 * is_canonical_struct, SchemaDocumentWriter and the map-reordering route reorder_span_maps. Most
 * tests pin a fast path to a slower reference: a decode followed by an encode (the round trip),
 * json_schema_from_value followed by encode_json_schema, or reference_build, a Span filled field
 * by field. Fixed tables give expected bytes as spaced hex, and sweeps over truncations, byte
 * values and seeded random documents count disagreements and require none.
 */
#include "core/span_proto.h"

#include <string>
#include <string_view>

#include "core/normalize.h"
#include "tests/cpp/check.h"
#include "tests/cpp/json_fixtures.h"
#include "tests/reference/proto_reference.h"

using vessa::core::CoreErrorKind;
using vessa::core::Duration;
using vessa::core::JsonMember;
using vessa::core::JsonObject;
using vessa::core::JsonSchema;
using vessa::core::JsonValue;
using vessa::core::ProtoPathEntry;
using vessa::core::Span;
using vessa::core::SpanBuildInput;
using vessa::core::SpanStatus;
using vessa::core::Struct;
using vessa::core::Timestamp;
using vessa::core::Value;

namespace {

using vessa::test::DocumentTape;
using vessa::test::hex;
using vessa::test::nested_objects;
using vessa::test::object_of;
using vessa::test::parse;
using vessa::test::unhex;

// {"a": [[...[null]...]]} with `levels` arrays.
JsonValue nested_arrays(int levels) {
  // Each pass moves the current value into a new one-element array, so the outermost array is the
  // last one made, and the object is added only once, around all of them.
  JsonValue v;
  for (int i = 0; i < levels; ++i) {
    vessa::core::JsonArray a;
    a.push_back(std::move(v));
    v = JsonValue(std::move(a));
  }
  return object_of("a", std::move(v));
}

// Success becomes the marker "(decoded)", which no error text equals, so a row expecting an error
// fails visibly when its bytes decode.
std::string decode_error(std::string_view bytes) {
  auto span = vessa::core::decode_span(bytes);
  return span ? std::string("(decoded)") : span.error().to_string();
}

std::string struct_decode_error(std::string_view bytes) {
  auto s = vessa::core::decode_struct(bytes);
  return s ? std::string("(decoded)") : s.error().to_string();
}

// Decodes then encodes, giving the input's canonical form as hex, or the error text when decoding
// fails, so one string comparison covers both outcomes.
std::string reencode(std::string_view bytes) {
  auto span = vessa::core::decode_span(bytes);
  return span ? hex(vessa::core::encode_span(span.value())) : span.error().to_string();
}

// Every decode error text starts with this; the tables store only what follows it.
constexpr std::string_view prefix = "failed to decode Protobuf message: ";

}  // namespace

// ---- Encoding.

TEST(span_proto, encoder_writes_presence_and_sign_extension_as_tabled) {
  // Each row names itself for the failure print and holds a span and the exact bytes its encoding
  // must give.
  struct Row {
    const char* what;
    Span span;
    const char* bytes;
  };
  // with puts a default Span through one edit, so each row differs from the empty span only in the
  // fields its lambda sets.
  auto with = [](auto edit) {
    Span s;
    edit(s);
    return s;
  };
  // Schemas for the rows: only_a has one property with a default schema, minus_one a negative
  // type, encoding_zero an encoding present at zero, and full sets type, an empty items,
  // decoded_type and match_importance 0.5.
  JsonSchema only_a;
  only_a.properties.insert_or_assign("a", JsonSchema{});
  JsonSchema minus_one;
  minus_one.type = -1;
  JsonSchema encoding_zero;
  encoding_zero.encoding = 0;
  JsonSchema full;
  full.type = 6;
  full.items = std::make_unique<JsonSchema>();
  full.decoded_type = 1;
  full.match_importance = 0.5;
  // Optional members set to empty values (environment, id, a default status, timestamp, duration
  // and empty Structs) are still written, while the empty span writes nothing. A default property
  // schema still writes its key, and negative enums are written sign-extended, as the test name
  // says. Timestamp{-1, 1000000000} is written as held, with no folding of nanos into seconds.
  const Row rows[] = {
      {"empty span", Span{}, ""},
      {"empty environment", with([](Span& s) { s.environment = ""; }), "C2 01 00"},
      {"empty id", with([](Span& s) { s.id = ""; }), "CA 01 00"},
      {"default status", with([](Span& s) { s.status = SpanStatus{}; }), "92 01 00"},
      {"status", with([](Span& s) { s.status = SpanStatus{2, "x"}; }), "92 01 05 08 02 12 01 78"},
      {"type -1", with([&](Span& s) { s.input_schema = minus_one; }),
       "5A 0B 08 FF FF FF FF FF FF FF FF FF 01"},
      {"encoding 0", with([&](Span& s) { s.output_schema = encoding_zero; }), "62 02 20 00"},
      {"default property", with([&](Span& s) { s.input_schema = only_a; }), "5A 05 12 03 0A 01 61"},
      {"schema fields in order", with([&](Span& s) { s.input_schema = full; }),
       "5A 0F 08 06 1A 00 28 01 31 00 00 00 00 00 00 E0 3F"},
      {"enums and bools", with([](Span& s) {
         s.package_type = 11;
         s.kind = -2;
         s.is_pre_app_start = true;
         s.is_root_span = true;
       }),
       "40 0B 88 01 FE FF FF FF FF FF FF FF FF 01 98 01 01 B0 01 01"},
      {"times as held", with([](Span& s) {
         s.timestamp = Timestamp{-1, 1000000000};
         s.duration = Duration{};
       }),
       "A2 01 11 08 FF FF FF FF FF FF FF FF FF 01 10 80 94 EB DC 03 AA 01 00"},
      {"texts in field order", with([](Span& s) {
         s.output_value_hash = "h";
         s.trace_id = "t";
         s.submodule_name = "m";
         s.input_schema_hash = "i";
       }),
       "0A 01 74 3A 01 6D 6A 01 69 82 01 01 68"},
      {"structs present when empty", with([](Span& s) {
         s.metadata = Struct{};
         s.input_value = Struct{};
       }),
       "4A 00 BA 01 00"},
  };
  for (const Row& row : rows) {
    std::string bytes = vessa::core::encode_span(row.span);
    // The label is printed before the failing CHECK so the output names the row.
    if (hex(bytes) != hex(unhex(row.bytes))) std::cerr << "row: " << row.what << "\n";
    CHECK_EQ(hex(bytes), hex(unhex(row.bytes)));
    // Decoding what was encoded gives the span back.
    auto decoded = vessa::core::decode_span(bytes);
    // The decode must give back the span exactly, including which empty members were present.
    CHECK(decoded.has_value() && decoded.value() == row.span);
  }
}

// The document lists "b", "a", "é", but the encoder writes a, b, é: it sorts property keys by
// their UTF-8 bytes, not by document order.
TEST(span_proto, properties_are_written_in_key_byte_order) {
  JsonSchema schema = vessa::reference::json_schema_from_value(
      parse(R"({"type": 6, "properties": {"b": {"type": 1}, "a": {}, "é": {"type": 2}}})"));
  Span span;
  span.input_schema = schema;
  CHECK_EQ(hex(vessa::core::encode_span(span)),
           hex(unhex("5A 1A 08 06 12 03 0A 01 61 12 07 0A 01 62 12 02 08 01 "
                     "12 08 0A 02 C3 A9 12 02 08 02")));
}

// ---- Decoding: field semantics.

TEST(span_proto, decoding_empty_input_gives_the_empty_span) {
  // Empty bytes decode to the default Span and the default Span encodes to nothing, so empty input
  // is a fixed point of the round trip; decode_struct likewise gives an empty field map.
  auto span = vessa::core::decode_span("");
  CHECK(span.has_value() && span.value() == Span{});
  CHECK(vessa::core::encode_span(Span{}).empty());
  auto s = vessa::core::decode_struct("");
  CHECK(s.has_value() && s->fields.empty());
}

// Each row's input is decoded and re-encoded and must come out as its output. Later scalars and
// strings replace earlier ones, unknown fields of every wire type are dropped at every level, and
// fields return to tag order. Repeated messages merge, int32 keeps the low 32 bits, and over-long
// lengths shrink to their shortest form.
TEST(span_proto, decoder_reencodes_canonically) {
  struct Row {
    const char* input;
    const char* output;
  };
  const Row rows[] = {
      // Last value wins for scalars and strings.
      {"0A 01 61 0A 01 62", "0A 01 62"},
      {"40 01 40 00", ""},
      // kind 99 kept, unknown field 30 (varint) dropped.
      {"88 01 63 F0 01 05", "88 01 63"},
      // Unknown fields of every wire type, and a group with nested content.
      {"F1 01 01 02 03 04 05 06 07 08 F5 01 01 02 03 04 F2 01 02 00 00 "
       "F3 01 08 01 FB 01 12 00 FC 01 F4 01 22 01 6E",
       "22 01 6E"},
      // Field order restored.
      {"88 01 02 0A 01 61", "0A 01 61 88 01 02"},
      // Optional fields become present with zero or empty.
      {"CA 01 00 C2 01 00", "C2 01 00 CA 01 00"},
      // Any non-zero varint is true.
      {"98 01 05", "98 01 01"},
      // int32 takes the low 32 bits: 2^32 + 1 reads as 1.
      {"40 81 80 80 80 10", "40 01"},
      // Messages that occur twice merge.
      {"92 01 02 08 01 92 01 03 12 01 78", "92 01 05 08 01 12 01 78"},
      {"A2 01 02 08 05 A2 01 02 10 06", "A2 01 04 08 05 10 06"},
      // A non-canonical length and a ten-byte varint are read.
      {"0A 81 00 61", "0A 01 61"},
      {"40 FF FF FF FF FF FF FF FF FF 01", "40 FF FF FF FF FF FF FF FF FF 01"},
      // Unknown fields inside nested messages are dropped too.
      {"92 01 04 08 01 18 07", "92 01 02 08 01"},
      {"5A 04 38 01 08 03", "5A 02 08 03"},
      // Property entries: missing key, missing value, repeated key, unsorted keys.
      {"5A 02 12 00", "5A 02 12 00"},
      {"5A 0C 12 05 0A 01 62 12 00 12 03 0A 01 61", "5A 0A 12 03 0A 01 61 12 03 0A 01 62"},
      {"5A 10 12 07 0A 01 61 12 02 08 01 12 05 12 00 0A 01 61", "5A 05 12 03 0A 01 61"},
      // items merge; match_importance last wins.
      {"62 11 1A 02 08 01 1A 02 20 02 31 00 00 00 00 00 00 F0 3F",
       "62 0F 1A 04 08 01 20 02 31 00 00 00 00 00 00 F0 3F"},
  };
  for (const Row& row : rows) {
    std::string got = reencode(unhex(row.input));
    // The input is printed as its table text before the CHECK, since the comparison alone shows
    // only hex.
    if (got != hex(unhex(row.output))) std::cerr << "input: " << row.input << "\n";
    CHECK_EQ(got, hex(unhex(row.output)));
  }
}

// Each row is read with decode_struct and written again with encode_struct; the output is the
// canonical form, so rows show what the decoder merges, replaces, keeps and sorts.
TEST(span_proto, struct_decoding_merges_replaces_and_sorts) {
  struct Row {
    const char* input;
    const char* output;
  };
  const Row rows[] = {
      // An entry with neither key nor value: the empty key and the empty Value.
      {"0A 00", "0A 00"},
      // Map fields are read as length-delimited whatever wire type the key names.
      {"08 05 0A 03 61 62 63", "0A 05 0A 03 61 62 63"},
      {"0C 03 0A 01 61", "0A 03 0A 01 61"},
      // A repeated key replaces the earlier value; out-of-order keys are sorted.
      {"0A 07 0A 01 62 12 02 08 00 0A 07 0A 01 61 12 02 20 01 0A 07 0A 01 62 12 02 20 00",
       "0A 07 0A 01 61 12 02 20 01 0A 07 0A 01 62 12 02 20 00"},
      // One-of: another member replaces, the same struct member merges.
      {"0A 09 12 07 1A 01 78 20 01 08 00", "0A 04 12 02 08 00"},
      {"0A 18 12 16 2A 09 0A 07 0A 01 62 12 02 08 00 2A 09 0A 07 0A 01 61 12 02 20 01",
       "0A 16 12 14 2A 12 0A 07 0A 01 61 12 02 20 01 0A 07 0A 01 62 12 02 08 00"},
      // The same list member appends; an empty element is kept.
      {"0A 0C 12 0A 32 02 0A 00 32 04 0A 02 20 01", "0A 0A 12 08 32 06 0A 00 0A 02 20 01"},
      // null_value keeps the number it reads.
      {"0A 04 12 02 08 05", "0A 04 12 02 08 05"},
      // Unknown fields in every Struct message are dropped.
      {"10 01 0A 08 18 01 12 04 38 01 20 01", "0A 04 12 02 20 01"},
  };
  for (const Row& row : rows) {
    auto s = vessa::core::decode_struct(unhex(row.input));
    CHECK(s.has_value());
    // A failed decode prints its error and skips the encode, which needs a value.
    if (!s) {
      std::cerr << "input: " << row.input << ": " << s.error().to_string() << "\n";
      continue;
    }
    CHECK_EQ(hex(vessa::core::encode_struct(s.value())), hex(unhex(row.output)));
  }
}

// ---- Decoding: failures.

TEST(span_proto, decoder_failures_name_their_path_innermost_first) {
  // message holds only the part after prefix; the loop joins the two.
  struct Row {
    const char* input;
    const char* message;  // after "failed to decode Protobuf message: "
  };
  // A failure inside a key has no path. A field whose wire type differs from its declared one
  // reports "Message.field: invalid wire type: <found> (expected <declared>)", and each enclosing
  // field is added after the inner ones. Unknown fields are still read through for structure, so a
  // bad varint, short fixed-width value or stray end group inside one fails, but without a path
  // entry of its own.
  const Row rows[] = {
      // Keys.
      {"07", "invalid wire type value: 7"},
      {"06", "invalid wire type value: 6"},
      {"00", "invalid tag value: 0"},
      {"80 80 80 80 10", "invalid key value: 4294967296"},
      {"FF FF FF FF 0F", "invalid wire type value: 7"},
      {"F8 FF FF FF 0F", "invalid varint"},  // key 2^32 - 8 is in range; its value is missing
      {"80", "invalid varint"},
      // Declared wire types, with every wire type name.
      {"8A 01 00", "Span.kind: invalid wire type: LengthDelimited (expected Varint)"},
      {"08 00", "Span.trace_id: invalid wire type: Varint (expected LengthDelimited)"},
      {"11 00 00 00 00 00 00 00 00",
       "Span.span_id: invalid wire type: SixtyFourBit (expected LengthDelimited)"},
      {"1B", "Span.parent_span_id: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"24", "Span.name: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"2D 00 00 00 00", "Span.package_name: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"30 00", "Span.instrumentation_name: invalid wire type: Varint (expected LengthDelimited)"},
      {"38 00", "Span.submodule_name: invalid wire type: Varint (expected LengthDelimited)"},
      {"42 00", "Span.package_type: invalid wire type: LengthDelimited (expected Varint)"},
      {"48 00", "Span.input_value: invalid wire type: Varint (expected LengthDelimited)"},
      {"50 00", "Span.output_value: invalid wire type: Varint (expected LengthDelimited)"},
      {"58 00", "Span.input_schema: invalid wire type: Varint (expected LengthDelimited)"},
      {"60 00", "Span.output_schema: invalid wire type: Varint (expected LengthDelimited)"},
      {"68 00", "Span.input_schema_hash: invalid wire type: Varint (expected LengthDelimited)"},
      {"70 00", "Span.output_schema_hash: invalid wire type: Varint (expected LengthDelimited)"},
      {"78 00", "Span.input_value_hash: invalid wire type: Varint (expected LengthDelimited)"},
      {"80 01 00", "Span.output_value_hash: invalid wire type: Varint (expected LengthDelimited)"},
      {"90 01 00", "Span.status: invalid wire type: Varint (expected LengthDelimited)"},
      {"9A 01 00", "Span.is_pre_app_start: invalid wire type: LengthDelimited (expected Varint)"},
      {"A0 01 00", "Span.timestamp: invalid wire type: Varint (expected LengthDelimited)"},
      {"A8 01 00", "Span.duration: invalid wire type: Varint (expected LengthDelimited)"},
      {"B2 01 00", "Span.is_root_span: invalid wire type: LengthDelimited (expected Varint)"},
      {"B8 01 00", "Span.metadata: invalid wire type: Varint (expected LengthDelimited)"},
      {"C0 01 00", "Span.environment: invalid wire type: Varint (expected LengthDelimited)"},
      {"C8 01 00", "Span.id: invalid wire type: Varint (expected LengthDelimited)"},
      // Nested messages name every level.
      {"92 01 02 0A 00", "SpanStatus.code: Span.status: invalid wire type: LengthDelimited (expected Varint)"},
      {"92 01 02 10 00", "SpanStatus.message: Span.status: invalid wire type: Varint (expected LengthDelimited)"},
      {"A2 01 01 09", "Timestamp.seconds: Span.timestamp: invalid wire type: SixtyFourBit (expected Varint)"},
      {"A2 01 01 12", "Timestamp.nanos: Span.timestamp: invalid wire type: LengthDelimited (expected Varint)"},
      {"AA 01 01 0D", "Duration.seconds: Span.duration: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"AA 01 01 15", "Duration.nanos: Span.duration: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"5A 02 0A 00", "JsonSchema.r#type: Span.input_schema: invalid wire type: LengthDelimited (expected Varint)"},
      {"5A 05 12 03 0A 01 FF", "JsonSchema.properties: Span.input_schema: invalid string value: data is not UTF-8 encoded"},
      {"5A 04 12 02 12 00 5A 03 12 01 08", "JsonSchema.properties: Span.input_schema: invalid wire type: Varint (expected LengthDelimited)"},
      {"62 02 1A 05", "JsonSchema.items: Span.output_schema: buffer underflow"},
      {"62 01 18", "JsonSchema.items: Span.output_schema: invalid wire type: Varint (expected LengthDelimited)"},
      {"5A 01 22", "JsonSchema.encoding: Span.input_schema: invalid wire type: LengthDelimited (expected Varint)"},
      {"5A 01 29", "JsonSchema.decoded_type: Span.input_schema: invalid wire type: SixtyFourBit (expected Varint)"},
      {"5A 02 30 00", "JsonSchema.match_importance: Span.input_schema: invalid wire type: Varint (expected SixtyFourBit)"},
      {"5A 03 31 00 00", "JsonSchema.match_importance: Span.input_schema: buffer underflow"},
      {"5A 07 1A 05 12 03 12 01 08",
       "JsonSchema.r#type: JsonSchema.properties: JsonSchema.items: Span.input_schema: invalid varint"},
      {"5A 06 1A 04 12 02 08 00",
       "JsonSchema.properties: JsonSchema.items: Span.input_schema: invalid wire type: Varint (expected LengthDelimited)"},
      // items is read in full, then input_schema notices it ran past its own length.
      {"5A 02 1A 05 12 03 0A 01 61", "Span.input_schema: delimited length exceeded"},
      // Struct values inside a span.
      {"4A 0A 0A 08 0A 01 6B 12 03 1A 01 FF",
       "Value.kind: Struct.fields: Span.input_value: invalid string value: data is not UTF-8 encoded"},
      {"52 06 0A 04 12 02 10 00",
       "Value.kind: Struct.fields: Span.output_value: invalid wire type: Varint (expected SixtyFourBit)"},
      {"BA 01 08 0A 06 12 04 32 02 08 00",
       "ListValue.values: Value.kind: Struct.fields: Span.metadata: invalid wire type: Varint (expected LengthDelimited)"},
      {"4A 01 0A 00", "Span.input_value: delimited length exceeded"},
      // Strings.
      {"0A 01 FF", "Span.trace_id: invalid string value: data is not UTF-8 encoded"},
      {"0A 02 C0 80", "Span.trace_id: invalid string value: data is not UTF-8 encoded"},
      {"0A 03 ED A0 80", "Span.trace_id: invalid string value: data is not UTF-8 encoded"},
      {"0A 04 F4 90 80 80", "Span.trace_id: invalid string value: data is not UTF-8 encoded"},
      {"0A 02 E2 82", "Span.trace_id: invalid string value: data is not UTF-8 encoded"},
      {"C2 01 01 80", "Span.environment: invalid string value: data is not UTF-8 encoded"},
      {"0A 05 61", "Span.trace_id: buffer underflow"},
      {"0A", "Span.trace_id: invalid varint"},
      // Varints: cut short, too long, above 64 bits.
      {"88 01 FF", "Span.kind: invalid varint"},
      {"88 01 FF FF FF FF FF FF FF FF FF 02", "Span.kind: invalid varint"},
      {"88 01 FF FF FF FF FF FF FF FF FF FF 01", "Span.kind: invalid varint"},
      // Unknown fields: structure checked, no path of their own.
      {"F0 01 80", "invalid varint"},
      {"F1 01 00 00 00 00 00 00 00", "buffer underflow"},
      {"F5 01 00 00 00", "buffer underflow"},
      {"F2 01 05 00", "buffer underflow"},
      {"F4 01", "unexpected end group tag"},
      {"F3 01 FC 01", "unexpected end group tag"},
      {"F3 01 08 01", "invalid varint"},
      {"92 01 02 F4 01", "Span.status: unexpected end group tag"},
      {"92 01 02 0F 00", "Span.status: invalid wire type value: 7"},
  };
  // The input is printed before a failing CHECK so the row can be found by its hex.
  for (const Row& row : rows) {
    std::string got = decode_error(unhex(row.input));
    std::string expected = std::string(prefix) + row.message;
    if (got != expected) std::cerr << "input: " << row.input << "\n";
    CHECK_EQ(got, expected);
  }
}

// The same error format for decode_struct on its own: paths use Struct.fields, Value.kind and
// ListValue.values, innermost first, repeating as Struct values nest.
TEST(span_proto, struct_decoder_failures) {
  struct Row {
    const char* input;
    const char* message;
  };
  const Row rows[] = {
      {"07", "invalid wire type value: 7"},
      {"0A 02 08 00", "Struct.fields: invalid wire type: Varint (expected LengthDelimited)"},
      {"0A 02 10 00", "Struct.fields: invalid wire type: Varint (expected LengthDelimited)"},
      {"0A 02 0A 05 61 62 63 64 65", "Struct.fields: delimited length exceeded"},
      {"0A 05", "Struct.fields: buffer underflow"},
      {"0A 03 12 01 09", "Value.kind: Struct.fields: invalid wire type: SixtyFourBit (expected Varint)"},
      {"0A 04 12 02 22 00", "Value.kind: Struct.fields: invalid wire type: LengthDelimited (expected Varint)"},
      {"0A 04 12 02 28 00", "Value.kind: Struct.fields: invalid wire type: Varint (expected LengthDelimited)"},
      {"0A 04 12 02 11 00", "Value.kind: Struct.fields: buffer underflow"},
      {"0A 0A 12 08 2A 06 0A 04 12 02 1B 00",
       "Value.kind: Struct.fields: Value.kind: Struct.fields: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"0A 07 12 05 32 03 0A 01 07",
       "ListValue.values: Value.kind: Struct.fields: invalid wire type value: 7"},
  };
  for (const Row& row : rows) {
    std::string expected = std::string(prefix) + row.message;
    if (struct_decode_error(unhex(row.input)) != expected) std::cerr << "input: " << row.input << "\n";
    CHECK_EQ(struct_decode_error(unhex(row.input)), expected);
  }
  // The error holds the path as data too, innermost first.
  auto s = vessa::core::decode_struct(unhex("0A 07 12 05 32 03 0A 01 07"));
  CHECK(!s.has_value());
  if (!s) {
    // Besides to_string, the error keeps the path as message and field name pairs and the
    // description as the text that follows the path.
    const std::vector<ProtoPathEntry> path = {
        {"ListValue", "values"}, {"Value", "kind"}, {"Struct", "fields"}};
    CHECK(s.error().path == path);
    CHECK_EQ(s.error().description, std::string("invalid wire type value: 7"));
  }
}

// ---- Nesting budget.

TEST(span_proto, objects_decode_to_level_33_and_fail_at_34) {
  // The levels straddle the limit: 33 nested objects decode, 34 and 35 fail, and whatever decodes
  // must re-encode to the fused writer's bytes.
  for (int levels : {1, 32, 33, 34, 35}) {
    std::string bytes = vessa::core::encode_json_object_as_struct(nested_objects(levels));
    auto s = vessa::core::decode_struct(bytes);
    CHECK_EQ(s.has_value(), levels <= 33);
    if (s) CHECK(vessa::core::encode_struct(s.value()) == bytes);
    if (!s) {
      CHECK_EQ(s.error().description, std::string("recursion limit reached"));
      // Struct.fields, then (Value.kind, Struct.fields) once per enclosing level.
      if (levels == 34) CHECK_EQ(s.error().path.size(), std::size_t{1 + 2 * 33});
    }
    // The same inside a span's Struct fields.
    Span span;
    // The same depth held in a span's metadata: the failure now ends its path with Span.metadata
    // as the outermost entry.
    span.metadata = vessa::reference::json_object_to_struct(nested_objects(levels));
    auto decoded = vessa::core::decode_span(vessa::core::encode_span(span));
    CHECK_EQ(decoded.has_value(), levels <= 33);
    if (!decoded) {
      std::string text = decoded.error().to_string();
      // 23 is the length of "recursion limit reached", so this checks that the description closes
      // the path-prefixed text.
      CHECK_EQ(text.substr(text.size() - 23), std::string("recursion limit reached"));
      CHECK(decoded.error().path.back() == (ProtoPathEntry{"Span", "metadata"}));
    }
  }
  // An empty object one level deeper costs no entry: 34 levels with an empty innermost object.
  JsonValue empty_inside = parse("{}");
  for (int i = 0; i < 33; ++i) empty_inside = object_of("a", std::move(empty_inside));
  CHECK(vessa::core::decode_struct(vessa::core::encode_json_object_as_struct(empty_inside))
            .has_value());
}

TEST(span_proto, arrays_cost_two_levels_each) {
  // Struct 100, entry 99, Value 98, then ListValue and Value per array: 49 arrays fit.
  for (int levels : {48, 49, 50}) {
    // 48, 49 and 50 put the limit between the last two; only the description is checked, since the
    // path grows with the depth.
    std::string bytes = vessa::core::encode_json_object_as_struct(nested_arrays(levels));
    auto s = vessa::core::decode_struct(bytes);
    CHECK_EQ(s.has_value(), levels <= 49);
    if (!s) CHECK_EQ(s.error().description, std::string("recursion limit reached"));
  }
}

TEST(span_proto, nested_groups_count_against_the_budget) {
  // groups writes levels start markers of an unknown group field, then as many end markers, then a
  // trace_id of "a" after them.
  auto groups = [](int levels) {
    std::string bytes;
    for (int i = 0; i < levels; ++i) bytes += unhex("F3 01");
    for (int i = 0; i < levels; ++i) bytes += unhex("F4 01");
    return bytes + unhex("0A 01 61");
  };
  // 100 nested groups still decode, and the trace_id after them is read. One more exceeds the
  // budget, and since unknown fields add no path, the text is the prefix and the bare description.
  auto ok = vessa::core::decode_span(groups(100));
  CHECK(ok.has_value() && ok->trace_id == "a");
  CHECK_EQ(decode_error(groups(101)), std::string(prefix) + "recursion limit reached");
}

// ---- Schema documents.

TEST(span_proto, schema_documents_convert_member_by_member) {
  // bytes holds the schema's body alone; the loop cuts the field's two leading bytes.
  struct Row {
    const char* document;
    const char* bytes;  // the schema body
  };
  // Integer members must be JSON integers: 6.0, "6" and values above the int64 maximum are
  // dropped. Integers in range keep their low 32 bits: 4294967295 = 2^32 − 1 becomes −1,
  // −4294967294 = −2^32 + 2 becomes 2, and 4294967297 = 2^32 + 1 becomes 1. match_importance takes
  // numbers but not strings. A non-object entry inside properties becomes a default schema that
  // still writes its key, and items of null or 3 writes an empty items. Other members are ignored;
  // a non-object document gives the default schema.
  const Row rows[] = {
      {R"({"type": 6, "properties": {"a": {"type": 2}}, "items": null})",
       "08 06 12 07 0A 01 61 12 02 08 02 1A 00"},
      {R"({"type": 6.0})", ""},
      {R"({"type": 9223372036854775807})", "08 FF FF FF FF FF FF FF FF FF 01"},
      {R"({"type": 9223372036854775808})", ""},
      {R"({"type": 4294967295})", "08 FF FF FF FF FF FF FF FF FF 01"},
      {R"({"type": -4294967294})", "08 02"},
      {R"({"type": "6"})", ""},
      {R"({"encoding": 4294967297})", "20 01"},
      {R"({"encoding": 0, "decoded_type": 0})", "20 00 28 00"},
      {R"({"decoded_type": 1.5, "encoding": null})", ""},
      {R"({"match_importance": 1})", "31 00 00 00 00 00 00 F0 3F"},
      {R"({"match_importance": 0.0})", "31 00 00 00 00 00 00 00 00"},
      {R"({"match_importance": "1"})", ""},
      {R"({"properties": []})", ""},
      {R"({"properties": {"": {}, "x": 1}})", "12 00 12 03 0A 01 78"},
      {R"({"items": 3, "other": 1})", "1A 00"},
      {R"({"items": {"items": {"type": 1}}})", "1A 04 1A 02 08 01"},
      {R"("a string")", ""},
      {"[1]", ""},
      {"null", ""},
  };
  for (const Row& row : rows) {
    Span span;
    span.input_schema = vessa::reference::json_schema_from_value(parse(row.document));
    // input_schema takes one tag byte and one length byte here, as every body is under 128 bytes,
    // so substr(2) leaves exactly the body; a default schema leaves an empty string.
    std::string body = vessa::core::encode_span(span).substr(2);
    if (hex(body) != hex(unhex(row.bytes))) std::cerr << "document: " << row.document << "\n";
    CHECK_EQ(hex(body), hex(unhex(row.bytes)));
  }
  // match_importance is the only member set: the other optionals stay absent and type stays 0.
  JsonSchema a = vessa::reference::json_schema_from_value(parse(R"({"match_importance": 1})"));
  CHECK(a.match_importance && *a.match_importance == 1.0);
  CHECK(!a.encoding && !a.decoded_type && !a.items && a.type == 0);
  CHECK(vessa::reference::json_schema_from_value(parse(R"("s")")) == JsonSchema{});
}

// Copies are deep: editing the properties inside b's items leaves a unchanged, and == compares
// items through the pointer, so an absent items differs from a present one.
TEST(span_proto, schema_equality_and_copies_are_deep) {
  JsonSchema a = vessa::reference::json_schema_from_value(
      parse(R"({"type": 7, "items": {"type": 6, "properties": {"k": {"encoding": 1}}}})"));
  JsonSchema b = a;
  CHECK(a == b);
  b.items->properties.insert_or_assign("k", JsonSchema{});
  CHECK(!(a == b));
  b = a;
  CHECK(a == b);
  b.items.reset();
  CHECK(!(a == b));
}

// ---- The span builder.

TEST(span_proto, builder_writes_the_tabled_spans) {
  // The values as the span builder takes them: their Struct bytes.
  const std::string metadata = vessa::core::encode_json_object_as_struct(parse(R"({"k": "v"})"));
  // list is the Struct bytes of an array, which the Struct tests' table gives as empty, so an
  // array as a value adds nothing to the span.
  const std::string list = vessa::core::encode_json_object_as_struct(parse("[1, 2]"));
  const std::string one = vessa::core::encode_json_object_as_struct(parse(R"({"a": 1})"));
  // DocumentTape holds the schema document in the form SpanBuildInput takes; get() is what the
  // rows place in input_schema.
  const DocumentTape schema(parse(R"({"type": 6, "properties": {"a": {"type": 2}}, "items": null})"));
  struct Row {
    const char* what;
    SpanBuildInput input;
    const char* bytes;
  };
  // with edits a default SpanBuildInput the same way the encoder test's helper edits a Span.
  auto with = [](auto edit) {
    SpanBuildInput in;
    edit(in);
    return in;
  };
  // base is what the builder writes for a default input: a run of present-but-empty messages. A
  // row's bytes are appended to it, unless they start with '!', which marks the whole expected
  // span.
  const char* base = "4A 00 52 00 5A 00 62 00 92 01 00 A2 01 00 AA 01 00 BA 01 00 ";
  // The environment is written when set, even empty, and negative nanos are kept as given. Bytes
  // given for a value win over the value, so empty bytes give an empty input_value. An array value
  // adds nothing, while metadata and a schema tape fill their fields in place.
  const Row rows[] = {
      {"defaults", SpanBuildInput{}, ""},
      {"empty environment", with([](SpanBuildInput& in) { in.environment = ""; }), "C2 01 00"},
      {"environment", with([](SpanBuildInput& in) { in.environment = "prod"; }),
       "C2 01 04 70 72 6F 64"},
      {"timestamp", with([](SpanBuildInput& in) {
         in.timestamp_seconds = 1;
         in.timestamp_nanos = -1;
       }),
       "!4A 00 52 00 5A 00 62 00 92 01 00 A2 01 0D 08 01 10 FF FF FF FF FF FF FF FF FF 01 "
       "AA 01 00 BA 01 00"},
      {"root span", with([](SpanBuildInput& in) { in.is_root_span = true; }),
       "!4A 00 52 00 5A 00 62 00 92 01 00 A2 01 00 AA 01 00 B0 01 01 BA 01 00"},
      {"bytes win over value", with([&](SpanBuildInput& in) {
         in.input_value = one;
         in.input_value_proto_struct_bytes = "";
       }),
       ""},
      {"array value", with([&](SpanBuildInput& in) { in.input_value = list; }), ""},
      {"metadata", with([&](SpanBuildInput& in) { in.metadata = metadata; }),
       "!4A 00 52 00 5A 00 62 00 92 01 00 A2 01 00 AA 01 00 BA 01 0A 0A 08 0A 01 6B 12 03 1A 01 76"},
      {"schema", with([&](SpanBuildInput& in) { in.input_schema = schema.get(); }),
       "!4A 00 52 00 5A 0D 08 06 12 07 0A 01 61 12 02 08 02 1A 00 62 00 92 01 00 A2 01 00 "
       "AA 01 00 BA 01 00"},
      {"everything", with([&](SpanBuildInput& in) {
         in.trace_id = "t";
         in.span_id = "s";
         in.parent_span_id = "p";
         in.name = "n";
         in.package_name = "k";
         in.instrumentation_name = "i";
         in.submodule_name = "m";
         in.package_type = 3;
         in.kind = 2;
         in.input_schema_hash = "a";
         in.output_schema_hash = "b";
         in.input_value_hash = "c";
         in.output_value_hash = "d";
         in.status_code = 1;
         in.status_message = "e";
         in.is_pre_app_start = true;
         in.output_value = one;
         in.duration_seconds = 2;
         in.duration_nanos = 3;
         // nullopt means no bytes, so output_value comes from the Struct bytes in one.
         in.output_value_proto_struct_bytes = std::nullopt;
       }),
       "!0A 01 74 12 01 73 1A 01 70 22 01 6E 2A 01 6B 32 01 69 3A 01 6D 40 03 "
       "4A 00 52 10 0A 0E 0A 01 61 12 09 11 00 00 00 00 00 00 F0 3F 5A 00 62 00 "
       "6A 01 61 72 01 62 7A 01 63 82 01 01 64 88 01 02 92 01 05 08 01 12 01 65 "
       "98 01 01 A2 01 00 AA 01 04 08 02 10 03 BA 01 00"},
  };
  for (const Row& row : rows) {
    auto bytes = vessa::reference::build_span_proto_bytes(row.input);
    CHECK(bytes.has_value());
    if (!bytes) continue;
    // row.bytes + 1 skips the '!' marker.
    std::string expected = row.bytes[0] == '!' ? std::string(row.bytes + 1) : base + std::string(row.bytes);
    if (hex(bytes.value()) != hex(unhex(expected))) std::cerr << "row: " << row.what << "\n";
    CHECK_EQ(hex(bytes.value()), hex(unhex(expected)));
  }
}

// The given Struct bytes are decoded and written again; as they are already canonical, they appear
// unchanged after their length within the first 13 bytes.
TEST(span_proto, builder_decodes_given_struct_bytes) {
  const std::string struct_bytes = unhex("0A 07 0A 01 61 12 02 08 00");
  SpanBuildInput in;
  in.output_value_proto_struct_bytes = struct_bytes;
  auto bytes = vessa::reference::build_span_proto_bytes(in);
  CHECK(bytes.has_value());
  if (bytes) CHECK_EQ(hex(bytes->substr(0, 13)), hex(unhex("4A 00 52 09 0A 07 0A 01 61 12 02 08 00")));

  struct Row {
    std::optional<std::string_view> input;
    std::optional<std::string_view> output;
    const char* message;
  };
  const std::string seven = unhex("07");
  const std::string bad_utf8 = unhex("0A 03 0A 01 FF");
  // A bad bytes value fails the whole build as a Serialization error whose text is "serialization
  // error: " plus the decode message; when both are bad, the input's error is the one reported.
  const Row rows[] = {
      {seven, std::nullopt,
       "serialization error: failed to decode Protobuf message: invalid wire type value: 7"},
      {std::nullopt, bad_utf8,
       "serialization error: failed to decode Protobuf message: Struct.fields: invalid string "
       "value: data is not UTF-8 encoded"},
      // The input bytes are decoded first.
      {bad_utf8, seven,
       "serialization error: failed to decode Protobuf message: Struct.fields: invalid string "
       "value: data is not UTF-8 encoded"},
  };
  for (const Row& row : rows) {
    SpanBuildInput bad;
    bad.input_value_proto_struct_bytes = row.input;
    bad.output_value_proto_struct_bytes = row.output;
    auto failed = vessa::reference::build_span_proto_bytes(bad);
    CHECK(!failed.has_value());
    if (failed) continue;
    CHECK(failed.error().kind == CoreErrorKind::Serialization);
    CHECK_EQ(failed.error().to_string(), std::string(row.message));
  }
}

// A built span decoded back must show each field that was set, hold Struct and schema values equal
// to the reference conversions of the same JSON, and re-encode to the builder's bytes.
TEST(span_proto, built_spans_decode_back_to_their_fields) {
  const JsonValue input = parse(R"({"q": [1, {"r": null}], "s": "t"})");
  const JsonValue schema = parse(R"({"type": 6, "properties": {"q": {"type": 7, "items": {}}}})");
  const DocumentTape schema_tape(schema);
  const std::string input_struct = vessa::core::encode_json_object_as_struct(input);
  SpanBuildInput in;
  in.trace_id = "trace";
  in.environment = "prod";
  in.kind = 5;
  in.input_value = input_struct;
  in.input_schema = schema_tape.get();
  in.timestamp_seconds = -5;
  in.duration_nanos = 7;
  auto bytes = vessa::reference::build_span_proto_bytes(in);
  CHECK(bytes.has_value());
  if (!bytes) return;
  auto span = vessa::core::decode_span(bytes.value());
  CHECK(span.has_value());
  if (!span) return;
  CHECK_EQ(span->trace_id, std::string("trace"));
  // A given environment becomes present; id is never given and stays absent.
  CHECK(span->environment == std::optional<std::string>("prod"));
  CHECK(!span->id.has_value());
  CHECK_EQ(span->kind, 5);
  CHECK(span->input_value == vessa::reference::json_object_to_struct(input));
  CHECK(span->input_schema == vessa::reference::json_schema_from_value(schema));
  CHECK(span->output_value == Struct{} && span->metadata == Struct{});
  // Unset halves default to 0: seconds −5 with nanos 0, and nanos 7 with seconds 0.
  CHECK(span->timestamp == (Timestamp{-5, 0}) && span->duration == (Duration{0, 7}));
  CHECK(span->status == SpanStatus{});
  // Re-encoding gives the built bytes back, so the builder's output here is canonical.
  CHECK(vessa::core::encode_span(span.value()) == bytes.value());
}

// ---- The canonical check.

namespace {

// The check's contract: true exactly when the bytes decode and re-encode to themselves.
bool canonical_by_round_trip(std::string_view bytes) {
  auto span = vessa::core::decode_span(bytes);
  return span && vessa::core::encode_span(span.value()) == bytes;
}

// A span touching every field kind: strings, int32 enums, a bool, an empty but present
// environment, two Structs, and two schemas with properties, items, decoded_type and
// match_importance. It also has a status, a negative timestamp and a duration of 2^40 seconds,
// whose varint takes several bytes. The Struct bytes and the schema tape are static, built once
// across calls.
std::string sample_span() {
  static const std::string value =
      vessa::core::encode_json_object_as_struct(
          parse(R"({"": 0, "a": [null, true, false, "é", 1.5, [], {}], "b": {"c": {"d": -1}}})"));
  static const DocumentTape schema(parse(
      R"({"type": 6, "properties": {"a": {"type": 7, "items": {"encoding": 0}}, "b": {}},)"
      R"( "decoded_type": 1, "match_importance": 0.25})"));
  SpanBuildInput in;
  in.trace_id = "t";
  in.name = "n";
  in.package_type = 1;
  in.kind = 2;
  in.environment = "";
  in.input_value = value;
  in.metadata = value;
  in.input_schema = schema.get();
  in.output_schema = schema.get();
  in.status_code = 2;
  in.status_message = "m";
  in.is_pre_app_start = true;
  in.timestamp_seconds = -3;
  in.timestamp_nanos = 300;
  in.duration_seconds = 1LL << 40;
  // value() assumes the build succeeds with these fixed fields.
  return vessa::reference::build_span_proto_bytes(in).value();
}

}  // namespace

TEST(span_proto, canonical_check_agrees_with_the_round_trip) {
  // Hand-picked bytes around each rule the check must agree on: repeated and out-of-order fields,
  // over-long lengths and varints, unknown fields, empty optionals, Struct entries without key or
  // value, unsorted keys, and bytes that do not decode at all.
  const char* inputs[] = {
      "", "0A 01 61", "0A 00", "40 00", "98 01 00", "98 01 02", "0A 01 61 0A 01 62",
      "88 01 02 0A 01 61", "C2 01 00 CA 01 00", "CA 01 00 C2 01 00", "0A 81 00 61", "40 80 00",
      "40 FF FF FF FF 0F", "40 FF FF FF FF FF FF FF FF FF 01", "F0 01 05", "4A 00", "4A 02 0A 00",
      "4A 04 0A 02 0A 00", "4A 04 0A 02 12 00", "4A 06 0A 04 12 02 20 02", "4A 06 0A 04 12 02 20 00",
      "4A 08 0A 06 0A 01 62 0A 01 61", "5A 02 12 00", "5A 04 12 02 0A 00", "5A 02 20 00",
      "5A 05 12 03 0A 01 61", "5A 07 12 05 0A 01 61 12 00", "92 01 00", "92 01 02 08 00",
      "A2 01 02 08 00", "A2 01 02 10 00", "AA 01 04 10 05 08 01", "0A 01 FF", "07",
  };
  for (const char* input : inputs) {
    std::string bytes = unhex(input);
    if (vessa::core::is_canonical_span(bytes) != canonical_by_round_trip(bytes)) {
      std::cerr << "input: " << input << "\n";
    }
    CHECK_EQ(vessa::core::is_canonical_span(bytes), canonical_by_round_trip(bytes));
  }
  // Every truncation and many single-byte changes of a span that uses every field kind.
  std::string span = sample_span();
  CHECK(vessa::core::is_canonical_span(span));
  int mismatches = 0;
  // For each position i, the first i bytes are checked, which covers every truncation short of the
  // whole span; the whole span is checked just above.
  for (std::size_t i = 0; i < span.size(); ++i) {
    std::string cut = span.substr(0, i);
    mismatches += vessa::core::is_canonical_span(cut) != canonical_by_round_trip(cut);
    // Each position gets seven fixed byte values and, after each, the original byte with its low
    // bit flipped: 1 + 7 × 2 = 15 comparisons per position, counted rather than stopping at the
    // first.
    for (unsigned char b : {0x00, 0x01, 0x02, 0x0A, 0x7F, 0x80, 0xFF}) {
      std::string changed = span;
      changed[i] = static_cast<char>(b);
      mismatches += vessa::core::is_canonical_span(changed) != canonical_by_round_trip(changed);
      changed[i] = static_cast<char>(span[i] ^ 0x01);
      mismatches += vessa::core::is_canonical_span(changed) != canonical_by_round_trip(changed);
    }
  }
  CHECK_EQ(mismatches, 0);
  // Nesting: the check gives up where the decoder would fail.
  for (int levels : {33, 34}) {
    Span deep;
    deep.input_value = vessa::reference::json_object_to_struct(nested_objects(levels));
    std::string bytes = vessa::core::encode_span(deep);
    // 33 levels pass and 34 fail, the same boundary the decoder shows.
    CHECK_EQ(vessa::core::is_canonical_span(bytes), levels == 33);
  }
}

// ---- Fast paths against their references.

namespace {

// The Struct counterpart of canonical_by_round_trip.
bool struct_canonical_by_round_trip(std::string_view bytes) {
  auto s = vessa::core::decode_struct(bytes);
  return s && vessa::core::encode_struct(s.value()) == bytes;
}

// The builder's reference: the Span filled field by field, then encode_span.
// `input_schema` and `output_schema` are the documents on the tapes of `in`,
// `metadata`, `input_value` and `output_value` the values of its Struct bytes.
vessa::core::Result<std::string> reference_build(const SpanBuildInput& in, const JsonValue* input_schema,
                                                 const JsonValue* output_schema, const JsonValue* metadata,
                                                 const JsonValue* input_value, const JsonValue* output_value) {
  // Bytes, when given, win over the JSON value: they are decoded, and a decode failure becomes a
  // Serialization error carrying the decode text, as the builder reports it. Without bytes the
  // JSON value is converted, and with neither the Struct is empty.
  auto value_of = [](const std::optional<std::string_view>& bytes, const JsonValue* value)
      -> vessa::core::Result<Struct> {
    if (bytes) {
      auto decoded = vessa::core::decode_struct(*bytes);
      if (!decoded) return vessa::core::CoreError::serialization(decoded.error().to_string());
      return std::move(decoded).value();
    }
    return value ? vessa::reference::json_object_to_struct(*value) : Struct{};
  };
  Span span;
  // The input bytes are decoded before the output ones, so when both are bad the input's error is
  // returned.
  auto input_struct = value_of(in.input_value_proto_struct_bytes, input_value);
  if (!input_struct) return input_struct.error();
  auto output_struct = value_of(in.output_value_proto_struct_bytes, output_value);
  if (!output_struct) return output_struct.error();
  span.input_value = std::move(input_struct).value();
  span.output_value = std::move(output_struct).value();
  // metadata has no bytes form, so value() cannot meet an error here.
  span.metadata = value_of(std::nullopt, metadata).value();
  // Only the text fields builder_matches_the_span_it_describes sets are copied.
  span.trace_id = in.trace_id;
  span.name = in.name;
  span.input_value_hash = in.input_value_hash;
  if (in.environment) span.environment = std::string(*in.environment);
  // A null document is used where no schema is given, and json_schema_from_value turns it into the
  // default schema.
  const JsonValue null;
  span.input_schema = vessa::reference::json_schema_from_value(input_schema ? *input_schema : null);
  span.output_schema = vessa::reference::json_schema_from_value(output_schema ? *output_schema : null);
  // Status, timestamp and duration are always set, matching the present-but-empty messages the
  // builder always writes.
  span.status = SpanStatus{in.status_code, std::string(in.status_message)};
  span.timestamp = Timestamp{in.timestamp_seconds, in.timestamp_nanos};
  span.duration = Duration{in.duration_seconds, in.duration_nanos};
  span.package_type = in.package_type;
  span.kind = in.kind;
  span.is_pre_app_start = in.is_pre_app_start;
  span.is_root_span = in.is_root_span;
  return vessa::core::encode_span(span);
}

// Same bytes, or the same error text.
std::string outcome(const vessa::core::Result<std::string>& r) {
  // Prefixing "ok " or "error " keeps a success from ever equalling a failure whose text happens
  // to match.
  return r ? "ok " + hex(r.value()) : "error " + r.error().to_string();
}

// A small deterministic generator of schema-like documents: the six members
// with values of every kind, other members, keys out of order and non-ASCII.
class Documents {
 public:
  // Past depth 3, or one time in five, a scalar. Otherwise each of ten names (the six schema
  // members, "other", "", "typ" and "é") joins with chance one in three. Three times in four,
  // properties is an object of zero to three keys from a to d, sometimes with "é" appended, each
  // holding a nested document. Other members get a scalar or a nested document with equal odds.
  JsonValue document(int depth) {
    if (depth > 3 || next(5) == 0) return scalar();
    std::vector<JsonMember> members;
    static const char* names[] = {"type", "properties", "items", "encoding", "decoded_type",
                                  "match_importance", "other", "", "typ", "é"};
    for (const char* name : names) {
      if (next(3) != 0) continue;
      std::string key = name;
      if (key == "properties" && next(4) != 0) {
        std::vector<JsonMember> properties;
        for (unsigned n = next(4); n > 0; --n) {
          properties.emplace_back(std::string(1, static_cast<char>('a' + next(4))) +
                                      (next(3) == 0 ? "é" : ""),
                                  document(depth + 1));
        }
        members.emplace_back(key, JsonValue(JsonObject::from_unsorted(std::move(properties))));
      } else {
        members.emplace_back(key, next(2) == 0 ? scalar() : document(depth + 1));
      }
    }
    return JsonValue(JsonObject::from_unsorted(std::move(members)));
  }

 private:
  // A 64-bit linear congruential step, then the high bits of the state modulo n; the fixed seed
  // gives the same documents on every run.
  unsigned next(unsigned n) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>(state_ >> 33) % n;
  }
  // Nine cases: null, true, 0 to 7, −1 to −3, 2^32 + 1 or 2^32 + 2, 2^63 (past the int64 maximum),
  // the float 6.0 or −0.0, the string "x", and [1]. These are the values where the schema
  // conversion drops or truncates a member.
  JsonValue scalar() {
    switch (next(9)) {
      case 0: return JsonValue();
      case 1: return JsonValue(true);
      case 2: return JsonValue::from_unsigned(next(8));
      case 3: return JsonValue::from_signed(-static_cast<std::int64_t>(next(3)) - 1);
      case 4: return JsonValue::from_unsigned(4294967297ULL + next(2));
      case 5: return JsonValue::from_unsigned(9223372036854775808ULL);
      case 6: return JsonValue::from_float(next(2) == 0 ? 6.0 : -0.0);
      case 7: return JsonValue(std::string("x"));
      default: return JsonValue(vessa::core::JsonArray{JsonValue::from_unsigned(1)});
    }
  }
  std::uint64_t state_ = 0x5eed;
};

}  // namespace

// The Struct check against its round trip: hand-picked bytes first, then every truncation and nine
// byte values plus a low-bit flip at each position of a rich Struct, then the depth limit.
TEST(span_proto, struct_canonical_check_agrees_with_the_round_trip) {
  const char* inputs[] = {
      "", "0A 00", "0A 02 12 00", "0A 04 12 02 08 00", "0A 07 0A 01 61 12 02 08 00",
      "0A 05 0A 01 61 12 00", "0A 03 0A 01 61", "0A 04 0A 00 12 00", "12 00", "08 00",
      "0A 07 0A 01 62 12 02 08 00 0A 07 0A 01 61 12 02 08 00",
      "0A 07 0A 01 61 12 02 08 00 0A 07 0A 01 61 12 02 08 00", "0A 07 12 02 08 00 0A 01 61",
      "0A 06 0A 01 61 12 01 08", "0A 08 0A 01 61 12 03 08 80 00", "0A 07 0A 01 61 12 02 20 02",
      "0A 07 0A 01 61 12 02 28 00", "0A 07 0A 01 FF 12 02 08 00", "0A 07 0A 01 61 12 02 1A 00",
      "0A 09 0A 01 61 12 04 08 00 08 00", "0A 09 0A 01 61 12 04 32 02 0A 00",
      "0B 00", "07", "00",
  };
  for (const char* input : inputs) {
    std::string bytes = unhex(input);
    CHECK_EQ(vessa::core::is_canonical_struct(bytes), struct_canonical_by_round_trip(bytes));
  }
  // rich holds an empty key, every value kind, nested lists, a key and a string longer than 16
  // bytes, and multi-byte characters.
  const std::string rich = vessa::core::encode_json_object_as_struct(parse(
      R"({"": 0, "a": [null, true, false, "é", 1.5, [], {}, [[1]]], "b": {"c": {"d": -1}},)"
      R"( "long text over sixteen bytes": "ascii text that is long enough", "z": "日本"})"));
  CHECK(vessa::core::is_canonical_struct(rich));
  int mismatches = 0;
  for (std::size_t i = 0; i < rich.size(); ++i) {
    std::string cut = rich.substr(0, i);
    mismatches += vessa::core::is_canonical_struct(cut) != struct_canonical_by_round_trip(cut);
    for (unsigned char b : {0x00, 0x01, 0x02, 0x0A, 0x12, 0x7F, 0x80, 0xC3, 0xFF}) {
      std::string changed = rich;
      changed[i] = static_cast<char>(b);
      mismatches += vessa::core::is_canonical_struct(changed) != struct_canonical_by_round_trip(changed);
      changed[i] = static_cast<char>(rich[i] ^ 0x01);
      mismatches += vessa::core::is_canonical_struct(changed) != struct_canonical_by_round_trip(changed);
    }
  }
  CHECK_EQ(mismatches, 0);
  // As with spans, the check must give up at 34 object levels, where decode_struct does.
  for (int levels : {33, 34}) {
    std::string bytes = vessa::core::encode_json_object_as_struct(nested_objects(levels));
    CHECK_EQ(vessa::core::is_canonical_struct(bytes), levels == 33);
  }
}

// encode_schema_document works on a DocumentTape and must write the same bytes as converting the
// document to a JsonSchema and encoding that. The fixed documents cover every dropped or truncated
// member; 2000 generated ones follow.
TEST(span_proto, schema_documents_encode_as_their_json_schema) {
  const char* documents[] = {
      "null", "3", "\"x\"", "[]", "{}", R"({"type": 6, "properties": {"a": {"type": 2}}, "items": null})",
      R"({"type": 6.0})", R"({"type": -1})", R"({"type": 9223372036854775808})",
      R"({"encoding": 4294967297, "decoded_type": 0})", R"({"encoding": 1.5, "decoded_type": "1"})",
      R"({"match_importance": 1})", R"({"match_importance": -0.0})", R"({"match_importance": "1"})",
      R"({"properties": []})", R"({"properties": {"": {}, "b": 1, "a": {"items": {}}}})",
      R"({"items": {"items": {"type": 7}}, "other": [1, {"type": 2}]})",
  };
  for (const char* text : documents) {
    JsonValue document = parse(text);
    CHECK_EQ(hex(vessa::reference::encode_schema_document(DocumentTape(document).tape())),
             hex(vessa::core::encode_json_schema(vessa::reference::json_schema_from_value(document))));
  }
  Documents random;
  int mismatches = 0;
  // One writer for every document too: what it keeps from the one before
  // (buffers grown or not) changes nothing.
  vessa::core::SchemaDocumentWriter reused;
  for (int i = 0; i < 2000; ++i) {
    JsonValue document = random.document(0);
    const std::string expected = vessa::core::encode_json_schema(vessa::reference::json_schema_from_value(document));
    mismatches += vessa::reference::encode_schema_document(DocumentTape(document).tape()) != expected;
    // The second call passes one writer shared across all 2000 documents.
    mismatches += vessa::reference::encode_schema_document(DocumentTape(document).tape(), &reused) != expected;
  }
  CHECK_EQ(mismatches, 0);
}

TEST(span_proto, schema_writer_takes_the_later_of_repeated_names) {
  // A walk over Python objects may hand over one name twice (keys of str
  // subclasses): {"type": 1, "properties": {"b": {"type": 2}, "a": {}, "b":
  // {"type": 3}}, "items": {"type": 7}, "type": 6, "items": 5, "properties":
  // ..., "properties": {"c": 1, "c": {}}} reads as its later members alone.
  using vessa::core::SchemaDocumentWriter;
  // key wraps a name with SchemaDocumentWriter::text, the form w.key takes.
  const auto key = [](std::string_view name) { return SchemaDocumentWriter::text(name); };
  SchemaDocumentWriter w;
  // Writes the document from the comment above through the writer's calls; each open_object
  // returns a value handed back to its close_object, so objects close innermost first. The later
  // type 6, items 5 and second properties replace the earlier ones, and within that properties the
  // second "c", an empty object, replaces 1.
  const auto build_document = [&] {
    const auto root = w.open_object();
    w.key(key("type"));
    w.integer(1);
    w.key(key("properties"));
    const auto first_properties = w.open_object();
    w.key(key("b"));
    const auto b = w.open_object();
    w.key(key("type"));
    w.integer(2);
    w.close_object(b);
    w.key(key("a"));
    w.close_object(w.open_object());
    w.key(key("b"));
    const auto b_again = w.open_object();
    w.key(key("type"));
    w.integer(3);
    w.close_object(b_again);
    w.close_object(first_properties);
    w.key(key("items"));
    const auto items = w.open_object();
    w.key(key("type"));
    w.integer(7);
    w.close_object(items);
    w.key(key("type"));
    w.integer(6);
    w.key(key("items"));
    w.integer(5);
    w.key(key("properties"));
    const auto second_properties = w.open_object();
    w.key(key("c"));
    w.integer(1);
    w.key(key("c"));
    w.close_object(w.open_object());
    w.close_object(second_properties);
    w.close_object(root);
  };
  // The expected bytes come from the reference route applied to the document with only the later
  // members.
  const std::string expected = vessa::core::encode_json_schema(vessa::reference::json_schema_from_value(
      parse(R"({"type": 6, "items": 5, "properties": {"c": {}}})")));
  build_document();
  CHECK_EQ(hex(w.finish()), hex(expected));
  build_document();  // the writer takes another document after finish()
  CHECK_EQ(hex(w.finish()), hex(expected));
}

// Compares the builder with reference_build. The input bytes are absent, canonical, reordered with
// a repeat and an unknown field, empty, each truncation of the canonical bytes, or those bytes
// plus one bad trailing byte. Each is paired with three output choices, and the outcomes, bytes or
// error text, must match.
TEST(span_proto, builder_matches_the_span_it_describes) {
  const JsonValue value = parse(R"({"b": [1, "é"], "a": {"c": null}})");
  const JsonValue schema = parse(R"({"type": 6, "properties": {"b": {"type": 7, "items": {}}}})");
  const DocumentTape schema_tape(schema);
  const std::string canonical = vessa::core::encode_json_object_as_struct(value);
  const std::string schema_struct = vessa::core::encode_json_object_as_struct(schema);
  // Out of order, a repeated key and an unknown field: decoded and encoded again.
  const std::string reordered = unhex("0A 07 0A 01 62 12 02 08 00 0A 07 0A 01 61 12 02 08 00 10 01");
  // std::string_view() is present but empty, and it decodes to an empty Struct.
  std::vector<std::optional<std::string_view>> given = {std::nullopt, canonical, reordered,
                                                        std::string_view()};
  std::vector<std::string> broken;
  for (std::size_t i = 0; i < canonical.size(); ++i) broken.push_back(canonical.substr(0, i));
  // Each appended byte is, on its own, a key the decoder rejects, as the failure tables show for
  // 07, 00 and a varint cut short.
  for (unsigned char b : {0x07, 0x00, 0xFF}) broken.push_back(canonical + static_cast<char>(b));
  for (const std::string& bytes : broken) given.emplace_back(bytes);
  int mismatches = 0;
  for (const auto& in_bytes : given) {
    // broken[3] is the first three canonical bytes, a cut Struct, so some pairs fail only on the
    // output side.
    for (const auto& out_bytes :
         {std::optional<std::string_view>(), std::optional<std::string_view>(canonical),
          std::optional<std::string_view>(broken[3])}) {
      SpanBuildInput in;
      in.trace_id = "t";
      in.name = "n";
      in.input_value_hash = "h";
      in.environment = "";
      in.package_type = 11;
      in.kind = -1;
      in.status_code = 2;
      in.status_message = "m";
      in.is_root_span = true;
      in.timestamp_seconds = -1;
      in.duration_nanos = -5;
      in.input_schema = schema_tape.get();
      in.metadata = canonical;
      in.input_value = canonical;
      in.output_value = schema_struct;
      in.input_value_proto_struct_bytes = in_bytes;
      in.output_value_proto_struct_bytes = out_bytes;
      // The reference gets the JSON behind each input: schema as input schema, none for output,
      // value for metadata and input value, and schema for the output value, whose Struct bytes
      // came from it.
      const std::string expected = outcome(reference_build(in, &schema, nullptr, &value, &value, &schema));
      mismatches += outcome(vessa::reference::build_span_proto_bytes(in)) != expected;
    }
  }
  CHECK_EQ(mismatches, 0);
}

TEST(span_proto, canonical_check_agrees_with_the_round_trip_on_random_spans) {
  // Spans around random schema documents, with texts long enough for two- and
  // three-byte lengths; each one, every truncation and every byte value at
  // every position of the first ones.
  const std::string long_text(20000, 'x');
  const std::string value = vessa::core::encode_json_object_as_struct(
      parse(R"({"a": [{"b": []}, [[]], "é", 2.5, false], "c": {}, "d": null})"));
  Documents random;
  int mismatches = 0;
  for (int i = 0; i < 300; ++i) {
    const DocumentTape input_schema(random.document(0));
    const DocumentTape output_schema(random.document(0));
    SpanBuildInput in;
    // A 20000-byte trace_id on every third span needs a three-byte length; the 200-byte one needs
    // a two-byte length.
    in.trace_id = i % 3 == 0 ? std::string_view(long_text) : std::string_view(long_text).substr(0, 200);
    in.kind = i % 6;
    in.status_code = i % 3;
    in.timestamp_seconds = -i;
    in.duration_nanos = i;
    in.input_value = value;
    in.input_schema = input_schema.get();
    in.output_schema = output_schema.get();
    // Even spans carry an empty but present environment.
    if (i % 2 == 0) in.environment = "";
    const std::string span = vessa::reference::build_span_proto_bytes(in).value();
    mismatches += !vessa::core::is_canonical_span(span);
    // Spans over 2000 bytes, the long trace_id ones among them, skip the sweeps; only their own
    // canonical result counts.
    if (span.size() > 2000) continue;
    for (std::size_t n = 0; n < span.size(); ++n) {
      const std::string cut = span.substr(0, n);
      mismatches += vessa::core::is_canonical_span(cut) != canonical_by_round_trip(cut);
    }
    // Only the first 20 spans get every byte value at every position, 256 checks per position.
    if (i >= 20) continue;
    for (std::size_t at = 0; at < span.size(); ++at) {
      std::string changed = span;
      for (int b = 0; b < 256; ++b) {
        changed[at] = static_cast<char>(b);
        mismatches += vessa::core::is_canonical_span(changed) != canonical_by_round_trip(changed);
      }
    }
  }
  CHECK_EQ(mismatches, 0);
}

TEST(span_proto, canonical_check_agrees_on_long_keys_and_type_only_properties) {
  // Map keys that agree in their first 8 or 16 bytes or are prefixes of each
  // other, longer than 16 bytes, holding a zero byte or non-ASCII, and
  // properties whose schema holds a type alone, of one byte or two; entries of
  // one- and two-byte lengths. Every truncation and every byte value at every
  // position.
  const struct {
    const char* schema;
    const char* value;
  } cases[] = {
      {R"({"type": 6, "properties": {"abcdefgh": {"type": 1}, "abcdefghi": {"type": 127},)"
       R"( "abcdefgi": {"type": 128}, "account_1": {"type": 2}, "account_10": {"type": -1},)"
       R"( "account_2": {"type": 6, "properties": {"z": {"type": 3}}}, "b": {"items": {"type": 7}},)"
       R"( "batch_16": {}, "batch_17": {"type": 0}, "c": {"type": 4, "encoding": 1}}})",
       R"({"abcdefgh": 1, "abcdefghi": "x", "abcdefgi": null, "account_1": true, "account_10": {},)"
       R"( "account_2": [1], "b": "é", "batch_16": "long ascii text of some length"})"},
      {R"({"type": 6, "properties": {"a\u0000": {"type": 1}, "a\u0000b": {"type": 2},)"
       R"( "abcdefghijklmnop": {"type": 3}, "abcdefghijklmnopq": {"type": 4},)"
       R"( "abcdefghijklmnopqrs": {"type": 5}, "abcdefghijklmnopr": {"type": 6}, "é": {"type": 7},)"
       R"( "éé": {"type": 1}, "ééééééééé": {"type": 2}}})",
       R"({"a\u0000": 1, "a\u0000b": false, "abcdefghijklmnop": null,)"
       R"( "abcdefghijklmnopq": "a text of two hundred bytes, which takes a length of two bytes and)"
       R"( so does the entry that holds it, written out here at length until it has passed the point)"
       R"( where one byte of length no longer does, é", "abcdefghijklmnopr": true,)"
       R"( "abcdefghijklmnoq": [], "é": "é", "éé": {"é": "x"}, "ééééééééé": 2.5})"},
  };
  // Each case builds a span from its schema and value, then checks the first i bytes and all 256
  // values at each position i.
  for (const auto& c : cases) {
    const DocumentTape schema(parse(c.schema));
    const std::string value = vessa::core::encode_json_object_as_struct(parse(c.value));
    SpanBuildInput in;
    in.input_schema = schema.get();
    in.input_value = value;
    const std::string span = vessa::reference::build_span_proto_bytes(in).value();
    CHECK(vessa::core::is_canonical_span(span));
    int mismatches = 0;
    for (std::size_t at = 0; at < span.size(); ++at) {
      const std::string cut = span.substr(0, at);
      mismatches += vessa::core::is_canonical_span(cut) != canonical_by_round_trip(cut);
      std::string changed = span;
      for (int b = 0; b < 256; ++b) {
        changed[at] = static_cast<char>(b);
        mismatches += vessa::core::is_canonical_span(changed) != canonical_by_round_trip(changed);
      }
    }
    CHECK_EQ(mismatches, 0);
  }
  // The same keys swapped in place: out of order, rejected by both.
  const DocumentTape schema(parse(cases[0].schema));
  const std::string value = vessa::core::encode_json_object_as_struct(parse(cases[0].value));
  SpanBuildInput in;
  in.input_schema = schema.get();
  in.input_value = value;
  const std::string span = vessa::reference::build_span_proto_bytes(in).value();
  std::string swapped = span;
  // The two keys first differ at index 7, 'h' against 'i'. Swapping those bytes gives "abcdefgii"
  // and "abcdefgh", with the same lengths, so the span stays well formed but its keys fall out of
  // order.
  const auto first = swapped.find("abcdefghi");
  const auto second = swapped.find("abcdefgi");
  CHECK(first != std::string::npos && second != std::string::npos);
  std::swap(swapped[first + 7], swapped[second + 7]);
  CHECK_EQ(vessa::core::is_canonical_span(swapped), canonical_by_round_trip(swapped));
}

// ---- Spans that differ from their re-encoding only in map order.

namespace {

// The varint length of `bytes`, then the bytes.
std::string delimited(std::string_view bytes) {
  // varint_size gives the byte count of the length prefix, put_varint fills it into the zeroed
  // front, and the body follows: a 3-byte body gets 1 prefix byte, a 200-byte body 2.
  std::string out(vessa::core::varint_size(bytes.size()), '\0');
  vessa::core::put_varint(out.data(), bytes.size());
  return out.append(bytes);
}

// The Struct body of `object` with the entries of every object in it in reverse
// key order: what another writer may send.
std::string reversed_struct(const JsonValue& object) {
  // Members are walked in key order and each entry is inserted at the front, which leaves them
  // reversed. Object values recurse, so nested Structs come reversed too and are wrapped by hand.
  // Other values, lists of objects among them, go through the fused writer as one-member objects
  // and stay sorted.
  std::string body;
  for (const auto& [key, value] : object.as_object()) {
    std::string entry;
    if (value.is_object()) {
      const std::string value_body = "\x2A" + delimited(reversed_struct(value));
      // An empty key omits its key field, as the fused writer does.
      entry = (key.empty() ? "" : "\x0A" + delimited(key)) + "\x12" + delimited(value_body);
      entry = "\x0A" + delimited(entry);
    } else {
      entry = vessa::core::encode_json_object_as_struct(object_of(key, value));
    }
    body.insert(0, entry);
  }
  return body;
}

// The JsonSchema body of `document` with its properties in reverse key order
// (one level: a JsonSchema's properties are entries between its type and items).
std::string reversed_schema(const JsonValue& document) {
  // Puts type first through head, then each property as a one-property schema, prepended so the
  // entries end reversed, then the rest with type zeroed and properties cleared. The pieces read
  // as one message because the decoder merges fields across them, while type 0 and empty
  // properties write nothing.
  JsonSchema rest = vessa::reference::json_schema_from_value(document);
  JsonSchema head;
  head.type = rest.type;
  rest.type = 0;
  std::string entries;
  for (const auto& [key, child] : rest.properties) {
    JsonSchema one;
    one.properties.insert_or_assign(key, child);
    entries.insert(0, vessa::core::encode_json_schema(one));
  }
  rest.properties = {};
  return vessa::core::encode_json_schema(head) + entries + vessa::core::encode_json_schema(rest);
}

// reorder_span_maps (the reference's yes or no over sort_span_maps) gives what the round trip gives, or declines; a canonical
// span it gives back as it is. 1 for a disagreement.
int reorder_mismatch(std::string_view bytes) {
  // Returns 0 when canonical bytes come back unchanged, when bytes the round trip would change are
  // declined, or when the reordered output equals the round trip; anything else counts one.
  std::string out;
  const bool reordered = vessa::reference::reorder_span_maps(bytes, out);
  if (canonical_by_round_trip(bytes)) return reordered && out == bytes ? 0 : 1;
  if (!reordered) return 0;
  auto span = vessa::core::decode_span(bytes);
  return span && vessa::core::encode_span(span.value()) == out ? 0 : 1;
}

}  // namespace

TEST(span_proto, map_order_road_agrees_with_the_round_trip) {
  using vessa::core::SpanField;
  // The value and schema hold an empty key, keys sharing their first eight bytes, nested objects
  // and a list of objects, so the reversal reaches several depths.
  const JsonValue value = parse(
      R"({"": 1, "a": "é", "abcdefgh": 3, "abcdefghi": 2, "b": {"x": [{"p": 2, "q": 1}], "y": 1},)"
      R"( "c": {"m": {"k": null, "j": true}}})");
  const JsonValue schema = parse(
      R"({"type": 6, "properties": {"": {}, "a": {"type": 2}, "b": {"type": 6, "properties":)"
      R"( {"x": {"type": 7}, "y": {"type": 1}}}, "batch_16": {"type": 3}}, "items": {"type": 1},)"
      R"( "encoding": 1})");
  const std::string value_body = reversed_struct(value);
  const std::string schema_body = reversed_schema(schema);
  // SpanFieldValues holds a body per SpanField; span_fields_size gives the buffer size that
  // write_span_fields fills, and the reversed bodies reach the span unsorted.
  vessa::core::SpanFieldValues fields;
  fields.set_text(SpanField::trace_id, "t");
  fields.set_present(SpanField::input_value, value_body);
  fields.set_present(SpanField::input_schema, schema_body);
  fields.set_int32(SpanField::kind, 3);
  fields.set_present(SpanField::metadata, value_body);
  std::string span(vessa::core::span_fields_size(fields), '\0');
  vessa::core::write_span_fields(fields, span.data());

  std::string out;
  // The reversed maps make the span non-canonical, yet it differs from its round trip only in map
  // order, so the road accepts it and its output equals the decode-encode result.
  CHECK(!vessa::core::is_canonical_span(span));
  CHECK(vessa::reference::reorder_span_maps(span, out));
  CHECK_EQ(hex(out), hex(vessa::core::encode_span(vessa::core::decode_span(span).value())));

  // A key repeated in a map, next to itself or not: the decoder keeps one
  // entry, so the road declines.
  for (const char* twice : {"4A 0A 0A 03 0A 01 61 0A 03 0A 01 61",
                            "4A 0F 0A 03 0A 01 61 0A 03 0A 01 62 0A 03 0A 01 61"}) {
    CHECK(!vessa::reference::reorder_span_maps(unhex(twice), out));
  }

  // Every truncation and every byte value at every position.
  int mismatches = 0;
  // Each truncation and each byte value at each position is checked, every call comparing the road
  // with the round trip.
  for (std::size_t at = 0; at < span.size(); ++at) {
    mismatches += reorder_mismatch(span.substr(0, at));
    std::string changed = span;
    for (int b = 0; b < 256; ++b) {
      changed[at] = static_cast<char>(b);
      mismatches += reorder_mismatch(changed);
    }
  }
  CHECK_EQ(mismatches, 0);
}

TEST(span_proto, map_order_road_sorts_short_and_long_runs) {
  // Maps of 5 to 40 entries in reverse key order (short runs and long ones
  // are sorted differently), keys agreeing in their first 16 bytes or longer
  // than 16; the same with one key repeated away from its twin, which the
  // road declines.
  using vessa::core::SpanField;
  for (int n : {5, 32, 33, 40}) {
    std::string text = "{";
    for (int i = 0; i < n; ++i) {
      // Stems rotate by i mod 3 (a 16-letter stem, an 18-character one, or "k"), each followed by
      // i; for n = 5 the keys are abcdefghijklmnop0, abcdefghijklmnopq_1, k2, abcdefghijklmnop3,
      // abcdefghijklmnopq_4.
      const char* stem = i % 3 == 0 ? "abcdefghijklmnop" : i % 3 == 1 ? "abcdefghijklmnopq_" : "k";
      text += std::string(i == 0 ? "" : ", ") + "\"" + stem + std::to_string(i) + "\": " + std::to_string(i);
    }
    const JsonValue value = parse(text + "}");
    const std::string body = reversed_struct(value);
    // twin repeats "k2", present for every n here since i = 2 always occurs; appended after the
    // reversed body, it lies away from its first copy.
    const std::string twin = vessa::core::encode_json_object_as_struct(object_of("k2", parse("7")));
    for (const std::string& struct_body : {body, body + twin}) {
      vessa::core::SpanFieldValues fields;
      fields.set_present(SpanField::input_value, struct_body);
      std::string span(vessa::core::span_fields_size(fields), '\0');
      vessa::core::write_span_fields(fields, span.data());
      std::string out;
      CHECK(!vessa::core::is_canonical_span(span));
      // The road must accept the reversed body alone and decline it once the twin is appended.
      CHECK_EQ(vessa::reference::reorder_span_maps(span, out), struct_body == body);
      CHECK_EQ(reorder_mismatch(span), 0);
    }
  }
}
