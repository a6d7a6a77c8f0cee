/*
 * Tests the JSON writer against independent references. Floats are checked against a fixed layout
 * table and against a layout rebuilt from the shortest std::to_chars digits. Strings are checked
 * against a byte-at-a-time escaper. Other tests cover compact rendering of every value kind, deep
 * nesting, appending to an existing buffer, the rereading writer's float settling and nesting
 * limit, and agreement between the two special-byte scanners. The randomized tests use fixed
 * seeds, so a failure repeats on every run.
 */
#include "core/json_write.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/json_string.h"
#include "tests/cpp/check.h"
#include "tests/cpp/float_bits.h"

using vessa::core::format_json_float;
using vessa::core::JsonArray;
using vessa::core::JsonMember;
using vessa::core::JsonObject;
using vessa::core::JsonValue;
using vessa::core::max_float_text_length;
using vessa::core::write_json_text;
using vessa::core::write_reread_json_text;
using vessa::test::bits_of;
using vessa::test::float_text;
using vessa::test::from_bits;

namespace {

// Byte-at-a-time escaper, the plain reading of the escape table.
std::string reference_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char b : s) {
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (b < 0x20) {
          char esc[8];
          // Eight bytes hold the six-character escape plus the terminating NUL.
          std::snprintf(esc, sizeof esc, "\\u%04x", b);
          out += esc;
        } else {
          out += static_cast<char>(b);
        }
    }
  }
  return out + "\"";
}

}  // namespace

