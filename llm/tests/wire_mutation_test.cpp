// The readers of what remote services send, fed with mutations of valid replies and streams: each must
// give a value or its own clean error, never crash, read out of bounds (under the address sanitizer) or
// throw another exception type. Seeds are fixed: a failure names the input that shows it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "llm/pricing/fetcher.h"
#include "llm/providers/anthropic/anthropic_format.h"
#include "llm/providers/fal/fal_embeddings.h"
#include "llm/providers/fal/fal_media.h"
#include "llm/providers/fal/fal_queue.h"
#include "llm/providers/fal/fal_reply.h"
#include "llm/providers/fal/fal_stream.h"
#include "llm/providers/gemini/gemini_format.h"
#include "llm/providers/hosted/http_errors.h"
#include "llm/providers/openai/openai_format.h"
#include "llm/providers/hosted/sse.h"
#include "platform/testing/remote/mutation.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {
namespace {

using ploven::testing::expect_clean;
using ploven::testing::Mutator;

// The count asked of the Mutator for one sample, not for a whole test: a test with several samples
// multiplies it. The seven cases of FalMediaResults ask for 7 * 2500 = 17500 inputs.
constexpr std::size_t kMutations = 2500;
// Past this many failing inputs a reader's test stops: the first ones show the fault.
constexpr int kMaxFailures = 5;

// Allowed is given at the call and Read is deduced from the argument. Allowed lists the exception
// types that count as a clean refusal; with an empty list, `each_json_mutation<>`, no type is
// named and the reader has to return normally. The view given to `read` points into `input`, which
// lives for one turn of the loop, so a reader must not keep it.
template <class... Allowed, class Read>
void each_json_mutation(std::uint64_t seed, std::string_view sample, std::string_view what, Read read) {
  Mutator mutator(seed);
  int failures = 0;
  for (const std::string& input : mutator.json_mutations(sample, kMutations)) {
    // The && leaves the count alone when expect_clean returns true, so only failing inputs add up
    // and the fifth one ends the loop. The return leaves this helper, not the test: a caller with
    // more samples goes on to the next with a count from zero.
    if (!expect_clean<Allowed...>(read, input, what) && ++failures == kMaxFailures) return;
  }
}

// Feeds `body` cut at `cuts` into `feed`, calling `drain` after each piece.
template <class Feed, class Drain>
void feed_in_pieces(std::string_view body, const std::vector<std::size_t>& cuts, Feed feed, Drain drain) {
  // `from` is the start of the next piece. With cuts {3, 7} and a body of 10 bytes the pieces are
  // 0-3, 3-7 and 7-10. Cuts must be in ascending order and at most body.size(): cut - from is
  // unsigned, so a smaller cut would wrap to a huge length and feed the rest of the body. Two
  // equal cuts give an empty piece.
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    feed(body.substr(from, cut - from));
    drain();
    from = cut;
  }
  // The rest after the last cut, or the whole body when there are no cuts. It is fed even when
  // empty, so `feed` and `drain` both run at least once.
  feed(body.substr(from));
  drain();
}

// Every mutation of the stream `body`, fed in random pieces to `read(input, cuts)`.
template <class... Allowed, class Read>
void each_sse_mutation(std::uint64_t seed, std::string_view body, std::string_view what, Read read) {
  Mutator mutator(seed);
  int failures = 0;
  for (const std::string& input : mutator.sse_mutations(body, kMutations)) {
    // Drawn once per input, outside the lambda, so that a reader that goes through the text more
    // than once, as the SseReader test does with its two bounds, sees the same split each time.
    const std::vector<std::size_t> cuts = mutator.cuts(input.size());
    // The lambda turns the two-argument `read` into the one-argument form expect_clean is given.
    // It holds `cuts` by reference, which is enough because it is used only within this turn of
    // the loop.
    if (!expect_clean<Allowed...>([&](std::string_view text) { read(text, cuts); }, input, what) &&
        ++failures == kMaxFailures) {
      return;
    }
  }
}

