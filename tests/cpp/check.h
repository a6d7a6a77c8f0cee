// A minimal test harness: TEST(suite, name) registers a case, CHECK/CHECK_EQ report failures.
#pragma once

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace vessa::test {

struct Case {
  const char* suite;
  const char* name;
  std::function<void()> body;
};

std::vector<Case>& registry();
int& failures();

struct Registrar {
  Registrar(const char* suite, const char* name, std::function<void()> body) {
    registry().push_back({suite, name, std::move(body)});
  }
};

template <typename A, typename B>
void check_eq(const A& a, const B& b, const char* ea, const char* eb, const char* file, int line) {
  if (!(a == b)) {
    std::ostringstream os;
    os << file << ":" << line << ": CHECK_EQ(" << ea << ", " << eb << ") failed";
    if constexpr (requires(std::ostream& o) { o << a; o << b; }) {
      os << "\n  left:  " << a << "\n  right: " << b;
    }
    std::cerr << os.str() << "\n";
    ++failures();
  }
}

}  // namespace vessa::test

#define VESSA_TEST_CAT2(a, b) a##b
#define VESSA_TEST_CAT(a, b) VESSA_TEST_CAT2(a, b)
#define TEST(suite, name)                                                           \
  static void suite##_##name##_test();                                              \
  static ::vessa::test::Registrar VESSA_TEST_CAT(suite##_##name##_reg_, __LINE__)( \
      #suite, #name, &suite##_##name##_test);                                       \
  static void suite##_##name##_test()
#define CHECK(cond)                                                                \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::cerr << __FILE__ << ":" << __LINE__ << ": CHECK(" #cond ") failed\n"; \
      ++::vessa::test::failures();                                                 \
    }                                                                              \
  } while (false)
#define CHECK_EQ(a, b) ::vessa::test::check_eq((a), (b), #a, #b, __FILE__, __LINE__)
