#include "core/json_tape_read.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <concepts>
#include <utility>

#include "core/json_lex.h"
#include "core/json_number.h"
#include "core/json_string.h"

namespace vessa::core {
namespace {

using Kind = JsonReadErrorKind;

// Whether a builder may give up at a key (its `key` says whether to go on).
template <typename Builder>
constexpr bool gives_up = requires(Builder& b, std::string_view key) {
  { b.key(key) } -> std::same_as<bool>;
};

// Reads one value into a tape (or, with a `CanonicalTextBuilder`, into its
// canonical text; that builder may give up at a key, which ends the reading
// as a failure would, but without one). Its steps follow the value reader's
// (core/json_value_read.cc) one by one, so that every failure is the same. The
// position travels as an argument and a return value (null after a failure),
// so that it stays in a register: kept in an object, every tape entry stored
// could alias it and force a reload. The few routes through the reader's own
// procedures (escapes, long numbers, literals, failures) hand it over to the
// reader's position.
template <typename Builder>
class TapeReader {
 public:
  TapeReader(std::string_view text, JsonReader& reader, Builder& tape) noexcept
      : begin_(text.data()), end_(text.data() + text.size()), reader_(reader), tape_(tape) {}

  const char* value(const char* p);

 private:
  // A value at `p`, a byte that is no whitespace, inside an array or object:
  // a string without escapes and a number are read here, in the loop of
  // their container, and the rest by `value`.
  [[gnu::always_inline]] const char* element(const char* p);
  [[gnu::always_inline]] const char* number(const char* start);
  const char* array(const char* p);
  const char* object(const char* p);
  // `word` (true, false or null) at `p`, taken as `kind`.
  template <std::size_t N>
  const char* literal(const char* p, const char (&word)[N], TapeKind kind);
  const char* fail(Kind kind, std::size_t offset) {
    reader_.fail(kind, offset);
    return nullptr;
  }
  const char* fail_past(Kind kind, const char* p) { return fail(kind, offset_of(p) + 1); }
  const char* fail_at_end(Kind kind) { return fail(kind, offset_of(end_)); }
  std::size_t offset_of(const char* p) const noexcept { return static_cast<std::size_t>(p - begin_); }
  const char* skip_whitespace(const char* p) const noexcept { return skip_json_whitespace(p, end_); }

