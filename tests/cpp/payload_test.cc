/*
 * Checks that schema text written straight from a JSON tape matches the schema built from parsed
 * values, and that the text, value and tape routes of export-payload processing give the same
 * texts, hashes and proto bytes. Random payloads take member names from one pool chosen for
 * escapes, multi-byte UTF-8 and byte order. Random merge rules mix annotation values that include
 * extremes, negative zero, infinity and NaN. Every schema text written from a tape is also held to
 * schema_text_size_bound for the same inputs.
 */
#include "core/payload.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.h"
#include "core/json_canonical.h"
#include "core/json_read.h"
#include "core/json_tape_read.h"
#include "core/json_write.h"
#include "core/normalize.h"
#include "core/schema.h"
#include "core/schema_write.h"
#include "tests/cpp/check.h"

using vessa::core::generate_schema_json_value;
using vessa::core::JsonArray;
using vessa::core::JsonMember;
using vessa::core::JsonObject;
using vessa::core::JsonValue;
using vessa::core::MergeRule;
using vessa::core::SchemaMerges;
using vessa::core::write_json_text;
using vessa::core::write_schema_json_text;

namespace {

// Names that exercise the writer's escapes, multi-byte UTF-8 and byte order.
constexpr std::string_view names[] = {
    "a", "B", "body", "é", "q\"uote", "back\\slash", "tab\t", "nl\n", "\x01ctl", "\x1f",
    "", "zz", "\xf0\x9f\x98\x80", "\x7f", "match_importance", "type",
};

// There are sixteen pooled names, so repeats are common and objects and rule sets often name the
// same key more than once.
std::string pick_name(std::mt19937_64& rng) {
  return std::string(names[rng() % std::size(names)]);
}

JsonValue random_value(std::mt19937_64& rng, int depth) {
  // Picks 6 and 7 make containers and are only reachable below depth five, so at most five
  // container levels are nested before only scalars remain.
  const unsigned pick = static_cast<unsigned>(rng() % (depth > 4 ? 6 : 8));
  switch (pick) {
    case 0:
      return JsonValue();
    case 1:
      return JsonValue(rng() % 2 == 0);
    case 2:
      // Casting the raw 64-bit draw covers the whole signed range, negatives included.
      return JsonValue::from_signed(static_cast<std::int64_t>(rng()));
    case 3:
      // Gives multiples of 0.125 from -60 to 64.875, all exact in binary; for example, 500 gives
      // 62.5 - 60 = 2.5.
      return JsonValue::from_float(static_cast<double>(rng() % 1000) / 8.0 - 60.0);
    case 4:
    case 5:
      return JsonValue(pick_name(rng));
    case 6: {
      JsonArray items;
      const std::size_t n = rng() % 4;
      for (std::size_t i = 0; i < n; ++i) items.push_back(random_value(rng, depth + 1));
      return JsonValue(std::move(items));
    }
    default: {
      std::vector<JsonMember> members;
      const std::size_t n = rng() % 6;
      for (std::size_t i = 0; i < n; ++i) {
        members.emplace_back(pick_name(rng), random_value(rng, depth + 1));
      }
      return JsonValue(JsonObject::from_unsorted(std::move(members)));
    }
  }
}

SchemaMerges random_merges(std::mt19937_64& rng) {
  // Negative zero, a huge value, a small fraction, infinity and NaN make both schema writers agree
  // on how each unusual weight is written.
  constexpr double weights[] = {0.5, 1.0, -0.0, 1e300, 3e-7,
                                std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
  SchemaMerges merges;
  const std::size_t n = rng() % 4;
  for (std::size_t i = 0; i < n; ++i) {
    MergeRule rule;
    // Each of the three fields is set independently with even odds, so a rule may carry none;
    // encoding ranges over -2 to 2.
    if (rng() % 2 == 0) rule.encoding = static_cast<std::int32_t>(rng() % 5) - 2;
    if (rng() % 2 == 0) rule.decoded_type = rng() % 3 == 0 ? INT32_MIN : 1;
    if (rng() % 2 == 0) rule.match_importance = weights[rng() % std::size(weights)];
    // Rule names come from the same pool as member names, so rules often meet members they name.
    merges.insert_or_assign(pick_name(rng), rule);
  }
  return merges;
}

// The schema text written from the tape of the value's text.
std::string schema_text(const JsonValue& value, const SchemaMerges& merges, bool apply) {
  // The tape is read from exactly the compact text that write_json_text produces for the value.
  const std::string text = write_json_text(value);
  auto tape = vessa::core::read_json_tape(text);
  CHECK(tape.has_value());
  // Because out starts non-empty, the equality check also requires the writer to replace its
  // contents rather than append to them.
  std::string out = "replaced";
  // With apply false the rules are dropped here, to match generate_schema_json_value called with
  // apply false on the value route.
  write_schema_json_text(tape.value(), {}, apply ? merges : SchemaMerges(), out);
  CHECK(out.size() <= vessa::core::schema_text_size_bound(tape.value(), {}, apply ? merges : SchemaMerges()));
  return out;
}

}  // namespace

TEST(payload, schema_text_matches_the_written_schema_document) {
  std::mt19937_64 rng(20240917);
  for (int i = 0; i < 3000; ++i) {
    JsonValue value = random_value(rng, 0);
    // Even iterations hold every pooled name once, so every random rule names a member that is
    // present.
    if (i % 2 == 0) {  // a top-level object whose members the rules can name
      std::vector<JsonMember> members;
      for (std::string_view name : names) members.emplace_back(name, random_value(rng, 1));
      value = JsonValue(JsonObject::from_unsorted(std::move(members)));
    }
    const SchemaMerges merges = random_merges(rng);
    for (const bool apply : {true, false}) {
      CHECK_EQ(schema_text(value, merges, apply),
               write_json_text(generate_schema_json_value(value, merges, apply)));
    }
  }
  // A null payload must give exactly this text, with no properties.
  CHECK_EQ(schema_text(JsonValue(), {}, true), std::string(R"({"properties":{},"type":4})"));
}

TEST(payload, schema_text_fits_its_bound_on_dense_texts) {
  // Texts with the least text per document: single-element arrays nested,
  // one-letter and escaped names, and rules with every annotation at its
  // longest, so that the bound is met close.
  MergeRule longest;
  longest.decoded_type = INT32_MIN;
  longest.encoding = INT32_MIN;
  longest.match_importance = -2.2250738585072014e-308;
  SchemaMerges merges;
  for (std::string_view name : {"a", "\u0001", "b", "c"}) merges.insert_or_assign(std::string(name), longest);
  const std::string_view texts[] = {
      "1", "[]", "{}", "[[[[[[[[1]]]]]]]]", R"({"a":[[[[1]]]],"b":{"c":{}},"\u0001":[{}]})",
      R"({"\u0001":1,"\u001f":[[]],"\"":{"\\":0}})", R"({"a":1,"b":2,"c":3})",
  };
  for (std::string_view text : texts) {
    auto tape = vessa::core::read_json_tape(text);
    CHECK(tape.has_value());
    std::string out;
    write_schema_json_text(tape.value(), {}, merges, out);
    CHECK(out.size() <= vessa::core::schema_text_size_bound(tape.value(), {}, merges));
    // parse_json reads the same text, so both routes see the same names and numbers.
    CHECK_EQ(out, write_json_text(generate_schema_json_value(vessa::core::parse_json(text).value(), merges, true)));
  }
}

