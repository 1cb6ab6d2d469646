// What a test needs beyond the build: a program or a server that the
// package step installs (scripts/packages). Where it is missing the test
// is skipped, saying why; but under CI=true, where the package step has
// run, a missing program or a server that cannot start is a failure: a
// skip counts as a pass, and would hide every fault the test is there for.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

// Whether the tests run under CI (CI=true), after the package step.
inline bool packages_installed_by_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

// In a test's body: skips it when `available` is false, or fails it under
// CI=true; `why` says what is missing ("the sqlite3 program (Debian package
// sqlite3) is not installed").
#define NEEDS_INSTALLED(available, why)                                                       \
    do {                                                                                      \
        if (!(available)) {                                                                   \
            if (packages_installed_by_ci()) FAIL() << why << ", though CI installs it";       \
            GTEST_SKIP() << why;                                                              \
        }                                                                                     \
    } while (false)
