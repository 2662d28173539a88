// Checks of the simulated platform's own invariants. A failed check is a bug
// of the platform or of the test that drives it, never of the driver, so it
// stops the process with a message in every build type (unlike assert).
#pragma once

#include <cstdio>
#include <cstdlib>

#define SIM_CHECK(condition, message)                                                     \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "%s:%d: simulated platform: %s\n", __FILE__, __LINE__, message); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)
