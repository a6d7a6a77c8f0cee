// The tape route against the JsonValue route it replaces: the same canonical
// text, the same Struct bytes and the same error text, for every input.
#include "core/json_tape.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/json_canonical.h"
#include "core/json_read.h"
#include "core/json_tape_read.h"
#include "core/json_write.h"
#include "core/normalize.h"
#include "core/protobuf_struct.h"
#include "tests/cpp/check.h"

using vessa::core::deterministic_hash;
using vessa::core::encode_json_object_as_struct;
using vessa::core::json_roundtrip_normalize;
using vessa::core::JsonTape;
using vessa::core::JsonTapeBuilder;
using vessa::core::normalize_and_hash;
using vessa::core::normalize_json;
using vessa::core::normalize_json_by_value;
using vessa::core::object_to_protobuf_struct_bytes;
using vessa::core::object_to_protobuf_struct_field_count;
using vessa::core::OpenTapeObject;
using vessa::core::parse_json;
using vessa::core::Result;
using vessa::core::settle_tape_floats;
using vessa::core::sha256_hex;
using vessa::core::write_canonical_json;

namespace {

template <typename T>
std::string shown(const Result<T>& r) {
  if (!r) return "error: " + r.error().to_string();
  if constexpr (std::is_same_v<T, std::string>) {
    return r.value();
  } else {
    return std::to_string(r.value());
  }
}

// The Struct bytes and member count by the JsonValue route.
Result<std::string> struct_by_value(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return std::move(v).error();
  auto n = json_roundtrip_normalize(std::move(v).value());
  if (!n) return std::move(n).error();
  return encode_json_object_as_struct(n.value());
}

Result<std::uint32_t> count_by_value(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return std::move(v).error();
  auto n = json_roundtrip_normalize(std::move(v).value());
  if (!n) return std::move(n).error();
  return n.value().is_object() ? static_cast<std::uint32_t>(n.value().as_object().size()) : 0u;
}

int mismatches = 0;  // reported once per test, with the first few inputs

void check_same(const std::string& text) {
  const std::string fast = shown(normalize_json(text));
  const std::string slow = shown(normalize_json_by_value(text));
  const std::string fast_struct = shown(object_to_protobuf_struct_bytes(text));
  const std::string slow_struct = shown(struct_by_value(text));
  const bool same = fast == slow && fast_struct == slow_struct &&
                    shown(object_to_protobuf_struct_field_count(text)) == shown(count_by_value(text));
  if (!same && mismatches++ < 5) {
    CHECK_EQ(fast, slow);
    CHECK_EQ(fast_struct == slow_struct, true);
    std::cerr << "  input: " << text.substr(0, 300) << "\n";
  }
  if (!same) ++vessa::test::failures();
  auto both = normalize_and_hash(text);
  if (both) CHECK_EQ(both.value().hash, sha256_hex(both.value().normalized));
  // The hash alone takes its own buffer: the hash of the value route's text, or its error.
  auto slow_text = normalize_json_by_value(text);
  const std::string slow_hash = slow_text ? sha256_hex(slow_text.value()) : shown(slow_text);
  if (shown(deterministic_hash(text)) != slow_hash && mismatches++ < 5) {
    CHECK_EQ(shown(deterministic_hash(text)), slow_hash);
    std::cerr << "  input: " << text.substr(0, 300) << "\n";
  }
  // Every container rendered by its sink as it closes, as large texts are read.
  const std::string collapsed = shown(normalize_json(text, 0));
  const std::string collapsed_struct = shown(object_to_protobuf_struct_bytes(text, 0));
  const bool same_collapsed = collapsed == slow && collapsed_struct == slow_struct &&
                              shown(deterministic_hash(text, 0)) == slow_hash &&
                              shown(object_to_protobuf_struct_field_count(text, 0)) ==
                                  shown(count_by_value(text));
  if (!same_collapsed && mismatches++ < 5) {
    CHECK_EQ(collapsed, slow);
    CHECK_EQ(collapsed_struct == slow_struct, true);
    CHECK_EQ(shown(deterministic_hash(text, 0)), slow_hash);
    CHECK_EQ(shown(object_to_protobuf_struct_field_count(text, 0)), shown(count_by_value(text)));
    std::cerr << "  input (collapsing): " << text.substr(0, 300) << "\n";
  }
  if (!same_collapsed) ++vessa::test::failures();
}

// Float texts from the corners: canonical and not, short and long, exact and
// not, with every layout of the writer and its borders.
std::string random_number(std::mt19937_64& rng) {
  static const char* const fixed[] = {
      "0.0", "-0.0", "0", "-0", "1.0", "1.50", "1E2", "1e2", "1e+2", "100.0", "0.1", "0.00001",
      "0.000001", "1e-6", "1e-7", "1.5e-6", "1000000000000000.0", "1e+15", "1e+16", "1e16",
      "10000000000000000.0", "1e+21", "1e+22", "1e+23", "1e-22", "1e-23", "9007199254740992.0",
      "9007199254740993.0", "900719925474099.5", "0.30000000000000004", "123456789012345.6",
      "12345678901234.56", "1.7976931348623157e+308", "5e-324", "2.2250738585072014e-308",
      "7.370437700706684e+208", "123456789012345680000", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "1e400",
      "1e-400", "-1e-400", "0.0000123", "0.00000123", "1.0e+16", "1e+016", "1.e5", "01.5",
      "99999999999999.99", "0.999999999999999", "9.99999999999999e+22", "4.5e+15", "4.5e+16",
      "450000000000000.0", "4500000000000000.0", "1.25e-5", "0.00000001e3", "12e-1",
  };
  if (rng() % 3 == 0) return fixed[rng() % (sizeof fixed / sizeof fixed[0])];
  std::string s = rng() % 2 ? "-" : "";
  const int int_digits = static_cast<int>(rng() % 18);
  if (int_digits == 0) {
    s += '0';
  } else {
    s += static_cast<char>('1' + rng() % 9);
    for (int i = 1; i < int_digits; ++i) s += static_cast<char>('0' + rng() % 10);
  }
  if (rng() % 4 != 0) {
    s += '.';
    const int frac_digits = 1 + static_cast<int>(rng() % 18);
    for (int i = 0; i < frac_digits; ++i) s += static_cast<char>('0' + (rng() % 3 == 0 ? 0 : rng() % 10));
  }
  if (rng() % 3 == 0) {
    s += rng() % 4 == 0 ? 'E' : 'e';
    const int sign = static_cast<int>(rng() % 3);
    if (sign != 0) s += sign == 1 ? '+' : '-';
    s += std::to_string(rng() % 40);
  }
  return s;
}

std::string random_string_text(std::mt19937_64& rng) {
  static const char* const pieces[] = {
      "a",      "key",    "\xc3\xa9", "\\\"",   "\\\\",   "\\n",     "\\u001f", "\\u0000",
      "\\/",    " ",      "\\t",      "\\b",    "\\f",    "\\r",     "\\u00e9", "\\ud83d\\ude00",
      "\x7f",   "b",      "\\u0022",  "\\u005c", "\xe6\x97\xa5", "\\u65e5", "0", "Z",
  };
  std::string s = "\"";
  for (std::uint64_t n = rng() % 5; n > 0; --n) s += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
  return s + "\"";
}

std::string space(std::mt19937_64& rng) {
  static const char* const spaces[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
  return spaces[rng() % (sizeof spaces / sizeof spaces[0])];
}

void random_text(std::mt19937_64& rng, int budget, std::string& out) {
  switch (rng() % (budget > 0 ? 9 : 6)) {
    case 0:
      out += rng() % 2 ? "null" : (rng() % 2 ? "true" : "false");
      return;
    case 1:
      out += std::to_string(rng() >> (rng() % 64));
      return;
    case 2:
    case 3:
      out += random_number(rng);
      return;
    case 4:
    case 5:
      out += random_string_text(rng);
      return;
    case 6: {
      out += '[';
      for (std::uint64_t n = rng() % 6, i = 0; i < n; ++i) {
        if (i != 0) out += ',';
        out += space(rng);
        random_text(rng, budget - 1, out);
        out += space(rng);
      }
      out += ']';
      return;
    }
    default: {
      out += '{';
      // Few distinct keys, so that repeats and prefixes are common.
      for (std::uint64_t n = rng() % 8, i = 0; i < n; ++i) {
        if (i != 0) out += ',';
        out += space(rng);
        out += random_string_text(rng);
        out += space(rng) + ":" + space(rng);
        random_text(rng, budget - 1, out);
      }
      out += space(rng) + "}";
      return;
    }
  }
}

std::string nested(std::size_t depth, const std::string& inner, std::mt19937_64& rng) {
  std::string open;
  std::string close;
  for (std::size_t i = 0; i < depth; ++i) {
    if (rng() % 2) {
      open += "{\"k\":";
      close += "}";
    } else {
      open += "[";
      close += "]";
    }
  }
  return open + inner + std::string(close.rbegin(), close.rend());
}

std::vector<std::string> bench_texts() {
  // The benchmark corpus lies next to the repository, where the benchmark finds it.
  const std::filesystem::path dir =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() /
      "shared" / "bench-data";
  std::vector<std::string> texts;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto ext = entry.path().extension();
    if (ext != ".json" && ext != ".jsonl") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (ext == ".json") {
      texts.push_back(buffer.str());
      continue;
    }
    std::string line;
    for (int i = 0; std::getline(buffer, line) && i < 400; ++i) texts.push_back(line);
  }
  if (texts.empty()) std::fprintf(stderr, "note: no benchmark corpus at %s\n", dir.c_str());
  return texts;
}

}  // namespace

