#include "core/normalize.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "tests/cpp/check.h"
#include "tests/cpp/float_bits.h"
#include "tests/reference/value_reference.h"

using vessa::core::CoreError;
using vessa::core::deterministic_hash;
using vessa::core::hash_json_value_deterministic;
using vessa::core::json_roundtrip_normalize;
using vessa::core::JsonArray;
using vessa::core::JsonMember;
using vessa::core::JsonObject;
using vessa::core::JsonValue;
using vessa::core::normalize_and_hash;
using vessa::core::normalize_json;
using vessa::core::normalize_json_by_value;
using vessa::core::parse_json;
using vessa::core::read_json_text;
using vessa::core::Result;
using vessa::core::sha256_hex;
using vessa::reference::sort_keys_recursively;
using vessa::core::write_json_text;
using vessa::core::write_normalized_json_text;
using vessa::test::from_bits;

namespace {

// The text of a result: the value's compact text, or the error's display text.
template <typename T>
std::string shown(const Result<T>& r) {
  if (!r) return "error: " + r.error().to_string();
  if constexpr (std::is_same_v<T, std::string>) {
    return r.value();
  } else {
    return write_json_text(r.value());
  }
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The round trip exactly as defined: write the value, read the text back.
Result<JsonValue> literal_roundtrip(const JsonValue& v) {
  auto back = read_json_text(write_json_text(v));
  if (!back) return CoreError::serialization(back.error().to_string());
  return std::move(back).value();
}

// Floats from the corners where the reader's arithmetic is not correctly
// rounded, or where the writer's layout changes.
double random_float(std::mt19937_64& rng) {
  switch (rng() % 9) {
    case 0: {  // any finite bit pattern
      double v;
      do v = from_bits(rng());
      while (!std::isfinite(v));
      return v;
    }
    case 1:  // subnormal
      return from_bits(rng() & ((std::uint64_t{1} << 52) - 1)) * (rng() % 2 ? 1 : -1);
    case 2:  // just below the largest finite value, just above the smallest normal
      return rng() % 2 ? from_bits(0x7FEFFFFFFFFFFFFFu - rng() % 4096)
                       : from_bits(0x0010000000000000u + rng() % 4096);
    case 3: {  // long significand, any decimal exponent
      char text[64];
      std::snprintf(text, sizeof text, "%llue%d",
                    static_cast<unsigned long long>(rng() % 100000000000000000u),
                    static_cast<int>(rng() % 660) - 340);
      double v = std::strtod(text, nullptr);
      return std::isfinite(v) ? v : 1.5;
    }
    case 4: {  // short decimals, the common case
      char text[64];
      std::snprintf(text, sizeof text, "%d.%d", static_cast<int>(rng() % 100000),
                    static_cast<int>(rng() % 1000));
      return std::strtod(text, nullptr);
    }
    case 5: {  // powers of ten and their neighbours
      double v = std::strtod(("1e" + std::to_string(static_cast<int>(rng() % 630) - 323)).c_str(),
                             nullptr);
      return std::nextafter(v, rng() % 2 ? 0.0 : DBL_MAX);
    }
    case 6:  // integral floats around 2^53 and the 16-digit layout boundary
      return std::ldexp(1.0, 53) + static_cast<double>(rng() % 64) - 32.0 +
             (rng() % 2 ? 0.0 : 1e16 - std::ldexp(1.0, 53));
    case 7:  // zeros
      return rng() % 2 ? 0.0 : -0.0;
    default: {  // random mantissa at an extreme binary exponent
      std::uint64_t exponent = rng() % 2 ? 2046 - rng() % 80 : 1 + rng() % 80;
      return from_bits((exponent << 52) | (rng() & ((std::uint64_t{1} << 52) - 1)));
    }
  }
}

std::string random_string(std::mt19937_64& rng) {
  const char* pieces[] = {"a", "key", "\xc3\xa9", "\"", "\\", "\n", "\x1f", "\x7f", "/", " ", ""};
  std::string s;
  for (std::uint64_t n = rng() % 6; n > 0; --n) {
    std::size_t i = rng() % (sizeof pieces / sizeof pieces[0]);
    s += i == 10 ? std::string(1, '\0') : std::string(pieces[i]);  // "" stands for U+0000
  }
  return s;
}

JsonValue random_value(std::mt19937_64& rng, int budget) {
  int pick = static_cast<int>(rng() % (budget > 0 ? 10 : 7));
  switch (pick) {
    case 0: return JsonValue();
    case 1: return JsonValue(rng() % 2 == 0);
    case 2: return JsonValue::from_unsigned(rng() >> (rng() % 64));
    case 3: return JsonValue::from_signed(-static_cast<std::int64_t>(rng() >> (1 + rng() % 63)) - 1);
    case 4: return JsonValue(random_string(rng));
    case 5:
    case 6: return JsonValue::from_float(random_float(rng));
    case 7:
    case 8: {
      JsonArray a;
      for (std::uint64_t n = rng() % 6; n > 0; --n) a.push_back(random_value(rng, budget - 1));
      return JsonValue(std::move(a));
    }
    default: {
      std::vector<JsonMember> members;
      for (std::uint64_t n = rng() % 6; n > 0; --n) {
        members.emplace_back(random_string(rng), random_value(rng, budget - 1));
      }
      return JsonValue(JsonObject::from_unsorted(std::move(members)));
    }
  }
}

// Wraps `inner` in `depth` arrays and objects, with random siblings placed
// before it, so that errors at the nesting limit land at varied columns.
JsonValue deep_value(std::mt19937_64& rng, JsonValue inner, std::size_t depth) {
  for (std::size_t level = 0; level < depth; ++level) {
    if (rng() % 2) {
      JsonArray a;
      for (std::uint64_t n = rng() % 3; n > 0; --n) a.push_back(random_value(rng, 0));
      a.push_back(std::move(inner));
      inner = JsonValue(std::move(a));
    } else {
      JsonObject o;
      o.insert_or_assign("~", std::move(inner));  // sorts after the siblings' keys
      if (rng() % 2) o.insert_or_assign("f", JsonValue::from_float(random_float(rng)));
      inner = JsonValue(std::move(o));
    }
  }
  return inner;
}

// The text of `v` as another writer might give it: members in a random order
// (or sorted), some repeated with another value before them, whitespace
// between tokens, some key letters escaped, some floats in a longer form.
void write_as_another_writer(std::mt19937_64& rng, const JsonValue& v, std::string& out) {
  const auto space = [&] {
    const char* const runs[] = {"", "", "", " ", "\n    ", "\t", "\r\n  "};
    out += runs[rng() % 7];
  };
  switch (v.kind()) {
    case JsonValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const JsonValue& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        space();
        write_as_another_writer(rng, e, out);
        space();
      }
      out += ']';
      return;
    }
    case JsonValue::Kind::Object: {
      std::vector<const JsonMember*> members;
      for (const JsonMember& m : v.as_object()) members.push_back(&m);
      if (rng() % 3 != 0) std::shuffle(members.begin(), members.end(), rng);
      out += '{';
      bool first = true;
      const auto member = [&](const std::string& key, const JsonValue& value) {
        if (!first) out += ',';
        first = false;
        space();
        std::string k = write_json_text(JsonValue(key));
        if (rng() % 4 == 0) {
          const std::size_t at = k.find('a');
          if (at != std::string::npos) k.replace(at, 1, "\\u0061");
        }
        out += k;
        space();
        out += ':';
        space();
        write_as_another_writer(rng, value, out);
        space();
      };
      for (const JsonMember* m : members) {
        if (rng() % 8 == 0) member(m->first, JsonValue::from_float(random_float(rng)));  // loses
        member(m->first, m->second);
      }
      out += '}';
      return;
    }
    case JsonValue::Kind::Number:
      if (v.as_number().is_float() && rng() % 2 == 0) {
        char text[40];
        std::snprintf(text, sizeof text, rng() % 2 ? "%.17g" : "%.3E", v.as_number().as_float());
        out += text;
        return;
      }
      [[fallthrough]];
    default:
      out += write_json_text(v);
  }
}

