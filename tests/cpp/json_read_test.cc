/*
 * Tests the JSON text reader: read_json_text builds whole values, JsonReader skips a value or
 * steps through one under a caller's control, and every failure renders as a message plus line and
 * byte column. Most tests are tables of input text and expected outcome string, run through
 * read_outcome or skip_outcome, which turn success into "ok" and failure into the error's display
 * text. One test holds the tape reader to the value reader's results on the same number texts.
 * Another drives the guessing whitespace skip against a plain byte-by-byte loop.
 */
#include "core/json_read.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_tape_read.h"
#include "tests/cpp/check.h"

using vessa::core::JsonNumber;
using vessa::core::JsonReader;
using vessa::core::JsonReadError;
using vessa::core::JsonReadErrorKind;
using vessa::core::JsonStep;
using vessa::core::JsonToken;
using vessa::core::JsonValue;
using vessa::core::read_json_text;

namespace {

// The display text of the reader's failure, or "ok".
std::string read_outcome(std::string_view text) {
  // A failed read yields an error object instead of a value; only its display text is kept, so
  // rows can compare plain strings.
  auto value = read_json_text(text);
  // Success is always the single word "ok", so rows that expect success never depend on the value
  // read.
  return value ? std::string("ok") : value.error().to_string();
}

// The same for a skip over one value followed by the end of the text.
std::string skip_outcome(std::string_view text) {
  // One value, then finish, which fails on anything but whitespace left over, as the "[1]]" row
  // below shows with trailing characters.
  JsonReader reader(text);
  // The || stops at the first failure, so finish never runs after a failed skip and the error
  // taken is the skip's own.
  if (!reader.skip_value() || !reader.finish()) return reader.take_error().to_string();
  return "ok";
}

// Builds the deep nesting texts; zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Both fields are views, so each row's text must outlive the table; string literals do, and an
// explicit length keeps embedded NUL bytes.
struct Outcome {
  std::string_view text;
  std::string_view expected;
};

}  // namespace

// Each error kind maps to one fixed message; only the Message kind shows the text carried by the
// error.
TEST(json_read, every_kind_has_its_message) {
  using K = JsonReadErrorKind;
  const struct {
    K kind;
    std::string_view message;
  } table[] = {
      {K::EofWhileParsingList, "EOF while parsing a list"},
      {K::EofWhileParsingObject, "EOF while parsing an object"},
      {K::EofWhileParsingString, "EOF while parsing a string"},
      {K::EofWhileParsingValue, "EOF while parsing a value"},
      {K::ExpectedColon, "expected `:`"},
      {K::ExpectedListCommaOrEnd, "expected `,` or `]`"},
      {K::ExpectedObjectCommaOrEnd, "expected `,` or `}`"},
      {K::ExpectedIdent, "expected ident"},
      {K::ExpectedValue, "expected value"},
      {K::InvalidEscape, "invalid escape"},
      {K::InvalidNumber, "invalid number"},
      {K::NumberOutOfRange, "number out of range"},
      {K::ControlCharacterWhileParsingString,
       R"(control character (\u0000-\u001F) found while parsing a string)"},
      {K::KeyMustBeAString, "key must be a string"},
      {K::LoneLeadingSurrogateInHexEscape, "lone leading surrogate in hex escape"},
      {K::TrailingComma, "trailing comma"},
      {K::TrailingCharacters, "trailing characters"},
      {K::UnexpectedEndOfHexEscape, "unexpected end of hex escape"},
      {K::RecursionLimitExceeded, "recursion limit exceeded"},
      {K::Message, "duplicate field `x`"},
  };
  for (const auto& row : table) {
    // The same carried text goes to every kind; the table shows it surfaces only for Message, so
    // the other kinds ignore it.
    JsonReadError error{row.kind, 0, 0, "duplicate field `x`"};
    CHECK_EQ(error.message(), row.message);
    CHECK_EQ(error.to_string(), row.message);  // no position when the line is 0
    // A nonzero line brings the position suffix, and a zero column is still printed rather than
    // dropped.
    error.line = 3;
    error.column = 0;
    CHECK_EQ(error.to_string(), std::string(row.message) + " at line 3 column 0");
  }
}

