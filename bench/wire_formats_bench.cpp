// The parse cost of one streamed event in the Anthropic and Gemini wire formats: the decoder's work per
// event (read the event's record, make the chunk) against reading the same data into a plain JSON value
// (the least any decoder must do), measured in the same run. Each case runs in rounds; the best round
// gives the figure and the slowest shows how a busy machine spreads it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "llm/providers/anthropic_format.h"
#include "llm/providers/gemini_format.h"
#include "platform/codec/json.h"

namespace {

using namespace ploven;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr int kEventsPerRound = 200'000;

template <class Body>
std::pair<double, double> ns_per_event(Body&& body) {
  std::vector<double> rounds;
  for (int r = 0; r < kRounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < kEventsPerRound; ++i) body();
    const std::chrono::duration<double, std::nano> took = Clock::now() - start;
    rounds.push_back(took.count() / kEventsPerRound);
  }
  std::sort(rounds.begin(), rounds.end());
  return {rounds.front(), rounds.back()};
}

volatile std::size_t sink = 0;

void consume(const std::optional<llm::StreamChunk>& chunk) {
  if (chunk && chunk->delta) sink = sink + chunk->delta->size();
  if (chunk) sink = sink + chunk->tool_calls.size();
}

struct Case {
  const char* name;
  std::string data;
  bool anthropic;
};

}  // namespace

int main() {
  const std::vector<Case> cases = {
      {"anthropic text_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello, how can I help you "}})", true},
      {"anthropic input_json_delta",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"location\": \"San Fra"}})",
       true},
      {"gemini text chunk",
       R"({"candidates":[{"content":{"parts":[{"text":"Hello, how can I help you "}],"role":"model"},"index":0}],)"
       R"("usageMetadata":{"promptTokenCount":8,"candidatesTokenCount":6,"totalTokenCount":14},)"
       R"("modelVersion":"gemini-2.5-flash","responseId":"kXf0aLz1Ou-qz7IPqcOJ6Ag"})",
       false},
  };
  std::printf("ns per event, best of %d rounds of %d (slowest round in brackets); ratio = decoder / plain JSON read\n",
              kRounds, kEventsPerRound);
  std::printf("%-28s %18s %18s %7s\n", "case", "decoder", "plain JSON", "ratio");
  for (const Case& c : cases) {
    llm::providers::AnthropicStreamDecoder anthropic;
    llm::providers::GeminiStreamDecoder gemini;
    // An open tool_use block takes the fragments, as in a real stream.
    consume(anthropic.on_event("", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"n"}})"));
    const auto decoder = ns_per_event([&] {
      consume(c.anthropic ? anthropic.on_event("content_block_delta", c.data) : gemini.on_event("", c.data));
    });
    const auto plain = ns_per_event([&] { sink = sink + codec::parse_json(c.data).is_object(); });
    std::printf("%-28s %8.0f [%7.0f] %8.0f [%7.0f] %7.2f\n", c.name, decoder.first, decoder.second, plain.first,
                plain.second, decoder.first / plain.first);
  }
  return 0;
}
