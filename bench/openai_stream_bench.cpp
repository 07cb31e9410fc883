// Streamed chat chunks parsed per second in C++: an OpenAI-format server-sent-event body of 10,000 small
// chunks, fed to the stream reader in network-sized pieces (1,400 bytes, and one byte-odd split of 997
// bytes that cuts lines and characters), against a baseline in the same run that only finds the lines
// and parses each payload into a generic JSON value. The goal is at least 200,000 chunks per second.
// On a busy machine the figures fall with the CPU share the process gets; the ratio stays meaningful.
// The Anthropic and Gemini streams are measured the same way (their bodies as those services send them,
// read by the shared SSE reader and each format's decoder); their goal is a parse cost per chunk within
// 1.5 times the OpenAI format's, that is a rate of at least 0.67 of the OpenAI reader's.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "llm/providers/anthropic/anthropic_format.h"
#include "llm/providers/gemini/gemini_format.h"
#include "llm/providers/openai/openai_format.h"
#include "llm/providers/hosted/sse.h"
#include "platform/codec/json.h"

namespace {

using Clock = std::chrono::steady_clock;
using ploven::llm::providers::OaiStreamReader;

constexpr int kChunks = 10'000;
constexpr int kRounds = 15;

// The text deltas of every stream, in turn.
const char* const kWords[] = {"Hello", " wor", "ld", " caf\xC3\xA9", " \xE2\x82\xAC", " and", " so", " on"};

// kChunks events: each `before`, the next word, then `after`.
std::string text_events(std::string_view before, std::string_view after) {
  std::string body;
  for (int i = 0; i < kChunks; ++i) {
    body += before;
    body += kWords[i % 8];
    body += after;
  }
  return body;
}

std::string make_body() {
  return text_events("data: {\"id\":\"chatcmpl-123\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
                     "\"model\":\"gpt-4o-mini\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"",
                     "\"},\"finish_reason\":null}]}\n\n") +
         "data: [DONE]\n\n";
}

double best_rate(const std::string& body, std::size_t piece, bool baseline) {
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::size_t items = 0;
    const auto start = Clock::now();
    if (baseline) {
      std::size_t at = 0;
      while (true) {
        const void* lf = std::memchr(body.data() + at, '\n', body.size() - at);
        if (lf == nullptr) break;
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - body.data());
        std::string_view line(body.data() + at, end - at);
        at = end + 1;
        if (line.starts_with("data: {")) {
          const auto value = ploven::codec::parse_json(line.substr(6));
          items += value.is_object() ? 1 : 0;
        }
      }
    } else {
      OaiStreamReader reader;
      for (std::size_t at = 0; at < body.size(); at += piece) {
        reader.feed(std::string_view(body).substr(at, piece));
        while (auto chunk = reader.next()) items += chunk->delta ? 1 : 0;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (items != kChunks) std::fprintf(stderr, "unexpected item count %zu\n", items);
    best = std::max(best, static_cast<double>(items) / seconds);
  }
  return best;
}

std::string make_anthropic_body() {
  std::string body =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\","
      "\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5\",\"content\":[],\"usage\":{\"input_tokens\":8,"
      "\"output_tokens\":1}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
      "{\"type\":\"text\",\"text\":\"\"}}\n\n";
  body += text_events("event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
                      "{\"type\":\"text_delta\",\"text\":\"",
                      "\"}}\n\n");
  body += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n";
  return body;
}

std::string make_gemini_body() {
  return text_events("data: {\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"",
                     "\"}],\"role\": \"model\"},\"index\": 0}],\"usageMetadata\": {\"promptTokenCount\": 8,"
                     "\"totalTokenCount\": 8},\"modelVersion\": \"gemini-2.5-flash\","
                     "\"responseId\": \"kXf0aLz1Ou\"}\r\n\r\n");
}

// Chunks per second of one round of a format's decoder over the shared SSE reader, fed in `piece`-byte
// pieces.
template <class Decoder>
double decoder_round(const std::string& body, std::size_t piece) {
  std::size_t items = 0;
  const auto start = Clock::now();
  ploven::llm::providers::SseReader sse;
  Decoder decoder;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    sse.feed(std::string_view(body).substr(at, piece));
    while (auto event = sse.next()) {
      if (auto chunk = decoder.on_event(event->event, event->data)) items += chunk->delta ? 1 : 0;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (items != kChunks) std::fprintf(stderr, "unexpected item count %zu\n", items);
  return static_cast<double>(items) / seconds;
}

double openai_round(const std::string& body, std::size_t piece) {
  std::size_t items = 0;
  const auto start = Clock::now();
  OaiStreamReader reader;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    reader.feed(std::string_view(body).substr(at, piece));
    while (auto chunk = reader.next()) items += chunk->delta ? 1 : 0;
  }
  return static_cast<double>(items) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const std::string body = make_body();
  std::printf("body: %zu bytes, %d chunks; best of %d rounds\n", body.size(), kChunks, kRounds);
  const double base = best_rate(body, 0, true);
  std::printf("%-40s %14s %8s\n", "case", "chunks/s", "vs base");
  std::printf("%-40s %14.0f %8s\n", "baseline: lines + generic JSON parse", base, "1.00");
  for (const std::size_t piece : {std::size_t{1400}, std::size_t{997}, std::size_t{64}}) {
    const double ours = best_rate(body, piece, false);
    const std::string name = "OaiStreamReader, " + std::to_string(piece) + "-byte pieces";
    std::printf("%-40s %14.0f %8.2f\n", name.c_str(), ours, ours / base);
  }
  // The three formats take turns within each round, so that a change in the machine's load touches all.
  const std::string anthropic_body = make_anthropic_body();
  const std::string gemini_body = make_gemini_body();
  double openai = 0, anthropic = 0, gemini = 0;
  for (int round = 0; round < kRounds; ++round) {
    openai = std::max(openai, openai_round(body, 1400));
    anthropic = std::max(anthropic, decoder_round<ploven::llm::providers::AnthropicStreamDecoder>(anthropic_body, 1400));
    gemini = std::max(gemini, decoder_round<ploven::llm::providers::GeminiStreamDecoder>(gemini_body, 1400));
  }
  std::printf("\n%-40s %14s %8s\n", "formats in turn, 1400-byte pieces", "chunks/s", "vs OpenAI");
  std::printf("%-40s %14.0f %8s\n", "OpenAI chunks", openai, "1.00");
  std::printf("%-40s %14.0f %8.2f\n", "Anthropic events", anthropic, anthropic / openai);
  std::printf("%-40s %14.0f %8.2f\n", "Gemini events", gemini, gemini / openai);
  return 0;
}
