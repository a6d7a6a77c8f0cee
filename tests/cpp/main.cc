/*
 * Runs every registered case in registration order, counting a case as failed when the shared
 * failure counter grew during its body, and exits nonzero if any case failed.
 */
#include <cstdio>

#include "tests/cpp/check.h"

namespace vessa::test {
std::vector<Case>& registry() {
  static std::vector<Case> cases;
  return cases;
}
int& failures() {
  static int count = 0;
  return count;
}
}  // namespace vessa::test

int main() {
  int passed = 0;
  int failed = 0;
  for (const auto& c : vessa::test::registry()) {
    int before = vessa::test::failures();
    c.body();
    if (vessa::test::failures() == before) {
      ++passed;
    } else {
      ++failed;
      std::fprintf(stderr, "FAILED %s.%s\n", c.suite, c.name);
    }
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