TEST(json_write, float_form_table) {
  struct Row {
    double value;
    const char* text;
  };
  // Plain decimals with a forced ".0" cover first-digit exponents 0 to 15, so 1e15 prints every
  // digit while 1e16 becomes 1e+16. Small values stay plain down to exponent -5 (0.00001) and
  // switch at -6 (1e-6). The exponent form is unpadded and always signed.
  const Row rows[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e21, "1e+21"},
      {1.2345678901234568e20, "1.2345678901234568e+20"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {0.0000001, "1e-7"},
      {0.0000015, "1.5e-6"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {9007199254740992.0, "9007199254740992.0"},
      {-2.5, "-2.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      // Layout boundaries: E = -5 and -6, E = 15 with and without a fraction, E = 16.
      {0.000012345, "0.000012345"},
      {-0.0000012345, "-1.2345e-6"},
      {1234567890123456.7, "1234567890123456.8"},
      {1.5e15, "1500000000000000.0"},
      {1.5e16, "1.5e+16"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {2.5e-5, "0.000025"},
      {DBL_MIN, "2.2250738585072014e-308"},
      {-DBL_MAX, "-1.7976931348623157e+308"},
      {1e100, "1e+100"},
      {1.7e-100, "1.7e-100"},
      {4.35, "4.35"},
      {1e-5, "0.00001"},
      {5e-5, "0.00005"},
  };
  for (const Row& row : rows) CHECK_EQ(float_text(row.value), std::string(row.text));
}

// The float form laid out from scratch from (digits, exponent of the first digit).
std::string reference_layout(const std::string& digits, int e) {
  // e is the exponent of the first digit, as in d.ddd times 10^e.
  int n = static_cast<int>(digits.size());
  // Leading zeros come first, then every digit, so digits "25" with e = -5 give 0.000025, four
  // zeros after the point.
  if (e >= -5 && e <= -1) return "0." + std::string(static_cast<std::size_t>(-e - 1), '0') + digits;
  // The point falls inside the digits, so "123456" with e = 2 gives 123.456.
  if (e >= 0 && e <= 15 && e < n - 1) {
    return digits.substr(0, static_cast<std::size_t>(e + 1)) + "." +
           digits.substr(static_cast<std::size_t>(e + 1));
  }
  // The digits end at or before the units place, so zeros pad them out before ".0"; "15" with e =
  // 15 gives 15, fourteen zeros and ".0", and "1" with e = 0 gives 1.0.
  if (e >= 0 && e <= 15) return digits + std::string(static_cast<std::size_t>(e + 1 - n), '0') + ".0";
  // The point appears only with more than one digit and the sign is always written, so "15" with e
  // = -6 gives 1.5e-6.
  return digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "") + "e" + (e < 0 ? "-" : "+") +
         std::to_string(e < 0 ? -e : e);
}

// Random finite doubles: uniform bit patterns (every exponent, subnormals) and
// decimals of 1 to 17 digits at exponents from -12 to 20 (the common case).
// Each text reads back to the same bits, is laid out from the shortest digits
// of std::to_chars, and one digit fewer, correctly rounded, does not read back.
TEST(json_write, float_form_matches_shortest_digits_and_reads_back) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 400000; ++i) {
    double v;
    // Even iterations take raw bit patterns, skipping infinities and NaNs.
    if (i % 2 == 0) {
      v = from_bits(rng());
      if (!std::isfinite(v)) continue;
    } else {
      char text[48];
      int digits = 1 + static_cast<int>(rng() % 17);
      std::uint64_t limit = 1;
      for (int k = 0; k < digits; ++k) limit *= 10;
      // A full-width mantissa of d digits scaled by 10^(k - 12 - d), with k from 0 to 32, puts its
      // leading digit at exponents -13 to 19.
      std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(rng() % limit),
                    static_cast<int>(rng() % 33) - 12 - digits);
      v = std::strtod(text, nullptr) * (rng() % 2 ? 1 : -1);
    }
    std::string text = float_text(v);
    CHECK(text.size() <= max_float_text_length);
    // Comparing bits rather than values also tells -0.0 from 0.0.
    CHECK_EQ(bits_of(std::strtod(text.c_str(), nullptr)), bits_of(v));
    // Zero has no shorter form to test; its round trip, sign included, was already checked by
    // bits.
    if (v == 0) continue;
    char sci[64];
    // Scientific to_chars without a precision gives the shortest digits that read back, such as
    // 1.5e-06 for 0.0000015.
    char* end = std::to_chars(sci, sci + sizeof sci, std::fabs(v), std::chars_format::scientific).ptr;
    std::string s(sci, end);
    std::size_t epos = s.find('e');
    // A one-digit mantissa has no point, so s[1] is already 'e'.
    std::string digits = s.substr(0, 1) + (s[1] == '.' ? s.substr(2, epos - 2) : "");
    std::string expected = (v < 0 ? "-" : "") + reference_layout(digits, std::atoi(s.c_str() + epos + 1));
    CHECK_EQ(text, expected);
    int n = static_cast<int>(digits.size());
    if (n > 1) {
      char shorter[40];
      // A precision of n - 2 prints n - 1 significant digits, correctly rounded, and that text
      // must fail to read back, which proves n is minimal.
      std::snprintf(shorter, sizeof shorter, "%.*e", n - 2, std::fabs(v));
      CHECK(std::strtod(shorter, nullptr) != std::fabs(v));
    }
  }
}

TEST(json_write, escape_table_for_every_ascii_byte) {
  for (int b = 0; b < 0x80; ++b) {
    std::string s(1, static_cast<char>(b));
    std::string expected;
    switch (b) {
      case '"': expected = "\"\\\"\""; break;
      case '\\': expected = "\"\\\\\""; break;
      case 0x08: expected = "\"\\b\""; break;
      case 0x09: expected = "\"\\t\""; break;
      case 0x0A: expected = "\"\\n\""; break;
      case 0x0C: expected = "\"\\f\""; break;
      case 0x0D: expected = "\"\\r\""; break;
      default: {
        if (b < 0x20) {
          const char hex[] = "0123456789abcdef";
          expected = std::string("\"\\u00") + hex[b >> 4] + hex[b & 0xF] + "\"";
        } else {
          expected = "\"" + s + "\"";
        }
      }
    }
    CHECK_EQ(write_json_text(JsonValue(s)), expected);
  }
  // The explicit length 5 keeps the embedded NUL. 0x0B has no short escape, and DEL and '/' pass
  // unescaped.
  CHECK_EQ(write_json_text(JsonValue(std::string("\x00\x0b\x1f\x7f/", 5))),
           std::string("\"\\u0000\\u000b\\u001f\x7f/\""));
  // Two- and four-byte UTF-8 sequences pass through byte for byte.
  CHECK_EQ(write_json_text(JsonValue(std::string("\xc3\xa9\xf0\x9f\x98\x80"))),
           std::string("\"\xc3\xa9\xf0\x9f\x98\x80\""));
}