// The events of `body` read by an SseReader (a line past its bound skipped), each handed to `on_event`.
template <class OnEvent>
void sse_events(std::string_view body, const std::vector<std::size_t>& cuts, OnEvent on_event,
                std::size_t max_line = SseReader::kDefaultMaxLine) {
  // One reader serves all the pieces of the body, so a line or an event that a cut splits is put
  // together from several feeds. A new reader per piece would lose that state.
  SseReader reader(max_line);
  feed_in_pieces(
      body, cuts, [&](std::string_view piece) { reader.feed(piece); },
      [&] {
        // One piece can complete several events or none, so the reader is asked until it has
        // nothing more to give.
        for (;;) {
          std::optional<SseEvent> event;
          try {
            // Only next() stands inside the try. What `on_event` throws therefore leaves this
            // function and reaches expect_clean instead of being taken for a long line.
            event = reader.next();
          } catch (const SseLineTooLong&) {
            // Going on here relies on next() having moved past the long line before it threw; if
            // it threw again for the same line, this loop would not end.
            continue;
          }
          // An empty result means that more bytes are needed, so control goes back to
          // feed_in_pieces for the next piece. After the last piece nothing tells the reader that
          // the body has ended, and an event it still holds as incomplete is not handed on.
          if (!event) return;
          on_event(*event);
        }
      });
}

// ---- samples ----

constexpr std::string_view kOpenAiReply = R"({
  "id": "chatcmpl-1", "object": "chat.completion", "created": 1700000000, "model": "gpt-4o-mini",
  "choices": [{"index": 0, "finish_reason": "tool_calls",
               "message": {"role": "assistant", "content": "Héllo", "reasoning_content": "think",
                           "citations": ["https://a", {"url": "https://b", "title": "B", "snippet": "s"}],
                           "tool_calls": [{"id": "call_1", "type": "function",
                                           "function": {"name": "calc", "arguments": "{\"a\": [1, 2.5e3]}"}},
                                          {"id": "call_2", "type": "function",
                                           "function": {"name": "none", "arguments": "not json"}}]}}],
  "usage": {"prompt_tokens": 12, "completion_tokens": 7, "total_tokens": 19,
            "completion_tokens_details": {"reasoning_tokens": 3}}})";

// The entries stand out of order, index 1 before index 0, and the vectors mix fractions, an
// exponent and plain integers, so that mutations start from each of these number forms.
constexpr std::string_view kOpenAiEmbeddings = R"({
  "object": "list", "model": "text-embedding-3-small",
  "data": [{"object": "embedding", "index": 1, "embedding": [0.5, -1e-3, 2]},
           {"object": "embedding", "index": 0, "embedding": [1, 0, -0.25]}],
  "usage": {"prompt_tokens": 4, "total_tokens": 4}})";

// The arguments of call_1 come in two events, `{"a"` and `: 1}`, which are JSON only when joined
// to `{"a": 1}`. Another entry has index 4294967295, the largest 32-bit unsigned value, which must
// not be used as a size to allocate, and a later call has no index at all. The two bytes C3 A9 are
// one UTF-8 character that a cut can split.
constexpr std::string_view kOpenAiStream =
    "data: {\"id\":\"c\",\"model\":\"gpt-4o\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"H\xC3\xA9\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r\",\"citations\":[\"https://a\"]}}]}\n\n"
    ": keep-alive\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"function\":{\"name\":\"calc\",\"arguments\":\"{\\\"a\\\"\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\": 1}\"}},{\"index\":4294967295,\"id\":\"x\"}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"c2\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}],\"usage\":{\"prompt_tokens\":1}}\n\n"
    "data: [DONE]\n\n";

