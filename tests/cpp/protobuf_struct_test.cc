/*
 * Checks that JSON text becomes protobuf Struct bytes the same way along two routes: the fused
 * writers in core (object_to_protobuf_struct_bytes, encode_json_object_as_struct) and the
 * reference route that builds a Struct with json_object_to_struct and hands it to encode_struct. A
 * table of texts with expected hex bytes and entry counts drives the main test. The other tests
 * cover unparsable text, the Value chosen per JSON kind, Values only a hand-built Struct can hold,
 * multi-byte varint lengths, deep and wide nesting with a decode back, and key ordering in
 * KeyOrderedMap. Expected bytes are written as spaced hex and compared through hex, so a failure
 * prints readably.
 */
#include "core/protobuf_struct.h"

#include <string>
#include <string_view>

#include "core/normalize.h"
#include "core/span_proto.h"
#include "tests/cpp/check.h"
#include "tests/cpp/json_fixtures.h"
#include "tests/reference/proto_reference.h"

using vessa::core::CoreErrorKind;
using vessa::core::JsonArray;
using vessa::core::JsonMember;
using vessa::core::JsonObject;
using vessa::core::JsonValue;
using vessa::core::ListValue;
using vessa::core::NullValue;
using vessa::core::Struct;
using vessa::core::Value;

namespace {

using vessa::test::hex;
using vessa::test::nested_objects;
using vessa::test::object_of;
using vessa::test::parse;
using vessa::test::unhex;

// One table case: the JSON text, the Struct bytes it must produce written as spaced hex for unhex,
// and how many top-level entries the field counter must report.
struct EncodeRow {
  const char* json;
  const char* bytes;  // hex
  std::uint32_t count;
};

// Every non-object input, arrays, scalars and null alike, expects no bytes and a count of zero
// rather than an error, so the writers treat a non-object top level as an empty Struct.
const EncodeRow encode_rows[] = {
    {"{}", "", 0},
    {"[]", "", 0},
    {"[1,2]", "", 0},
    {"null", "", 0},
    {"true", "", 0},
    {"3", "", 0},
    {"\"x\"", "", 0},
    {R"({"a": null})", "0A 07 0A 01 61 12 02 08 00", 1},
    // The empty key leaves the key field out of its entry.
    {R"({"": 1})", "0A 0B 12 09 11 00 00 00 00 00 00 F0 3F", 1},
    // Entries in key byte order, whatever the order of the text.
    {R"({"b": 1, "a": 2})",
     "0A 0E 0A 01 61 12 09 11 00 00 00 00 00 00 00 40 "
     "0A 0E 0A 01 62 12 09 11 00 00 00 00 00 00 F0 3F",
     2},
    // Integers become the nearest double: 2^64 and 2^53.
    {R"({"k": 18446744073709551615})", "0A 0E 0A 01 6B 12 09 11 00 00 00 00 00 00 F0 43", 1},
    {R"({"k": 9007199254740993})", "0A 0E 0A 01 6B 12 09 11 00 00 00 00 00 00 40 43", 1},
    {R"({"k": -1})", "0A 0E 0A 01 6B 12 09 11 00 00 00 00 00 00 F0 BF", 1},
    {R"({"k": -0.0})", "0A 0E 0A 01 6B 12 09 11 00 00 00 00 00 00 00 80", 1},
    // Zero, empty and false members are all written.
    {R"({"s": "", "t": false, "o": {}, "l": []})",
     "0A 07 0A 01 6C 12 02 32 00 0A 07 0A 01 6F 12 02 2A 00 "
     "0A 07 0A 01 73 12 02 1A 00 0A 07 0A 01 74 12 02 20 00",
     4},
    {R"({"t": true})", "0A 07 0A 01 74 12 02 20 01", 1},
    // Keys sort by their UTF-8 bytes: Z < a < é.
    {R"({"é": 1, "a": 2, "Z": 3})",
     "0A 0E 0A 01 5A 12 09 11 00 00 00 00 00 00 08 40 "
     "0A 0E 0A 01 61 12 09 11 00 00 00 00 00 00 00 40 "
     "0A 0F 0A 02 C3 A9 12 09 11 00 00 00 00 00 00 F0 3F",
     3},
    // Nested struct and list: lengths of every level.
    {R"({"a": {"b": [true, "x"]}})",
     "0A 19 0A 01 61 12 14 2A 12 0A 10 0A 01 62 12 0B 32 09 0A 02 20 01 0A 03 1A 01 78", 1},
};

}  // namespace

