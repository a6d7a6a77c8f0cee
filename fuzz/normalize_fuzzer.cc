// JSON text to canonical text. A text fails only as invalid JSON; its canonical
// text reads again into the same value, floats aside, and is its own canonical
// text when it holds no float; every float it holds is written in digits that
// strtod turns back into the same bits. The text's bytes, whatever they are,
// become the same UTF-16 units (or are declined alike) on every road of the
// transcoder this machine has.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/json_read.h"
#include "core/json_write.h"
#include "core/normalize.h"
#include "core/utf16.h"
#include "fuzz/fuzz_check.h"

namespace {

using vessa::core::JsonValue;

// Distance in units in the last place between two finite doubles of one sign.
std::uint64_t ulps_apart(double a, double b) {
  const auto x = std::bit_cast<std::uint64_t>(a);
  const auto y = std::bit_cast<std::uint64_t>(b);
  return x > y ? x - y : y - x;
}

// The reader turns digits into floats by scaling, which is not always correctly
// rounded: reading the canonical text again may move a float by a few units.
constexpr std::uint64_t float_slack_ulps = 64;

// Equal, except that floats may sit a few units apart; counts the floats.
bool same_but_floats(const JsonValue& a, const JsonValue& b, std::size_t& floats) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonValue::Kind::Number: {
      const auto& x = a.as_number();
      const auto& y = b.as_number();
      if (!x.is_float() || !y.is_float()) return x == y;
      ++floats;
      return std::signbit(x.as_float()) == std::signbit(y.as_float()) &&
             ulps_apart(x.as_float(), y.as_float()) <= float_slack_ulps;
    }
    case JsonValue::Kind::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_but_floats(x[i], y[i], floats)) return false;
      }
      return true;
    }
    case JsonValue::Kind::Object: {
      const auto& x = a.as_object().members();
      const auto& y = b.as_object().members();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].first != y[i].first || !same_but_floats(x[i].second, y[i].second, floats)) {
          return false;
        }
      }
      return true;
    }
    default:
      return a == b;
  }
}

// Every float of `v` written by the writer reads back through strtod exactly.
void check_floats_read_back(const JsonValue& v) {
  if (v.is_number() && v.as_number().is_float()) {
    char text[vessa::core::max_float_text_length + 1] = {};
    const double f = v.as_number().as_float();
    const std::size_t n = vessa::core::format_json_float(f, text);
    VESSA_FUZZ_CHECK(n <= vessa::core::max_float_text_length);
    text[n] = '\0';
    VESSA_FUZZ_CHECK(std::bit_cast<std::uint64_t>(std::strtod(text, nullptr)) ==
                     std::bit_cast<std::uint64_t>(f));
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) check_floats_read_back(e);
  } else if (v.is_object()) {
    for (const auto& m : v.as_object()) check_floats_read_back(m.second);
  }
}

void check_utf16_roads(std::string_view text) {
  using vessa::core::Utf16Road;
  const std::unique_ptr<char16_t[]> expected(new char16_t[text.size() + 1]);
  const std::unique_ptr<char16_t[]> units(new char16_t[text.size() + 1]);
  const std::size_t count = vessa::core::utf8_to_utf16_by(Utf16Road::bytewise, text, expected.get());
  for (const Utf16Road road : {Utf16Road::ascii_blocks, Utf16Road::two_byte_blocks, Utf16Road::wide_blocks}) {
    if (!vessa::core::utf16_road_available(road)) continue;
    VESSA_FUZZ_CHECK(vessa::core::utf8_to_utf16_by(road, text, units.get()) == count);
    if (count == vessa::core::utf16_declined) continue;
    for (std::size_t i = 0; i < count; ++i) VESSA_FUZZ_CHECK(units[i] == expected[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_utf16_roads(text);
  auto canonical = vessa::core::normalize_json(text);
  if (!canonical) {
    VESSA_FUZZ_CHECK(canonical.error().kind == vessa::core::CoreErrorKind::InvalidJson);
    return 0;
  }
  const std::string& c = canonical.value();

  // The value the canonical text was written from, by the literal steps.
  auto parsed = vessa::core::parse_json(text);
  VESSA_FUZZ_CHECK(parsed.has_value());
  auto normalized = vessa::core::json_roundtrip_normalize(std::move(parsed).value());
  VESSA_FUZZ_CHECK(normalized.has_value());
  check_floats_read_back(normalized.value());

  auto reread = vessa::core::read_json_text(c);
  VESSA_FUZZ_CHECK(reread.has_value());
  std::size_t floats = 0;
  VESSA_FUZZ_CHECK(same_but_floats(reread.value(), normalized.value(), floats));

  auto again = vessa::core::normalize_json(c);
  VESSA_FUZZ_CHECK(again.has_value());
  if (floats == 0) VESSA_FUZZ_CHECK(again.value() == c);
  return 0;
}
