#pragma once
// A broken invariant inside a fuzz target: say which, then abort so libFuzzer
// (or the replay driver under the sanitizers) reports the input.
#include <cstdio>
#include <cstdlib>

#define VOR_FUZZ_CHECK(cond)                                                               \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)