// Each row is checked three ways against the same expected bytes: the fused writer on the text,
// the field counter, and the reference Struct, whose field map size must also equal the count.
TEST(protobuf_struct, json_text_encodes_to_table_bytes_and_count) {
  for (const EncodeRow& row : encode_rows) {
    auto bytes = vessa::core::object_to_protobuf_struct_bytes(row.json);
    CHECK(bytes.has_value());
    // continue keeps value() from being called on a failed result; the CHECK above has already
    // recorded the failure.
    if (!bytes) continue;
    CHECK_EQ(hex(bytes.value()), hex(unhex(row.bytes)));
    auto count = vessa::core::object_to_protobuf_struct_field_count(row.json);
    CHECK(count.has_value() && count.value() == row.count);
    // The Struct path writes the very same bytes as the fused path.
    Struct s = vessa::reference::json_object_to_struct(parse(row.json));
    CHECK_EQ(s.fields.size(), std::size_t{row.count});
    CHECK_EQ(hex(vessa::core::encode_struct(s)), hex(unhex(row.bytes)));
  }
}

// The three texts are an unclosed object, empty input and an array with a trailing comma. The
// writer and the counter must both fail with InvalidJson, unlike non-objects, which fall back to
// an empty Struct.
TEST(protobuf_struct, text_that_is_not_json_is_an_invalid_json_error) {
  for (std::string_view text : {"{", "", "[1,]"}) {
    auto bytes = vessa::core::object_to_protobuf_struct_bytes(text);
    CHECK(!bytes.has_value());
    if (!bytes) {
      CHECK(bytes.error().kind == CoreErrorKind::InvalidJson);
      // rfind with start 0 can only match at position 0, so the result is 0 exactly when the
      // message begins with the prefix and npos otherwise.
      CHECK_EQ(bytes.error().to_string().rfind("invalid json: ", 0), std::size_t{0});
    }
    auto count = vessa::core::object_to_protobuf_struct_field_count(text);
    CHECK(!count.has_value() && count.error().kind == CoreErrorKind::InvalidJson);
  }
}

// Each JSON kind maps to one Value member: null to Null, booleans and strings as they are,
// integers to doubles (-3 becomes -3.0), arrays to lists and objects to structs. An empty array or
// object inside a list stays an empty list or struct, not null.
TEST(protobuf_struct, conversion_sets_one_member_per_json_kind) {
  CHECK(vessa::reference::json_to_protobuf_value(JsonValue()).kind() == Value::Kind::Null);
  CHECK(vessa::reference::json_to_protobuf_value(JsonValue(false)) == Value::boolean(false));
  CHECK(vessa::reference::json_to_protobuf_value(JsonValue::from_signed(-3)) == Value::number(-3.0));
  CHECK(vessa::reference::json_to_protobuf_value(JsonValue(std::string("s"))) == Value::string("s"));
  Value list = vessa::reference::json_to_protobuf_value(parse("[1, [], {}]"));
  CHECK(list.kind() == Value::Kind::List);
  CHECK_EQ(list.as_list().values.size(), std::size_t{3});
  CHECK(list.as_list().values[1] == Value::list(ListValue{}));
  CHECK(list.as_list().values[2] == Value::structure(Struct{}));
  Value object = vessa::reference::json_to_protobuf_value(parse(R"({"b": 1, "a": null})"));
  CHECK(object.kind() == Value::Kind::Struct);
  // The field map iterates in key byte order, so "a" comes first though the text wrote "b" first;
  // find returns a pointer, null for an absent key.
  CHECK(object.as_struct().fields.begin()->first == "a");
  CHECK(object.as_struct().fields.find("b") != nullptr);
  CHECK(object.as_struct().fields.find("c") == nullptr);
  // Non-objects give an empty Struct.
  CHECK(vessa::reference::json_object_to_struct(parse("[1]")).fields.empty());
}

// Builds a Struct by hand with Values json_to_protobuf_value never returns: a Value with no member
// set, stored both as a field and as a list element, and a null carrying -1. Keys go in as x, l,
// n, yet the encoder writes them in key byte order.
TEST(protobuf_struct, members_the_json_conversion_never_makes_still_encode) {
  // An empty Value: left out of its entry, written as 0A 00 in a list.
  Struct s;
  s.fields.insert_or_assign("x", Value());
  ListValue list;
  list.values.emplace_back();
  list.values.push_back(Value::null());
  s.fields.insert_or_assign("l", Value::list(std::move(list)));
  Value odd_null;
  // NullValue{-1} is a null member holding a number other than zero; the encoder writes whatever
  // number it holds rather than normalising it.
  odd_null.set(NullValue{-1});
  s.fields.insert_or_assign("n", std::move(odd_null));
  CHECK_EQ(hex(vessa::core::encode_struct(s)),
           hex(unhex("0A 0D 0A 01 6C 12 08 32 06 0A 00 0A 02 08 00 "
                     "0A 10 0A 01 6E 12 0B 08 FF FF FF FF FF FF FF FF FF 01 "
                     "0A 03 0A 01 78")));
  // insert_or_assign replaces the value of a key already there.
  s.fields.insert_or_assign("l", Value::boolean(true));
  // Still three entries: assigning to an existing key replaced its value in place.
  CHECK_EQ(s.fields.size(), std::size_t{3});
  CHECK(*s.fields.find("l") == Value::boolean(true));
}