// Text stands in two blocks with a tool call and a redacted block between them, and null occurs
// both as a field (stop_sequence) and deep inside the tool's input.
constexpr std::string_view kAnthropicReply = R"({
  "id": "msg_1", "type": "message", "role": "assistant", "model": "claude-sonnet-4",
  "content": [{"type": "thinking", "thinking": "hmm", "signature": "sig"},
              {"type": "text", "text": "Héllo "},
              {"type": "tool_use", "id": "toolu_1", "name": "calc", "input": {"a": [1, {"b": null}]}},
              {"type": "redacted_thinking", "data": "xx"},
              {"type": "text", "text": "done"}],
  "stop_reason": "tool_use", "stop_sequence": null,
  "usage": {"input_tokens": 25, "output_tokens": 9, "cache_read_input_tokens": 0}})";

// The tool input is split so that neither part is JSON by itself: `{"b": 2, ` and `"a": [1]}` join
// to `{"b": 2, "a": [1]}`. Some events have an `event:` line and others only `data:`. The error
// event comes before message_stop, so the decoder still gets input after it. When editing, mind
// that a \x escape takes in every hex digit that follows: a letter from a to f right after \xA9
// would become part of it.
constexpr std::string_view kAnthropicStream =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"model\":\"claude-x\",\"usage\":{\"input_tokens\":5,\"output_tokens\":1}}}\n\n"
    "event: content_block_start\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"thinking\",\"thinking\":\"\"}}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"Let me\"}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"signature_delta\",\"signature\":\"sig\"}}\n\n"
    "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: ping\ndata: {\"type\":\"ping\"}\n\n"
    "data: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"H\xC3\xA9llo\"}}\n\n"
    "data: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
    "data: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\",\"id\":\"tu_1\",\"name\":\"calc\",\"input\":{}}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"b\\\": 2, \"}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"\\\"a\\\": [1]}\"}}\n\n"
    "data: {\"type\":\"content_block_stop\",\"index\":2}\n\n"
    "data: {\"type\":\"content_block_start\",\"index\":3,\"content_block\":{\"type\":\"redacted_thinking\",\"data\":\"xx\"}}\n\n"
    "data: {\"type\":\"content_block_stop\",\"index\":3}\n\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\",\"stop_sequence\":null},\"usage\":{\"output_tokens\":9}}\n\n"
    "data: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n"
    "data: {\"type\":\"message_stop\"}\n\n";

// The second grounding chunk is an empty object, so the unmutated reply already has a chunk
// without `web`.
constexpr std::string_view kGeminiReply = R"({
  "candidates": [{"content": {"role": "model",
                              "parts": [{"text": "think", "thought": true},
                                        {"text": "Héllo"},
                                        {"functionCall": {"name": "calc", "args": {"a": 1}}, "thoughtSignature": "c2ln"}]},
                  "finishReason": "STOP", "index": 0,
                  "groundingMetadata": {"webSearchQueries": ["q"],
                                        "groundingChunks": [{"web": {"uri": "https://a", "title": "A"}}, {}]}}],
  "usageMetadata": {"promptTokenCount": 10, "candidatesTokenCount": 5, "totalTokenCount": 15},
  "modelVersion": "gemini-2.0-flash"})";

// Lines end in CRLF here, unlike in the other streams, so a cut can fall between the two
// characters. The third event is spread over three string literals, but they form a single `data:`
// line.
constexpr std::string_view kGeminiStream =
    "data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":\"He\"}]}}],\"modelVersion\":\"g\"}\r\n\r\n"
    "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"think\",\"thought\":true}]}}]}\r\n\r\n"
    "data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"f\",\"args\":{\"x\":[1]}}}]},"
    "\"finishReason\":\"STOP\",\"groundingMetadata\":{\"groundingChunks\":[{\"web\":{\"uri\":\"https://a\"}}]}}],"
    "\"usageMetadata\":{\"promptTokenCount\":3,\"candidatesTokenCount\":4,\"totalTokenCount\":7}}\r\n\r\n"
    "data: [DONE]\r\n\r\n";

constexpr std::string_view kFalSubmit = R"({"request_id": "req-1", "response_url": "https://queue.fal.run/m/requests/req-1",
  "status_url": "https://queue.fal.run/m/requests/req-1/status", "cancel_url": "https://queue.fal.run/m/requests/req-1/cancel",
  "queue_position": 0})";

