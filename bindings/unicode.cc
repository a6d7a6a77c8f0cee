#include "bindings/unicode.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/block_cache.h"
#include "core/utf16.h"
#include "core/utf8.h"

#if __has_include(<dlfcn.h>)
#include <dlfcn.h>
#define VESSA_HAVE_DLSYM 1
#endif

namespace vessa::bindings {
namespace {

using unicode_detail::AsUtf8AndSize;

// The interpreter's (major, minor) from the text Py_GetVersion returns, e.g. "3.11.7 (main...".
bool interpreter_at_least_3_10() {
  const char* v = Py_GetVersion();
  int major = 0;
  int minor = 0;
  while (*v >= '0' && *v <= '9') major = major * 10 + (*v++ - '0');
  if (*v++ != '.') return false;
  while (*v >= '0' && *v <= '9') minor = minor * 10 + (*v++ - '0');
  return major > 3 || (major == 3 && minor >= 10);
}

// PyUnicode_AsUTF8AndSize joined the limited API in 3.10, so the 3.9 headers we
// build against do not declare it; on 3.10 and later it is looked up once in the
// running interpreter. Null where it cannot be: strings then take the 3.9 road.
AsUtf8AndSize resolve_as_utf8_and_size() {
#if defined(VESSA_HAVE_DLSYM)
  if (!interpreter_at_least_3_10()) return nullptr;
  return reinterpret_cast<AsUtf8AndSize>(dlsym(RTLD_DEFAULT, "PyUnicode_AsUTF8AndSize"));
#else
  return nullptr;
#endif
}

// An ASCII run of this many bytes or more that comes after a character above
// U+00FF becomes a str of its own. The interpreter's UTF-8 decoder makes a str
// of the ASCII bytes before the first other character at the speed of a copy,
// but from a character above U+00FF on, it writes each later byte as one
// character of two or four bytes, a step each; a run made apart is widened by
// the join in a plain copy loop. Shorter runs stay with the characters around
// them, as each piece costs an object.
constexpr std::size_t ascii_piece_min = 256;
static_assert(unicode_detail::look_over_from == 2 * ascii_piece_min);
// From `look_over_below` on a text is decoded at once: its pieces would hold it a second time.

// Below this size a text is made from UTF-16 units even where it has long
// ASCII runs: a piece costs an object and a step of the join, which on a text
// of 10 to 15 KB with 16 pieces (the Twitter API responses) came to more than
// the UTF-16 decoder's slower pace over its ASCII. Above it the pieces' copies
// measured faster (update-center.json, 533 KB in 31 pieces).
constexpr std::size_t pieces_from = std::size_t{64} << 10;

Py_ssize_t ssize(std::size_t n) { return static_cast<Py_ssize_t>(n); }

// Where the pieces after the first start: at each end of every long ASCII run
// after the first character above U+00FF, unless it is the end of the text.
// None for a text without such a character (in its last 16 bytes, it is
// followed by no long run), and for a text with a character above U+FFFF
// (four bytes a character): there the decoder's one pass measured faster than
// the pieces (twitter.json, its text full of them). `wide` tells whether the
// text has such characters, and none above U+FFFF. Looked at 64 bytes a step.
std::vector<std::size_t> piece_starts(std::string_view utf8, bool& wide) {
  wide = false;
  std::vector<std::size_t> starts;
  const char* const p = utf8.data();
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i + 64 <= n && !core::has_byte_from64(p + i, 0xC4)) i += 64;
  while (i + 16 <= n && core::wide_leads16(p + i) == 0) i += 16;
  if (i + 16 > n) return starts;
  std::size_t open = 0;  // where the piece being made starts
  std::size_t run = i;   // where the ASCII run at hand starts (exact from the first non-ASCII byte on)
  const auto run_ends = [&](std::size_t end) {
    if (end - run < ascii_piece_min) return;
    if (run != open) starts.push_back(run);
    if (end != n) starts.push_back(end);
    open = end;
  };
  for (; i + 64 <= n; i += 64) {
    const std::uint64_t high = core::non_ascii_bytes64(p + i);
    if (high == 0) continue;
    if (core::has_byte_from64(p + i, 0xF0)) return {};
    run_ends(i + static_cast<std::size_t>(std::countr_zero(high)));
    run = i + 64 - static_cast<std::size_t>(std::countl_zero(high));  // past its last non-ASCII byte
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) < 0x80) continue;
    if (static_cast<unsigned char>(p[i]) >= 0xF0) return {};
    run_ends(i);
    run = i + 1;
  }
  run_ends(n);
  wide = true;
  return starts;
}

