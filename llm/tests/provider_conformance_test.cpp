// What every hosted chat provider must do alike, run as one table against each of them over the mock
// provider server: a whole reply and a stream read, the key sent where its service wants it, the statuses
// mapped onto the same model errors, a transport failure mid-stream thrown by the stream as a stream error, a retry
// wrapper that really sends the request again after a retryable failure (and not after a final one), and
// `with_retry_config` copies that record the configuration and share the client.

#include <gtest/gtest.h>

#include <functional>

#include "llm/providers/anthropic/anthropic.h"
#include "llm/providers/openai/azure.h"
#include "llm/providers/gemini/gemini.h"
#include "llm/providers/openai/openai.h"
#include "llm/providers/openai/openai_compat_provider.h"
#include "llm/retry/retry_model.h"
#include "platform/testing/remote/mock_provider.h"
#include "llm/tests/support/service_error.h"
#include "platform/codec/text.h"
#include "platform/runtime/runtime.h"

namespace ploven::llm::providers {
namespace {

using testing::error_of;
using ploven::testing::MockSession;

/// One provider under the table: how to build it over a session, where it posts, how its key travels,
/// and a whole reply and a streamed reply that both say "hello".
struct ProviderCase {
  // Also becomes the suffix of the generated test names, so it must be unique and limited to
  // characters GoogleTest accepts there.
  const char* name;
  // A factory rather than a finished provider, because the base URL is known only once a test has
  // opened its session.
  std::function<std::shared_ptr<HostedChatModel>(const MockSession&)> make;
  std::string complete_path;
  std::string stream_path;
  std::pair<std::string, std::string> key_header;  // lower-case name
  std::string reply;
  std::string stream;
  /// The provider name its HTTP errors carry.
  std::string provider;
};

const std::string kOaiReply = R"({"model":"m","choices":[{"message":{"content":"hello"},"finish_reason":"stop"}]})";
// The text is split over two events, so a reader that stops after the first one yields "hel" and
// fails.
const std::string kOaiStream =
    "data: {\"choices\":[{\"delta\":{\"content\":\"hel\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";

// Each row gives its provider a different key, so a key sent under the wrong header or by the
// wrong case shows up in the log. Most rows post whole and streamed requests to the same path,
// while Gemini uses two, so the tests have to work with both arrangements.
std::vector<ProviderCase> provider_cases() {
  return {
      {"OpenAi",
       [](const MockSession& m) {
         return std::make_shared<OpenAiProvider>("k1", m.base() + "/v1", "gpt-4.1", provider_http_client());
       },
       "/v1/chat/completions", "/v1/chat/completions", {"authorization", "Bearer k1"}, kOaiReply, kOaiStream, "openai"},
      {"Azure",
       [](const MockSession& m) {
         // The deployment name `dep` appears in the path, where the other OpenAI-style rows have a
         // fixed one.
         return std::make_shared<AzureOpenAiProvider>("k2", "res", "dep", "2024-01-01", m.base(), provider_http_client());
       },
       "/openai/deployments/dep/chat/completions", "/openai/deployments/dep/chat/completions", {"api-key", "k2"},
       kOaiReply, kOaiStream, "azure"},
      {"OpenAiCompat",
       [](const MockSession& m) {
         OpenAiCompatConfig config;
         // This configured name is what the provider's HTTP errors must carry, hence "local" at
         // the end of the row.
         config.provider_name = "local";
         config.base_url = m.base() + "/v1";
         config.api_key = "k3";
         config.default_model = "llama";
         // Sends the key bare under a header of the caller's choice, in contrast to the `Bearer`
         // prefix of the OpenAI row.
         config.auth_method = AuthMethod{AuthMethod::Kind::ApiKeyHeader, "x-api-token"};
         return std::make_shared<OpenAiCompatProvider>(config, provider_http_client());
       },
       "/v1/chat/completions", "/v1/chat/completions", {"x-api-token", "k3"}, kOaiReply, kOaiStream, "local"},
      {"Anthropic",
       [](const MockSession& m) {
         return std::make_shared<AnthropicProvider>("k4", m.base() + "/v1", "claude", provider_http_client());
       },
       "/v1/messages", "/v1/messages", {"x-api-key", "k4"},
       R"({"model":"claude","content":[{"type":"text","text":"hello"}],"stop_reason":"end_turn"})",
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
       "\"text\":\"hel\"}}\n\nevent: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
       "{\"type\":\"text_delta\",\"text\":\"lo\"}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
       "anthropic"},
      {"Gemini",
       [](const MockSession& m) {
         return std::make_shared<GeminiProvider>("k5", m.base() + "/v1beta", "gem", provider_http_client());
       },
       "/v1beta/models/gem:generateContent", "/v1beta/models/gem:streamGenerateContent", {"x-goog-api-key", "k5"},
       R"({"candidates":[{"content":{"parts":[{"text":"hello"}]},"finishReason":"STOP"}]})",
       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"hel\"}]}}]}\n\n"
       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"lo\"}]},\"finishReason\":\"STOP\"}]}\n\n",
       "gemini"},
  };
}

// Drives a task to completion on the calling thread. An exception thrown by the task comes out of
// this call, which the error tests depend on.
template <class T>
T run(rt::Task<T> task) {
  return rt::block_on(std::move(task));
}

ModelRequest hello() {
  ModelRequest request;
  request.messages.push_back(ChatMessage::text(Role::User, "hi"));
  return request;
}

// Quotes and escapes the text as a JSON string, so bodies holding quotes and newlines can be
// placed inside a script entry.
std::string json_text(const std::string& text) { return codec::to_json_string(codec::Json(text)); }

// Builds one scripted answer. `headers` is inserted as raw JSON, an array of name and value pairs,
// while `body` is escaped here and must be passed plain.
std::string reply(const std::string& body, int status = 200, const std::string& headers = "[]") {
  return R"({"status": )" + std::to_string(status) + R"(, "headers": )" + headers + R"(, "body": )" + json_text(body) +
         "}";
}

std::string streamed(const std::string& body) {
  // Cut inside the first event's data line and between events.
  return R"({"status": 200, "headers": [["Content-Type", "text/event-stream"]], "body": )" + json_text(body) +
         R"(, "split": [5, 40]})";
}

std::string text_of(ChunkStreamPtr stream) {
  // The stream is passed as a parameter, so the coroutine owns it and it outlives every
  // suspension. A chunk without text counts as empty.
  return run([](ChunkStreamPtr stream) -> rt::Task<std::string> {
    std::string text;
    while (auto chunk = co_await stream->next()) text += chunk->delta.value_or("");
    co_return text;
  }(std::move(stream)));
}

// Lowers the logged names but not `name`, so callers must pass it in lower case. The first match
// wins, and a missing header gives no value, which compares unequal to any expected string.
std::optional<std::string> header(const ploven::testing::LoggedRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (codec::ascii_lower(key) == name) return value;
  }
  return std::nullopt;
}

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ProviderCase& c, std::ostream* out) { *out << c.name; }

