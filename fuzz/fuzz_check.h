// The one way a fuzz target reports a finding: print what broke, then abort,
// which libFuzzer and the replay both treat as a crash and keep the input of.
#pragma once

#include <cstdio>
#include <cstdlib>

#define VESSA_FUZZ_CHECK(cond)                                                    \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, \
                   #cond);                                                        \
      std::abort();                                                               \
    }                                                                             \
  } while (false)
