/*
 * Tests schema documents built from JSON values and the parsing of schema merge rules.
 * generate_schema_json_value turns a value into a document with a numeric type and a properties
 * object holding one document per object member; a non-empty array also gets an items document
 * describing its first element. When its last argument is true and the top level is an object, it
 * copies encoding, decoded_type and match_importance from the rule of the same name onto that
 * direct member. parse_schema_merges reads an object of rules, each given as an object of named
 * fields or as a positional array, and reports failures as "invalid json: " plus a reader message
 * with line and column.
 */
#include "core/schema.h"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "core/json_read.h"
#include "tests/cpp/check.h"

using vessa::core::generate_schema_json_value;
using vessa::core::JsonValue;
using vessa::core::MergeRule;
using vessa::core::parse_schema_merges;
using vessa::core::read_json_text;
using vessa::core::SchemaMerges;

namespace {

// Parses the text and calls value() at once, so it is only given texts that parse.
JsonValue json(std::string_view text) { return read_json_text(text).value(); }

// The schema document of the value in `text` under `merges` (a schema-merges text).
JsonValue schema(std::string_view text, std::string_view merges = "{}") {
  // merges defaults to "{}", no rules, so rows without merges see plain documents; true lets rules
  // apply where a name matches.
  return generate_schema_json_value(json(text), parse_schema_merges(merges).value(), true);
}

// The error text of parsing `text` as schema merges, or "ok".
std::string merges_outcome(std::string_view text) {
  auto merges = parse_schema_merges(text);
  // The whole error text is returned, including the "invalid json: " prefix the failure loop adds
  // to its expected messages.
  return merges ? std::string("ok") : merges.error().to_string();
}

// Compares the three optionals, so an absent field differs from a present zero. Doubles compare
// with ==, under which -0.0 equals 0.0, hence the separate sign check below.
bool same_rule(const MergeRule& a, const MergeRule& b) {
  return a.encoding == b.encoding && a.decoded_type == b.decoded_type &&
         a.match_importance == b.match_importance;
}

}  // namespace

// The table pairs each JSON kind with its type value. Every number, whether fractional, negative
// or beyond the int64 range, gets the same type, and every document carries properties even when
// empty. items appears only for a non-empty array and follows its first element, so [[], {"a":1}]
// describes the empty array.
TEST(schema, documents_describe_kinds_members_and_first_items) {
  const struct {
    std::string_view value;
    std::string_view document;
  } table[] = {
      {"null", R"({"properties":{},"type":4})"},
      {"true", R"({"properties":{},"type":3})"},
      {"0.5", R"({"properties":{},"type":1})"},
      {"-7", R"({"properties":{},"type":1})"},
      {"18446744073709551615", R"({"properties":{},"type":1})"},
      {R"("")", R"({"properties":{},"type":2})"},
      {"{}", R"({"properties":{},"type":6})"},
      {"[]", R"({"properties":{},"type":7})"},
      {R"([[], {"a":1}])", R"({"items":{"properties":{},"type":7},"properties":{},"type":7})"},
      {R"({"é":0,"a":0,"B":0})",
       R"({"properties":{"B":{"properties":{},"type":1},"a":{"properties":{},"type":1},)"
       R"("é":{"properties":{},"type":1}},"type":6})"},
      {R"({"user":{"tags":["x",1],"name":"a"},"count":3,"ok":true,"z":null,"e":[]})",
       R"({"properties":{"count":{"properties":{},"type":1},"e":{"properties":{},"type":7},)"
       R"("ok":{"properties":{},"type":3},"user":{"properties":{"name":{"properties":{},)"
       R"("type":2},"tags":{"items":{"properties":{},"type":2},"properties":{},"type":7}},)"
       R"("type":6},"z":{"properties":{},"type":4}},"type":6})"},
  };
  for (const auto& row : table) {
    // Both sides are compared as parsed JsonValues, so the check does not depend on the member
    // order of the expected text.
    CHECK(schema(row.value) == json(row.document));
    // Member order of the written text is byte order, which the reader restores anyway;
    // check the built objects are sorted as they claim.
    const JsonValue doc = schema(row.value);
    const auto& members = doc.as_object().members();
    // Strict < over adjacent members also proves no name appears twice.
    for (std::size_t i = 1; i < members.size(); ++i) CHECK(members[i - 1].first < members[i].first);
  }
}