TEST(json_tape, matches_the_value_route_on_the_benchmark_corpus) {
  mismatches = 0;
  for (const std::string& text : bench_texts()) check_same(text);
}

TEST(json_tape, matches_the_value_route_on_random_documents) {
  mismatches = 0;
  std::mt19937_64 rng(20251215);
  for (int i = 0; i < 20000; ++i) {
    std::string text = space(rng);
    random_text(rng, static_cast<int>(rng() % 5), text);
    check_same(text + space(rng));
  }
}

TEST(json_tape, matches_the_value_route_on_every_float_text) {
  mismatches = 0;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const std::string number = random_number(rng);
    check_same(number);
    check_same("{\"n\":" + number + "}");
  }
}

TEST(json_tape, matches_the_value_route_around_the_nesting_limit) {
  mismatches = 0;
  std::mt19937_64 rng(3);
  for (std::size_t depth = 120; depth <= 130; ++depth) {
    check_same(nested(depth, "1.5e300", rng));
    check_same(nested(depth, "[]", rng));
    check_same(nested(depth, "{}", rng));
    check_same(std::string(depth, '['));
  }
}

TEST(json_tape, matches_the_value_route_on_broken_texts) {
  mismatches = 0;
  std::mt19937_64 rng(11);
  static const char bytes[] = "{}[],:\"\\ \n0123456789-+.eEtrufalsn\x01\xc3u";
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    random_text(rng, static_cast<int>(rng() % 4), text);
    switch (rng() % 4) {
      case 0:  // truncated
        text.resize(rng() % (text.size() + 1));
        break;
      case 1:  // one byte replaced
        if (!text.empty()) text[rng() % text.size()] = bytes[rng() % (sizeof bytes - 1)];
        break;
      case 2:  // one byte inserted
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(rng() % (text.size() + 1)),
                    bytes[rng() % (sizeof bytes - 1)]);
        break;
      default:  // one byte removed
        if (!text.empty()) text.erase(rng() % text.size(), 1);
        break;
    }
    check_same(text);
  }
}