// `error` is present but null, a different case from a missing key, and a queue position is given
// although the status is COMPLETED.
constexpr std::string_view kFalStatus = R"({"status": "COMPLETED", "queue_position": 2,
  "response_url": "https://queue.fal.run/m/requests/req-1", "metrics": {"inference_time": 1.25}, "error": null,
  "logs": [{"message": "x"}]})";

// Both `reasoning_content` and `reasoning` are set, with different texts, and the usage has input
// and output counts but no total.
constexpr std::string_view kFalChatResult = R"({"id": "x", "model": "reply/model",
  "choices": [{"message": {"content": "hi", "reasoning_content": "rc", "reasoning": "r",
                           "tool_calls": [{"id": "c1", "function": {"name": "f", "arguments": "{\"a\":1}"}}]},
               "finish_reason": "tool_calls"}],
  "usage": {"input_tokens": 10, "output_tokens": 5, "completion_tokens_details": {"reasoning_tokens": 2}}})";

// One content part has no `type` and another is a refusal. The total of 9 is not the sum 3 + 4 =
// 7; no test here compares these values, so this does not affect the outcome.
constexpr std::string_view kFalResponsesResult = R"({"output": [
  {"type": "reasoning", "content": [{"type": "reasoning_text", "text": "think"}, {"text": "more"}]},
  {"type": "message", "content": [{"type": "output_text", "text": "one"}, {"type": "refusal", "text": "no"}]},
  {"type": "function_call", "name": "f", "arguments": "{}"}],
  "usage": {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 9}})";

constexpr std::string_view kFalPromptResult = R"({"output": "text", "partial": false, "reasoning": "r", "error": null})";

// The second vector holds a string and a null and its entry has no index, so even the unmutated
// sample is irregular. A value and a ServiceError both count as clean for it.
constexpr std::string_view kFalEmbeddingsResult = R"({"data": [{"embedding": [0.5, 1, -2e-2], "index": 0},
  {"embedding": [1, "x", null]}], "usage": {"prompt_tokens": 3, "total_tokens": 3}})";

// Each `output` holds the whole text so far, not an addition. The second text does not start with
// the first, as `He` and `Hé` differ from the second byte on, while the third only adds `!` to the
// second.
constexpr std::string_view kFalPromptStream =
    "event: message\ndata: {\"output\": \"He\", \"partial\": true}\n\n"
    "data: {\"output\": \"H\xC3\xA9llo\", \"partial\": true}\n\n"
    ": comment\n\n"
    "data: {\"output\": \"H\xC3\xA9llo!\", \"partial\": false}\n\n";

// The media outputs, one sample per reader.
constexpr std::string_view kFalImages = R"({"images": [{"url": "https://i/1.png", "width": 1024, "height": 768,
  "content_type": "image/png", "file_size": 1234, "file_name": "1.png"}, {"url": "https://i/2.jpg"}],
  "seed": 42, "has_nsfw_concepts": [false, false], "timings": {"inference": 0.5}})";
// Serves two readers in FalMediaResults, upscaling and background removal.
constexpr std::string_view kFalUpscale = R"({"image": {"url": "https://u/x.png", "width": 2048, "height": 2048,
  "content_type": "image/png"}, "timings": {"inference": 1}})";
constexpr std::string_view kFalVideo = R"({"video": {"url": "https://v/x.mp4", "content_type": "video/mp4",
  "file_size": 5000000, "file_name": "x.mp4"}, "seed": 7})";
// The two files come in different shapes: `model_mesh` is an object with a url, `obj` a bare
// string.
constexpr std::string_view kFal3d = R"({"model_mesh": {"url": "https://m/x.glb", "file_size": 10,
  "content_type": "model/gltf-binary"}, "obj": "https://m/x.obj", "timings": {"inference": 2}})";
// The address occurs twice with different values, inside the `audio` object and as the bare string
// `audio_url`.
constexpr std::string_view kFalAudio = R"({"audio": {"url": "https://a/x.wav", "content_type": "audio/wav",
  "file_size": 44, "duration": 1.5}, "audio_url": "https://a/y.wav"})";
