#include "core/json_tape.h"

#include <algorithm>
#include <cstring>

#include "core/json_write.h"
#include "core/normalize.h"

namespace vessa::core {
namespace {

constexpr std::size_t insertion_sort_limit = 16;  // below this, fewer moves than a merge sort

// Byte order of keys; a key that is a prefix of another sorts first.
inline int key_compare(const TapeMember& a, const TapeMember& b) noexcept {
  const std::string_view x = a.key_view();
  const std::string_view y = b.key_view();
  if (!x.empty() && !y.empty() && x[0] != y[0]) {
    return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]) ? -1 : 1;
  }
  return x.compare(y);
}

inline bool key_less(const TapeMember& a, const TapeMember& b) noexcept {
  return key_compare(a, b) < 0;
}

// The letter after the backslash for each byte that is escaped, 0 for bytes
// written as they are; 'u' means the six-byte form \u00xx.
constexpr char escape_letter(unsigned char b) noexcept {
  switch (b) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case 0x08:
      return 'b';
    case 0x09:
      return 't';
    case 0x0A:
      return 'n';
    case 0x0C:
      return 'f';
    case 0x0D:
      return 'r';
    default:
      return b < 0x20 ? 'u' : '\0';
  }
}

// Writes `s` escaped (without quotes) at `out`; returns the new end. A
// decoded string never escapes to more bytes than its escaped source had.
char* put_escaped(std::string_view s, char* out) noexcept {
  constexpr char lower_hex[] = "0123456789abcdef";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    const char letter = escape_letter(b);
    if (letter == '\0') {
      *out++ = c;
      continue;
    }
    *out++ = '\\';
    *out++ = letter;
    if (letter == 'u') {
      *out++ = '0';
      *out++ = '0';
      *out++ = lower_hex[b >> 4];
      *out++ = lower_hex[b & 0xF];
    }
  }
  return out;
}

constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int max_exact_power = 22;                          // 5^22 < 2^53 <= 5^23
constexpr std::uint64_t max_exact_significand = std::uint64_t{1} << 53;
constexpr int max_unique_digits = 15;  // decimals of 15 digits survive a trip through binary64

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Whether `t`, the text of a float the reader accepted, is exactly the text
// the writer gives that float, so that the round trip keeps both. It is when:
//  - the reader's significand is at most 2^53 and its exponent at most 22 in
//    magnitude: both operands are exact, so the float is the nearest to the text;
//  - the text has at most 15 significant digits: then no shorter or other
//    decimal of as many digits reads as the same nearest float, so these are
//    the float's shortest digits;
//  - the text is laid out as the writer lays out those digits (no exponent
//    for exponents -5 to 15, the "e+" and "e-" form otherwise, no trailing zero
//    but the one of ".0").
// Reading the text back then gives the same float again: it is the same text.
bool is_canonical_float_text(std::string_view t) noexcept {
  const char* p = t.data();
  const char* const end = p + t.size();
  if (p != end && *p == '-') ++p;
  // One pass over the digits; s may wrap for long texts, which fail the
  // digit count below before s is looked at.
  std::uint64_t s = 0;
  const char* const int_begin = p;
  for (; p != end && is_digit(*p); ++p) s = s * 10 + static_cast<std::uint64_t>(*p - '0');
  const auto int_digits = static_cast<int>(p - int_begin);
  const char* frac_begin = p;
  int frac_digits = 0;
  if (p != end && *p == '.') {
    frac_begin = ++p;
    for (; p != end && is_digit(*p); ++p) s = s * 10 + static_cast<std::uint64_t>(*p - '0');
    frac_digits = static_cast<int>(p - frac_begin);
  }
  const int total = int_digits + frac_digits;
  if (total > 17) return false;
  if (s > max_exact_significand) return false;
  const bool int_zero = int_digits == 1 && *int_begin == '0';
  if (p == end) {
    // No exponent: a fraction is required, "0.0" is zero's text, and the
    // exponent of the first significant digit is -5 to 15.
    if (frac_digits == 0 || frac_digits > max_exact_power) return false;
    if (s == 0) return int_zero && frac_digits == 1;
    if (frac_digits == 1 && *frac_begin == '0') {
      // "ddd000.0": digits only in the integer part, at most 16 of them.
      if (int_digits > 16) return false;
      int zeros = 0;
      for (const char* q = int_begin + int_digits - 1; *q == '0'; --q) ++zeros;
      return int_digits - zeros <= max_unique_digits;
    }
    if (frac_begin[frac_digits - 1] == '0') return false;
    if (int_zero) {
      int zeros = 0;
      while (frac_begin[zeros] == '0') ++zeros;
      return zeros <= 4 && frac_digits - zeros <= max_unique_digits;  // "0.0000d" at most
    }
    return int_digits <= 16 && total <= max_unique_digits;
  }
  // "d[.ddd]e(+|-)X" with X without leading zeros, for exponents below -5 or above 15.
  if (int_digits != 1 || int_zero || *p != 'e') return false;
  if (frac_digits != 0 && (frac_begin[frac_digits - 1] == '0' || total > max_unique_digits)) {
    return false;
  }
  ++p;
  if (p == end || (*p != '+' && *p != '-')) return false;
  const bool negative = *p++ == '-';
  if (p == end || *p == '0' || end - p > 2) return false;
  int x = 0;
  for (; p != end; ++p) x = x * 10 + (*p - '0');
  const int exponent = negative ? -x : x;
  if (exponent >= -5 && exponent <= 15) return false;
  const int reader_exponent = exponent - frac_digits;
  return reader_exponent >= -max_exact_power && reader_exponent <= max_exact_power;
}