// The column counts bytes from the start of the line, and it sits just past the byte that stopped
// the reader, or at the text's length when the text ran out.
TEST(json_read, syntax_errors_carry_message_and_position) {
  const Outcome table[] = {
      // The end of the text: p is its length.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      // Punctuation: p is just past the byte objected to.
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"nullx", "trailing characters at line 1 column 5"},
      // Literals.
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"nulx", "expected ident at line 1 column 4"},
      {"fx", "expected ident at line 1 column 2"},
      {"True", "expected value at line 1 column 1"},
      // Number syntax.
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"-Infinity", "invalid number at line 1 column 2"},
      // Range: past the number, or past the exponent digit that overflowed.
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.8e308]", "number out of range at line 1 column 9"},
      {"1e2147483647", "number out of range at line 1 column 12"},
      {"1e21474836480", "number out of range at line 1 column 12"},
      //  ^ the 11th exponent byte overflows; the final 0 is never read
      // Strings and escapes.
      {"\"a\tb\"",
       R"(control character (\u0000-\u001F) found while parsing a string at line 1 column 3)"},
      {"\"a\nb\"",
       R"(control character (\u0000-\u001F) found while parsing a string at line 2 column 0)"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\)", "EOF while parsing a string at line 1 column 2"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12x4")", "invalid escape at line 1 column 7"},
      {R"("\ux234")", "invalid escape at line 1 column 7"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
      {R"("\ud800\)", "EOF while parsing a string at line 1 column 8"},
      {R"("\ud800\u00)", "EOF while parsing a string at line 1 column 11"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800\ud800")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800\uzzzz")", "invalid escape at line 1 column 13"},
      {R"("\n\q")", "invalid escape at line 1 column 5"},
      // Lines and byte columns: carriage returns are ordinary bytes; é is two bytes.
      {"[1,\n2,\n]", "trailing comma at line 3 column 1"},
      {"{\r\n\"a\" 1}", "expected `:` at line 2 column 5"},
      {"\"\xc3\xa9\" x", "trailing characters at line 1 column 6"},
      // Only space, tab, line feed and carriage return are whitespace.
      {"\xef\xbb\xbf" "1", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {"[1,\v2]", "expected value at line 1 column 4"},
  };
  // Example: in "[1 2]" the reader objects to the '2' at offset 3, so the column is 4; in "" the
  // text ends at offset 0, so the column is 0.
  for (const auto& row : table) CHECK_EQ(read_outcome(row.text), row.expected);
}

// The whitespace skip that expects a run of a given length ends where a
// byte-by-byte skip ends, whatever the guess: every run length and guess to
// 40, the run followed by a byte that is no whitespace (a value's, a control
// byte's) or by the end of the text, at every offset into a buffer that ends
// where the text does.
TEST(json_read, whitespace_skip_with_a_guess_ends_where_the_bytes_end) {
  // The four bytes the reader counts as whitespace; the last rows of the syntax table show that
  // form feed, vertical tab and a byte-order mark are not among them.
  const std::string run_bytes = " \n\t\r";
  // Run lengths from 0 to 40 cover both short runs and runs longer than a block of bytes.
  for (std::size_t length = 0; length <= 40; ++length) {
    // The byte that ends the run: a quote or digit that starts a value, control bytes that are not
    // whitespace, NUL among them, and a plain punctuation byte.
    for (const char after : {'"', '1', '\x0b', '\0', '\x1f', '!'}) {
      // The step takes tail through 0, 1, 2, 3 and 34; 0 ends the text right after the run, and 34
      // leaves plenty of bytes after it.
      for (std::size_t tail = 0; tail <= 34; tail += (tail < 3 ? 1 : 31)) {
        // Sixteen starting offsets put the run at every alignment of its address.
        for (std::size_t offset = 0; offset < 16; ++offset) {
          std::string text(offset, 'x');
          // Every fourth position from i = length % 4 takes run_bytes[length % 4] and the rest are
          // spaces: length 6 puts tabs at 2, 6, 10 and so on, while length 4 is all spaces.
          for (std::size_t i = 0; i < length; ++i) text += run_bytes[(i * 7 + length) % 4 == 0 ? i % 4 : 0];
          // The ending byte is followed by tail - 1 digits, so the buffer holds tail bytes past
          // the run.
          if (tail != 0) text += after + std::string(tail - 1, '1');
          // A std::string keeps a NUL just past its size, but this vector has nothing after the
          // text, so the skip can lean on no byte beyond it.
          const std::vector<char> buffer(text.begin(), text.end());  // ends where the text does
          const char* const begin = buffer.data() + offset;
          const char* const end = buffer.data() + buffer.size();
          // The reference answer: step one byte at a time while the byte is whitespace or the text
          // ends.
          const char* expected = begin;
          while (expected != end && vessa::core::is_json_whitespace(*expected)) ++expected;
          // Every guess from 0 to 40 is tried, whether it is too short, exact or too long for the
          // real run.
          for (std::uint32_t guess = 0; guess <= 40; ++guess) {
            // The run count goes in as the guess and may come back changed.
            std::uint32_t run = guess;
            // skip_json_whitespace_like returns where the whitespace run ends and may update run
            // in place.
            const char* const got = vessa::core::skip_json_whitespace_like(begin, end, run);
            CHECK_EQ(got - begin, expected - begin);
            // The first wrong end stops the test, so one fault is not reported thousands of times
            // over.
            if (got != expected) return;
            // Afterwards run is either left at the guess or set to the real run length.
            CHECK(run == guess || run == static_cast<std::uint32_t>(expected - begin));
          }
        }
      }
    }
  }
}