class ProviderConformance : public ::testing::TestWithParam<ProviderCase> {};

TEST_P(ProviderConformance, ReadsWholeAndStreamedRepliesSendingItsKey) {
  const ProviderCase& c = GetParam();
  MockSession mock;
  mock.script("POST", c.complete_path, {reply(c.reply)});
  mock.script("POST", c.stream_path, {streamed(c.stream)});
  // Where both paths are the same, the two scripts form one queue, so the whole reply must be
  // requested before the stream.
  auto provider = c.make(mock);
  EXPECT_EQ(run(provider->complete(hello())).content, "hello");
  EXPECT_EQ(text_of(run(provider->stream(hello()))), "hello");
  const auto log = mock.log();
  // Guards the indexing below and shows that each call sent exactly one request.
  ASSERT_EQ(log.size(), 2u);
  for (const auto& request : log) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(header(request, c.key_header.first), c.key_header.second);
    EXPECT_EQ(header(request, "content-type"), "application/json");
  }
  EXPECT_EQ(log[0].path, c.complete_path);
  EXPECT_EQ(log[1].path, c.stream_path);
}

TEST_P(ProviderConformance, StatusesMapOntoTheModelErrors) {
  const ProviderCase& c = GetParam();
  MockSession mock;
  const std::vector<std::string> statuses = {reply("denied", 401), reply("slow", 429, R"([["Retry-After", "2"]])"),
                                             reply(R"({"error":{"message":"boom"}})", 500)};
  mock.script("POST", c.complete_path, statuses);
  mock.script("POST", c.stream_path, statuses);  // after those of complete where the paths are one
  auto provider = c.make(mock);
  // The second call only opens the stream and never reads a chunk, so error statuses must be
  // reported by the opening itself.
  const std::function<void()> calls[] = {[&] { run(provider->complete(hello())); },
                                         [&] { run(provider->stream(hello())); }};
  for (const auto& call : calls) {
    SCOPED_TRACE(&call == &calls[0] ? "complete" : "stream");
    // Every `error_of(call)` sends a new request and takes the next scripted status: 401, then
    // 429, then 500. The provider is used without a retry wrapper, since an automatic retry would
    // consume a status and shift the rest.
    EXPECT_EQ(error_of(call).kind(), ServiceErrorKind::Auth);
    const ServiceError limited = error_of(call);
    EXPECT_EQ(limited.kind(), ServiceErrorKind::RateLimited);
    // The header counts seconds, so "2" becomes 2000 milliseconds.
    EXPECT_EQ(limited.retry_after_ms(), 2000u);
    const ServiceError server = error_of(call);
    ASSERT_NE(server.provider_http_error(), nullptr) << server.what();
    EXPECT_EQ(server.provider_http_error()->status, 500);
    EXPECT_EQ(server.provider_http_error()->provider, c.provider);
    EXPECT_TRUE(server.is_retryable());
  }
}