// Writes the canonical text of a tape into a buffer sized by its bound.
class CanonicalWriter {
 public:
  CanonicalWriter(const JsonTape& tape, char* out) : tape_(tape), out_(out) {}
  char* end() const noexcept { return out_; }

  bool value(std::uint32_t i) {
    const TapeEntry& e = tape_.entry(i);
    switch (e.kind) {
      case TapeKind::Null:
        put("null", 4);
        return true;
      case TapeKind::True:
        put("true", 4);
        return true;
      case TapeKind::False:
        put("false", 5);
        return true;
      case TapeKind::Integer:
      case TapeKind::FloatText:
        put(e.text, e.size);
        return true;
      case TapeKind::Float:
        return floating(e.number);
      case TapeKind::String:
        *out_++ = '"';
        put(e.text, e.size);
        *out_++ = '"';
        return true;
      case TapeKind::EscapedString:
        *out_++ = '"';
        out_ = put_escaped(e.view(), out_);
        *out_++ = '"';
        return true;
      case TapeKind::Array:
        return array(i, e);
      case TapeKind::Object:
        return object(e);
    }
    return true;  // unreachable: every kind is handled above
  }

 private:
  void put(const char* text, std::size_t n) noexcept {
    std::memcpy(out_, text, n);
    out_ += n;
  }

  bool floating(double v) {
    std::size_t n = format_json_float(v, out_);
    double settled = v;
    if (!reread_canonical_float(settled, std::string_view(out_, n))) return false;
    if (std::memcmp(&settled, &v, sizeof v) != 0) n = format_json_float(settled, out_);
    out_ += n;
    return true;
  }

  bool array(std::uint32_t i, const TapeEntry& e) {
    *out_++ = '[';
    std::uint32_t element = i + 1;
    for (std::uint32_t k = 0; k < e.size; ++k) {
      if (k != 0) *out_++ = ',';
      if (!value(element)) return false;
      element = tape_.next(element);
    }
    *out_++ = ']';
    return true;
  }

  bool object(const TapeEntry& e) {
    *out_++ = '{';
    const TapeMember* member = tape_.members(e);
    for (std::uint32_t k = 0; k < e.size; ++k, ++member) {
      if (k != 0) *out_++ = ',';
      *out_++ = '"';
      if (member->key_escaped()) {
        out_ = put_escaped(member->key_view(), out_);
      } else {
        put(member->key, member->key_view().size());
      }
      *out_++ = '"';
      *out_++ = ':';
      if (!value(member->value)) return false;
    }
    *out_++ = '}';
    return true;
  }

  const JsonTape& tape_;
  char* out_;
};

}  // namespace

JsonTape::JsonTape(std::string_view text) {
  text_size_ = text.size();
  text_bound_ = text.size();
  // Rough counts for typical texts; the vectors grow past them when needed.
  entries_.reserve(text.size() / 8 + 4);
  open_members_.reserve(64);
  members_.reserve(text.size() / 24 + 4);
}