// Arrays and objects share one depth counter: 127 open containers read, and the 128th fails.
TEST(json_read, nesting_limit_counts_arrays_and_objects_alike) {
  // 127 brackets read; 128 fail at column 128, just past the 128th '[' at offset 127.
  CHECK_EQ(read_outcome(repeat("[", 127) + repeat("]", 127)), "ok");
  CHECK_EQ(read_outcome(repeat("[", 128) + repeat("]", 128)),
           "recursion limit exceeded at line 1 column 128");
  // 126 objects plus the inner [] make 127 containers, which is still within the limit.
  CHECK_EQ(read_outcome(repeat(R"({"a":)", 126) + "[]" + repeat("}", 126)), "ok");
  // 127 `{"a":` openers of 5 bytes take 635 bytes; the 128th container's '{' sits at offset 635,
  // so the column is 636.
  CHECK_EQ(read_outcome(repeat(R"({"a":)", 127) + "{}" + repeat("}", 127)),
           "recursion limit exceeded at line 1 column 636");
  // The counter comes back after each closed container: siblings at the deepest level read.
  CHECK_EQ(read_outcome(repeat("[", 126) + "[],{},[]" + repeat("]", 126)), "ok");
  // The limit is checked before anything inside the bracket.
  CHECK_EQ(read_outcome(repeat("[", 128)), "recursion limit exceeded at line 1 column 128");
}

