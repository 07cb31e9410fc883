#pragma once
// The skip of a test whose engine is missing here (not part of this build, or without the data
// scripts/install-deps brings). Header-only, like temp_dir.h.
//
// With PLOVEN_REQUIRE_ENGINES=1 (CI sets it) such a test fails instead of skipping: a broken build or
// install step must not pass as skipped tests. A skip for any other reason (a case that does not apply to
// this backend, a build whose sanitizer forbids it) stays a GTEST_SKIP.
//
//     if (!whispercpp::available()) PLOVEN_SKIP_MISSING_ENGINE("whisper.cpp is not part of this build");

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace ploven::test_support {

/// Whether the environment refuses the skips of missing engines (PLOVEN_REQUIRE_ENGINES=1).
inline bool engines_required() noexcept {
  const char* value = std::getenv("PLOVEN_REQUIRE_ENGINES");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace ploven::test_support

/// Skips the running test for a missing engine, `why` saying what is missing; fails it instead when
/// engines are required. Returns from the function it stands in, as GTEST_SKIP does (a test body, a
/// SetUp, or a void helper they call). One statement that cannot take a following `else`, so that
/// `if (...) PLOVEN_SKIP_MISSING_ENGINE(...); else ...` and an `if` without braces around it read as written.
#define PLOVEN_SKIP_MISSING_ENGINE(why)                                                                     \
  do {                                                                                                      \
    if (::ploven::test_support::engines_required()) {                                                       \
      GTEST_FAIL() << "skipped for a missing engine, which PLOVEN_REQUIRE_ENGINES=1 refuses: " << (why);   \
    } else {                                                                                                \
      GTEST_SKIP() << (why);                                                                                \
    }                                                                                                       \
  } while (false)
