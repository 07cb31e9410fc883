/*
 * Checks that PLOVEN_REQUIRE_ENGINES decides whether a missing engine skips a test or fails it;
 * each test sets the variable itself, and the fixture restores the earlier state.
 */
#include "platform/testing/missing_engine.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace ploven::test_support {
namespace {

// PLOVEN_REQUIRE_ENGINES as it was, put back when the test ends.
class RequireEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, since a later setenv or unsetenv may invalidate the pointer getenv
    // returned.
    if (const char* value = std::getenv("PLOVEN_REQUIRE_ENGINES")) saved_ = value;
  }
  void TearDown() override {
    if (saved_) {
      setenv("PLOVEN_REQUIRE_ENGINES", saved_->c_str(), 1);
    } else {
      // Empty `saved_` means the variable was unset; one set to "" is saved and restored as "".
      unsetenv("PLOVEN_REQUIRE_ENGINES");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// A free function, because EXPECT_FATAL_FAILURE cannot run statements that use the test object.
void skip_for_the_missing_engine() { PLOVEN_SKIP_MISSING_ENGINE("the engine is not part of this build"); }

TEST_F(RequireEngines, OnlyTheValueOneRequiresThem) {
  unsetenv("PLOVEN_REQUIRE_ENGINES");
  EXPECT_FALSE(engines_required());
  // "11" rules out a prefix match, and "" shows that merely being set is not enough.
  for (const char* value : {"0", "", "yes", "11"}) {
    setenv("PLOVEN_REQUIRE_ENGINES", value, 1);
    EXPECT_FALSE(engines_required()) << value;
  }
  setenv("PLOVEN_REQUIRE_ENGINES", "1", 1);
  EXPECT_TRUE(engines_required());
}

TEST_F(RequireEngines, ASkipForAMissingEngineFailsWhenEnginesAreRequired) {
  setenv("PLOVEN_REQUIRE_ENGINES", "1", 1);
  EXPECT_FATAL_FAILURE(skip_for_the_missing_engine(),
                       "PLOVEN_REQUIRE_ENGINES=1 refuses: the engine is not part of this build");
}

// (This test reports itself skipped: that is the skip it shows.)
TEST_F(RequireEngines, ASkipForAMissingEngineSkipsOtherwise) {
  setenv("PLOVEN_REQUIRE_ENGINES", "0", 1);
  skip_for_the_missing_engine();
  EXPECT_TRUE(IsSkipped());
  EXPECT_FALSE(HasFailure());
}

}  // namespace
}  // namespace ploven::test_support