// Each text must read as a number of the expected kind and value: unsigned, signed or float.
TEST(json_read, numbers_follow_the_fixed_procedure) {
  const struct {
    std::string_view text;
    JsonNumber expected;
  } table[] = {
      {"0", JsonNumber::from_unsigned(0)},
      {"-0", JsonNumber::from_float(-0.0)},
      {"-0.0", JsonNumber::from_float(-0.0)},
      {"1.0", JsonNumber::from_float(1.0)},
      {"1E2", JsonNumber::from_float(100.0)},
      {"1e+2", JsonNumber::from_float(100.0)},
      {"0.5", JsonNumber::from_float(0.5)},
      {"-7", JsonNumber::from_signed(-7)},
      {"9007199254740993", JsonNumber::from_unsigned(9007199254740993u)},
      {"18446744073709551615", JsonNumber::from_unsigned(18446744073709551615u)},
      {"18446744073709551616", JsonNumber::from_float(1.8446744073709552e+19)},
      {"-9223372036854775808", JsonNumber::from_signed(INT64_MIN)},
      {"-9223372036854775809", JsonNumber::from_float(-9.223372036854776e+18)},
      // Long: s keeps 12345678901234568000, e = 1, then (double)s * 10 rounds twice and
      // lands one unit below the nearest double, 1.2345678901234568e+20.
      {"123456789012345680000", JsonNumber::from_float(1.2345678901234567e+20)},
      // Long, with the dropped digits paid back by the exponent: 10^19 / 10^19.
      {"100000000000000000000e-20", JsonNumber::from_float(1.0)},
      // A fraction digit still joins the s that a long integer part kept.
      {"18446744073709551616.5",
       JsonNumber::from_float(static_cast<double>(18446744073709551615u))},
      // Fraction digits taken eight at a time, with a tail, or ending the text.
      {"0.12345678", JsonNumber::from_float(12345678.0 / 1e8)},
      {"2.34647130966", JsonNumber::from_float(234647130966.0 / 1e11)},
      {"-0.1234567812345678", JsonNumber::from_float(-(1234567812345678.0 / 1e16))},
      {"0.1234567e3", JsonNumber::from_float(1234567.0 / 1e4)},
      // Fraction digits past 64 bits are ignored, the ones that fit are kept.
      {"0.12345678901234567890123",
       JsonNumber::from_float(static_cast<double>(12345678901234567890u) / 1e20)},
      // Beyond 10^-308 the divisions go in steps of 1e308.
      {"1e-320", JsonNumber::from_float(1.0 / 1e308 / 1e12)},
      {"1.7976931348623157e308", JsonNumber::from_float(1.7976931348623157e308)},
      {"1e-400", JsonNumber::from_float(0.0)},
      {"-1e-400", JsonNumber::from_float(-0.0)},
      {"0e999999", JsonNumber::from_float(0.0)},
      // An exponent past 32 bits: zero when s is 0 or the exponent is negative.
      {"0e99999999999", JsonNumber::from_float(0.0)},
      {"-0e99999999999", JsonNumber::from_float(-0.0)},
      {"1e-99999999999", JsonNumber::from_float(0.0)},
      {"-5.5e-99999999999", JsonNumber::from_float(-0.0)},
  };
  // A row that fails to read, or reads as something other than a number, is reported and skipped,
  // so as_number is never called on it.
  for (const auto& row : table) {
    auto value = read_json_text(row.text);
    CHECK(value.has_value());
    if (!value) continue;
    CHECK(value->is_number());
    if (!value->is_number()) continue;
    const JsonNumber& got = value->as_number();
    // Kind and raw bits are printed on a mismatch, since values like 0.0 and -0.0 print alike but
    // differ in bits.
    if (!(got == row.expected)) {
      std::cerr << "number " << row.text << ": kind " << static_cast<int>(got.kind())
                << " bits " << std::bit_cast<std::uint64_t>(got.as_float()) << "\n";
    }
    CHECK(got == row.expected);
  }
  // The long example is not the nearest double.
  CHECK(read_json_text("123456789012345680000")->as_number().as_float() !=
        1.2345678901234568e+20);
}

// Texts include lone numbers, numbers inside containers, broken forms and trailing bytes, so all
// three readers are compared on success, on range failures and on syntax failures.
TEST(json_read, every_reader_scans_numbers_alike_and_words_its_own_failures) {
  // One scanner serves the value, tape and skip readers: they stop at the same
  // byte, the tape reader fails as the value reader does, and the skip reader
  // calls every broken number "invalid number" and converts none.
  const std::string_view texts[] = {
      "0", "-0", "7", "-7", "1.5", "-1.5e-3", "1E2", "0.000001", "1e+16", "123456789012345680000",
      "18446744073709551616.5", "-9223372036854775809", "0.12345678901234567890123", "1e400",
      "1e2147483647", "1e21474836480", "0e99999999999", "-5.5e-99999999999", "[1e400,1]",
      "0.12345678", "[0.123456789,1]", "1.12345678e-5", "1.1234567e", "1.12345678x",
      "-", "-x", "01", "-01", "1.", "1.x", "1.e5", "1e", "1e+", "1ex", "1e+x", "[1.", "[-]",
      "{\"a\":1e}", "2.5 ", "3 4", "-Infinity", "00", "1.0e"};
  // Rewrites the value reader's text into what the skip reader is expected to say, keeping the
  // position.
  const auto skip_wording = [](std::string text) {
    constexpr std::string_view eof = "EOF while parsing a value";
    if (text.starts_with(eof)) text.replace(0, eof.size(), "invalid number");
    // The skip reader converts no number, so a text that fails only on range, such as "1e400",
    // must pass the skip.
    return text.starts_with("number out of range") ? std::string("ok") : text;
  };
  for (const std::string_view text : texts) {
    const std::string value = read_outcome(text);
    // The tape reader must succeed or fail exactly where the value reader does, with the same
    // error text.
    auto tape = vessa::core::read_json_tape(text);
    CHECK_EQ(tape ? std::string("ok") : tape.error().to_string(), value);
    // Texts with a bracket, and the empty text, are left out of the skip comparison; only bare
    // numbers, with whatever follows them, go to skip_outcome.
    if (text.find_first_of("[{") == std::string_view::npos && !text.empty()) {
      CHECK_EQ(skip_outcome(text), skip_wording(value));
    }
  }
}

