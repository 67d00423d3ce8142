#pragma once

#include <cstdio>
#include <cstdlib>

// A broken invariant: says which and aborts, so that libFuzzer keeps the input as a crash and the
// corpus replay fails.
#define FUZZ_CHECK(condition)                                                                \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)