// A sink that fails on its third container, as on a float that does not read back.
class FailingSink final : public vessa::core::TapeSink {
 public:
  bool render(vessa::core::JsonTape& tape, std::uint32_t at, const vessa::core::TapeMember* member,
              bool join, vessa::core::TapePiece& piece) override {
    if (++calls_ == 3) return false;
    return sink_.render(tape, at, member, join, piece);
  }

 private:
  vessa::core::CanonicalTextSink sink_;
  int calls_ = 0;
};

TEST(json_tape, a_failed_sink_stops_collapsing_and_the_reader_fails_as_before) {
  struct Row {
    const char* text;
    bool collapsed;  // whether every container went to the sink
  };
  const Row rows[] = {
      {"[[1]]", true},
      {"[[1],[2],[3],{\"a\":[4]}]", false},
      {"[[1],[2],[3],{\"a\":[4]},", false},
      {"[[1],[2],[3],{\"a\":[4,]}]", false},
      {"{\"b\":[[]],\"a\":{\"c\":{}}} x", false},
  };
  for (const Row& row : rows) {
    FailingSink sink;
    auto with_sink = vessa::core::read_json_tape(row.text, &sink);
    auto without = vessa::core::read_json_tape(row.text);
    CHECK_EQ(with_sink.has_value(), without.has_value());
    if (!without) {
      CHECK_EQ(with_sink.error().to_string(), without.error().to_string());
    } else {
      CHECK_EQ(with_sink.value().collapsed(), row.collapsed);
    }
  }
}