std::vector<std::string> keys_of_one_shape() {
  std::vector<std::string> keys;
  for (int i = 0; i < 24; ++i) keys.push_back(std::string(1, static_cast<char>('z' - i)) + "_key_" + std::to_string(i));
  return keys;
}

// Every fast form against the literal write-then-read, byte for byte.
void check_matches_literal(const JsonValue& v) {
  auto literal = literal_roundtrip(v);
  auto copied = json_roundtrip_normalize(v);
  auto moved = json_roundtrip_normalize(JsonValue(v));
  auto text = write_normalized_json_text(v);
  std::string expected = literal ? write_json_text(literal.value()) : "";
  std::string expected_shown = shown(literal);
  CHECK_EQ(shown(copied), expected_shown);
  CHECK_EQ(shown(moved), expected_shown);
  CHECK_EQ(shown(text), literal ? expected : expected_shown);
  if (literal && copied && moved) {
    CHECK(copied.value() == literal.value());
    CHECK(moved.value() == literal.value());
  }
  if (!literal && !copied) CHECK(copied.error().kind == literal.error().kind);
}

}  // namespace

TEST(normalize, canonical_text_table) {
  struct Row {
    const char* input;
    const char* normalized;
  };
  const Row rows[] = {
      {"{ \"b\" : 1 , \"a\" : [ true , null , 2.50 , \"x\\/y\" ] }",
       "{\"a\":[true,null,2.5,\"x/y\"],\"b\":1}"},
      {"{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
      {"\"\\u00e9\"", "\"\xc3\xa9\""},
      {"\"\\u001F\"", "\"\\u001f\""},
      {"\"\\u0009\"", "\"\\t\""},
      {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\""},
      {"1E2", "100.0"},
      {"100", "100"},
      {"1.0", "1.0"},
      {"-0", "-0.0"},
      {"-0.0", "-0.0"},
      {"0", "0"},
      {"1e-7", "1e-7"},
      {"0.000001", "1e-6"},
      {"1e21", "1e+21"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"123456789012345680000", "1.2345678901234568e+20"},
      {"7.370437700706684e+208", "7.370437700706686e+208"},
      {"7.370437700706686e+208", "7.370437700706688e+208"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"\"a\"", "\"a\""},
      {"  7  ", "7"},
      {"{ \"a\" : [ 1 , 2 ] }", "{\"a\":[1,2]}"},
  };
  for (const Row& row : rows) CHECK_EQ(shown(normalize_json(row.input)), std::string(row.normalized));
}

TEST(normalize, first_reading_and_round_trip_of_a_long_integer) {
  // The first reading drops the 21st digit; the round trip reads the writer's digits.
  auto first = parse_json("123456789012345680000");
  CHECK_EQ(shown(first), std::string("1.2345678901234567e+20"));
  CHECK_EQ(shown(json_roundtrip_normalize(first.value())), std::string("1.2345678901234568e+20"));
}

TEST(normalize, errors_carry_the_reader_position) {
  struct Row {
    std::string input;
    const char* error;
  };
  const Row rows[] = {
      {"", "error: invalid json: EOF while parsing a value at line 1 column 0"},
      {"{", "error: invalid json: EOF while parsing an object at line 1 column 1"},
      {"[1,]", "error: invalid json: trailing comma at line 1 column 4"},
      //   ^ column 4
      {nested_arrays(128), "error: invalid json: recursion limit exceeded at line 1 column 128"},
  };
  for (const Row& row : rows) {
    CHECK_EQ(shown(normalize_json(row.input)), std::string(row.error));
    auto both = normalize_and_hash(row.input);
    CHECK(!both.has_value());
    if (!both) CHECK_EQ("error: " + both.error().to_string(), std::string(row.error));
    CHECK_EQ(shown(deterministic_hash(row.input)), std::string(row.error));
  }
  CHECK_EQ(shown(normalize_json(nested_arrays(127))), nested_arrays(127));
}

TEST(normalize, values_too_deep_for_the_reader_fail_the_round_trip) {
  auto nest = [](std::size_t depth, JsonValue inner) {
    for (std::size_t i = 0; i < depth; ++i) inner = JsonValue(JsonArray{std::move(inner)});
    return inner;
  };
  CHECK_EQ(shown(json_roundtrip_normalize(nest(127, JsonValue()))),
           std::string(127, '[') + "null" + std::string(127, ']'));
  CHECK_EQ(shown(json_roundtrip_normalize(nest(128, JsonValue()))),
           std::string("error: serialization error: recursion limit exceeded at line 1 column 128"));
  // The column is that of the 128th bracket in the text of the value as given:
  // `7.370437700706684e+208,` puts it 23 bytes further on, although that float
  // itself moves in the round trip.
  JsonValue shifted(JsonArray{JsonValue::from_float(7.370437700706684e+208), nest(127, JsonValue())});
  CHECK_EQ(shown(write_normalized_json_text(shifted)),
           std::string("error: serialization error: recursion limit exceeded at line 1 column 151"));
  check_matches_literal(shifted);
}

// The fast forms (floats re-read one by one, nothing else touched) against
// the literal write-then-read, on random trees full of awkward floats and on
// trees nested around the reader's limit.
TEST(normalize, fast_round_trip_matches_write_then_read) {
  std::mt19937_64 rng(0x5eed);
  for (int i = 0; i < 3000; ++i) check_matches_literal(random_value(rng, 5));
  for (std::size_t depth = 124; depth <= 131; ++depth) {
    for (int i = 0; i < 40; ++i) check_matches_literal(deep_value(rng, random_value(rng, 2), depth));
  }
  JsonArray floats;
  for (int i = 0; i < 200000; ++i) floats.push_back(JsonValue::from_float(random_float(rng)));
  check_matches_literal(JsonValue(std::move(floats)));
}

// From text: normalize_json equals writing what the literal round trip of the
// first reading gives.
TEST(normalize, normalize_json_matches_write_then_read_of_text) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 2000; ++i) {
    std::string text = write_json_text(random_value(rng, 4));
    auto first = read_json_text(text);
    CHECK(first.has_value());
    if (!first) continue;
    auto again = literal_roundtrip(first.value());
    CHECK_EQ(shown(normalize_json(text)), shown(again));
    auto both = normalize_and_hash(text);
    CHECK(both.has_value());
    if (both) {
      CHECK_EQ(both.value().normalized, shown(again));
      CHECK_EQ(both.value().hash, sha256_hex(both.value().normalized));
    }
  }
}

