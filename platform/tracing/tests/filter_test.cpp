/*
 * Checks how a directive string becomes a yes or no for a level and target. One test feeds text
 * that has to be refused, one walks a table of directives, records and expected answers, and one
 * checks the single threshold a filter reports for all its directives together. Every filter is
 * built on the spot, so no global subscriber is involved.
 */
#include "platform/tracing/filter.h"

#include <gtest/gtest.h>

namespace ploven::tracing {
namespace {

TEST(EnvFilter, RejectsMalformedDirectives) {
  for (const char* text : {"", " , ", "ploven=loud", "=info", "a b=info", "ploven[span]=info",
                           "ploven=info=debug", "ploven=", "%%%", "a.b=info"}) {
    EXPECT_FALSE(EnvFilter::parse(text).has_value()) << '"' << text << '"';
  }
}

TEST(EnvFilter, DecidesByMostSpecificTargetPrefix) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"warn", Level::Warn, "anything", true},
      {"warn", Level::Error, "anything", true},
      {"warn", Level::Info, "anything", false},
      {"WARN", Level::Info, "anything", false},
      {"info,ploven_core=debug", Level::Debug, "ploven_core::event_loop", true},
      {"info,ploven_core=debug", Level::Debug, "ploven::lifecycle", false},
      {"info,ploven_core=debug", Level::Info, "ploven::lifecycle", true},
      {"ploven=trace", Level::Trace, "ploven_core", true},  // a plain string prefix, as targets are
      {"ploven=trace", Level::Error, "other", false},       // no default directive: off elsewhere
      {"debug,ploven_core::event_loop=off", Level::Error, "ploven_core::event_loop", false},
      {"debug,ploven_core::event_loop=off", Level::Debug, "ploven_core::other", true},
      {"ploven_core", Level::Trace, "ploven_core::x", true},  // a bare target enables everything under it
      {"info,error", Level::Info, "x", false},                // the later of two equal directives wins
      {" info , ploven = error ", Level::Warn, "ploven::x", false},
      {"off", Level::Error, "x", false},
  };
  for (const Case& c : cases) {
    auto filter = EnvFilter::parse(c.directives);
    // ASSERT ends the test at a row that fails to parse, because the next line dereferences the
    // filter; a wrong answer there lets the remaining rows run.
    ASSERT_TRUE(filter) << c.directives;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.directives << " " << level_name(c.level) << " " << c.target;
  }
}

TEST(EnvFilter, MaxLevelIsTheMostVerboseDirective) {
  // Debug wins although it holds for one target only: a caller that rejects early by this value
  // would otherwise lose the ploven_core debug records.
  EXPECT_EQ(EnvFilter::parse("warn,ploven_core=debug")->max_level(), LevelFilter::Debug);
  EXPECT_EQ(EnvFilter::parse("off")->max_level(), LevelFilter::Off);
  EXPECT_EQ(EnvFilter::at(LevelFilter::Info).max_level(), LevelFilter::Info);
}

}  // namespace
}  // namespace ploven::tracing
