/*
 * Checks the retry delay arithmetic and the two retrying wrappers against a scripted model. The
 * delay tests call retry_delay_ms and retry_wait directly, with a given or a drawn jitter. The
 * wrapper tests put a ScriptedModel inside a RetryModel or RetryEmbeddingModel: each inner call
 * records its request, then takes one entry off the script and throws it or returns it. The
 * recorded requests tell how many attempts were made and whether each got the same input. The last
 * test also reads the shared trace capture, to hold the warnings to the delays and attempt
 * numbers.
 */
#include "llm/retry/retry_model.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <mutex>
#include <variant>

#include "llm/tests/support/trace_capture.h"
#include "platform/runtime/runtime.h"

namespace ploven::llm {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A fast policy: 1 ms doubling, no jitter.
retry::RetryConfig quick(std::uint32_t max_retries) {
  // With the 4 ms cap the steps run 1, 2, 4, and stay at 4 from then on, so even a case that
  // spends all its retries asks for only a few milliseconds.
  return retry::RetryConfig{.max_retries = max_retries, .initial_delay_ms = 1, .max_delay_ms = 4, .jitter = false};
}

// Only the status and the requested delay vary, as the other fields play no part in what these
// tests expect. Without a requested delay the exponential step applies.
ProviderHttpError http(std::uint16_t status, std::optional<std::uint64_t> retry_after_ms = std::nullopt) {
  return ProviderHttpError{"openai", status, "https://api.example/v1", std::nullopt, std::nullopt, "", retry_after_ms};
}

TEST(RetryDelay, FollowsThePolicy) {
  // Fields not named in an initializer keep their defaults, so the table also pins those: a first
  // delay of 1000 ms, a cap of 30000 ms, jitter on and a requested delay honored.
  const retry::RetryConfig defaults;
  const retry::RetryConfig exact{.jitter = false};
  const retry::RetryConfig ignore_server{.honor_retry_after = false, .jitter = false};
  const retry::RetryConfig inverted{.initial_delay_ms = 5000, .max_delay_ms = 1000, .jitter = false};
  // Jitter stays on here: a quarter of the largest value added to itself is what would overflow.
  const retry::RetryConfig huge{.initial_delay_ms = kU64Max, .max_delay_ms = kU64Max};
  const struct {
    retry::RetryConfig config;
    // Counts from zero: retry 0 waits the initial delay, and retry 3 waits 1000 × 2^3 = 8000 ms.
    std::uint32_t retry;
    std::optional<std::uint64_t> retry_after;
    // A percentage of the capped delay, passed in rather than drawn so that each row has one exact
    // answer: 30000 + 25% = 37500.
    std::uint32_t jitter;
    std::uint64_t expected;
  } cases[] = {
      {exact, 0, std::nullopt, 0, 1000},
      {exact, 3, std::nullopt, 0, 8000},
      {exact, 5, std::nullopt, 0, 30000},            // capped
      {exact, 64, std::nullopt, 0, 30000},           // the factor saturates
      {exact, 0, 120000, 0, 30000},                  // a requested delay is capped too
      {exact, 2, 250, 0, 250},                       // and replaces the exponential step
      {ignore_server, 2, 250, 0, 4000},              // unless the policy ignores it
      {inverted, 0, std::nullopt, 0, 1000},          // initial above max: every delay is max
      {defaults, 0, 120000, 25, 37500},              // jitter is added after the cap
      {defaults, 0, std::nullopt, 7, 1070},          // floor(1000 × 7 / 100)
      {defaults, 1, std::nullopt, 0, 2000},
      {retry::RetryConfig{.initial_delay_ms = 999}, 0, std::nullopt, 3, 1028},  // floor(29.97)
      {huge, 0, std::nullopt, 25, kU64Max},          // saturates instead of wrapping
  };
  for (const auto& c : cases) {
    // A row without a requested delay prints 0 in its place, just as a requested delay of zero
    // would.
    EXPECT_EQ(retry::retry_delay_ms(c.config, c.retry, c.retry_after, c.jitter), c.expected)
        << c.retry << " " << c.retry_after.value_or(0) << " " << c.jitter;
  }
}

TEST(RetryDelay, DrawnJitterAddsZeroToAQuarter) {
  const retry::RetryConfig config;
  // The request for 120000 ms is cut to the 30000 ms cap before jitter, so the draws must lie
  // between 30000 and 30000 + 7500.
  const ServiceError failure = ServiceError::rate_limited(120000);
  bool varied = false;
  std::uint64_t first = retry::retry_delay_ms(config, 0, failure);
  for (int i = 0; i < 500; ++i) {
    const std::uint64_t delay = retry::retry_delay_ms(config, 0, failure);
    EXPECT_GE(delay, 30000u);
    EXPECT_LE(delay, 37500u);
    varied |= delay != first;
  }
  // The bounds alone would also accept a jitter that is always the same; at least one of the 500
  // draws has to differ from the first.
  EXPECT_TRUE(varied);
  // The longest wait is the largest whole number of milliseconds that still fits a signed 64-bit
  // count of nanoseconds, 9223372036854 ms, so a later conversion to nanoseconds can't overflow.
  EXPECT_EQ(retry::retry_wait(kU64Max), std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max() / 1'000'000));
}

