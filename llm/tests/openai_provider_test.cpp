// The OpenAI-format providers against the mock provider server: what they send (URL, headers in order,
// body bytes), how they map statuses, and what they make of whole and streamed replies.

#include <gtest/gtest.h>

#include <functional>

#include "llm/providers/openai/azure.h"
#include "llm/providers/openai/openai.h"
#include "llm/providers/openai/openai_compat_provider.h"
#include "platform/testing/remote/mock_provider.h"
#include "llm/tests/support/service_error.h"
#include "platform/codec/base64.h"
#include "platform/codec/text.h"
#include "platform/runtime/runtime.h"

namespace ploven::llm::providers {
namespace {

using testing::error_of;
using codec::Json;
using codec::JsonObject;
using ploven::testing::LoggedRequest;
using ploven::testing::MockSession;

// Blocks until the task finishes and returns its result, so a plain test body can call coroutine
// code. An exception thrown inside the task comes out of this call, which the error_of checks
// below rely on.
template <class T>
T run(rt::Task<T> task) {
  return rt::block_on(std::move(task));
}

// The smallest chat request, one user message "hi". With no model given the field stays empty and
// the provider's default goes into the body, as the "m" of the compat test shows.
ModelRequest hello(std::optional<std::string> model = std::nullopt) {
  ModelRequest request;
  request.messages.push_back(ChatMessage::text(Role::User, "hi"));
  request.model = std::move(model);
  return request;
}

// Reads the stream until next() gives an empty result and returns the chunks in arrival order. An
// error in the middle of a stream is thrown from here and the chunks read so far are lost.
std::vector<StreamChunk> drain(ChunkStreamPtr stream) {
  // The stream is passed as a parameter, not captured, so the coroutine's own frame owns it across
  // each suspension.
  return run([](ChunkStreamPtr stream) -> rt::Task<std::vector<StreamChunk>> {
    std::vector<StreamChunk> out;
    while (auto chunk = co_await stream->next()) out.push_back(std::move(*chunk));
    co_return out;
  }(std::move(stream)));
}

// The headers the provider set, in order (the transport adds Host, Accept and the like).
http::HttpHeaders provider_headers(const LoggedRequest& request) {
  http::HttpHeaders out;
  for (const auto& [name, value] : request.headers) {
    // Names are listed in lower case because they are compared after lowering. A header missing
    // from this list is dropped without notice, so a test on a new header must add its name here
    // first.
    static const std::vector<std::string> ours = {"authorization", "content-type", "api-key", "x-api-token", "x-extra"};
    const std::string lower = codec::ascii_lower(name);
    if (std::find(ours.begin(), ours.end(), lower) != ours.end()) out.emplace_back(lower, value);
  }
  return out;
}

const char* kReply = R"({"model":"gpt-4.1-2025-04-14","choices":[{"message":{"content":"hello"},"finish_reason":"stop"}],
                         "usage":{"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500}})";

// Builds one scripted reply for the mock server. The body is encoded as a JSON string, so quotes
// and line breaks in it survive, but `headers` is pasted in as it is and must already be a JSON
// array of name and value pairs.
std::string reply_script(std::string body, int status = 200, std::string headers = "[]") {
  return R"({"status": )" + std::to_string(status) + R"(, "headers": )" + headers +
         R"(, "body": )" + codec::to_json_string(Json(std::move(body))) + "}";
}

// Three model names are kept apart here: the request's "o3" goes into the body, the reply's dated
// name ends up in the response, and model_id() still gives the constructor's "gpt-4.1".
TEST(OpenAiProvider, CompletePostsTheBodyAndReadsTheReply) {
  MockSession mock;
  mock.script("POST", "/v1/chat/completions", {reply_script(kReply)});
  OpenAiProvider provider("sk-test", mock.base() + "/v1", "gpt-4.1", provider_http_client());
  const ModelResponse response = run(provider.complete(hello("o3")));
  EXPECT_EQ(response.content, "hello");
  EXPECT_EQ(response.model, "gpt-4.1-2025-04-14");
  ASSERT_TRUE(response.cost);
  // Computed from the reply's usage: 1000 prompt and 500 completion tokens together cost 0.006.
  EXPECT_DOUBLE_EQ(*response.cost, 0.006);
  EXPECT_EQ(provider.model_id(), "gpt-4.1");

  const auto log = mock.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/v1/chat/completions");
  EXPECT_EQ(provider_headers(log[0]),
            (http::HttpHeaders{{"authorization", "Bearer sk-test"}, {"content-type", "application/json"}}));
  // The body is compared as exact bytes, so this also fixes the key order (alphabetical at both
  // levels) and the absence of options that were not set.
  EXPECT_EQ(log[0].body, R"({"messages":[{"content":"hi","role":"user"}],"model":"o3","stream":false})");
}

TEST(OpenAiProvider, StatusesMapOntoTheModelErrors) {
  MockSession mock;
  // The scripted replies are used up in order, one per call, and the checks below follow the same
  // order. Adding, removing or swapping an entry shifts the later checks. It also means complete()
  // sends one request per call and does not retry a 429 or a 500 itself.
  mock.script("POST", "/v1/chat/completions",
              {reply_script("no such model", 404), reply_script("slow down", 429, R"([["Retry-After", "2"]])"),
               reply_script("", 429), reply_script(R"({"error":{"message":"boom"}})", 500),
               reply_script("denied", 401), reply_script(R"({"model":"m","choices":[]})"),
               reply_script("not json")});
  OpenAiProvider provider("k", mock.base() + "/v1", "gpt-4.1", provider_http_client());
  const auto complete = [&] { run(provider.complete(hello())); };
  EXPECT_EQ(std::string(error_of(complete).what()), "completion error: model not found: no such model");
  // Retry-After counts seconds and the error holds milliseconds, so "2" becomes 2000.
  EXPECT_EQ(error_of(complete).retry_after_ms(), 2000u);
  // A 429 without the header is still a rate limit, but its delay stays empty, which callers can
  // tell from a delay of zero.
  const ServiceError no_delay = error_of(complete);
  EXPECT_EQ(no_delay.kind(), ServiceErrorKind::RateLimited);
  EXPECT_FALSE(no_delay.retry_after_ms());
  const ServiceError http = error_of(complete);
  ASSERT_NE(http.provider_http_error(), nullptr);
  EXPECT_EQ(http.provider_http_error()->provider, "openai");
  EXPECT_EQ(http.provider_http_error()->status, 500);
  // The detail is the error.message text taken out of the JSON body, not the whole body.
  EXPECT_EQ(http.provider_http_error()->detail, "boom");
  EXPECT_EQ(http.provider_http_error()->endpoint, mock.base() + "/v1/chat/completions");
  // The server's text "denied" does not appear in the message, while the 404 above does carry its
  // body text.
  EXPECT_EQ(std::string(error_of(complete).what()), "authentication failed: authentication failed");
  EXPECT_EQ(std::string(error_of(complete).what()), "completion error: invalid response: empty choices array");
  // The n of "not json" reads as the start of null, so the parser stops at the o in column 2.
  EXPECT_EQ(std::string(error_of(complete).what()),
            "completion error: invalid response: serialization error: expected ident at line 1 column 2");
}

TEST(OpenAiProvider, StreamsSplitAnywhere) {
  MockSession mock;
  const std::string body =
      "data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3\xA9\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":{\"name\":\"f\",\"arguments\":\"{\\\"a\\\"\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\":1}\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\n"
      "data: [DONE]\n\n";
  // The accented letter takes two bytes, and this offset lies between them. The cuts therefore
  // fall inside the word "data", inside that letter, and 20 bytes on, inside the key "choices" of
  // the second event.
  const std::size_t in_character = body.find("\xC3\xA9") + 1;
  mock.script("POST", "/v1/chat/completions",
              {R"({"status": 200, "headers": [["Content-Type", "text/event-stream"]], "body": )" +
               codec::to_json_string(Json(body)) + R"(, "split": [3, )" + std::to_string(in_character) + ", " +
               std::to_string(in_character + 20) + "]}",
               reply_script("gone", 404), reply_script("", 503)});
  OpenAiProvider provider("k", mock.base() + "/v1", "gpt-4.1", provider_http_client());
  const auto chunks = drain(run(provider.stream(hello())));
  // One chunk each for the text, the tool call fragment and the finish. [DONE] adds none, because
  // a finish reason has already been given.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].delta, "caf\xC3\xA9");
  EXPECT_EQ(chunks[2].finish_reason, "tool_calls");
  ASSERT_EQ(chunks[2].tool_calls.size(), 1u);
  // The whole call comes with the finishing chunk. Its arguments are the two fragments {"a" and
  // :1} joined and then parsed as {"a":1}.
  EXPECT_EQ(chunks[2].tool_calls[0], (ToolCall{"c1", "f", JsonObject{{"a", 1}}}));
  EXPECT_NE(mock.log()[0].body.find("\"stream\":true"), std::string::npos);

  // The stream is never read here, so both errors below come from opening it and not from a later
  // next().
  const auto open = [&] { run(provider.stream(hello())); };
  // Unlike complete(), a 404 on a stream does not show the server's text "gone"; the fixed text
  // stands in its place.
  EXPECT_EQ(std::string(error_of(open).what()), "completion error: model not found: model not found");
  const ServiceError unavailable = error_of(open);
  ASSERT_NE(unavailable.provider_http_error(), nullptr);
  EXPECT_EQ(unavailable.provider_http_error()->raw_body, "");
}

TEST(OpenAiProvider, SpeechAndEmbeddings) {
  MockSession mock;
  mock.script("POST", "/v1/audio/speech",
              {R"({"status": 200, "headers": [["Content-Type", "audio/wav"]], "body": "abc"})", reply_script("x", 404)});
  mock.script("POST", "/v1/embeddings",
              {reply_script(R"({"model":"e","data":[{"embedding":[2],"index":1},{"embedding":[1,0.5],"index":0}],
                                "usage":{"prompt_tokens":5,"total_tokens":5}})")});
  // The two trailing slashes must be dropped when the URL is built, or the scripted path
  // /v1/audio/speech would not match.
  OpenAiProvider provider("k", mock.base() + "/v1//", "gpt-4.1", provider_http_client());
  SpeechRequest speech;
  speech.text = "hello";
  const AudioResult audio = run(provider.text_to_speech(speech));
  EXPECT_EQ(audio.audio.at(0).media.base64, "YWJj");
  // The media type follows the reply's Content-Type. The request below asked for mp3, yet the
  // audio is marked as wav because the server said so.
  EXPECT_EQ(audio.audio.at(0).media.media_type.kind, MediaType::Kind::Wav);
  const auto log = mock.log();
  EXPECT_EQ(log[0].path, "/v1/audio/speech");
  // Speech sends Content-Type before Authorization, the reverse of the chat request, and the
  // comparison is by order.
  EXPECT_EQ(provider_headers(log[0]),
            (http::HttpHeaders{{"content-type", "application/json"}, {"authorization", "Bearer k"}}));
  // Only the text was set on the request; the model, format and voice are defaults.
  EXPECT_EQ(log[0].body, R"({"input":"hello","model":"tts-1","response_format":"mp3","voice":"alloy"})");
  // A 404 for speech is a plain HTTP error of the provider, not the "model not found" that chat
  // makes of it.
  EXPECT_EQ(error_of([&] { run(provider.text_to_speech(speech)); }).kind(), ServiceErrorKind::ProviderHttp);

  OpenAiEmbeddingModel embeddings("k", mock.base() + "/v1", "text-embedding-3-small", provider_http_client(), 1536);
  const EmbeddingResponse vectors = run(embeddings.embed({"a", "b"}));
  // The server sent index 1 first. The vectors are put back in index order, so the first belongs
  // to "a" and the second to "b".
  EXPECT_EQ(vectors.embeddings, (std::vector<std::vector<float>>{{1.0f, 0.5f}, {2.0f}}));
  EXPECT_EQ(vectors.usage->prompt_tokens, 5u);
  // The log is fetched again because the copy above was taken before this request. The 1536
  // dimensions given to the constructor are not sent.
  EXPECT_EQ(mock.log().back().body, R"({"input":["a","b"],"model":"text-embedding-3-small"})");
}

TEST(OpenAiCompatProvider, KeyHeadersExtrasQueryAndExtendedReplies) {
  MockSession mock;
  const std::string reply = R"({"model":"sonar-pro","choices":[{"message":{"content":"x","reasoning_content":"r",
      "citations":["https://a"]}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,
      "completion_tokens_details":{"reasoning_tokens":12}}})";
  mock.script("POST", "/v1/chat/completions", {reply_script(reply), reply_script("", 500), reply_script("", 500)});
  OpenAiCompatConfig config;
  config.provider_name = "local";
  config.base_url = mock.base() + "/v1";
  config.api_key = "k1";
  config.default_model = "m";
  // With this method the key travels bare in the named header, with no "Bearer " in front.
  config.auth_method = AuthMethod{AuthMethod::Kind::ApiKeyHeader, "X-Api-Token"};
  // An extra header may be called Authorization, since the key uses another header here. The
  // extras follow the key in the order they are configured.
  config.extra_headers = {{"X-Extra", "1"}, {"Authorization", "extra"}};
  config.query_params = {{"a", "1"}, {"b", "2"}};
  OpenAiCompatProvider provider(config);
  ModelRequest request = hello();
  request.max_tokens = 256;
  const ModelResponse response = run(provider.complete(request));
  EXPECT_EQ(response.reasoning->text, "r");
  EXPECT_EQ(response.citations.at(0).url, "https://a");
  // This provider reads replies in the extended form, so reasoning text, citations and reasoning
  // tokens come through; the plain form leaves them out.
  EXPECT_EQ(response.usage->reasoning_tokens, 12u);
  const auto log = mock.log();
  EXPECT_EQ(log[0].query, "a=1&b=2");
  EXPECT_EQ(provider_headers(log[0]), (http::HttpHeaders{{"content-type", "application/json"},
                                                   {"x-api-token", "k1"},
                                                   {"x-extra", "1"},
                                                   {"authorization", "extra"}}));
  EXPECT_EQ(log[0].body, R"({"max_tokens":256,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false})");
  // Errors carry the configured provider name, on both the whole and the streamed path. Each call
  // uses up one of the two scripted 500 replies.
  EXPECT_EQ(error_of([&] { run(provider.complete(hello())); }).provider_http_error()->provider, "local");
  EXPECT_EQ(error_of([&] { run(provider.stream(hello())); }).provider_http_error()->provider, "local");
}

TEST(HostedProviders, PresetsHonourOptionsAndSendBearer) {
  MockSession mock;
  mock.script("POST", "/openai/v1/chat/completions", {reply_script(kReply)});
  // The options are key, model and base URL, in that order. The model is left empty, so the
  // preset's own is used and sent in the body.
  auto groq = hosted_provider("groq", ProviderOptions{"k1", std::nullopt, mock.base() + "/openai/v1"});
  EXPECT_EQ(groq->model_id(), "llama-3.3-70b-versatile");
  EXPECT_TRUE(groq->config().supports_model_listing);
  run(groq->complete(hello()));
  const auto log = mock.log();
  EXPECT_EQ(provider_headers(log[0]),
            (http::HttpHeaders{{"content-type", "application/json"}, {"authorization", "Bearer k1"}}));
  EXPECT_NE(log[0].body.find(R"("model":"llama-3.3-70b-versatile")"), std::string::npos);
  EXPECT_EQ(hosted_provider("xai", ProviderOptions{"k", "grok-x", std::nullopt})->model_id(), "grok-x");
  EXPECT_EQ(hosted_provider("deepseek", ProviderOptions{"k", {}, {}})->config().base_url, "https://api.deepseek.com");
  // The region becomes part of the host name. This check and its neighbours read the configuration
  // and send nothing.
  EXPECT_EQ(bedrock_provider(BedrockOptions{"us-west-2", "k", {}, {}})->config().base_url,
            "https://bedrock-mantle.us-west-2.api.aws/v1");
  // Preset names are matched by case: "Together" is refused where "together" below is found.
  EXPECT_EQ(std::string(error_of([] { embedding_provider_preset("Together", {}); }).what()),
            "unsupported: unknown embedding provider: Together");
  auto together = embedding_provider_preset("together", ProviderOptions{"k", {}, {}});
  EXPECT_EQ(together->model_id(), "togethercomputer/m2-bert-80M-8k-retrieval");
  EXPECT_EQ(together->dimensions(), 768u);
}

TEST(AzureOpenAiProvider, DeploymentUrlKeyHeaderAndNoModel) {
  MockSession mock;
  // The slash in the deployment "dep/1" is sent as %2F so that it stays a single path segment,
  // while model_id() keeps the name as given.
  mock.script("POST", "/openai/deployments/dep%2F1/chat/completions", {reply_script(kReply)});
  AzureOpenAiProvider provider("az-key", "res", "dep/1", "2025-04-01-preview", mock.base(), provider_http_client());
  EXPECT_EQ(provider.model_id(), "dep/1");
  ModelRequest request = hello("ignored-model");
  request.modalities = std::vector<std::string>{"text"};
  run(provider.complete(request));
  const auto log = mock.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].query, "api-version=2025-04-01-preview");
  EXPECT_EQ(provider_headers(log[0]), (http::HttpHeaders{{"api-key", "az-key"}, {"content-type", "application/json"}}));
  // The deployment in the URL picks the model, so the request's model is left out of the body. The
  // modalities set above are not sent either.
  EXPECT_EQ(log[0].body, R"({"messages":[{"content":"hi","role":"user"}],"stream":false})");
  // Without a base URL the host is built from the resource name; the mock's base took its place
  // above.
  AzureOpenAiProvider public_host("k", "my-resource", "d", "v", std::nullopt, provider_http_client());
  EXPECT_EQ(public_host.chat_url(),
            "https://my-resource.openai.azure.com/openai/deployments/d/chat/completions?api-version=v");
}

}  // namespace
}  // namespace ploven::llm::providers
