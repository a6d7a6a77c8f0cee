// A minimal test harness: TEST(suite, name) registers a case, CHECK/CHECK_EQ report failures.
#pragma once

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vessa::test {

// suite and name come from stringized TEST arguments, so they are string literals that outlive the
// registry.
struct Case {
  const char* suite;
  const char* name;
  std::function<void()> body;
};

// Registrars append to registry() and failed checks increment failures(); failures are counted
// rather than thrown, so a case body runs on after a failed check.
std::vector<Case>& registry();
int& failures();

// TEST makes a static Registrar, so each case is registered during static initialization, before
// main runs.
struct Registrar {
  Registrar(const char* suite, const char* name, std::function<void()> body) {
    registry().push_back({suite, name, std::move(body)});
  }
};

/// "0A 07 0A" -> bytes; spaces are ignored.
inline std::string unhex(std::string_view text) {
  // Maps '0'-'9' to 0-9 and, by setting the lowercase bit, both 'A'-'F' and 'a'-'f' to 10-15.
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    // Two digits make one byte, so digits come in pairs with spaces only between pairs: "0A 07"
    // gives 0x0A then 0x07.
    out.push_back(static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1])));
    ++i;
  }
  return out;
}

/// Bytes -> "0A 07 0A", the form byte tables are written in.
inline std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // Using unsigned char means a byte above 0x7F splits into its high and low nibble, so 0xFF
  // prints as "FF".
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

template <typename A, typename B>
void check_eq(const A& a, const B& b, const char* ea, const char* eb, const char* file, int line) {
  if (!(a == b)) {
    std::ostringstream os;
    os << file << ":" << line << ": CHECK_EQ(" << ea << ", " << eb << ") failed";
    // Both values are printed only when each type has an operator<<; other types still compare,
    // and the message shows just the expressions.
    if constexpr (requires(std::ostream& o) { o << a; o << b; }) {
      os << "\n  left:  " << a << "\n  right: " << b;
    }
    std::cerr << os.str() << "\n";
    ++failures();
  }
}

}  // namespace vessa::test

// The two-level paste lets __LINE__ expand first, so each registrar gets its own name, such as
// suite_name_reg_42.
#define VESSA_TEST_CAT2(a, b) a##b
#define VESSA_TEST_CAT(a, b) VESSA_TEST_CAT2(a, b)
// TEST declares the body function, registers its address, and leaves the signature open so the
// braces after the macro become its body.
#define TEST(suite, name)                                                           \
  static void suite##_##name##_test();                                              \
  static ::vessa::test::Registrar VESSA_TEST_CAT(suite##_##name##_reg_, __LINE__)( \
      #suite, #name, &suite##_##name##_test);                                       \
  static void suite##_##name##_test()
// The do/while(false) wrapper makes CHECK one statement, so it works after an if without braces.
#define CHECK(cond)                                                                \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::cerr << __FILE__ << ":" << __LINE__ << ": CHECK(" #cond ") failed\n"; \
      ++::vessa::test::failures();                                                 \
    }                                                                              \
  } while (false)
// Each argument is evaluated once, inside check_eq, and its text is stringized for the message.
#define CHECK_EQ(a, b) ::vessa::test::check_eq((a), (b), #a, #b, __FILE__, __LINE__)