TEST(json_tape, keeps_the_last_of_repeated_keys) {
  struct Row {
    const char* text;
    const char* normalized;
  };
  const Row rows[] = {
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"({"a":1,"a":[1.50],"a":"\u0041"})", R"({"a":"A"})"},
      {R"({"\u0061":1,"a":2})", R"({"a":2})"},
      {R"({"a":2,"\u0061":1})", R"({"a":1})"},
      {R"({"aa":1,"a":2,"":3,"a":4})", R"({"":3,"a":4,"aa":1})"},
  };
  for (const Row& row : rows) {
    CHECK_EQ(shown(normalize_json(row.text)), std::string(row.normalized));
    check_same(row.text);
  }
}

// Builds {"z":[v, -v, "t<v>", {"k<v>":v}], "a":v, "m":v, "b":null} from
// `builder`: members out of order, a large integer (a text the tape keeps),
// a float to settle, an escaped string.
// The tape views the strings it is given: they are kept in `texts`, which
// outlives it.
JsonTape build_sample(JsonTapeBuilder&& builder, std::int64_t v, std::deque<std::string>& texts) {
  const OpenTapeObject root = builder.open_object();
  builder.key("z");
  const std::uint32_t list = builder.open_array();
  builder.integer(v);
  builder.floating(-static_cast<double>(v) / 3);
  builder.string(texts.emplace_back("t\"" + std::to_string(v)));
  const OpenTapeObject inner = builder.open_object();
  builder.key(texts.emplace_back("k" + std::to_string(v)));
  builder.integer(v);
  builder.close_object(inner);
  builder.close_array(list, 4);
  builder.key("a");
  builder.integer(v);
  builder.key("m");
  builder.boolean(v % 2 == 0);
  builder.key("b");
  builder.null();
  builder.close_object(root);
  JsonTape tape = std::move(builder).finish();
  CHECK_EQ(settle_tape_floats(tape), true);
  return tape;
}

std::string canonical(const JsonTape& tape) {
  std::string out;
  CHECK_EQ(write_canonical_json(tape, out), true);
  return out;
}

// A builder made in a spent tape's blocks builds what a new one builds,
// whatever the spent tape held, larger or smaller than the new value.
TEST(json_tape, a_builder_in_a_spent_tape_builds_what_a_new_one_builds) {
  const std::int64_t values[] = {5, 123456789012345, -98765, 7, 1000000};
  std::deque<std::string> texts;
  JsonTape spent = build_sample(JsonTapeBuilder(2), 42, texts);
  for (const std::int64_t v : values) {
    const std::string expected = canonical(build_sample(JsonTapeBuilder(2), v, texts));
    JsonTape again = build_sample(JsonTapeBuilder(std::move(spent), 2), v, texts);
    CHECK_EQ(canonical(again), expected);
    CHECK_EQ(again.room_bytes() > 0, true);
    spent = std::move(again);
  }
}