// Texts whose objects have their keys in any order, repeated keys, escapes,
// whitespace and floats in other forms, cut short or not: the canonical text
// (or the failure) against the literal route. Each text also goes in after a
// long string, so that its objects out of order come far into the text, and
// before whitespace fifteen times its length, so that they come within its
// first sixteenth, where the text is read into a tape instead.
TEST(normalize, texts_of_other_writers_match_the_literal_route) {
  std::mt19937_64 rng(4242);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    write_as_another_writer(rng, random_value(rng, 4), text);
    if (rng() % 5 == 0) text.resize(rng() % (text.size() + 1));
    const std::string padded = "[\"" + std::string(16 * text.size() + 16, 'p') + "\"," + text + "]";
    const std::string spaced = text + std::string(15 * text.size(), ' ');
    for (const std::string& t : {text, padded, spaced}) {
      const std::string expected = shown(normalize_json_by_value(t));
      CHECK_EQ(shown(normalize_json(t)), expected);
      auto both = normalize_and_hash(t);
      CHECK_EQ(both ? std::string(both.value().normalized.view()) : "error: " + both.error().to_string(), expected);
    }
  }
  // Records of one shape (their keys out of order, more than an insertion
  // sort takes), many of them, and floats that come out longer than their text.
  std::string records = "[";
  const std::vector<std::string> keys = keys_of_one_shape();
  for (int r = 0; r < 300; ++r) {
    records += r == 0 ? "{" : ",{";
    for (std::size_t k = 0; k < keys.size(); ++k) {
      records += (k == 0 ? "\"" : ",\"") + keys[k] + "\":" + (k % 3 == 0 ? "1E5" : std::to_string(r * 31 + k));
    }
    records += "}";
  }
  records += "]";
  const std::string padded = "[\"" + std::string(16 * records.size(), 'p') + "\"," + records + "]";
  for (const std::string& t : {records, padded}) CHECK_EQ(shown(normalize_json(t)), shown(normalize_json_by_value(t)));
}

