// The failure count and CHECK of the native check programs: a failed check
// prints its place and condition, and the program exits 1 at the end.
#pragma once
#include <cstdio>

static int failures = 0;

#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            std::printf("FAIL %s:%d %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                \
        }                                                              \
    } while (0)
