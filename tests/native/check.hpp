// What every native check program shares: check() prints each failed check, and main returns
// report(), the number of failed checks, as its exit status.
#pragma once
#include <cstdio>

inline int failures = 0;

inline void check(bool ok, const char* what, double detail = 0.0) {
    if (!ok) {
        ++failures;
        std::printf("FAIL %s (%.17g)\n", what, detail);
    }
}

inline int report() {
    std::printf("%d failed\n", failures);
    return failures;
}