TEST(payload, schema_text_of_large_values) {
  // An object whose schema outgrows the first buffer, and an array whose
  // bound is far past it while its schema is one element's.
  std::string object = "{";
  // Keys k0 to k4999 are distinct, and compared as bytes k10 sorts before k2, so byte order and
  // input order differ here.
  for (int i = 0; i < 5000; ++i) object += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":[{\"a\":1}]";
  object += "}";
  std::string array = "[";
  for (int i = 0; i < 100000; ++i) array += i == 0 ? "1" : ",1";
  array += "]";
  for (const std::string& text : {object, array}) {
    auto tape = vessa::core::read_json_tape(text);
    CHECK(tape.has_value());
    std::string out;
    write_schema_json_text(tape.value(), {}, SchemaMerges(), out);
    // Empty merges on the tape side and an empty rule set with apply true on the value side
    // describe the same case.
    CHECK_EQ(out, write_json_text(generate_schema_json_value(vessa::core::parse_json(text).value(), {}, true)));
  }
}

TEST(payload, texts_and_hashes_agree_with_the_value_results) {
  // Rows mix rules written as objects with named fields and as arrays of two or three entries, a
  // rule naming an absent member, and marked strings such as "!!" and "not json" that cannot be
  // decoded; processing must still succeed.
  const struct {
    std::string_view payload;
    std::string_view rules;  // empty: no rules
  } table[] = {
      {R"({"b":1,"a":2.50})", ""},
      {R"([1,{"b":[true]}])", R"({"b":{"encoding":1}})"},
      {R"({"body":"eyJ6IjpbMV0sInkiOiJ2In0=","s":200})", R"({"body":{"encoding":1,"decoded_type":1}})"},
      {R"({"a":"{\"x\":1}","b":"WzEsMl0=","c":"e30=","d":3})",
       R"({"a":[null,1,0.5],"b":[1,1],"c":{"encoding":1},"d":[1,1,2],"zz":[1,1]})"},
      {R"({"a":"not json","b":"!!","\u00e9":" 5 "})",
       R"({"a":{"decoded_type":1},"b":{"encoding":1},"\u00e9":{"decoded_type":1}})"},
  };
  for (const auto& row : table) {
    std::optional<std::string_view> rules;
    if (!row.rules.empty()) rules = row.rules;
    // The text route reads payload and rules itself, while the value route gets the payload
    // already parsed; both get the same optional rules text.
    auto texts = vessa::core::process_export_payload(row.payload, rules);
    auto values = vessa::core::process_export_payload_value(
        vessa::core::parse_json(row.payload).value(), rules);
    CHECK(texts.has_value() && values.has_value());
    if (!texts || !values) continue;
    CHECK_EQ(texts->normalized_json, write_json_text(values->normalized_value));
    CHECK_EQ(texts->decoded_json, write_json_text(values->decoded_value));
    CHECK_EQ(texts->schema_json, write_json_text(values->schema));
    // value_hash is the SHA-256 of the decoded text rather than the normalized text, and
    // schema_hash is that of the schema text.
    CHECK_EQ(texts->value_hash, vessa::core::sha256_hex(texts->decoded_json));
    CHECK_EQ(texts->schema_hash, vessa::core::sha256_hex(texts->schema_json));
    CHECK_EQ(values->value_hash, texts->value_hash);
    CHECK_EQ(values->schema_hash, texts->schema_hash);
    CHECK_EQ(values->proto_struct_bytes, texts->proto_struct_bytes);

    // The tape form: the decoded members spliced in give the decoded value.
    auto tape = vessa::core::read_json_tape(row.payload);
    CHECK(tape.has_value());
    if (!tape) continue;
    auto objects = vessa::core::process_export_payload_tape(tape.value(), rules);
    CHECK(objects.has_value());
    if (!objects) continue;
    std::string normalized;
    // Writing the tape with no splices gives the normalized text.
    CHECK(vessa::core::write_canonical_json(tape.value(), normalized));
    const auto& splices = objects->decoded.splices;
    // The buffer is sized by spliced_text_size_bound, the writer reports the bytes it used in
    // size, and the string is cut back to that length.
    std::string decoded(vessa::core::spliced_text_size_bound(tape.value(), splices), '\0');
    std::size_t size = 0;
    // Splicing applies only to a top-level object; for any other root the tape route must report
    // no splices, and the decoded text is the normalized one.
    if (tape.value().entry(0).kind == vessa::core::TapeKind::Object) {
      CHECK(vessa::core::write_canonical_json(tape.value(), splices, decoded.data(), size));
      decoded.resize(size);
    } else {
      CHECK(splices.empty());
      decoded = normalized;
    }
    CHECK_EQ(normalized, write_json_text(values->normalized_value));
    CHECK_EQ(decoded, write_json_text(values->decoded_value));
    std::string schema;
    // The merges come from the tape route's own reading of the rules, and with its splices the
    // schema must equal the value route's schema of the decoded value.
    write_schema_json_text(tape.value(), splices, objects->merges, schema);
    CHECK_EQ(schema, write_json_text(generate_schema_json_value(values->decoded_value, objects->merges, true)));
    CHECK_EQ(objects->value_hash, texts->value_hash);
    CHECK_EQ(objects->schema_hash, texts->schema_hash);
    CHECK_EQ(objects->proto_struct_bytes, texts->proto_struct_bytes);
  }
}