// A model that answers from a script, one entry per call, and records what it was asked.
class ScriptedModel final : public CompletionModel, public EmbeddingModel {
 public:
  using Outcome = std::variant<ServiceError, std::string>;  // a failure, or the reply text
  explicit ScriptedModel(std::vector<Outcome> script) : script_(script.begin(), script.end()) {}

  std::string model_id() const override { return "scripted"; }
  std::uint32_t dimensions() const override { return 3; }

  // The scripted failure is thrown inside the coroutine body, so it reaches the caller through the
  // awaited task, as a failed call would.
  rt::Task<ModelResponse> complete(ModelRequest request) override {
    ModelResponse response;
    response.content = next(request);
    co_return response;
  }
  // One script entry decides the opening: a failure makes the opening itself throw, while a text
  // gives a stream that yields that text and then throws a timeout.
  rt::Task<ChunkStreamPtr> stream(ModelRequest request) override {
    const std::string text = next(request);
    co_return std::make_unique<Chunks>(std::vector<Outcome>{text, ServiceError::timeout(5)});
  }
  // The texts are packed into a ModelRequest, one user message each, so that embeddings are
  // recorded and compared like completions. The scripted text comes back in the model field; no
  // vectors are filled in.
  rt::Task<EmbeddingResponse> embed(std::vector<std::string> texts) override {
    ModelRequest request;
    for (std::string& text : texts) request.messages.push_back(ChatMessage::text(Role::User, std::move(text)));
    EmbeddingResponse response;
    response.model = next(request);
    co_return response;
  }

  // Returns a copy made under the lock, so the caller can keep it while later calls add to the
  // record.
  std::vector<ModelRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Yields its chunk texts, then throws the failure that ends the script.
  class Chunks final : public ChunkStream {
   public:
    explicit Chunks(std::vector<Outcome> items) : items_(items.begin(), items.end()) {}
    rt::Task<std::optional<StreamChunk>> next() override {
      if (items_.empty()) co_return std::nullopt;
      Outcome item = std::move(items_.front());
      // Removed before it is thrown, so a read after the failure finds the script empty and ends
      // the stream.
      items_.pop_front();
      if (auto* failure = std::get_if<ServiceError>(&item)) throw *failure;
      StreamChunk chunk;
      chunk.delta = std::get<std::string>(item);
      co_return chunk;
    }

   private:
    std::deque<Outcome> items_;
  };

  // Takes the request by reference because it empties the caller's copy after recording it.
  // Recording comes first, so failed attempts are counted too.
  std::string next(ModelRequest& request) {
    std::lock_guard lock(mutex_);
    // Each attempt owns its request: a change made here must not reach the next attempt.
    seen_.push_back(request);
    request.messages.clear();
    // A wrapper that calls more often than scripted gets a validation error, which the policy
    // treats as permanent, so the test ends with a wrong kind or count instead of retrying
    // further.
    if (script_.empty()) throw ServiceError::validation("script exhausted");
    Outcome outcome = std::move(script_.front());
    script_.pop_front();
    if (auto* failure = std::get_if<ServiceError>(&outcome)) throw *failure;
    return std::get<std::string>(outcome);
  }

