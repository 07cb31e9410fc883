#include "llm/providers/event_data.h"

#include <gtest/gtest.h>

namespace ploven::llm::providers {
namespace {

TEST(EventData, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {" {\"a\": 1}\r", "{\"a\": 1}"},
      {"\xc2\xa0x\xe2\x80\x83", "x"},           // no-break space, em space
      {"\xe3\x80\x80x y\xe2\x80\xa8", "x y"},   // ideographic space, line separator
      {"\xc2\xa9x\xe2\x82\xac", "\xc2\xa9x\xe2\x82\xac"},  // copyright sign and euro sign are not space
      {"x\xe2\x80\x8b", "x\xe2\x80\x8b"},       // zero-width space has no White_Space property
      {"\xa0x\x80", "\xa0x\x80"},               // stray continuation bytes stay
  };
  for (const auto& c : cases) EXPECT_EQ(trim_event_data(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ploven::llm::providers