// Escapes at every offset around the 16-byte blocks, runs longer than a
// block, and high bytes, against the byte-at-a-time reading of the table.
TEST(json_write, strings_match_the_reference_escaper) {
  std::mt19937 rng(7);
  // The alphabet mixes every escape class with DEL, UTF-8 lead and continuation bytes, and 0xFF.
  const char alphabet[] = {'a', 'Z', ' ', '/', '"', '\\', '\x00', '\x01', '\x08', '\x0a',
                           '\x1f', '\x7f', '\x80', '\xc3', '\xa9', '\xff', '~', '0'};
  for (int i = 0; i < 20000; ++i) {
    std::size_t len = rng() % 70;
    int density = static_cast<int>(rng() % 4);  // 0: plain ASCII only
    std::string s;
    for (std::size_t k = 0; k < len; ++k) {
      // Each byte is special with chance density/16, so at most 3/16 of bytes.
      bool special = density != 0 && static_cast<int>(rng() % 16) < density;
      s += special ? alphabet[rng() % sizeof alphabet] : static_cast<char>('a' + rng() % 26);
    }
    CHECK_EQ(write_json_text(JsonValue(s)), reference_string(s));
    // As a key, too.
    JsonObject o;
    o.insert_or_assign(s, JsonValue(nullptr));
    // A key must get the same escaping as a string value.
    CHECK_EQ(write_json_text(JsonValue(std::move(o))), "{" + reference_string(s) + ":null}");
  }
  // The escapes sit mid-run and at the final byte of a long plain stretch.
  std::string big(100000, 'x');
  big[99999] = '\n';
  big[50000] = '"';
  CHECK_EQ(write_json_text(JsonValue(big)), reference_string(big));
}