// The payload holds "a" at the top level and again inside "b", inside the objects of array "n" and
// inside "q"; only the top-level "a" may pick up a rule. match_importance 1 comes back as 1.0, an
// explicit null leaves a field out and encoding 0 is kept. The array form [1,null,0.25] fills
// encoding and match_importance, its null skipping decoded_type, and [] sets nothing.
TEST(schema, merges_annotate_only_direct_members_of_a_top_level_object) {
  const std::string_view payload =
      R"({"count":3,"a":"x","b":{"a":"x"},"n":[{"a":1}],"q":{"a":2}})";
  const struct {
    std::string_view merges;
    std::string_view member;  // the top-level member whose document is checked
    std::string_view document;
  } table[] = {
      {R"({"count":{"encoding":1,"decoded_type":1,"match_importance":0.5}})", "count",
       R"({"decoded_type":1,"encoding":1,"match_importance":0.5,"properties":{},"type":1})"},
      {R"({"a":{"match_importance":1}})", "a",
       R"({"match_importance":1.0,"properties":{},"type":2})"},
      {R"({"a":{"encoding":0}})", "a", R"({"encoding":0,"properties":{},"type":2})"},
      {R"({"a":{"encoding":null}})", "a", R"({"properties":{},"type":2})"},
      {R"({"a":{"encoding":-2,"decoded_type":-2147483648}})", "a",
       R"({"decoded_type":-2147483648,"encoding":-2,"properties":{},"type":2})"},
      {R"({"a":[1,null,0.25]})", "a",
       R"({"encoding":1,"match_importance":0.25,"properties":{},"type":2})"},
      {R"({"a":[]})", "a", R"({"properties":{},"type":2})"},
      // Nested members of the same name are not annotated.
      {R"({"a":{"encoding":1}})", "b",
       R"({"properties":{"a":{"properties":{},"type":2}},"type":6})"},
      {R"({"a":{"encoding":1}})", "n",
       R"({"items":{"properties":{"a":{"properties":{},"type":1}},"type":6},)"
       R"("properties":{},"type":7})"},
      // A rule without a member changes nothing.
      {R"({"zz":{"encoding":1}})", "q",
       R"({"properties":{"a":{"properties":{},"type":1}},"type":6})"},
      // Later rules for one name replace earlier ones.
      {R"({"a":{"encoding":1},"a":{"decoded_type":1}})", "a",
       R"({"decoded_type":1,"properties":{},"type":2})"},
  };
  for (const auto& row : table) {
    const JsonValue doc = schema(payload, row.merges);
    // find("properties") is dereferenced unchecked because every document built here has a
    // properties member; the member lookup itself can miss, which the CHECK catches.
    const JsonValue* member = doc.as_object().find("properties")->as_object().find(row.member);
    CHECK(member != nullptr && *member == json(row.document));
  }
  // Not applied when the caller says so, or when the top level is not an object.
  auto merges = parse_schema_merges(R"({"a":{"encoding":1}})").value();
  // With the flag false, the rule for "a" is ignored although the top-level object has an "a".
  CHECK(generate_schema_json_value(json(R"({"a":1})"), merges, false) ==
        json(R"({"properties":{"a":{"properties":{},"type":1}},"type":6})"));
  // The top level is an array, so the object described under items keeps its plain "a".
  CHECK(generate_schema_json_value(json(R"([{"a":1}])"), merges, true) ==
        json(R"({"items":{"properties":{"a":{"properties":{},"type":1}},"type":6},)"
             R"("properties":{},"type":7})"));
  // A non-finite weight (only a caller building rules in memory can make one) is left out.
  SchemaMerges infinite{{"a", MergeRule{2, std::nullopt, std::numeric_limits<double>::infinity()}}};
  CHECK(generate_schema_json_value(json(R"({"a":1})"), infinite, true) ==
        json(R"({"properties":{"a":{"encoding":2,"properties":{},"type":1}},"type":6})"));
}

TEST(schema, merges_read_both_rule_forms) {
  auto merges = parse_schema_merges(
      " {\"a\":{\"encoding\":1,\"note\":[1,{\"x\":[2,\"\\ud800\"]}],\"Encoding\":true},"
      "\"b\\u00e9\":[-2147483648,2147483647,7],\"c\":{},\"d\":[null],"
      "\"e\":{\"match_importance\":-0.0,\"decoded_type\":null}} ");
  CHECK(merges.has_value());
  // The early return keeps the at() lookups below from running on a failed parse.
  if (!merges) return;
  CHECK_EQ(merges->size(), 5u);
  CHECK(same_rule(merges->at("a"), MergeRule{1, std::nullopt, std::nullopt}));
  CHECK(same_rule(merges->at("b\xc3\xa9"), MergeRule{INT32_MIN, INT32_MAX, 7.0}));
  CHECK(same_rule(merges->at("c"), MergeRule{}));
  CHECK(same_rule(merges->at("d"), MergeRule{}));
  CHECK(same_rule(merges->at("e"), MergeRule{std::nullopt, std::nullopt, -0.0}));
  // same_rule cannot tell -0.0 from 0.0, so signbit confirms the negative zero was kept.
  CHECK(std::signbit(*merges->at("e").match_importance));
  CHECK(parse_schema_merges("{}")->empty());
}

