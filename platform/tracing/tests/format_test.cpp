/*
 * Pins the exact text of log output, first for single values through append_value and then for
 * whole lines through FmtLayer. make_event fixes the message, target and time, so expected lines
 * can be literals. format is checked by what it returns, on_event by what reaches the sink.
 */
#include "platform/tracing/format.h"

#include <gtest/gtest.h>

#include <regex>

namespace ploven::tracing {
namespace {

TEST(FieldValue, RendersLikeLogLines) {
  struct Case {
    Field field;
    const char* text;
  };
  const Case cases[] = {
      {{"s", "plain"}, "\"plain\""},
      {{"s", std::string("a\"b\\c\nd\x01")}, "\"a\\\"b\\\\c\\nd\\u{1}\""},
      {{"i", -3}, "-3"},
      {{"u", 18446744073709551615ull}, "18446744073709551615"},
      {{"f", 100.0}, "100.0"},
      {{"f", 0.1}, "0.1"},
      {{"f", 1e16}, "1e+16"},
      {{"b", true}, "true"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_value(out, c.field.value);
    EXPECT_EQ(out, c.text);
  }
  // A plain 5 is signed and 5u unsigned, so they land in different alternatives;
  // 18446744073709551615 above is 2^64 - 1, too large for the signed one.
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(Field("n", 5).value));
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(Field("n", 5u).value));
  EXPECT_TRUE(std::holds_alternative<std::string>(Field("n", std::string_view("x")).value));
}

// The record only views fields and parent, so both must outlive it. The time is 1700000000 seconds
// and 123456 microseconds after the epoch, hence 22:13:20.123456Z in the lines.
EventRecord make_event(Level level, std::span<const Field> fields, const SpanRecord* parent) {
  return {{level, "ploven_core::event_loop", "event", false}, "step failed", fields, parent,
          std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'456))};
}

TEST(FmtLayer, PlainLineHasTimeLevelSpansTargetMessageAndFields) {
  auto run = std::make_shared<SpanRecord>(1, nullptr, Level::Info, "t", "workflow.run",
                                          std::vector<Field>{{"workflow_name", "demo"}});
  SpanRecord step(2, run, Level::Info, "t", "workflow.step", {});
  const Field fields[] = {{"step_name", "a"}, {"duration_ms", 12u}};
  FmtLayer layer(false, [](std::string_view) {});
  // Spans run from the outermost in, and one without fields gets no braces. WARN is padded to the
  // width of ERROR, hence its two leading spaces.
  EXPECT_EQ(layer.format(make_event(Level::Warn, fields, &step)),
            "2023-11-14T22:13:20.123456Z  WARN workflow.run{workflow_name=\"demo\"}:workflow.step: "
            "ploven_core::event_loop: step failed step_name=\"a\" duration_ms=12\n");
  EXPECT_EQ(layer.format(make_event(Level::Error, {}, nullptr)),
            "2023-11-14T22:13:20.123456Z ERROR ploven_core::event_loop: step failed\n");
}

TEST(FmtLayer, ColourWrapsLevelInAnsiCodes) {
  std::string written;
  FmtLayer layer(true, [&](std::string_view line) { written.append(line); });
  layer.on_event(make_event(Level::Warn, {}, nullptr));
  EXPECT_NE(written.find("\x1b[33mWARN\x1b[0m"), std::string::npos) << written;
  EXPECT_EQ(written.back(), '\n');
}

}  // namespace
}  // namespace ploven::tracing
