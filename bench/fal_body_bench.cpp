// Request bodies built per second in C++ for fal's three language-model body forms (OpenAI chat,
// Responses, prompt string), against the OpenAI provider's chat body writer in the same run as the
// baseline. The request is a typical agent turn: a system prompt, eight user/assistant turns, a tool call
// with its result and two tools. Each figure is the best of several rounds, so a busy machine lowers all
// of them alike and the ratios stay meaningful; the bodies are also written to text, as the sender does.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "llm/providers/fal/fal_body.h"
#include "llm/providers/openai/openai_format.h"
#include "platform/codec/json.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ploven;
using llm::providers::FalLlmEndpoint;

constexpr int kBodies = 20'000;
constexpr int kRounds = 7;

llm::ModelRequest make_request() {
  llm::ModelRequest request;
  request.messages.push_back(llm::ChatMessage::text(llm::Role::System, "You are a careful assistant."));
  for (int i = 0; i < 8; ++i) {
    request.messages.push_back(llm::ChatMessage::text(llm::Role::User, "Question number " + std::to_string(i) + "?"));
    request.messages.push_back(
        llm::ChatMessage::text(llm::Role::Assistant, "An answer of a few words, number " + std::to_string(i) + "."));
  }
  llm::ChatMessage call = llm::ChatMessage::text(llm::Role::Assistant, "");
  call.tool_calls = {llm::ToolCall{"call-1", "lookup", codec::parse_json(R"({"query": "weather", "days": 3})")}};
  request.messages.push_back(call);
  llm::ChatMessage result = llm::ChatMessage::text(llm::Role::Tool, "sunny, 21 degrees");
  result.tool_call_id = "call-1";
  request.messages.push_back(result);
  for (const char* name : {"lookup", "search"}) {
    request.tools.push_back(llm::ToolDefinition{
        name, "Looks things up", codec::parse_json(R"({"type": "object", "properties": {"query": {"type": "string"}}})")});
  }
  request.temperature = 0.7F;
  request.max_tokens = 512;
  return request;
}

double best_rate(const std::function<codec::Json()>& build) {
  double best = 0;
  std::size_t bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < kBodies; ++i) bytes += codec::to_json_string(build()).size();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, kBodies / seconds);
  }
  if (bytes == 0) std::fprintf(stderr, "no bytes written\n");
  return best;
}

}  // namespace

int main() {
  const llm::ModelRequest request = make_request();
  const llm::providers::FalLlmSettings settings{"anthropic/claude-sonnet-4.5", {}, true};
  std::printf("%d bodies per round, best of %d rounds\n", kBodies, kRounds);
  std::printf("%-36s %12s %8s\n", "case", "bodies/s", "vs base");
  const double base = best_rate([&] { return llm::providers::openai_build_chat_body("gpt-4o", request, false); });
  std::printf("%-36s %12.0f %8s\n", "baseline: OpenAI chat body", base, "1.00");
  const struct {
    const char* name;
    std::function<codec::Json()> build;
  } cases[] = {
      {"fal OpenAI chat body", [&] { return llm::providers::fal_openai_chat_body(settings, request); }},
      {"fal Responses body", [&] { return llm::providers::fal_responses_body(settings, request); }},
      {"fal prompt-string body",
       [&] { return llm::providers::fal_prompt_flatten(settings.model, request, llm::providers::PromptModality::Text); }},
  };
  for (const auto& c : cases) {
    const double rate = best_rate(c.build);
    std::printf("%-36s %12.0f %8.2f\n", c.name, rate, rate / base);
  }
  return 0;
}