// The chunks overlap in time, the first ending at 2.5 and the second starting at 2.0, and only the
// first names a speaker.
constexpr std::string_view kFalTranscript = R"({"text": "hello there", "inferred_languages": ["en", "de"],
  "chunks": [{"text": "hello", "timestamp": [0, 2.5], "speaker": "SPEAKER_0"},
             {"text": "there", "timestamp": [2.0, 3.0]}], "diarization_segments": []})";

// Three places hold a message: `error.message`, `detail` and the top-level `message`. A mutation
// that spoils one leaves the others to be found.
constexpr std::string_view kErrorBody = R"({"error": {"message": "Rate limit reached", "type": "requests",
  "param": null, "code": "rate_limit_exceeded"}, "detail": "slow down", "message": "m"})";

// The two models have different optional prices, per_image and per_second, and `flux` also has the
// extra key `x` with an array as its value.
constexpr std::string_view kPricingFile = R"({"v": 1, "updated": "2025-01-01",
  "models": {"gpt-4o": {"input_per_million": 2.5, "output_per_million": 10, "per_image": 0.01},
             "flux": {"input_per_million": 0, "output_per_million": 0, "per_second": 0.5, "x": [1]}}})";

// ---- replies ----

TEST(WireMutation, OpenAiChatReply) {
  each_json_mutation<ServiceError>(1, kOpenAiReply, "openai reply", [](std::string_view body) {
    // Results are dropped, since only the way the call ends matters. A ServiceError from this
    // first call ends the turn, so the Extended form is read for those inputs that the Plain form
    // accepts.
    read_chat_reply(body, ReplyForm::Plain, std::chrono::steady_clock::now(), tracing::Span());
    read_chat_reply(body, ReplyForm::Extended, std::chrono::steady_clock::now(), tracing::Span());
  });
}

TEST(WireMutation, OpenAiEmbeddingsReply) {
  each_json_mutation<ServiceError>(2, kOpenAiEmbeddings, "openai embeddings",
                                  [](std::string_view body) { read_embedding_reply(body); });
}

TEST(WireMutation, AnthropicReply) {
  each_json_mutation<ServiceError>(3, kAnthropicReply, "anthropic reply", [](std::string_view body) {
    // The conversion runs only on replies that read_anthropic_response accepted, so it is tried
    // with documents that parse but have odd or missing fields.
    anthropic_model_response(read_anthropic_response(body));
  });
}

TEST(WireMutation, GeminiReply) {
  each_json_mutation<ServiceError>(4, kGeminiReply, "gemini reply", [](std::string_view body) {
    GeminiResponse reply = read_gemini_reply_body(body);
    // Must come before the next line, which moves the reply away; after that its content can no
    // longer be relied on.
    gemini_stream_chunk(reply);
    gemini_model_response(std::move(reply));
  });
}

TEST(WireMutation, FalQueueReplies) {
  each_json_mutation<ServiceError>(5, kFalSubmit, "fal submit", [](std::string_view body) { read_fal_submit_reply(body); });
  each_json_mutation<ServiceError>(6, kFalStatus, "fal status", [](std::string_view body) {
    // The status that was read is also written back as JSON, so strange values that pass the
    // reader go through the writer too.
    fal_status_json(read_fal_status_reply(body));
  });
}