TEST(json_write, compact_values_in_stored_order) {
  struct Row {
    JsonValue value;
    const char* text;
  };
  // These members are moved into the table's object row below.
  std::vector<JsonMember> members;
  members.emplace_back("b", JsonValue::from_unsigned(1));
  members.emplace_back("a", JsonArray{JsonValue(true), JsonValue(nullptr), JsonValue::from_float(2.5),
                                      JsonValue(std::string("x/y"))});
  members.emplace_back("", JsonValue(JsonObject()));
  members.emplace_back("\xc3\xa9", JsonValue(JsonArray()));
  members.emplace_back("B", JsonValue(false));
  // Keys come out in byte order whatever the insertion order, the empty key first and the UTF-8
  // key last. Integers print without ".0" while floats keep it, and "x/y" keeps its slash.
  const Row rows[] = {
      {JsonValue(), "null"},
      {JsonValue(true), "true"},
      {JsonValue(false), "false"},
      {JsonValue::from_unsigned(0), "0"},
      {JsonValue::from_unsigned(18446744073709551615u), "18446744073709551615"},
      {JsonValue::from_signed(-1), "-1"},
      {JsonValue::from_signed(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {JsonValue::from_signed(42), "42"},
      {JsonValue::from_float(1.0), "1.0"},
      {JsonValue::from_float(-0.0), "-0.0"},
      {JsonValue(std::string()), "\"\""},
      {JsonValue(JsonArray()), "[]"},
      {JsonValue(JsonObject()), "{}"},
      {JsonValue(JsonObject::from_unsorted(std::move(members))),
       "{\"\":{},\"B\":false,\"a\":[true,null,2.5,\"x/y\"],\"b\":1,\"\xc3\xa9\":[]}"},
  };
  for (const Row& row : rows) CHECK_EQ(write_json_text(row.value), std::string(row.text));
}

TEST(json_write, deep_nesting_and_growth) {
  JsonValue v = JsonValue::from_unsigned(7);
  // Each pass moves the previous value into a one-element array, giving 1000 levels.
  for (int i = 0; i < 1000; ++i) v = JsonValue(JsonArray{std::move(v)});
  CHECK_EQ(write_json_text(v), std::string(1000, '[') + "7" + std::string(1000, ']'));

  JsonArray many;
  std::string expected = "[";
  for (int i = 0; i < 5000; ++i) {
    // Quarters are exact in binary, and each element's text must match float_text joined by
    // commas.
    many.push_back(JsonValue::from_float(i * 0.25));
    if (i != 0) expected += ',';
    expected += float_text(i * 0.25);
  }
  expected += ']';
  CHECK_EQ(write_json_text(JsonValue(std::move(many))), expected);
}

TEST(json_write, appends_after_existing_text_and_starts_at_128_bytes) {
  std::string out = "prefix:";
  // This overload appends after the existing "prefix:" text rather than replacing it.
  write_json_text(JsonValue(std::string("a\"b")), out);
  CHECK_EQ(out, std::string("prefix:\"a\\\"b\""));

  std::string fresh = write_json_text(JsonValue(std::string(20, 'q')));
  CHECK_EQ(fresh.size(), 22u);
  // The 22-byte result still starts with a capacity of exactly 128.
  CHECK_EQ(fresh.capacity(), 128u);
}

TEST(json_write, reread_writing_settles_floats_or_stops) {
  // The round trip moves the float nearest 7.370437700706684e+208 and keeps 0.5.
  JsonValue v(JsonArray{JsonValue::from_float(0.5), JsonValue::from_unsigned(3),
                        JsonValue::from_float(7.370437700706684e+208)});
  std::string out;
  // Under a limit of 10 the writing succeeds and the output carries the settled text ending in
  // 685e+208.
  CHECK(write_reread_json_text(v, out, 10));
  CHECK_EQ(out, std::string("[0.5,3,7.370437700706685e+208]"));
  // The stored value in v keeps its original bits; only the text moves.
  CHECK(v.as_array()[2].as_number().as_float() == 7.370437700706684e+208);

  // Nesting level 3 passes under a limit of 4 and stops the writing under a limit of 3.
  JsonValue nested(JsonArray{JsonValue(JsonObject()), JsonValue(JsonArray{JsonValue(JsonArray())})});
  std::string whole;
  CHECK(write_reread_json_text(nested, whole, 4));
  CHECK_EQ(whole, std::string("[{},[[]]]"));
  std::string cut;
  // A false return marks the stopped writing; the test does not check what cut holds.
  CHECK(!write_reread_json_text(nested, cut, 3));
}

// The yes-or-no scan against the one that finds the place: every length up to
// three 16-byte blocks, plain and with each kind of special byte at every
// offset, each slice ending where its allocation ends (a sanitizer build sees
// any read past it).
TEST(json_write, has_special_agrees_with_find_at_every_length_and_offset) {
  using vessa::core::find_json_string_special;
  using vessa::core::has_json_string_special;
  const char specials[] = {'"', '\\', '\x00', '\x1f', '\x0a'};
  const char plain[] = {'a', ' ', '\x7f', '\x80', '\xff', '!', '#', '[', ']'};
  for (std::size_t n = 0; n <= 48; ++n) {
    for (std::size_t at = 0; at <= n; ++at) {  // at == n: no special byte
      for (char special : specials) {
        for (char filler : plain) {
          // Exactly n bytes are allocated when n > 0, so p + n is the end of the allocation.
          auto block = std::make_unique<char[]>(n == 0 ? 1 : n);
          char* const p = block.get();
          std::memset(p, filler, n);
          if (at < n) p[at] = special;
          // find returns p + n when no special byte exists.
          const bool found = find_json_string_special(p, p + n) != p + n;
          // The yes-or-no scan takes a length instead of an end pointer.
          CHECK_EQ(has_json_string_special(p, n), found);
          CHECK_EQ(found, at < n);
        }
      }
    }
  }
}