// The reader's one-scan number path against the general procedure: forms at
// and around its limits (18 digits, 4 exponent digits), the canonical layouts
// and their near misses, and the float boundaries.
TEST(json_tape, matches_the_value_route_on_number_forms) {
  mismatches = 0;
  static const char* const numbers[] = {
      "0", "-0", "-0.0", "0.0", "-0.0e0", "0e0", "0E+0", "7", "-7", "123456789012345678",
      "-123456789012345678", "1234567890123456789", "-1234567890123456789",
      "9223372036854775807", "-9223372036854775808", "12345678901234567.8",
      "1234567890123456.78", "0.12345678901234567", "0.123456789012345678",
      "9007199254740992.0", "9007199254740993.0", "9007199254740991.0", "4503599627370496.5",
      "1e22", "1e+22", "1e23", "1e+23", "1e-22", "1e-23", "9.999999999999999e+22", "1e+9999",
      "1e-9999", "1e99999", "1e-99999", "0e99999", "1.5e0308", "1.5e+308", "1.8e+308",
      "1e+0", "1e+1", "1e+15", "1e+16", "1e-5", "1e-6", "1e-7", "1e+05", "1e+5", "1e5",
      "2.50", "2.5", "25.0", "250.0", "2500000000000000.0", "25000000000000000.0",
      "0.00001", "0.000001", "0.0000012", "0.00000", "0.0001000", "1.000000000000001",
      "100000000000000000000", "1.0E+16", "1.0e+16", "1.00e+16", "123.456e-2", "-5e-324",
      "2.2250738585072014e-308", "2.2250738585072011e-308", "1.7976931348623157e+308",
      "0.1", "0.2", "0.3", "0.30000000000000004", "1.1", "3.141592653589793", "2e-7", "-2e+21",
  };
  for (const char* n : numbers) {
    check_same(n);
    check_same(std::string("[") + n + "," + n + "]");
    check_same(std::string("{\"n\":") + n + " }");
  }
  // Broken forms fail as the general procedure makes them fail.
  static const char* const broken[] = {"-", "-x", "01", "-01", "1.", "1.e5", "1e", "1e+",
                                       "1E-", "1ex", "1.5.5", ".5", "+1", "1e+12345", "--1"};
  for (const char* n : broken) {
    check_same(n);
    check_same(std::string("[") + n + "]");
  }
}

// Objects past the insertion-sort size, with keys that share long prefixes,
// embed NUL bytes, are escaped or repeat.
TEST(json_tape, sorts_large_objects_with_long_keys) {
  mismatches = 0;
  std::mt19937_64 rng(5);
  static const char* const stems[] = {"", "a", "abcdefgh", "abcdefghi", "abcdefgh\\u0000",
                                      "abcdefgh\\u0000x", "\\u0000", "zzzzzzzzzzzzzzzz", "\\u00e9t\\u00e9"};
  for (int i = 0; i < 2000; ++i) {
    std::string text = "{";
    const std::uint64_t count = rng() % 60;
    for (std::uint64_t k = 0; k < count; ++k) {
      if (k != 0) text += ',';
      text += '"';
      text += stems[rng() % (sizeof stems / sizeof stems[0])];
      if (rng() % 2) text += std::to_string(rng() % 12);
      text += "\":" + std::to_string(k);
    }
    check_same(text + "}");
  }
}

// Pretty-printed texts: whitespace runs of every length around every token.
TEST(json_tape, matches_the_value_route_on_whitespace_runs) {
  mismatches = 0;
  for (std::size_t n = 0; n < 40; ++n) {
    const std::string ws = "\n" + std::string(n, ' ') + (n % 3 == 0 ? "\t\r" : "");
    check_same(ws + "{" + ws + "\"a\"" + ws + ":" + ws + "[" + ws + "1" + ws + "," + ws + "2.5" +
               ws + "]" + ws + "}" + ws);
    check_same("[1," + ws);
    check_same(ws + "x");
  }
}

// Members whose whitespace differs from the one before them, which the reader
// expects again: runs one byte longer or shorter, with a tab or carriage
// return in them, or a control byte that is no whitespace where the run was
// expected to go on or to end, also where the text ends. The same for the
// first member of an object after an object at its level.
TEST(json_tape, matches_the_value_route_when_member_whitespace_changes) {
  mismatches = 0;
  for (std::size_t n = 0; n < 36; ++n) {
    const std::string indent = "\n" + std::string(n, ' ');
    const std::string others[] = {"\n" + std::string(n + 1, ' '), n == 0 ? "" : "\n" + std::string(n - 1, ' '),
                                  indent + "\t", "\r" + indent, indent + "\x0b", indent + "\x01 ",
                                  std::string(n, ' ') + "\n", ""};
    for (const std::string& other : others) {
      check_same("[" + indent + "1," + indent + "2," + other + "3," + indent + "4" + indent + "]");
      check_same("{" + indent + "\"a\":1," + other + "\"b\":2," + indent + "\"c\":[" + indent + "0]}");
      check_same("[" + indent + "1," + indent + "2," + other);
      // An object's first member, expected where the last object closed at
      // its level had its members.
      check_same("[{" + indent + "\"a\":1},{" + other + "\"b\":2},{" + indent + "\"c\":{" + other + "\"d\":3}}]");
      check_same("{\"a\":{" + indent + "\"b\":{}},\"c\":{" + other + "\"d\":[{" + indent + "}]}}");
      check_same("[{" + indent + "\"a\":1},{" + other);
    }
  }
}