TEST(WireMutation, FalLanguageModelResults) {
  const struct {
    std::string_view sample;
    FalReplyFormat format;
  } cases[] = {{kFalChatResult, FalReplyFormat::OpenAiChat},
               {kFalResponsesResult, FalReplyFormat::OpenAiResponses},
               {kFalPromptResult, FalReplyFormat::PromptString}};
  // The three cases take the seeds 7, 8 and 9; the embeddings below use 10. A fourth case would
  // reach 10 as well.
  std::uint64_t seed = 7;
  for (const auto& c : cases) {
    // Each sample through every format: a service may answer in another one than asked.
    each_json_mutation<ServiceError>(seed++, c.sample, "fal result", [&](std::string_view body) {
      // The case's own format comes first and then once more in the full list, so four conversions
      // are tried for each input.
      for (FalReplyFormat format : {c.format, FalReplyFormat::OpenAiChat, FalReplyFormat::OpenAiResponses,
                                    FalReplyFormat::PromptString}) {
        // Caught for each format, so that a refusal by one does not keep the input from the next.
        // Other exception types pass through to expect_clean and count as failures.
        try {
          // The body is parsed anew for each format, so each conversion gets its own fresh result
          // and none depends on what an earlier one did with it.
          fal_llm_reply_to_response("m", format, read_fal_result_body(body));
        } catch (const ServiceError&) {
        }
      }
    });
  }
  each_json_mutation<ServiceError>(10, kFalEmbeddingsResult, "fal embeddings", [](std::string_view body) {
    fal_embeddings_response("m", read_fal_result_body(body));
  });
}

TEST(WireMutation, FalMediaResults) {
  // Wraps a parsed body in a ComputeResult with only `output` set, the form in which the media
  // readers take it. A body that does not parse throws here, before the media reader runs.
  const auto job = [](std::string_view body) {
    ComputeResult result;
    result.output = read_fal_result_body(body);
    return result;
  };
  // The readers are wrapped in lambdas that drop the result, which gives them all one signature.
  // The lambdas must capture nothing, or they would not convert to the plain function pointer
  // stored here.
  const struct {
    std::string_view sample;
    void (*read)(ComputeResult);
  } cases[] = {
      {kFalImages, [](ComputeResult r) { fal_image_result(std::move(r)); }},
      {kFalUpscale, [](ComputeResult r) { fal_upscale_result(std::move(r)); }},
      {kFalUpscale, [](ComputeResult r) { fal_background_removal_result(std::move(r)); }},
      {kFalVideo, [](ComputeResult r) { fal_video_result(std::move(r)); }},
      {kFal3d, [](ComputeResult r) { fal_3d_result(std::move(r)); }},
      {kFalAudio, [](ComputeResult r) { fal_audio_result(std::move(r)); }},
      {kFalTranscript, [](ComputeResult r) { fal_transcription_result(std::move(r)); }},
  };
  // Seven cases use the seeds 20 to 26, which leaves room for three more before the 30 of the next
  // test.
  std::uint64_t seed = 20;
  for (const auto& c : cases) {
    each_json_mutation<ServiceError>(seed++, c.sample, "fal media", [&](std::string_view body) { c.read(job(body)); });
  }
}

TEST(WireMutation, ErrorBodiesAndRetryAfter) {
  // The empty list allows no exception: both functions have to cope with a body of any shape,
  // because they run when a request has already failed and their result is the error to report.
  each_json_mutation<>(30, kErrorBody, "error body", [](std::string_view body) {
    parse_error_body(body);
    // Pieces of the mutated body serve as header values too. substr from position 0 cuts the
    // length to what is there and does not throw, even for an empty body.
    const std::vector<HeaderPair> headers{{"Retry-After", std::string(body.substr(0, 40))},
                                          {"x-request-id", std::string(body.substr(0, 8))}};
    provider_http_error("openai", "https://api.example/v1/chat/completions", 429, headers, body);
  });
  Mutator mutator(31);
  // The whole mutated array text is used as the header value, brackets and quotes included, not
  // its single elements.
  for (const std::string& value :
       mutator.json_mutations(R"(["2", "0.25", "2e1", "1e400", "-0", "Wed, 21 Oct 2015 07:28:00 GMT"])", kMutations)) {
    // Failures are not counted here, so unlike the helpers this loop runs through all its inputs.
    expect_clean<>([](std::string_view text) { parse_retry_after(std::vector<HeaderPair>{{"retry-after", std::string(text)}}); },
                   value, "retry-after");
  }
}