// A 200-byte key and a 20000-byte string push each length past one varint byte, so every enclosing
// length has to count the extra bytes.
TEST(protobuf_struct, long_texts_take_multi_byte_lengths) {
  std::string key(200, 'k');
  std::string text(20000, 'v');
  JsonValue v = object_of(key, JsonValue(text));
  std::string bytes = vessa::core::encode_json_object_as_struct(v);
  // value body: 1A, varint 20000 (A0 9C 01), the text; entry: 0A C8 01 key, 12 varint(20004).
  std::size_t value_body = 1 + 3 + 20000;
  std::size_t entry_body = 1 + 2 + 200 + 1 + 3 + value_body;
  CHECK_EQ(bytes.size(), 1 + 3 + entry_body);
  CHECK_EQ(hex(bytes.substr(0, 6)), std::string("0A F3 9D 01 0A C8"));
  // Offset 4 + 3 + 200 = 207 skips the outer tag and three-byte length, the key tag and two-byte
  // length, and the key itself, landing on the entry's value field.
  CHECK_EQ(hex(bytes.substr(4 + 3 + 200, 8)), std::string("12 A4 9C 01 1A A0 9C 01"));
  CHECK(bytes == vessa::core::encode_struct(vessa::reference::json_object_to_struct(v)));
}

TEST(protobuf_struct, both_encoders_agree_and_decode_back_on_deep_and_wide_values) {
  // 1000 levels of objects and arrays, alternating; recursion per level is small.
  JsonValue deep = parse(R"({"x": 1.5})");
  // Even steps make ["s", previous] and odd steps {"<i>": previous}, so levels alternate array and
  // object above {"x": 1.5}, and each object key differs.
  for (int i = 0; i < 1000; ++i) {
    if (i % 2 == 0) {
      JsonArray a;
      a.push_back(JsonValue(std::string("s")));
      a.push_back(std::move(deep));
      deep = JsonValue(std::move(a));
    } else {
      deep = object_of(std::to_string(i), std::move(deep));
    }
  }
  // Step 999 is odd, so the loop already ends on an object; "top" adds one more object level above
  // it.
  deep = object_of("top", std::move(deep));
  std::string fused = vessa::core::encode_json_object_as_struct(deep);
  Struct built = vessa::reference::json_object_to_struct(deep);
  // The deep value is only compared as bytes, never decoded; the span tests show decode_struct
  // stops at 33 object levels.
  CHECK(fused == vessa::core::encode_struct(built));

  // The wide value mixes every JSON kind, empty containers in a list, an empty key holding an
  // empty string, a key of one NUL character and non-ASCII text.
  JsonValue wide = parse(
      R"({"a": [1, -2, 3.25, "t", true, false, null, {}, [], {"k": [{"z": null}]}],)"
      R"( "b": {"c": {"d": "é"}}, "": "", "\u0000": 0})");
  std::string bytes = vessa::core::encode_json_object_as_struct(wide);
  Struct converted = vessa::reference::json_object_to_struct(wide);
  CHECK(bytes == vessa::core::encode_struct(converted));
  // Decoding must rebuild the very Struct the reference made, so the bytes lose nothing on the way
  // back.
  auto decoded = vessa::core::decode_struct(bytes);
  CHECK(decoded.has_value() && decoded.value() == converted);
}

// from_unsorted sorts entries by key bytes and, for a repeated key, keeps the later value. Here
// "b" ends holding 3, not 1, and uppercase "B" sorts before "a", giving B, a, b: three entries
// from four.
TEST(protobuf_struct, from_unsorted_sorts_and_keeps_the_last_duplicate) {
  std::vector<vessa::core::KeyOrderedMap<Value>::Entry> entries;
  entries.emplace_back("b", Value::number(1));
  entries.emplace_back("a", Value::number(2));
  entries.emplace_back("b", Value::number(3));
  entries.emplace_back("B", Value::number(4));
  auto map = vessa::core::KeyOrderedMap<Value>::from_unsorted(std::move(entries));
  CHECK_EQ(map.size(), std::size_t{3});
  auto it = map.begin();
  CHECK_EQ(it->first, std::string("B"));
  CHECK_EQ((++it)->first, std::string("a"));
  CHECK_EQ((++it)->first, std::string("b"));
  CHECK(it->second == Value::number(3));
}

TEST(protobuf_struct, nested_objects_encode_with_a_size_per_level) {
  // 300 levels of {"a": ...}: the output grows by the bytes of each level's headers.
  std::string bytes = vessa::core::encode_json_object_as_struct(nested_objects(300));
  Struct s = vessa::reference::json_object_to_struct(nested_objects(300));
  CHECK(bytes == vessa::core::encode_struct(s));
  // These nine bytes equal the table's encoding of {"a": null}, so that entry is the innermost
  // level of nested_objects(300) and ends the output.
  CHECK_EQ(hex(bytes.substr(bytes.size() - 9)), std::string("0A 07 0A 01 61 12 02 08 00"));
}