// Long escaped strings: runs of every length between the bytes written escaped.
TEST(json_tape, matches_the_value_route_on_long_escaped_strings) {
  mismatches = 0;
  for (std::size_t n = 0; n < 40; ++n) {
    const std::string run(n, 'r');
    check_same("\"" + run + "\\n" + run + "\\u0001" + run + "\\\"" + run + "\"");
    check_same("{\"" + run + "\\t\":\"\\/" + run + "\\\\\"}");
  }
}

// Short strings, which the reader scans and the writer copies by length
// class: every length to 40, with one byte that ends the plain run (escape,
// raw control, quote, end of text) or none at every position, as values and keys.
TEST(json_tape, matches_the_value_route_on_short_strings_with_a_special_byte) {
  mismatches = 0;
  static const char* const specials[] = {
      "",    "\\\"", "\\\\", "\\n", "\\u0001", "\\ud83d\\ude00", "\\/", "\\x",
      "\x01", "\x1f", " ",    "\x7f", "\xc3\xa9", "\"",      "\\",
  };
  for (std::size_t n = 0; n <= 40; ++n) {
    for (std::size_t at = 0; at <= n; ++at) {
      for (const char* special : specials) {
        const std::string body = std::string(at, 'a') + special + std::string(n - at, 'z');
        check_same("\"" + body + "\"");
        check_same("[\"" + body + "\",\"" + body + "\"]");
        check_same("{\"" + body + "\":\"" + body + "\",\"k\":" + std::to_string(n) + "}");
        check_same("\"" + body);
      }
    }
    check_same(std::string(n == 0 ? 0 : 1, '-') + std::string(n, '7'));
  }
}

// Objects of every size to 40 around the insertion-sort size, with keys of
// lengths around the 8-byte prefix word, arriving sorted, reversed, rotated,
// and with a repeated key next to or far from its first occurrence.
TEST(json_tape, matches_the_value_route_on_key_orders_and_repeats) {
  mismatches = 0;
  for (std::size_t count = 0; count <= 40; ++count) {
    std::vector<std::string> keys;
    for (std::size_t k = 0; k < count; ++k) {
      // Lengths 5 to 12, sharing the first bytes: prefixes tie for some pairs.
      keys.push_back(std::string(5 + k % 8, 'k') + static_cast<char>('a' + k / 8));
    }
    std::sort(keys.begin(), keys.end());
    const auto object_of = [](const std::vector<std::string>& order) {
      std::string text = "{";
      for (std::size_t k = 0; k < order.size(); ++k) {
        if (k != 0) text += ',';
        text += "\"" + order[k] + "\":" + std::to_string(k);
      }
      return text + "}";
    };
    check_same(object_of(keys));
    std::vector<std::string> reversed(keys.rbegin(), keys.rend());
    check_same(object_of(reversed));
    if (count > 1) {
      std::vector<std::string> rotated(keys.begin() + 1, keys.end());
      rotated.push_back(keys.front());
      check_same(object_of(rotated));
      std::vector<std::string> repeated = keys;
      repeated.insert(repeated.begin() + static_cast<std::ptrdiff_t>(count / 2), keys[count / 2]);
      check_same(object_of(repeated));
      repeated = keys;
      repeated.push_back(keys.front());
      check_same(object_of(repeated));
    }
  }
}

// Records of one shape (large objects with the same keys in the same text
// order, which reuse the key order of the first ones) and among them one whose
// smallest key differs past its first eight bytes, at every place of keys
// around one, two and three words long: it sorts last instead of first.
TEST(json_tape, matches_the_value_route_on_records_whose_keys_differ_past_the_prefix) {
  mismatches = 0;
  for (std::size_t length : {9, 10, 15, 16, 17, 23, 24, 25, 33}) {
    for (std::size_t at = 8; at < length; ++at) {
      std::vector<std::string> keys;
      for (std::size_t k = 0; k < 20; ++k) {
        keys.push_back(std::string(length - 2, 'k') + static_cast<char>('a' + k / 10) +
                       static_cast<char>('a' + k % 10));
      }
      const auto record_of = [](const std::vector<std::string>& order) {
        std::string text = "{";
        for (std::size_t k = order.size(); k-- > 0;) {
          text += "\"" + order[k] + "\":" + std::to_string(k) + (k != 0 ? "," : "");
        }
        return text + "}";
      };
      const std::string record = record_of(keys);
      keys[0][at] = 'z';
      const std::string other = record_of(keys);
      check_same("[" + record + "," + record + "," + record + "," + other + "," + record + "]");
    }
  }
}

