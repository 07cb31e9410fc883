// Batch completion: request order, per-request failures, totals over the successes and the bound on
// requests in flight.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "llm/batch/batch.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/time.h"

namespace ploven::llm::batch {
namespace {

using namespace std::chrono_literals;

// Answers each request with its text after a wait that shrinks along the batch (so later requests
// tend to end first); a request whose text starts with "fail" fails. Records start order and peak load.
// Requests are held until `hold_until` of them are in flight at once, so that the peak a bound allows
// is reached however slowly the requests are started (the waits alone do not see to that).
class EchoModel final : public CompletionModel {
 public:
  explicit EchoModel(int hold_until = 1) : hold_until(hold_until) {}
  std::string model_id() const override { return "echo"; }
  rt::Task<ModelResponse> complete(ModelRequest request) override {
    const std::string text = *request.messages.at(0).text();
    rt::Notify::Notified all_in = enough_in_flight.notified();  // made before the check: no wake-up is missed
    bool hold = false;
    bool release = false;
    std::size_t position = 0;
    {
      std::lock_guard lock(mutex);
      started.push_back(text);
      position = started.size();
      peak = std::max(peak, ++in_flight);
      release = !released && in_flight >= hold_until;
      released = released || release;
      hold = !released;
    }
    if (release) enough_in_flight.notify_waiters();
    // Bounded, so that a batch that never lets enough requests in fails on the peak instead of hanging.
    if (hold) (void)co_await rt::timeout(30s, std::move(all_in));
    co_await rt::sleep(std::chrono::microseconds(100 * (10 - std::min<std::size_t>(position, 10))));
    {
      std::lock_guard lock(mutex);
      --in_flight;
    }
    if (text.starts_with("fail")) throw ServiceError::rate_limited();
    ModelResponse response;
    response.model = "echo";
    response.content = text;
    if (text != "bare") {
      response.usage = TokenUsage{.prompt_tokens = 1, .completion_tokens = 2, .total_tokens = 3};
      response.cost = 0.25;
    }
    co_return response;
  }
  rt::Task<ChunkStreamPtr> stream(ModelRequest) override { throw ServiceError::unsupported("stream"); }

  const int hold_until;
  rt::Notify enough_in_flight;
  std::mutex mutex;
  std::vector<std::string> started;
  int in_flight = 0;
  int peak = 0;
  bool released = false;
};

std::vector<ModelRequest> requests(const std::vector<std::string>& texts) {
  std::vector<ModelRequest> out;
  for (const std::string& text : texts) {
    ModelRequest request;
    request.messages.push_back(ChatMessage::text(Role::User, text));
    out.push_back(std::move(request));
  }
  return out;
}

BatchOutcome run(std::shared_ptr<EchoModel> model, std::vector<ModelRequest> batch, std::size_t concurrency) {
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  return runtime.block_on(complete_batch(std::move(model), std::move(batch), concurrency));
}

TEST(Batch, OutcomesKeepRequestOrderAndTotalsCountSuccessesOnly) {
  auto model = std::make_shared<EchoModel>();
  const BatchOutcome outcome = run(model, requests({"a", "fail", "b", "bare"}), 0);
  ASSERT_EQ(outcome.results.size(), 4u);
  EXPECT_EQ(std::get<ModelResponse>(outcome.results[0]).content, "a");
  EXPECT_EQ(std::get<ServiceError>(outcome.results[1]).kind(), ServiceErrorKind::RateLimited);
  EXPECT_EQ(std::get<ModelResponse>(outcome.results[2]).content, "b");
  EXPECT_EQ(std::get<ModelResponse>(outcome.results[3]).content, "bare");
  EXPECT_EQ(outcome.total_cost, 0.5);
  ASSERT_TRUE(outcome.total_usage);
  EXPECT_EQ(outcome.total_usage->total_tokens, 6u);

  const BatchOutcome failed = run(model, requests({"fail1", "fail2"}), 1);
  EXPECT_FALSE(failed.total_cost);
  EXPECT_FALSE(failed.total_usage);
  const BatchOutcome bare = run(model, requests({"bare"}), 1);
  EXPECT_FALSE(bare.total_cost);
}

TEST(Batch, EmptyBatchCallsNothingAndExaminesNoBound) {
  auto model = std::make_shared<EchoModel>();
  const BatchOutcome outcome = run(model, {}, rt::Semaphore::kMaxPermits + 1);
  EXPECT_TRUE(outcome.results.empty());
  EXPECT_FALSE(outcome.total_usage);
  EXPECT_TRUE(model->started.empty());
}

TEST(Batch, BoundAboveTheSemaphoreCapacityStartsNothing) {
  auto model = std::make_shared<EchoModel>();
  EXPECT_THROW(run(model, requests({"a"}), rt::Semaphore::kMaxPermits + 1), ServiceError);
  EXPECT_TRUE(model->started.empty());
}

TEST(Batch, BoundLimitsRequestsInFlightAndStartsThemInOrder) {
  const std::vector<std::string> texts = {"0", "1", "2", "3", "4", "5", "6", "7"};
  struct Case {
    std::size_t concurrency;
    int peak;
  };
  for (const Case c : {Case{0, 8}, Case{1, 1}, Case{3, 3}, Case{100, 8}}) {
    auto model = std::make_shared<EchoModel>(c.peak);
    const BatchOutcome outcome = run(model, requests(texts), c.concurrency);
    EXPECT_EQ(model->peak, c.peak) << c.concurrency;
    EXPECT_EQ(model->started, texts) << c.concurrency;
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(std::get<ModelResponse>(outcome.results[i]).content, texts[i]);
  }
}

}  // namespace
}  // namespace ploven::llm::batch