  const char* const begin_;
  const char* const end_;
  JsonReader& reader_;
  Builder& tape_;
  std::uint8_t depth_ = json_nesting_limit;  // remaining levels
  // The whitespace before the first member of an object, by level, as the
  // last object closed at that level had it before its members: the objects of
  // a pretty-printed list are indented alike.
  std::uint8_t member_runs_[json_nesting_limit] = {};
};

template <typename Builder>
template <std::size_t N>
const char* TapeReader<Builder>::literal(const char* p, const char (&word)[N], TapeKind kind) {
  constexpr std::size_t n = N - 1;
  if (static_cast<std::size_t>(end_ - p) >= n && std::memcmp(p, word, n) == 0) {
    tape_.literal(kind);
    return p + n;
  }
  // Not the whole word: the general reader finds where it goes wrong.
  reader_.seek(p + 1);
  if (!reader_.read_literal(word + 1)) return nullptr;
  tape_.literal(kind);
  return reader_.position();
}

template <typename Builder>
const char* TapeReader<Builder>::value(const char* p) {
  p = skip_whitespace(p);
  const char* const end = end_;
  if (p == end) return fail_at_end(Kind::EofWhileParsingValue);
  switch (json_value_start(*p)) {
    case JsonValueStart::String: {
      const char* const start = p + 1;
      const char* const stop = find_json_string_special(start, end);
      if (stop != end && *stop == '"') [[likely]] {
        tape_.string(std::string_view(start, static_cast<std::size_t>(stop - start)));
        return stop + 1;
      }
      reader_.seek(stop);
      std::string_view s;
      if (!reader_.read_escaped_string_body(start, s)) return nullptr;
      tape_.escaped_string(s);
      return reader_.position();
    }
    case JsonValueStart::Number:
      return number(p);
    case JsonValueStart::Array:
      return array(p);
    case JsonValueStart::Object:
      return object(p);
    case JsonValueStart::True:
      return literal(p, "true", TapeKind::True);
    case JsonValueStart::False:
      return literal(p, "false", TapeKind::False);
    case JsonValueStart::Null:
      return literal(p, "null", TapeKind::Null);
    case JsonValueStart::Other:
      break;
  }
  return fail_past(Kind::ExpectedValue, p);
}

template <typename Builder>
inline const char* TapeReader<Builder>::element(const char* p) {
  const char* const end = end_;
  const JsonValueStart start = json_value_start(*p);
  if (start == JsonValueStart::String) {
    const char* const close = find_json_string_special(p + 1, end);
    if (close != end && *close == '"') [[likely]] {
      tape_.string(std::string_view(p + 1, static_cast<std::size_t>(close - p - 1)));
      return close + 1;
    }
  } else if (start == JsonValueStart::Number) {
    return number(p);
  }
  return value(p);
}

template <typename Builder>
inline const char* TapeReader<Builder>::number(const char* const start) {
  // The scan is handed over inline, so that it stays in registers: with three
  // places that read a number, the compiler would otherwise call it apart.
  const auto take = [this, start](const JsonNumberText& n)
                        __attribute__((always_inline)) -> const char* {
    if (!n.ok()) [[unlikely]] {
      const NumberFailure failure = value_number_failure(n);
      return fail(failure.kind, offset_of(failure.at));
    }
    const std::string_view text(start, static_cast<std::size_t>(n.end - start));
    const std::uint64_t s = n.layout.significand;
    if (!n.is_float) {
      // An integer's text has no sign but a minus and no leading zero: it is
      // already what the writer writes for it. Its double is the nearest,
      // symmetric in the sign.
      const double v = static_cast<double>(s);
      if (!n.negative) {
        tape_.integer(text, v);
        return n.end;
      }
      if (s != 0 && s <= std::uint64_t{1} << 63) {
        tape_.integer(text, -v);
        return n.end;
      }
      const FloatLayout layout = n.layout;  // a copy: the scan itself stays in registers
      tape_.floating(-v, text, layout);     // "-0" is -0.0, and below the signed range a float
      return n.end;
    }
    double v = 0;
    if (!json_number_float(n, v)) return fail(Kind::NumberOutOfRange, offset_of(n.end));
    const FloatLayout layout = n.layout;
    tape_.floating(v, text, layout);
    return n.end;
  };
  return scan_json_number(start, end_, take);
}

// As the value reader's begin_array and next_element.
template <typename Builder>
const char* TapeReader<Builder>::array(const char* p) {
  if (--depth_ == 0) return fail_past(Kind::RecursionLimitExceeded, p);
  ++p;
  const std::uint32_t at = tape_.open_array();
  std::uint32_t count = 0;
  p = skip_whitespace(p);
  if (p == end_) return fail_at_end(Kind::EofWhileParsingList);
  if (*p != ']') {
    for (;;) {
      p = element(p);
      if (p == nullptr) return nullptr;
      ++count;
      p = skip_whitespace(p);
      if (p == end_) return fail_at_end(Kind::EofWhileParsingList);
      if (*p == ']') break;
      if (*p != ',') return fail_past(Kind::ExpectedListCommaOrEnd, p);
      p = skip_whitespace(p + 1);
      if (p == end_) return fail_at_end(Kind::EofWhileParsingValue);
      if (*p == ']') return fail_past(Kind::TrailingComma, p);
    }
  }
  ++depth_;
  tape_.close_array(at, count);
  return p + 1;
}

// As the value reader's begin_object, next_key and read_colon.
template <typename Builder>
const char* TapeReader<Builder>::object(const char* p) {
  if (--depth_ == 0) return fail_past(Kind::RecursionLimitExceeded, p);
  ++p;
  const OpenTapeObject object = tape_.open_object();
  std::uint32_t run = member_runs_[depth_];  // the whitespace before a member, as the last one had it
  p = skip_json_whitespace_like(p, end_, run);
  if (p == end_) return fail_at_end(Kind::EofWhileParsingObject);
  if (*p != '}') {
    for (;;) {
      if (*p != '"') return fail_past(Kind::KeyMustBeAString, p);
      const char* const start = p + 1;
      const char* const end = end_;
      const char* const stop = find_json_string_special(start, end);
      if (stop != end && *stop == '"') [[likely]] {
        const std::string_view key(start, static_cast<std::size_t>(stop - start));
        if constexpr (gives_up<Builder>) {
          if (!tape_.key(key)) [[unlikely]] return nullptr;
        } else {
          tape_.key(key);
        }
        p = stop + 1;
      } else {
        reader_.seek(stop);
        std::string_view key;
        if (!reader_.read_escaped_string_body(start, key)) return nullptr;
        p = reader_.position();
        // Copied: the value may reuse the scratch buffer.
        if constexpr (gives_up<Builder>) {
          if (!tape_.escaped_key(key)) [[unlikely]] return nullptr;
        } else {
          tape_.escaped_key(key);
        }
      }
      p = skip_whitespace(p);
      if (p == end_) return fail_at_end(Kind::EofWhileParsingObject);
      if (*p != ':') return fail_past(Kind::ExpectedColon, p);
      p = skip_whitespace(p + 1);
      if (p == end) return fail_at_end(Kind::EofWhileParsingValue);
      p = element(p);
      if (p == nullptr) return nullptr;
      p = skip_whitespace(p);
      if (p == end_) return fail_at_end(Kind::EofWhileParsingObject);
      if (*p == '}') break;
      if (*p != ',') return fail_past(Kind::ExpectedObjectCommaOrEnd, p);
      p = skip_json_whitespace_like(p + 1, end_, run);
      if (p == end_) return fail_at_end(Kind::EofWhileParsingValue);
      if (*p == '}') return fail_past(Kind::TrailingComma, p);
    }
  }
  member_runs_[depth_] = static_cast<std::uint8_t>(run);
  ++depth_;
  tape_.close_object(object);
  return p + 1;
}

}  // namespace

Result<JsonTape, JsonReadError> read_json_tape(std::string_view text, TapeSink* sink) {
  VESSA_CHECK(JsonTape::fits(text.size()), "json tape: text too long for a tape");
  JsonReader reader(text);
  JsonTextTapeBuilder tape(text, sink);
  const char* const p = TapeReader<JsonTextTapeBuilder>(text, reader, tape).value(text.data());
  if (p == nullptr) return reader.take_error();
  reader.seek(p);
  if (!reader.finish()) return reader.take_error();
  return std::move(tape).finish();
}

std::optional<JsonReadError> read_json_canonical(std::string_view text, CanonicalTextBuilder& out) {
  JsonReader reader(text);
  const char* const p = TapeReader<CanonicalTextBuilder>(text, reader, out).value(text.data());
  if (p == nullptr) {
    if (out.abandoned()) return std::nullopt;
    return reader.take_error();
  }
  reader.seek(p);
  if (!reader.finish()) return reader.take_error();
  return std::nullopt;
}

}  // namespace vessa::core