// The str of a text with characters above U+00FF and no long ASCII run after
// the first of them (names in a script, with a few ASCII bytes between). The
// interpreter's UTF-8 decoder takes each byte from that character on as a
// step of its own; its UTF-16 decoder takes two-byte characters several times
// faster. So the text is made into UTF-16 units first, its ASCII and two-byte
// characters a block at a time. A text the units do not take is the UTF-8
// decoder's.
PyObject* new_str_of_units(std::string_view utf8) {
  core::CharBlock units = core::take_char_block(utf8.size() * sizeof(char16_t));
  const std::size_t count = core::utf8_to_utf16(utf8, reinterpret_cast<char16_t*>(units.get()));
  if (count == core::utf16_declined) return PyUnicode_FromStringAndSize(utf8.data(), ssize(utf8.size()));
  int order = std::endian::native == std::endian::little ? -1 : 1;
  return PyUnicode_DecodeUTF16(units.get(), ssize(count * sizeof(char16_t)), "strict", &order);
}

// The str joined from the pieces of `utf8` starting at `starts`; null with the
// exception set when one could not be made.
PyObject* join_pieces(std::string_view utf8, const std::vector<std::size_t>& starts) {
  PyRef pieces = PyRef::steal(PyTuple_New(ssize(starts.size() + 1)));
  if (!pieces) return nullptr;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= starts.size(); ++i) {
    const std::size_t to = i < starts.size() ? starts[i] : utf8.size();
    PyObject* piece = PyUnicode_FromStringAndSize(utf8.data() + from, ssize(to - from));
    if (piece == nullptr) return nullptr;
    PyTuple_SetItem(pieces.get(), ssize(i), piece);  // steals `piece`; cannot fail here
    from = to;
  }
  PyRef empty = PyRef::steal(PyUnicode_FromStringAndSize("", 0));
  if (!empty) return nullptr;
  return PyUnicode_Join(empty.get(), pieces.get());
}

}  // namespace

PyObject* new_str_looked_over(std::string_view utf8) {
  if (utf8.size() < pieces_from) {
    // Made whole in any case: only whether it has characters above U+00FF,
    // and none above U+FFFF, is asked.
    const unsigned char most = core::largest_byte(utf8);
    if (most >= 0xC4 && most < 0xF0) {
      if (PyObject* made = new_str_of_units(utf8)) return made;
      if (PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
      PyErr_Clear();  // anything else is the decoder's to report, about the whole text
    }
    return PyUnicode_FromStringAndSize(utf8.data(), ssize(utf8.size()));
  }
  bool wide = false;
  const std::vector<std::size_t> starts = piece_starts(utf8, wide);
  if (wide) {
    const bool in_pieces = !starts.empty() && utf8.size() >= pieces_from;
    if (PyObject* made = in_pieces ? join_pieces(utf8, starts) : new_str_of_units(utf8)) return made;
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
    // Anything else is the decoder's to report, about the whole text.
    PyErr_Clear();
  }
  return PyUnicode_FromStringAndSize(utf8.data(), ssize(utf8.size()));
}

const AsUtf8AndSize unicode_detail::as_utf8_and_size = resolve_as_utf8_and_size();

bool unicode_detail::str_utf8_bytes(PyObject* s, std::string_view& out, PyRef& owner) {
  owner = PyRef::steal(PyUnicode_AsUTF8String(s));
  if (!owner) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(owner.get(), &data, &size) < 0) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

}  // namespace vessa::bindings