TEST(json_read, strings_decode_escapes_and_surrogate_pairs) {
  // A 100-byte run is longer than one scanned block, so long plain runs and escapes between them
  // are both exercised.
  const std::string long_run(100, 'a');
  const struct {
    std::string text;
    std::string expected;
  } table[] = {
      {R"("")", ""},
      {R"("abc")", "abc"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\u0009")", "\t"},
      {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
      {R"("\u20AC")", "\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
      {"\"\xc3\xa9\x7f\"", "\xc3\xa9\x7f"},  // raw UTF-8 and DEL pass as they are
      {"\"" + long_run + "\"", long_run},
      {"\"" + long_run + R"(\n)" + long_run + R"(\u0041)" + long_run + "\"",
       long_run + "\n" + long_run + "A" + long_run},
  };
  // The has_value and is_string checks guard as_string, so a failed row reports rather than
  // crashes.
  for (const auto& row : table) {
    auto value = read_json_text(row.text);
    CHECK(value.has_value() && value->is_string());
    if (value && value->is_string()) CHECK_EQ(value->as_string(), row.expected);
  }
  // Every place of a special byte within and across the scanned blocks.
  for (std::size_t at = 0; at < 40; ++at) {
    // The text is rebuilt on each pass, so only one byte is ever changed.
    std::string text = "\"" + std::string(40, 'x') + "\"";
    // A raw tab at offset 1 + at is reported just past it, at column at + 2.
    text[1 + at] = '\t';
    CHECK_EQ(read_outcome(text), "control character (\\u0000-\\u001F) found while parsing a string"
                                 " at line 1 column " + std::to_string(at + 2));
    // A quote there ends the string early; the next x, at offset 2 + at, is a trailing character,
    // reported at column at + 3.
    text[1 + at] = '"';
    CHECK_EQ(read_outcome(text), "trailing characters at line 1 column " + std::to_string(at + 3));
  }
}

// Members come out sorted by key, and a repeated key keeps its last value, even when that key is
// written with an escape.
TEST(json_read, objects_sort_their_members_and_later_duplicates_win) {
  auto value =
      read_json_text(" { \"b\" : 1 ,\t\"a\" : [ 1 , 2 ] ,\r\n\"b\" : 3 , \"\\u0062\" : 4 } ");
  CHECK(value.has_value());
  const auto& object = value->as_object();
  // Two members remain, a and b, from four written.
  CHECK_EQ(object.size(), 2u);
  CHECK_EQ(object.members()[0].first, "a");
  CHECK(object.members()[0].second ==
        JsonValue(vessa::core::JsonArray{JsonValue::from_unsigned(1),
                                         JsonValue::from_unsigned(2)}));
  CHECK(*object.find("b") == JsonValue::from_unsigned(4));
  // The three literals and empty containers read as their own JsonValue forms.
  CHECK(read_json_text("[true,false,null,{},[]]").value() ==
        JsonValue(vessa::core::JsonArray{JsonValue(true), JsonValue(false), JsonValue(),
                                         JsonValue(vessa::core::JsonObject()),
                                         JsonValue(vessa::core::JsonArray())}));
}

// The skip reader checks syntax only: it converts no number and does not pair surrogates, and it
// words some failures and positions differently, e.g. a tab in a string at column 2 rather than 3.
TEST(json_read, skipping_checks_syntax_with_its_own_differences) {
  const Outcome table[] = {
      {R"([1,{"a":[true,null,"x\ud800"]},-2.5e-3,{}])", "ok"},
      {"1e400", "ok"},  // numbers are not converted
      {R"("\udc00")", "ok"},  // surrogate halves are not checked
      {"[1,]", "expected value at line 1 column 4"},
      {R"({"a":1,})", "key must be a string at line 1 column 8"},
      {"\"a\tb\"",
       R"(control character (\u0000-\u001F) found while parsing a string at line 1 column 2)"},
      {"\"a\nb\"",
       R"(control character (\u0000-\u001F) found while parsing a string at line 1 column 2)"},
      {"-", "invalid number at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e-", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {R"("\uzzzz")", "invalid escape at line 1 column 7"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("ab)", "EOF while parsing a string at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[}", "expected value at line 1 column 2"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"[1]]", "trailing characters at line 1 column 4"},
  };
  // The skip reader is given one value and then the end of the text, as in skip_outcome.
  for (const auto& row : table) CHECK_EQ(skip_outcome(row.text), row.expected);
  // No nesting limit and no recursion.
  CHECK_EQ(skip_outcome(repeat("[", 200000) + repeat("]", 200000)), "ok");
  // 100000 objects each holding an array make 200000 containers of both kinds.
  CHECK_EQ(skip_outcome(repeat(R"({"a":[)", 100000) + repeat("]}", 100000)), "ok");
  // The text is 399999 bytes long, and running out is reported at its length.
  CHECK_EQ(skip_outcome(repeat("[", 200000) + repeat("]", 199999)),
           "EOF while parsing a list at line 1 column 399999");
}

// fail_unexpected("T") always fails here, naming what the next value is; a scalar is read first,
// so the column lies past it, while a syntax error wins over the type message.
TEST(json_read, typed_reading_describes_the_value_it_met) {
  const Outcome table[] = {
      {"null", "invalid type: null, expected T at line 1 column 4"},
      {" true ", "invalid type: boolean `true`, expected T at line 1 column 5"},
      {"false", "invalid type: boolean `false`, expected T at line 1 column 5"},
      {"-5", "invalid type: integer `-5`, expected T at line 1 column 2"},
      {"18446744073709551615",
       "invalid type: integer `18446744073709551615`, expected T at line 1 column 20"},
      {"2.5", "invalid type: floating point `2.5`, expected T at line 1 column 3"},
      {"1E20", "invalid type: floating point `1e+20`, expected T at line 1 column 4"},
      {"-0", "invalid type: floating point `-0.0`, expected T at line 1 column 2"},
      {R"("a\"b")", R"(invalid type: string "a\"b", expected T at line 1 column 6)"},
      // Arrays and objects are not consumed: the position is their bracket's offset.
      {" [1]", "invalid type: sequence, expected T at line 1 column 1"},
      {"\n\n  {}", "invalid type: map, expected T at line 3 column 2"},
      // Syntax comes first.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {R"("\q")", "invalid escape at line 1 column 3"},
  };
  // Each row uses a fresh reader, so no error is left over from an earlier row.
  for (const auto& row : table) {
    JsonReader reader(row.text);
    // A false return means an error was stored, and take_error then hands it over for display.
    CHECK(!reader.fail_unexpected("T"));
    CHECK_EQ(reader.take_error().to_string(), row.expected);
  }
}

// A caller walks the structure in order: peek the token, open the container, ask for each key or
// element, read or skip the value, then finish.
TEST(json_read, typed_reading_steps_through_arrays_and_objects) {
  // The key "k\n" contains an escape, so next_key must hand back the decoded bytes.
  JsonReader reader(R"( {"k\n":[1,"s"],"z":{"deep":[[]]},"n":null} )");
  CHECK(reader.peek() == JsonToken::Object);
  CHECK(reader.begin_object());
  std::string_view key;
  // The flag is true for the first member and false for later ones, as every call below shows; the
  // key comes back through the out parameter.
  CHECK(reader.next_key(true, key) == JsonStep::Item);
  CHECK_EQ(key, "k\n");
  // The colon is a step of its own, taken before the member's value.
  CHECK(reader.read_colon());
  CHECK(reader.peek() == JsonToken::Array);
  CHECK(reader.begin_array());
  // The same first-item flag applies to arrays.
  CHECK(reader.next_element(true) == JsonStep::Item);
  // read_number writes into an existing JsonNumber, so it needs a starting value.
  JsonNumber n = JsonNumber::from_unsigned(0);
  CHECK(reader.peek() == JsonToken::Number && reader.read_number(n));
  CHECK(n == JsonNumber::from_unsigned(1));
  CHECK(reader.next_element(false) == JsonStep::Item);
  std::string_view s;
  CHECK(reader.peek() == JsonToken::String && reader.read_string(s));
  CHECK_EQ(s, "s");
  // The closing ']' yields End, which leaves the reader at the next member of the object.
  CHECK(reader.next_element(false) == JsonStep::End);
  CHECK(reader.next_key(false, key) == JsonStep::Item);
  CHECK_EQ(key, "z");
  // skip_value passes over the whole {"deep":[[]]} object, nested lists included.
  CHECK(reader.read_colon() && reader.skip_value());
  CHECK(reader.next_key(false, key) == JsonStep::Item);
  CHECK(reader.read_colon() && reader.peek() == JsonToken::Null && reader.read_null());
  // End on '}' closes the root object, and finish then accepts the trailing space.
  CHECK(reader.next_key(false, key) == JsonStep::End);
  CHECK(reader.finish());

  // peek looks at the first byte that is not whitespace and nothing after it: "f" counts as Bool
  // and "-" as Number, though neither would read.
  const struct {
    std::string_view text;
    JsonToken token;
  } tokens[] = {
      {"  null", JsonToken::Null},   {"true", JsonToken::Bool},   {"f", JsonToken::Bool},
      {"-", JsonToken::Number},      {"7", JsonToken::Number},    {"\"", JsonToken::String},
      {"[", JsonToken::Array},       {"{", JsonToken::Object},    {" \n", JsonToken::EndOfText},
      {"+", JsonToken::Other},       {"]", JsonToken::Other},
  };
  // A fresh reader for each row, since peek alone is checked.
  for (const auto& row : tokens) CHECK(JsonReader(row.text).peek() == row.token);

  // An array whose record takes no more elements.
  const Outcome ends[] = {
      {"[1 ]", "ok"},
      {"[1,2]", "trailing characters at line 1 column 4"},
      {"[1 2]", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
  };
  // Each row reads one element and then closes with end_array: only whitespace may come before
  // ']', a further element is reported as trailing characters, a comma before ']' as a trailing
  // comma.
  for (const auto& row : ends) {
    JsonReader r(row.text);
    JsonNumber ignored = JsonNumber::from_unsigned(0);
    // The && chain stops at the first step that fails, so take_error reports that step's error.
    const bool ok = r.peek() == JsonToken::Array && r.begin_array() &&
                    r.next_element(true) == JsonStep::Item && r.peek() == JsonToken::Number &&
                    r.read_number(ignored) && r.end_array();
    CHECK_EQ(ok ? std::string("ok") : r.take_error().to_string(), row.expected);
  }
}

// The found texts used in the invalid type messages: integers in full, floats always with a
// fraction or an exponent, and strings quoted with escapes.
TEST(json_read, found_texts_escape_what_would_not_show) {
  using vessa::core::json_found_number;
  using vessa::core::json_found_string;
  CHECK_EQ(json_found_number(JsonNumber::from_unsigned(0)), "integer `0`");
  CHECK_EQ(json_found_number(JsonNumber::from_signed(INT64_MIN)), "integer `-9223372036854775808`");
  // A whole float still shows a fraction, 1.0 and not 1, so it stays apart from the integer form.
  CHECK_EQ(json_found_number(JsonNumber::from_float(1.0)), "floating point `1.0`");
  CHECK_EQ(json_found_number(JsonNumber::from_float(1e-7)), "floating point `1e-7`");
  const Outcome strings[] = {
      {"", R"(string "")"},
      {"a\"b\\c/'", R"(string "a\"b\\c/'")"},
      {std::string_view("\t\r\n\0", 4), R"(string "\t\r\n\0")"},
      {"\x01\x08\x1f\x7f", R"(string "\u{1}\u{8}\u{1f}\u{7f}")"},
      // A C1 control, the no-break space, the soft hyphen.
      {"\xc2\x85\xc2\xa0\xc2\xad", R"(string "\u{85}\u{a0}\u{ad}")"},
      {"\xe2\x80\x8b\xe2\x80\xa8\xe2\x80\xae\xe2\x81\xa0\xef\xbb\xbf",
       R"(string "\u{200b}\u{2028}\u{202e}\u{2060}\u{feff}")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 ~",
       "string \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 ~\""},
  };
  // Each row goes straight to json_found_string, with no reader involved.
  for (const auto& row : strings) CHECK_EQ(json_found_string(row.text), row.expected);
}