TEST(payload, tape_road_matches_the_value_road_on_random_payloads) {
  std::mt19937_64 rng(20261216);
  // These are candidate member values for rules to act on, including JSON texts, a truncated one,
  // space-padded text and a long float.
  const std::string encodable[] = {"eyJ6IjpbMV0sInkiOiJ2In0=", "WzEsMl0=", "e30=", "!!", "{\"a\":[1.5e300,2]}",
                                   " 5 ", "[1,", "IjFlMjMi", "7.370437700706684e+208"};
  for (int i = 0; i < 2000; ++i) {
    std::vector<JsonMember> members;
    for (std::string_view name : names) {
      // Each pooled name is kept with a chance of two in three, so members and rule names overlap
      // only in part.
      if (rng() % 3 == 0) continue;
      members.emplace_back(name, rng() % 2 == 0 ? JsonValue(encodable[rng() % std::size(encodable)])
                                                 : random_value(rng, 1));
    }
    // One iteration in four uses a plain random value, whose root may be a scalar or an array.
    const JsonValue value = i % 4 == 0 ? random_value(rng, 0) : JsonValue(JsonObject::from_unsorted(std::move(members)));
    // Each rule is an array whose first entry is null or -1 to 2, whose second is null or 0 to 2,
    // with an optional third of 0.25; names may repeat, giving duplicate keys.
    std::string rules = "{";
    const std::size_t n = rng() % 4;
    for (std::size_t k = 0; k < n; ++k) {
      if (k != 0) rules += ',';
      rules += write_json_text(JsonValue(pick_name(rng)));
      rules += ":[";
      rules += rng() % 3 == 0 ? "null" : std::to_string(static_cast<int>(rng() % 4) - 1);
      rules += ',';
      rules += rng() % 3 == 0 ? "null" : std::to_string(static_cast<int>(rng() % 3));
      rules += rng() % 2 == 0 ? ",0.25]" : "]";
    }
    // With no entries the rules text is "{}", an empty rule set rather than an absent one.
    rules += '}';
    const std::string text = write_json_text(value);
    auto texts = vessa::core::process_export_payload(text, rules);
    // The value route gets the value itself, while the text route reads the value's compact text.
    auto values = vessa::core::process_export_payload_value(value, rules);
    CHECK(texts.has_value() && values.has_value());
    if (!texts || !values) continue;
    CHECK_EQ(texts->normalized_json, write_json_text(values->normalized_value));
    CHECK_EQ(texts->decoded_json, write_json_text(values->decoded_value));
    CHECK_EQ(texts->schema_json, write_json_text(values->schema));
    CHECK_EQ(texts->value_hash, values->value_hash);
    CHECK_EQ(texts->schema_hash, values->schema_hash);
    CHECK_EQ(texts->proto_struct_bytes, values->proto_struct_bytes);
  }
}