  // Mutable so that the const seen() can lock it too; it guards both the script and the record.
  mutable std::mutex mutex_;
  std::deque<Outcome> script_;
  std::vector<ModelRequest> seen_;
};

// Serves both as the input and as the expected record, so each call must build an equal request.
ModelRequest hello() {
  ModelRequest request;
  request.messages.push_back(ChatMessage::text(Role::User, "hello"));
  return request;
}

TEST(RetryModel, RetriesTransientFailuresUntilOneSucceeds) {
  const struct {
    const char* name;
    std::vector<ScriptedModel::Outcome> script;
    std::uint32_t max_retries;
    // The first try plus the retries made: with two retries allowed, three timeouts use up three
    // attempts and the "ok" after them is never reached.
    std::size_t attempts;
    std::optional<ServiceErrorKind> failure;  // none: the reply "ok"
  } cases[] = {
      {"success at once", {"ok"}, 3, 1, std::nullopt},
      {"transient then success",
       {ServiceError::rate_limited(), ServiceError::timeout(10), ServiceError::provider_http(http(503)), "ok"}, 3, 4,
       std::nullopt},
      {"attempts spent", {ServiceError::timeout(1), ServiceError::timeout(2), ServiceError::timeout(3), "ok"}, 2, 3,
       ServiceErrorKind::Timeout},
      {"no retries", {ServiceError::request("reset"), "ok"}, 0, 1, ServiceErrorKind::Request},
      {"permanent failure", {ServiceError::auth("bad key"), "ok"}, 3, 1, ServiceErrorKind::Auth},
      {"client error", {ServiceError::provider_http(http(400)), "ok"}, 3, 1, ServiceErrorKind::ProviderHttp},
      {"transient then permanent", {ServiceError::provider("x", "down"), ServiceError::validation("no"), "ok"}, 3, 2,
       ServiceErrorKind::Validation},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<ScriptedModel>(c.script);
    RetryModel model(inner, quick(c.max_retries));
    EXPECT_EQ(model.model_id(), "scripted");
    try {
      const ModelResponse response = rt::block_on(model.complete(hello()));
      // Catches a success where the row expects a failure; the catch block holds the opposite
      // check.
      EXPECT_FALSE(c.failure) << c.name;
      EXPECT_EQ(response.content, "ok") << c.name;
    } catch (const ServiceError& error) {
      // Has to be fatal, since the next line reads the optional.
      ASSERT_TRUE(c.failure) << c.name << ": " << error.what();
      EXPECT_EQ(error.kind(), *c.failure) << c.name;
    }
    const auto seen = inner->seen();
    EXPECT_EQ(seen.size(), c.attempts) << c.name;
    // The model empties each request it gets, so a wrapper that handed its only copy to the first
    // attempt would show an empty request from the second on.
    for (const ModelRequest& request : seen) EXPECT_EQ(request, hello()) << c.name;
  }
}

TEST(RetryModel, TheLastFailureIsReturnedUnchanged) {
  auto inner = std::make_shared<ScriptedModel>(
      std::vector<ScriptedModel::Outcome>{ServiceError::provider_http(http(500)), ServiceError::provider_http(http(502))});
  // One retry allows two attempts, and both statuses are transient, so the 502 is the failure left
  // when the retries are spent.
  RetryModel model(inner, quick(1));
  try {
    rt::block_on(model.complete(hello()));
    FAIL() << "expected the second failure";
  } catch (const ServiceError& error) {
    EXPECT_EQ(error.provider_http_error()->status, 502);
  }
}

