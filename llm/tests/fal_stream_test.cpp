// The prompt-string event stream of fal's routers.
#include <gtest/gtest.h>

#include "llm/providers/fal/fal_stream.h"
#include "platform/error/error.h"

namespace ploven::llm::providers {
namespace {

/// Feeds the pieces one by one and collects what each poll yields: "delta|finish" per chunk, "!" + the
/// error text for an error.
std::vector<std::string> run(const std::vector<std::string>& pieces) {
  FalPromptStreamParser parser;
  std::vector<std::string> out;
  const auto drain = [&] {
    while (true) {
      try {
        auto chunk = parser.next();
        if (!chunk) return;
        out.push_back(chunk->delta.value_or("<none>") + "|" + chunk->finish_reason.value_or(""));
      } catch (const ServiceError& e) {
        out.push_back(std::string("!") + e.what());
      }
    }
  };
  for (const auto& piece : pieces) {
    parser.feed(piece);
    drain();
  }
  parser.finish();
  drain();
  return out;
}

using Out = std::vector<std::string>;

TEST(FalPromptStream, DeltasFromCumulativeOutput) {
  EXPECT_EQ(run({"data: {\"output\": \"He\", \"partial\": true}\n\n", "data: {\"output\": \"Hello\", \"partial\": false}\n\n",
                 "data: {\"output\": \"Hello!!\", \"partial\": false}\n\n"}),
            (Out{"He|", "llo|stop"}));
  // Repeated text: nothing while partial, a bare stop when final.
  EXPECT_EQ(run({"data: {\"output\": \"Hi\"}\n\ndata: {\"output\": \"Hi\", \"partial\": true}\n\n"
                 "data: {\"output\": \"Hi\", \"partial\": false}\n\n"}),
            (Out{"Hi|", "<none>|stop"}));
}

TEST(FalPromptStream, EventsSplitAndJoinedAnywhere) {
  const std::string both = "data: {\"output\": \"a\"}\n\ndata: {\"output\": \"ab\"}\n\n";
  EXPECT_EQ(run({both}), (Out{"a|", "b|"}));
  for (std::size_t cut = 1; cut < both.size(); ++cut) {
    EXPECT_EQ(run({both.substr(0, cut), both.substr(cut)}), (Out{"a|", "b|"})) << cut;
  }
  // A character split between reads arrives whole.
  const std::string euro = "data: {\"output\": \"\xE2\x82\xAC\"}\n\n";
  EXPECT_EQ(run({euro.substr(0, 19), euro.substr(19)}), (Out{"\xE2\x82\xAC|"}));
}

TEST(FalPromptStream, LineRules) {
  EXPECT_EQ(run({"event: x\r\ndata:{\"output\": \"a\"}\r\n\n"}), (Out{"a|"}));
  EXPECT_EQ(run({"data: [DONE]\n\ndata: not json\n\ndata: []\n\ndata: {}\n\n: comment\n\n"}), Out{});
  // Each data line is its own object; once one yields, the rest of the event is dropped.
  EXPECT_EQ(run({"data: {\"output\": \"a\"}\ndata: {\"output\": \"abc\"}\n\ndata: {\"output\": \"ab\"}\n\n"}),
            (Out{"a|", "b|"}));
  // An event cut off by the end of the body is never parsed.
  EXPECT_EQ(run({"data: {\"output\": \"a\"}\n\ndata: {\"output\": \"ab\", \"partial\": false}"}), (Out{"a|"}));
}

TEST(FalPromptStream, ErrorsEndTheStream) {
  EXPECT_EQ(run({"data: {\"output\": \"a\"}\n\ndata: {\"error\": \"bad prompt\"}\n\ndata: {\"output\": \"ab\"}\n\n"}),
            (Out{"a|", "!request failed: fal: bad prompt"}));
  EXPECT_EQ(run({"data: {\"error\": 5, \"output\": \"x\"}\n\n"}), (Out{"x|"}));
  // An output that does not extend the delivered text is cut by byte count and stays valid UTF-8.
  EXPECT_EQ(run({"data: {\"output\": \"ab\"}\n\n", "data: {\"output\": \"a\xC3\xA9z\"}\n\n"}), (Out{"ab|", "\xEF\xBF\xBDz|"}));
}

}  // namespace
}  // namespace ploven::llm::providers