TEST(WireMutation, PricingDocuments) {
  each_json_mutation<ServiceError>(40, kPricingFile, "pricing file", [](std::string_view body) { pricing::read_pricing_file(body); });
  // A single entry without the `models` object around it, as this reader takes the prices of one
  // model. It has its own seed and sample because mutations of the full file mostly change other
  // parts.
  each_json_mutation<ServiceError>(41, R"({"input_per_million": 2, "output_per_million": 10.5, "per_second": 1e-3})",
                                  "pricing entry", [](std::string_view body) { pricing::read_pricing_entry(body); });
}

// ---- streams ----

TEST(WireMutation, SseReader) {
  // No exception type is allowed although next() may throw SseLineTooLong: sse_events catches that
  // one itself.
  each_sse_mutation<>(50, kAnthropicStream, "sse", [](std::string_view body, const std::vector<std::size_t>& cuts) {
    // A small bound as well, so that over-long lines are cut in every state.
    for (std::size_t max_line : {SseReader::kDefaultMaxLine, std::size_t{40}}) {
      sse_events(
          body, cuts,
          [](const SseEvent& event) {
            // The only check of a value in these tests; the others look just at how a call ends.
            EXPECT_EQ(event.data.find('\n'), std::string::npos);
          },
          max_line);
    }
  });
}

TEST(WireMutation, OpenAiStream) {
  each_sse_mutation<>(51, kOpenAiStream, "openai stream", [](std::string_view body, const std::vector<std::size_t>& cuts) {
    // This reader takes the raw bytes itself, so the pieces go to it directly and not through
    // sse_events.
    OaiStreamReader reader;
    feed_in_pieces(
        body, cuts, [&](std::string_view piece) { reader.feed(piece); },
        [&] {
          for (;;) {
            try {
              // A false result means that more bytes are needed. After a ServiceError the loop
              // asks again, which ends only if next() has already consumed the event that it
              // refused.
              if (!reader.next()) return;
            } catch (const ServiceError&) {
            }
          }
        });
    // Called once, after the last piece. It stands outside the try and no exception type is
    // allowed, so finish() must not throw even when the stream breaks off in the middle of an
    // event.
    reader.finish();
  });
}

TEST(WireMutation, AnthropicStream) {
  each_sse_mutation<>(52, kAnthropicStream, "anthropic stream", [](std::string_view body, const std::vector<std::size_t>& cuts) {
    AnthropicStreamDecoder decoder;
    sse_events(body, cuts, [&](const SseEvent& event) {
      // The catch is per event, so the same decoder goes on with the next one after a refusal. It
      // therefore has to stay usable after it has thrown, for example when a block start was
      // refused and the deltas for that block still follow.
      try {
        decoder.on_event(event.event, event.data);
      } catch (const ServiceError&) {
      }
    });
  });
}

TEST(WireMutation, GeminiStream) {
  each_sse_mutation<>(53, kGeminiStream, "gemini stream", [](std::string_view body, const std::vector<std::size_t>& cuts) {
    // One decoder per input, kept over all its events, so that what a damaged event leaves behind
    // meets the later ones but does not reach the next input.
    GeminiStreamDecoder decoder;
    sse_events(body, cuts, [&](const SseEvent& event) {
      try {
        decoder.on_event(event.event, event.data);
      } catch (const ServiceError&) {
      }
    });
  });
}

TEST(WireMutation, FalPromptStream) {
  each_sse_mutation<>(54, kFalPromptStream, "fal stream", [](std::string_view body, const std::vector<std::size_t>& cuts) {
    FalPromptStreamParser parser;
    // Named because it is needed twice, after each piece and again after finish(). As in the
    // OpenAI test, it ends only if next() moves on after throwing.
    const auto drain = [&] {
      for (;;) {
        try {
          if (!parser.next()) return;
        } catch (const ServiceError&) {
        }
      }
    };
    feed_in_pieces(body, cuts, [&](std::string_view piece) { parser.feed(piece); }, drain);
    // The order matters: finish() tells the parser that no more bytes will come, and the drain
    // after it reads whatever that makes available. An exception from finish() itself is not
    // caught and counts as a failure.
    parser.finish();
    drain();
  });
}

}  // namespace
}  // namespace ploven::llm::providers