TEST_P(ProviderConformance, ATransportFailureMidStreamIsAStreamError) {
  const ProviderCase& c = GetParam();
  MockSession mock;
  // The connection closes after the first event, before the rest is sent.
  const std::size_t cut = c.stream.find("\n\n") + 2;
  mock.script("POST", c.stream_path,
              {R"({"status": 200, "chunks": [)" + json_text(c.stream.substr(0, cut)) + ", " +
               json_text(c.stream.substr(cut)) + R"(], "drop": "after_chunks", "drop_after": 1})"});
  auto provider = c.make(mock);
  // Opening succeeds because the status and first event arrive. The failure belongs to a later
  // `next()`, inside the block below.
  ChunkStreamPtr chunks = run(provider->stream(hello()));
  // Lives outside the coroutine so that the text collected before the failure survives the
  // exception.
  std::string text;
  const ServiceError failure = error_of([&] {
    run([](ChunkStream& stream, std::string& out) -> rt::Task<void> {
      while (auto chunk = co_await stream.next()) out += chunk->delta.value_or("");
    }(*chunks, text));
  });
  EXPECT_EQ(text, "hel");
  EXPECT_EQ(failure.kind(), ServiceErrorKind::Completion) << failure.what();
}

TEST_P(ProviderConformance, ARetryWrapperSendsAgainAfterRetryableFailuresOnly) {
  const ProviderCase& c = GetParam();
  MockSession mock;
  // The first call uses up three answers, failing on 500 and 429 before the good reply. The 401 is
  // left for the second call.
  mock.script("POST", c.complete_path,
              {reply("", 500), reply("", 429, R"([["Retry-After", "0"]])"), reply(c.reply), reply("denied", 401)});
  // Zero delays and no jitter let the retries run without waiting, matching the zero in the
  // Retry-After header above.
  const engine::RetryConfig config{.max_retries = 3, .initial_delay_ms = 0, .max_delay_ms = 0, .jitter = false};
  RetryModel retrying(c.make(mock), config);
  EXPECT_EQ(run(retrying.complete(hello())).content, "hello");
  EXPECT_EQ(mock.log().size(), 3u);
  EXPECT_EQ(error_of([&] { run(retrying.complete(hello())); }).kind(), ServiceErrorKind::Auth);
  // Three requests from the first call plus one for the 401. A retried authentication failure
  // would push the count past four.
  EXPECT_EQ(mock.log().size(), 4u) << "an authentication failure was retried";

  // A fresh session starts with an empty queue and log, so the stream count does not depend on the
  // requests above.
  MockSession streams;
  streams.script("POST", c.stream_path, {reply("", 503), streamed(c.stream)});
  RetryModel retrying_streams(c.make(streams), config);
  EXPECT_EQ(text_of(run(retrying_streams.stream(hello()))), "hello");
  EXPECT_EQ(streams.log().size(), 2u);
}

TEST_P(ProviderConformance, RetryConfigCopiesShareTheClient) {
  const ProviderCase& c = GetParam();
  MockSession mock;
  auto provider = c.make(mock);
  EXPECT_EQ(provider->retry_config(), nullptr);
  const engine::RetryConfig config{.max_retries = 7};
  std::shared_ptr<HostedChatModel> copy;
  // The method is called through the concrete class, so each cast is tried in turn and yields null
  // for other types.
  if (auto p = std::dynamic_pointer_cast<OpenAiProvider>(provider)) copy = p->with_retry_config(config);
  if (auto p = std::dynamic_pointer_cast<AzureOpenAiProvider>(provider)) copy = p->with_retry_config(config);
  if (auto p = std::dynamic_pointer_cast<OpenAiCompatProvider>(provider)) copy = p->with_retry_config(config);
  if (auto p = std::dynamic_pointer_cast<AnthropicProvider>(provider)) copy = p->with_retry_config(config);
  if (auto p = std::dynamic_pointer_cast<GeminiProvider>(provider)) copy = p->with_retry_config(config);
  // A provider added to the table needs a cast line above as well, otherwise `copy` stays null and
  // the test stops here.
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->retry_config(), nullptr);
  EXPECT_EQ(copy->retry_config()->max_retries, 7u);
  // Checked again after the copy was made, so storing the configuration in the original would
  // fail.
  EXPECT_EQ(provider->retry_config(), nullptr);
  EXPECT_EQ(copy->http_client(), provider->http_client());
  EXPECT_EQ(copy->model_id(), provider->model_id());
}

INSTANTIATE_TEST_SUITE_P(Hosted, ProviderConformance, ::testing::ValuesIn(provider_cases()),
                         [](const ::testing::TestParamInfo<ProviderCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ploven::llm::providers