TEST(json_tape, matches_the_value_route_on_container_lengths_around_varint_steps) {
  // Strings of every length about where a container's lengths (its own, its
  // Value's and its map entry's) take a second, then a third varint byte, at
  // one to three levels, with empty and other keys.
  for (std::size_t base : {std::size_t{100}, std::size_t{16350}}) {
    for (std::size_t n = base; n < base + 40; ++n) {
      const std::string s = '"' + std::string(n, 'x') + '"';
      check_same("{\"k\":[" + s + "]}");
      check_same("{\"\":{\"a\":" + s + "}}");
      check_same("{\"k\":[{\"a\":[" + s + ",1]}],\"b\":" + s + "}");
    }
  }
}

TEST(json_tape, matches_the_value_route_on_large_objects_by_first_key_bytes) {
  // Large objects whose keys spread over many first bytes, or share a few of
  // them in long runs, in shuffled order with repeats.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t firsts = 1 + rng() % 40;
    const std::uint64_t count = 17 + rng() % 200;
    std::string text = "{";
    for (std::uint64_t k = 0; k < count; ++k) {
      if (k != 0) text += ',';
      text += '"';
      text += static_cast<char>('0' + rng() % firsts);
      text += std::to_string(rng() % (count / 2 + 1)) + "\":" + std::to_string(k);
    }
    check_same(text + "}");
  }
}

TEST(json_tape, matches_the_value_route_on_lists_of_like_large_objects) {
  // Large objects in a list that repeat the keys of one before in the same
  // order, or nearly: the same first key and count with a later key changed,
  // swapped with another, repeated, or written with an escape.
  std::mt19937_64 rng(13);
  for (int i = 0; i < 300; ++i) {
    const std::size_t count = 17 + rng() % 30;
    std::vector<std::string> keys;
    for (std::size_t k = 0; k < count; ++k) {
      keys.push_back("key_" + std::to_string(rng() % 1000) + (rng() % 2 ? "_long_tail" : ""));
    }
    std::string text = "[";
    for (int o = 0; o < 6; ++o) {
      std::vector<std::string> these = keys;
      const std::size_t at = 1 + rng() % (count - 1);
      switch (rng() % 5) {
        case 1:
          these[at] += "x";
          break;
        case 2:
          std::swap(these[at], these[1 + rng() % (count - 1)]);
          break;
        case 3:
          these[at] = these[rng() % count];
          break;
        case 4:
          these[at] = "\\u006b" + these[at].substr(1);  // the same bytes, escaped
          break;
        default:
          break;
      }
      text += o != 0 ? ",{" : "{";
      for (std::size_t k = 0; k < count; ++k) {
        text += (k != 0 ? ",\"" : "\"") + these[k] + "\":" + std::to_string(o * 100 + static_cast<int>(k));
      }
      text += '}';
    }
    check_same(text + "]");
  }
}

// A key's prefix word where fewer than eight bytes may be read past its start:
// its own bytes, big-endian, zeros past its end, as where eight may be read.
TEST(json_tape, prefix_word_of_a_key_near_the_end_of_what_may_be_read) {
  using vessa::core::TapeMember;
  const std::string text = "\xff" "abcdefghij\x80\x01";
  for (std::size_t start = 0; start < text.size(); ++start) {
    for (std::size_t n = 0; start + n <= text.size() && n <= 9; ++n) {
      const std::string key = text.substr(start, n);
      auto block = std::make_unique<char[]>(n == 0 ? 1 : n);
      std::memcpy(block.get(), key.data(), n);
      std::uint64_t expected = 0;
      for (std::size_t i = 0; i < n && i < 8; ++i) {
        expected |= std::uint64_t{static_cast<unsigned char>(key[i])} << (8 * (7 - i));
      }
      const std::string_view at_end(block.get(), n);
      CHECK_EQ(TapeMember::prefix_of(at_end, block.get() + n), expected);
      std::string room = key + std::string(8, '\x55');
      CHECK_EQ(TapeMember::prefix_of(std::string_view(room.data(), n), room.data() + room.size()), expected);
    }
  }
}