TEST(RetryModel, RetriesOnlyTheOpeningOfAStream) {
  auto inner = std::make_shared<ScriptedModel>(
      std::vector<ScriptedModel::Outcome>{ServiceError::timeout(1), "first chunk", "unused"});
  RetryModel model(inner, quick(3));
  // The first entry fails the opening and the second opens the stream, which makes two calls; two
  // more retries would still be allowed.
  ChunkStreamPtr stream = rt::block_on(model.stream(hello()));
  EXPECT_EQ(inner->seen().size(), 2u);
  EXPECT_EQ(rt::block_on(stream->next())->delta, "first chunk");
  // The stream's own transient failure passes through: nothing reopens it.
  EXPECT_THROW(rt::block_on(stream->next()), ServiceError);
  // Still two calls after the failure in mid-stream, though the script holds another entry that a
  // reopening would have taken.
  EXPECT_EQ(inner->seen().size(), 2u);
}

TEST(RetryEmbeddingModel, RetriesEmbeddingsUnderThePolicy) {
  auto inner = std::make_shared<ScriptedModel>(
      std::vector<ScriptedModel::Outcome>{ServiceError::provider("embedder", "busy"), "vectors"});
  RetryEmbeddingModel model(inner, quick(2));
  EXPECT_EQ(model.model_id(), "scripted");
  EXPECT_EQ(model.dimensions(), 3u);
  // The first attempt throws a transient provider error; the second entry comes back through the
  // model field.
  EXPECT_EQ(rt::block_on(model.embed({"a", "b"})).model, "vectors");
  const auto seen = inner->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]) << "every attempt embeds the same texts";
  EXPECT_EQ(seen[1].messages.size(), 2u);

  // A content policy refusal is permanent: it surfaces after one call, although two retries are
  // allowed and the next entry would succeed.
  auto refusing = std::make_shared<ScriptedModel>(
      std::vector<ScriptedModel::Outcome>{ServiceError::content_policy("no"), "vectors"});
  EXPECT_THROW(rt::block_on(RetryEmbeddingModel(refusing, quick(2)).embed({"a"})), ServiceError);
  EXPECT_EQ(refusing->seen().size(), 1u);
}

TEST(RetryModel, WarnsBeforeEachRetryWithTheWaitAndTheAttempt) {
  retry::RetryConfig config = quick(5);
  // Raised above quick's 4 ms, so that the third wait of 4 ms can only come from doubling and not
  // from the cap.
  config.max_delay_ms = 100;
  // The requested delays (3, then 2 ms) replace the exponential step; the third wait is 1 × 2^2.
  auto inner = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Outcome>{
      ServiceError::rate_limited(3), ServiceError::provider_http(http(429, 2)), ServiceError::timeout(1), "ok",
      ServiceError::timeout(1), "opened", ServiceError::request("reset"), "vectors"});
  // The three calls share one script and use it up in order: four entries here, two for the
  // stream, two for the embeddings. Each call numbers its attempts from 1 again.
  EXPECT_EQ(rt::block_on(RetryModel(inner, config).complete(hello())).content, "ok");
  // The stream is dropped unread, so the timeout at its end is never thrown.
  rt::block_on(RetryModel(inner, config).stream(hello()));
  rt::block_on(RetryEmbeddingModel(inner, config).embed({"a"}));
  std::vector<std::string> messages;
  // The capture is emptied as each test starts, so the events seen here are this test's own.
  for (const auto& event : testing::trace_capture().events()) {
    // Other targets may be captured too; an extra line would break the exact comparison below.
    if (event.target != "ploven::retry") continue;
    EXPECT_EQ(event.level, tracing::Level::Warn);
    messages.push_back(event.message);
  }
  // The number after the slash is max_retries, not the total of attempts. Completions have no
  // prefix, while streams and embeddings name themselves.
  EXPECT_EQ(messages, (std::vector<std::string>{"retrying after 3ms, attempt 1/5", "retrying after 2ms, attempt 2/5",
                                                 "retrying after 4ms, attempt 3/5",
                                                 "stream: retrying after 1ms, attempt 1/5",
                                                 "embed retrying after 1ms, attempt 1/5"}));
}

}  // namespace
}  // namespace ploven::llm