TEST(hash, sha256_known_answers) {
  struct Row {
    std::string bytes;
    const char* hex;
  };
  const Row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"{}", "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Row& row : rows) CHECK_EQ(sha256_hex(row.bytes), std::string(row.hex));
}

TEST(hash, equal_canonical_text_gives_equal_hash) {
  const char* ab = "d3626ac30a87e6f7a6428233b3c68299976865fa5508e4267c5415c76af7a772";
  const char* texts[] = {"{\"b\":1,\"a\":2}", "{ \"a\" : 2 , \"b\" : 1 }", "{\"a\":2,\"b\":1,\"a\":2}"};
  for (const char* text : texts) {
    auto both = normalize_and_hash(text);
    CHECK(both.has_value());
    if (!both) continue;
    CHECK_EQ(both.value().normalized, std::string("{\"a\":2,\"b\":1}"));
    CHECK_EQ(both.value().hash, std::string(ab));
    CHECK_EQ(shown(deterministic_hash(text)), std::string(ab));
  }
  CHECK_EQ(shown(deterministic_hash("{}")),
           std::string("44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"));
  CHECK(shown(deterministic_hash("{\"a\":1}")) != shown(deterministic_hash("{\"a\":1.0}")));
  CHECK_EQ(shown(deterministic_hash("\"\\u00e9\"")), shown(deterministic_hash("\"\xc3\xa9\"")));
  auto hash = deterministic_hash("[1, 2.5, \"x\"]");
  CHECK_EQ(hash.value().size(), 64u);
  CHECK(hash.value().find_first_not_of("0123456789abcdef") == std::string::npos);
}

TEST(hash, value_hash_is_the_hash_of_its_sorted_text) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 500; ++i) {
    JsonValue v = random_value(rng, 4);
    JsonValue sorted = sort_keys_recursively(v);
    CHECK(sorted == v);
    CHECK_EQ(shown(hash_json_value_deterministic(v)), sha256_hex(write_json_text(sorted)));
  }
}