// The column counts characters read. After a scalar it points past the scalar's last character:
// {"a":true} gives 9 and "null" gives 4. A sequence or map of the wrong type points just before
// its opening bracket: "[]" gives 0 and {"a":[{}]} gives 6. Integers outside i32 are invalid
// values, 2^64 no longer fits an integer and is reported as a float, 1e400 is out of range, and
// unknown members still have their syntax checked.
TEST(schema, merges_failures_carry_the_reader_message) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } table[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"null", "invalid type: null, expected a map at line 1 column 4"},
      {R"( "rules")", R"(invalid type: string "rules", expected a map at line 1 column 8)"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"({"a":{}} {})", "trailing characters at line 1 column 10"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a":{},})", "trailing comma at line 1 column 9"},
      {R"({"a" {}})", "expected `:` at line 1 column 6"},
      {R"({"a":true})",
       "invalid type: boolean `true`, expected struct MergeRule at line 1 column 9"},
      {R"({"a":null})", "invalid type: null, expected struct MergeRule at line 1 column 9"},
      {R"({"a":"x"})", R"(invalid type: string "x", expected struct MergeRule at line 1 column 8)"},
      {R"({"a":3})", "invalid type: integer `3`, expected struct MergeRule at line 1 column 6"},
      {R"({"a":{"encoding":1,"encoding":2}})", "duplicate field `encoding` at line 1 column 29"},
      //                                  ^ just past the repeated key's closing quote
      {R"({"a":{"decoded_type":null,"decoded_type" 2}})",
       "duplicate field `decoded_type` at line 1 column 40"},
      {R"({"a":{"match_importance":1,"match_importance":1}})",
       "duplicate field `match_importance` at line 1 column 45"},
      {R"({"a":{"encoding":1.0}})",
       "invalid type: floating point `1.0`, expected i32 at line 1 column 20"},
      {R"({"a":{"encoding":2147483648}})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 27"},
      {R"({"a":{"decoded_type":-2147483649}})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 32"},
      {R"({"a":{"encoding":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e+19`, expected i32 at line 1 column 37"},
      {R"({"a":{"encoding":"1"}})",
       R"(invalid type: string "1", expected i32 at line 1 column 20)"},
      {R"({"a":{"encoding":false}})",
       "invalid type: boolean `false`, expected i32 at line 1 column 22"},
      {R"({"a":{"encoding":[1]}})", "invalid type: sequence, expected i32 at line 1 column 17"},
      {R"({"a":[{}]})", "invalid type: map, expected i32 at line 1 column 6"},
      {R"({"a":{"match_importance":"high"}})",
       R"(invalid type: string "high", expected f64 at line 1 column 31)"},
      {R"({"a":[1,1,true]})", "invalid type: boolean `true`, expected f64 at line 1 column 14"},
      {R"({"a":[1,1,1,1]})", "trailing characters at line 1 column 13"},
      {R"({"a":[1,1,1,]})", "trailing comma at line 1 column 13"},
      {R"({"a":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"a":[1 1]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"a":{"encoding":1e400}})", "number out of range at line 1 column 22"},
      {R"({"a":{"x":[1,]}})", "expected value at line 1 column 14"},
      {R"({"a":{"x":"\u12"}})", "invalid escape at line 1 column 17"},
      {R"({"a":{"encoding" 1}})", "expected `:` at line 1 column 18"},
  };
  for (const auto& row : table) {
    // Each row's full outcome, prefix included, must match; a text that parsed would yield "ok"
    // and fail the comparison.
    CHECK_EQ(merges_outcome(row.text), "invalid json: " + std::string(row.expected));
  }
  // Unknown members may nest deeper than the reader's limit; they are skipped, not read.
  std::string deep = R"({"a":{"x":)" + std::string(1000, '[') + std::string(1000, ']') + "}}";
  CHECK_EQ(merges_outcome(deep), "ok");
}