void JsonTape::push_float(double v, std::string_view text) {
  entries_.emplace_back();
  TapeEntry& e = entries_.back();
  e.size = static_cast<std::uint32_t>(text.size());
  if (is_canonical_float_text(text)) {
    e.kind = TapeKind::FloatText;
    e.text = text.data();
    return;
  }
  e.kind = TapeKind::Float;
  e.number = v;
  // The canonical form may be longer than the text read ("1e9" is "1000000000.0").
  if (text.size() < max_float_text_length) text_bound_ += max_float_text_length - text.size();
}

double tape_float(const TapeEntry& e) noexcept {
  if (e.kind == TapeKind::Float) return e.number;
  // The reader's procedure for a text that is_canonical_float_text accepted:
  // significand and exponent are within the exact ranges, so one operation.
  const char* p = e.text;
  const char* const end = p + e.size;
  const bool negative = *p == '-';
  if (negative) ++p;
  std::uint64_t s = 0;
  int e10 = 0;
  bool fraction = false;
  for (; p != end && *p != 'e'; ++p) {
    if (*p == '.') {
      fraction = true;
      continue;
    }
    s = s * 10 + static_cast<std::uint64_t>(*p - '0');
    if (fraction) --e10;
  }
  if (p != end) {
    const bool exponent_negative = p[1] == '-';
    int x = 0;
    for (p += 2; p != end; ++p) x = x * 10 + (*p - '0');
    e10 += exponent_negative ? -x : x;
  }
  double v = static_cast<double>(s);
  v = e10 >= 0 ? v * exact_powers_of_ten[e10] : v / exact_powers_of_ten[-e10];
  return negative ? -v : v;
}

std::string_view JsonTape::keep_decoded(std::string_view decoded) {
  // Decoding never lengthens a string, so all decoded strings together fit in
  // the length of the text.
  if (decoded_ == nullptr) decoded_ = std::make_unique_for_overwrite<char[]>(text_size_);
  VESSA_CHECK(decoded_size_ + decoded.size() <= text_size_,
              "json tape: decoded strings outgrew the text");
  char* const at = decoded_.get() + decoded_size_;
  std::memcpy(at, decoded.data(), decoded.size());
  decoded_size_ += decoded.size();
  return std::string_view(at, decoded.size());
}

void JsonTape::close_object(std::uint32_t at, std::size_t base) {
  const auto first = open_members_.begin() + static_cast<std::ptrdiff_t>(base);
  const auto last = open_members_.end();
  const auto count = static_cast<std::size_t>(last - first);
  bool unique = true;
  // Strictly ascending keys, the usual case, need neither sorting nor dropping.
  for (auto it = first; it + 1 < last; ++it) {
    if (key_compare(it[0], it[1]) >= 0) {
      unique = false;
      break;
    }
  }
  const std::size_t out_first = members_.size();
  if (unique) {
    members_.insert(members_.end(), first, last);
  } else {
    // A stable sort keeps repeated keys in text order, so the last of each run wins.
    if (count <= insertion_sort_limit) {
      for (auto it = first + 1; it < last; ++it) {
        const TapeMember m = *it;
        auto hole = it;
        while (hole != first && key_less(m, hole[-1])) {
          *hole = hole[-1];
          --hole;
        }
        *hole = m;
      }
    } else {
      std::stable_sort(first, last, key_less);
    }
    for (auto it = first; it < last; ++it) {
      if (it + 1 < last && key_compare(it[0], it[1]) == 0) continue;
      members_.push_back(*it);
    }
  }
  open_members_.erase(first, last);
  TapeEntry& e = entries_[at];
  e.links.end = static_cast<std::uint32_t>(entries_.size());
  e.links.first_member = static_cast<std::uint32_t>(out_first);
  e.size = static_cast<std::uint32_t>(members_.size() - out_first);
}

bool write_canonical_json(const JsonTape& tape, std::string& out) {
  out.assign(tape.text_size_bound(), '\0');
  CanonicalWriter writer(tape, out.data());
  if (!writer.value(0)) return false;
  out.resize(static_cast<std::size_t>(writer.end() - out.data()));
  return true;
}

bool settle_tape_floats(JsonTape& tape) {
  const std::uint32_t count = tape.entry_count();
  for (std::uint32_t i = 0; i < count; ++i) {
    TapeEntry& e = tape.entry(i);
    if (e.kind != TapeKind::Float) continue;  // FloatText is settled already
    char text[max_float_text_length];
    if (!reread_canonical_float(e.number, std::string_view(text, format_json_float(e.number, text)))) {
      return false;
    }
  }
  return true;
}

}  // namespace vessa::core
