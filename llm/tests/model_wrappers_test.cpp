// The completion-model wrappers: fallback chains, the response cache, usage recording and completion
// defaults, each over fake models with fixed clocks.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

#include "llm/cache/cached_model.h"
#include "llm/defaults/defaults.h"
#include "llm/retry/fallback_model.h"
#include "llm/retry/retry_model.h"
#include "platform/retry/retry_policy.h"
#include "llm/tests/support/clip_request.h"
#include "llm/tests/support/fake_model.h"
#include "llm/tests/support/trace_capture.h"
#include "llm/usage/usage_recording.h"
#include "platform/runtime/runtime.h"

namespace ploven::llm {
namespace {

using testing::FakeModel;
using Clock = std::chrono::steady_clock;

// Two calls with the same text give equal requests, which the cache tests rely on for hits and the
// fallback test for comparing what a model received.
ModelRequest ask(std::string text = "hello") {
  ModelRequest request;
  request.messages.push_back(ChatMessage::text(Role::User, std::move(text)));
  return request;
}

// Builds a provider failure where only the status and the wait hint vary. The hint is in
// milliseconds and comes last in the positional list.
ServiceError http(std::uint16_t status, std::optional<std::uint64_t> retry_after_ms = std::nullopt) {
  return ServiceError::provider_http(
      ProviderHttpError{"p", status, "https://api.example/v1", std::nullopt, std::nullopt, "", retry_after_ms});
}

// Filters the captured events by target, keeping their order, so events logged by other parts
// don't disturb the counts.
std::vector<std::string> messages_of(std::string_view target) {
  std::vector<std::string> out;
  for (const auto& event : testing::trace_capture().events()) {
    if (event.target == target) out.push_back(event.message);
  }
  return out;
}

// ---- retry delays: status × attempt × retry-after, seeded jitter ----

TEST(RetryDelay, StatusAttemptAndRetryAfter) {
  // Without a hint the wait doubles from 1000 ms: attempt 2 gives 4000, and attempt 6 would give
  // 64000 but is capped at 30000. A retry-after hint replaces that figure, so a 429 at attempt 3
  // waits 5000 and not 8000, yet max_delay_ms still caps it. Jitter is a percentage added on top:
  // 1000 plus 25 percent is 1250. A hint doesn't make a 400 retryable.
  const struct {
    std::uint16_t status;
    std::uint32_t attempt;
    std::optional<std::uint64_t> retry_after;
    retry::RetryConfig config;
    std::uint32_t jitter_percent;
    std::optional<std::uint64_t> wait;  // none: not retried
  } cases[] = {
      {401, 0, std::nullopt, {.jitter = false}, 0, std::nullopt},
      {400, 1, 1000, {.jitter = false}, 0, std::nullopt},
      {503, 0, std::nullopt, {.jitter = false}, 0, 1000},
      {503, 2, std::nullopt, {.jitter = false}, 0, 4000},
      {500, 6, std::nullopt, {.jitter = false}, 0, 30000},
      {429, 0, 5000, {.jitter = false}, 0, 5000},
      {429, 3, 5000, {.jitter = false}, 0, 5000},
      {429, 0, 5000, {.max_delay_ms = 2000, .jitter = false}, 0, 2000},
      {429, 1, 5000, {.honor_retry_after = false, .jitter = false}, 0, 2000},
      {502, 0, std::nullopt, {}, 25, 1250},
      {429, 0, 5000, {}, 10, 5500},
  };
  for (const auto& c : cases) {
    const ServiceError failure = http(c.status, c.retry_after);
    // A case without a wait is one that must not be retried, so the same column settles both
    // questions. The ASSERT also guards the dereference of `wait` below.
    ASSERT_EQ(failure.is_retryable(), c.wait.has_value()) << c.status;
    if (!c.wait) continue;
    EXPECT_EQ(retry::retry_delay_ms(c.config, c.attempt, failure.retry_after_ms(), c.jitter_percent), *c.wait)
        << c.status << " attempt " << c.attempt;
  }
}

TEST(RetryDelay, TheWarningCarriesTheFailure) {
  // The outcomes are used in order: the first call times out, the retry gets "ok". With
  // max_retries at 1 there is no room for a further failure, and the 1 ms delay keeps the test
  // short.
  auto inner = std::make_shared<FakeModel>("m", std::vector<FakeModel::Outcome>{ServiceError::timeout(12), FakeModel::reply("ok")});
  RetryModel model(inner, retry::RetryConfig{.max_retries = 1, .initial_delay_ms = 1, .jitter = false});
  EXPECT_EQ(rt::block_on(model.complete(ask())).content, "ok");
  std::vector<std::string> errors;
  for (const auto& event : testing::trace_capture().events()) {
    for (const auto& field : event.fields) {
      // std::get throws if the field holds another type, so this also requires the error to be
      // logged as text.
      if (field.name == "error") errors.push_back(std::get<std::string>(field.value));
    }
  }
  // Comparing the whole list requires exactly one warning, since there was exactly one retry.
  EXPECT_EQ(errors, std::vector<std::string>{"timed out after 12ms"});
}

// ---- fallback chains ----

TEST(FallbackModel, MovesOnOnlyForRetryableFailures) {
  // The two job failures share kind and message and differ only in the last flag, so the chain has
  // to look at that flag and not at the kind of error.
  const ServiceError retryable_job = ServiceError::compute(ComputeErrorKind::job_failed("boom", std::nullopt, true));
  const ServiceError final_job = ServiceError::compute(ComputeErrorKind::job_failed("boom", std::nullopt, false));
  // `b_calls` and `events` go together: the event is logged when the chain moves on to the next
  // model, so a call that ends at A leaves none.
  const struct {
    const char* name;
    FakeModel::Outcome a;
    FakeModel::Outcome b;
    std::size_t b_calls;
    std::optional<ServiceErrorKind> failure;  // none: B's answer
    std::size_t events;
  } cases[] = {
      {"503 then success", http(503), FakeModel::reply("B"), 1, std::nullopt, 1},
      {"401 ends the call", http(401), FakeModel::reply("B"), 0, ServiceErrorKind::ProviderHttp, 0},
      {"429 then time-out", http(429), ServiceError::timeout(7), 1, ServiceErrorKind::Timeout, 1},
      {"retryable job failure", retryable_job, FakeModel::reply("B"), 1, std::nullopt, 1},
      {"final job failure", final_job, FakeModel::reply("B"), 0, ServiceErrorKind::Compute, 0},
      {"success at once", FakeModel::reply("A"), FakeModel::reply("B"), 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty capture. Events of an earlier case would otherwise count
    // towards this one.
    testing::trace_capture().clear();
    auto a = std::make_shared<FakeModel>("model-a", std::vector<FakeModel::Outcome>{c.a});
    auto b = std::make_shared<FakeModel>("model-b", std::vector<FakeModel::Outcome>{c.b});
    FallbackModel chain({a, b});
    // A chain reports the id of its first model, even when a later one ends up answering.
    EXPECT_EQ(chain.model_id(), "model-a");
    try {
      const ModelResponse response = rt::block_on(chain.complete(ask()));
      EXPECT_FALSE(c.failure) << c.name;
      EXPECT_EQ(response.content, b->calls() ? "B" : "A") << c.name;
    } catch (const ServiceError& error) {
      // Stops the test on an unexpected failure before the dereference of `c.failure` in the next
      // check.
      ASSERT_TRUE(c.failure) << c.name;
      EXPECT_EQ(error.kind(), *c.failure) << c.name;
    }
    EXPECT_EQ(a->calls(), 1u) << c.name;
    EXPECT_EQ(b->calls(), c.b_calls) << c.name;
    if (c.b_calls) {
      // The second model must receive the request unchanged, as the caller passed it.
      EXPECT_EQ(b->seen()[0], ask()) << c.name;
    }
    const auto events = messages_of("ploven_llm::fallback");
    // Has to be an ASSERT, because the message check below indexes the first event.
    ASSERT_EQ(events.size(), c.events) << c.name;
    if (c.events) {
      EXPECT_EQ(events[0], "fallback: provider model-a failed, trying model-b");
    }
  }
}

// Three different failures make it visible which one surfaces: a is rate limited, b times out and
// c's 500 is what the caller sees. There are two events for three models, because one is logged
// per step between models.
TEST(FallbackModel, ReturnsTheLastFailureAndAppliesTheWalkToStreams) {
  auto a = std::make_shared<FakeModel>("a", std::vector<FakeModel::Outcome>{ServiceError::rate_limited()});
  auto b = std::make_shared<FakeModel>("b", std::vector<FakeModel::Outcome>{ServiceError::timeout(3)});
  auto c = std::make_shared<FakeModel>("c", std::vector<FakeModel::Outcome>{http(500)});
  try {
    // The chain is a temporary, which lives to the end of the full expression. That covers the
    // whole of block_on, so the call can use the chain until it finishes.
    rt::block_on(FallbackModel({a, b, c}).complete(ask()));
    FAIL();
  } catch (const ServiceError& error) {
    EXPECT_EQ(error.provider_http_error()->status, 500);
  }
  EXPECT_EQ(messages_of("ploven_llm::fallback").size(), 2u) << "no event after the last model";

  auto d = std::make_shared<FakeModel>("d", std::vector<FakeModel::Outcome>{FakeModel::reply("streamed")});
  // The model a, already used above, has to fail again here for the walk to reach d. The chain is
  // gone once this statement ends while the stream is read on the next line, so a stream must not
  // depend on the chain that opened it.
  ChunkStreamPtr stream = rt::block_on(FallbackModel({a, d}).stream(ask()));
  EXPECT_EQ(rt::block_on(stream->next())->delta, "streamed");

  // A chain of one behaves like its model.
  auto only = std::make_shared<FakeModel>("only", std::vector<FakeModel::Outcome>{http(503)});
  EXPECT_THROW(rt::block_on(FallbackModel({only}).complete(ask())), ServiceError);
  // An empty chain is refused when it is constructed, not when it is first called; it would have
  // no first model to take an id from.
  EXPECT_THROW(FallbackModel({}), ServiceError);
}

// ---- the response cache ----

/// A clock the test moves by hand.
struct ManualClock {
  // The time is held behind a shared pointer, so clocks already handed to a cache see later
  // changes and can outlive this struct.
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
  CacheClock clock() const {
    // Copies the pointer, not the time, so each read gives the current value.
    return [ns = ns] { return Clock::time_point(std::chrono::nanoseconds(ns->load())); };
  }
  // Can be const because only the value pointed to changes.
  void advance(std::chrono::nanoseconds by) const { *ns += by.count(); }
};

// The inner model has a different second reply, so an equal second answer can only come from the
// table.
TEST(CachedModel, ServesRepeatsFromTheTable) {
  ModelResponse answer = FakeModel::reply("cached answer");
  // Usage and cost are filled in so that the comparison covers the whole response, not just its
  // text.
  answer.usage = TokenUsage{.prompt_tokens = 3, .completion_tokens = 4, .total_tokens = 7};
  answer.cost = 0.25;
  auto inner = std::make_shared<FakeModel>("m", std::vector<FakeModel::Outcome>{answer, FakeModel::reply("second")});
  CachedModel cache(inner, CacheConfig{});
  EXPECT_EQ(cache.model_id(), "m");
  EXPECT_EQ(rt::block_on(cache.complete(ask())), answer);
  EXPECT_EQ(rt::block_on(cache.complete(ask())), answer);
  EXPECT_EQ(inner->calls(), 1u);
  // Keeps the events in one local vector, so that begin, end and the iterator found all belong to
  // the same container.
  const auto hits = testing::trace_capture().events();
  const auto hit = std::find_if(hits.begin(), hits.end(), [](const auto& e) { return e.target == "ploven_llm::cache"; });
  ASSERT_NE(hit, hits.end());
  EXPECT_EQ(hit->message, "cache hit");

  // Streams pass through, and the table is neither read nor written.
  rt::block_on(cache.stream(ask()));
  // The streamed request is already in the table, yet the inner model is called again, and the
  // entry count stays at 1.
  EXPECT_EQ(inner->calls(), 2u);
  EXPECT_EQ(cache.size(), 1u);

  // Two caches over one model share nothing.
  CachedModel other(inner, CacheConfig{});
  // The first cache holds this very request, so the third inner call shows that the table belongs
  // to the cache and not to the model.
  rt::block_on(other.complete(ask()));
  EXPECT_EQ(inner->calls(), 3u);
}

TEST(CachedModel, KeysCoverEveryFieldWithItsOwnTag) {
  // Builds each variant from the same base request, so two requests differ only in what the given
  // functions change.
  const auto with = [](auto change) {
    ModelRequest request = ask();
    change(request);
    return request;
  };
  // The same JSON goes into several fields in turn. With equal content, only a tag for the field
  // can keep those keys apart.
  const codec::Json json_object = codec::parse_json(R"({"type":"json_object"})");
  // The key uses the model that will really be called: naming the wrapped id "m" equals naming
  // none. Being set counts by itself, so an empty list of modalities differs from none at all. The
  // lists ["ab","c"] and ["a","bc"] join to the same letters and must still differ, which requires
  // the key to mark where each item ends.
  const struct {
    const char* name;
    ModelRequest a;
    ModelRequest b;
    bool same;
  } cases[] = {
      {"identical", ask(), ask(), true},
      {"other text", ask("a"), ask("b"), false},
      {"model equal to the wrapped id", with([](ModelRequest& r) { r.model = "m"; }), ask(), true},
      {"other model", with([](ModelRequest& r) { r.model = "n"; }), ask(), false},
      {"temperature set vs unset", with([](ModelRequest& r) { r.temperature = 0.5f; }), ask(), false},
      {"temperatures differ", with([](ModelRequest& r) { r.temperature = 0.5f; }),
       with([](ModelRequest& r) { r.temperature = 0.6f; }), false},
      // The bit pattern of 1.0f as max_tokens must not pass for a temperature of 1.0.
      {"temperature vs max_tokens bytes", with([](ModelRequest& r) { r.temperature = 1.0f; }),
       with([](ModelRequest& r) { r.max_tokens = 1065353216; }), false},
      {"top_p vs temperature", with([](ModelRequest& r) { r.top_p = 0.5f; }),
       with([](ModelRequest& r) { r.temperature = 0.5f; }), false},
      {"tool_choice", with([](ModelRequest& r) { r.tool_choice = codec::Json("auto"); }), ask(), false},
      {"tool_choices differ", with([](ModelRequest& r) { r.tool_choice = codec::Json("auto"); }),
       with([](ModelRequest& r) { r.tool_choice = codec::Json("none"); }), false},
      {"image_config", with([&](ModelRequest& r) { r.image_config = json_object; }), ask(), false},
      {"audio_config", with([&](ModelRequest& r) { r.audio_config = json_object; }), ask(), false},
      {"image vs audio config", with([&](ModelRequest& r) { r.image_config = json_object; }),
       with([&](ModelRequest& r) { r.audio_config = json_object; }), false},
      {"response_format", with([&](ModelRequest& r) { r.response_format = json_object; }), ask(), false},
      {"response_format vs tool_choice", with([&](ModelRequest& r) { r.response_format = json_object; }),
       with([&](ModelRequest& r) { r.tool_choice = json_object; }), false},
      {"empty modalities vs none", with([](ModelRequest& r) { r.modalities.emplace(); }), ask(), false},
      {"modalities split differently", with([](ModelRequest& r) { r.modalities = {{"ab", "c"}}; }),
       with([](ModelRequest& r) { r.modalities = {{"a", "bc"}}; }), false},
      {"tools", with([](ModelRequest& r) { r.tools.push_back({"t", "d", codec::Json()}); }), ask(), false},
      {"other role", with([](ModelRequest& r) { r.messages[0].role = Role::Assistant; }), ask(), false},
      {"texts split differently",
       with([](ModelRequest& r) {
         // Both lists of this case run together to "abc" under the same role. Keys that merely
         // joined the texts would mix them up.
         r.messages = {ChatMessage::text(Role::User, "ab"), ChatMessage::text(Role::User, "c")};
       }),
       with([](ModelRequest& r) {
         r.messages = {ChatMessage::text(Role::User, "a"), ChatMessage::text(Role::User, "bc")};
       }),
       false},
      {"one message vs two", with([](ModelRequest& r) { r.messages.push_back(ChatMessage::text(Role::User, "")); }),
       ask(), false},
      // A message with more than a role and a text is keyed by its JSON text: never as the plain one.
      {"named vs plain", with([](ModelRequest& r) { r.messages[0].name = "n"; }), ask(), false},
      {"names differ", with([](ModelRequest& r) { r.messages[0].name = "n"; }),
       with([](ModelRequest& r) { r.messages[0].name = "o"; }), false},
      {"named and identical", with([](ModelRequest& r) { r.messages[0].name = "n"; }),
       with([](ModelRequest& r) { r.messages[0].name = "n"; }), true},
  };
  for (const auto& c : cases) {
    const auto a = cache_key_material(c.a, "m");
    const auto b = cache_key_material(c.b, "m");
    // The material is optional, so both must be present before they are dereferenced below.
    ASSERT_TRUE(a && b) << c.name;
    EXPECT_EQ(*a == *b, c.same) << c.name;
    // The messages held elsewhere give the same material.
    ModelRequest settings = c.a;
    settings.messages = {ChatMessage::text(Role::System, "ignored")};
    std::vector<const ChatMessage*> held;
    // The pointers refer into the messages of `c.a`, which is not changed while they are in use.
    for (const ChatMessage& message : c.a.messages) held.push_back(&message);
    EXPECT_EQ(cache_key_material(settings, held, "m"), a) << c.name;

    // And through the model: a request never gets another's answer.
    auto inner = std::make_shared<FakeModel>(
        "m", std::vector<FakeModel::Outcome>{FakeModel::reply("first"), FakeModel::reply("second")});
    // A new model and cache per case, so that the first call is a miss and no entry carries over
    // from another case.
    CachedModel cache(inner, CacheConfig{});
    rt::block_on(cache.complete(c.a));
    // On a hit the first reply is repeated; on a miss the inner model moves on to "second". The
    // content therefore tells whether the two requests shared an entry.
    EXPECT_EQ(rt::block_on(cache.complete(c.b)).content, c.same ? "first" : "second") << c.name;
  }
}

// With a ttl of 10 s, an entry stored at 0 is still served at 10 s and has expired one nanosecond
// later. The call made then stores it anew, and that moment counts for the evictions below.
TEST(CachedModel, EntriesLiveForTheirTtlAndTheOldestIsEvicted) {
  ManualClock time;
  auto inner = std::make_shared<FakeModel>("m");
  // The fake has no scripted outcomes here, so only the call counts show hits and misses.
  CachedModel cache(inner, CacheConfig{.ttl_seconds = 10, .max_entries = 2}, time.clock());
  rt::block_on(cache.complete(ask("a")));
  time.advance(std::chrono::seconds(10));
  rt::block_on(cache.complete(ask("a")));
  EXPECT_EQ(inner->calls(), 1u) << "an entry exactly ttl old is fresh";
  time.advance(std::chrono::nanoseconds(1));
  rt::block_on(cache.complete(ask("a")));
  EXPECT_EQ(inner->calls(), 2u) << "a moment later it has expired";

  // The step gives b a later storage time than a, which decides below which of the two is the
  // oldest.
  time.advance(std::chrono::seconds(1));
  rt::block_on(cache.complete(ask("b")));  // table: a (refreshed), b
  time.advance(std::chrono::seconds(1));
  // Age is counted from storing and not from the last use. If this hit refreshed a, storing c
  // would evict b instead, and the checks below would fail.
  rt::block_on(cache.complete(ask("a")));  // a hit: nothing moves
  rt::block_on(cache.complete(ask("c")));  // full: a is the oldest
  EXPECT_EQ(inner->calls(), 4u);
  EXPECT_EQ(cache.size(), 2u);
  rt::block_on(cache.complete(ask("b")));
  EXPECT_EQ(inner->calls(), 4u) << "b stayed";
  rt::block_on(cache.complete(ask("a")));
  EXPECT_EQ(inner->calls(), 5u) << "a was evicted";

  // The longest lifetime never ends, however far the clock moves.
  CachedModel forever(inner, CacheConfig{.ttl_seconds = std::numeric_limits<std::uint64_t>::max()}, time.clock());
  rt::block_on(forever.complete(ask("z")));
  time.advance(std::chrono::hours(24 * 365 * 100));
  // The inner model is shared with the earlier caches, so the count is compared with a value taken
  // just before the call.
  const std::size_t calls = inner->calls();
  rt::block_on(forever.complete(ask("z")));
  EXPECT_EQ(inner->calls(), calls);

  // A capacity of 0 behaves as 1; ttl 0 stores but a later moment never hits.
  CachedModel tiny(inner, CacheConfig{.ttl_seconds = 0, .max_entries = 0}, time.clock());
  rt::block_on(tiny.complete(ask("x")));
  // With room for one entry, storing y pushes out x, even though both are stored at the same
  // instant.
  rt::block_on(tiny.complete(ask("y")));
  EXPECT_EQ(tiny.size(), 1u);
  time.advance(std::chrono::nanoseconds(1));
  const std::size_t before = inner->calls();
  rt::block_on(tiny.complete(ask("y")));
  EXPECT_EQ(inner->calls(), before + 1);
}

// Eight tasks make 50 calls each over five keys, while the table holds three, so evictions happen
// throughout the run. The tasks start at different keys because t shifts the sequence.
TEST(CachedModel, ConcurrentCallsKeepTheTableWithinItsCapacity) {
  auto inner = std::make_shared<FakeModel>("m");
  auto cache = std::make_shared<CachedModel>(inner, CacheConfig{.max_entries = 3});
  std::vector<rt::JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    // The cache and the index are passed as arguments and not captured. Arguments are copied into
    // the coroutine frame, whereas captures live in the lambda object, a temporary that is gone
    // while the task may still be running.
    tasks.push_back(rt::Runtime::shared().spawn([](std::shared_ptr<CachedModel> model, int t) -> rt::Task<void> {
      for (int i = 0; i < 50; ++i) {
        const ModelResponse response = co_await model->complete(ask("key " + std::to_string((t + i) % 5)));
        EXPECT_EQ(response.content, "default");
      }
    }(cache, t)));
  }
  // The handles are moved in as an argument for the same reason, and each one is awaited so that
  // no task is still using the table when its size is read.
  rt::block_on([](std::vector<rt::JoinHandle<void>> all) -> rt::Task<void> {
    for (auto& task : all) co_await task;
  }(std::move(tasks)));
  // The content was checked inside the tasks. How often the inner model was called depends on the
  // interleaving, so only the bound on the size is fixed.
  EXPECT_LE(cache->size(), 3u);
}

TEST(CachedModel, FailuresAndTheOffStrategyBypassTheTable) {
  auto failing = std::make_shared<FakeModel>("m", std::vector<FakeModel::Outcome>{http(500)});
  CachedModel cache(failing, CacheConfig{});
  // The same request fails twice and reaches the model both times: a failure is not stored and
  // later served from the table.
  EXPECT_THROW(rt::block_on(cache.complete(ask())), ServiceError);
  EXPECT_THROW(rt::block_on(cache.complete(ask())), ServiceError);
  EXPECT_EQ(failing->calls(), 2u);
  EXPECT_EQ(cache.size(), 0u);

  auto inner = std::make_shared<FakeModel>("m");
  // With the strategy set to None nothing is looked up or stored, so identical calls both go
  // through.
  CachedModel off(inner, CacheConfig{.strategy = CacheStrategy::None});
  rt::block_on(off.complete(ask()));
  rt::block_on(off.complete(ask()));
  EXPECT_EQ(inner->calls(), 2u);
  EXPECT_EQ(off.size(), 0u);

  // Wraps the same fake, which already stands at 2 calls. Ending at 3 means the middleware's cache
  // answered the second of the two.
  auto wrapped = CacheMiddleware(CacheConfig{}).wrap(inner);
  rt::block_on(wrapped->complete(ask()));
  rt::block_on(wrapped->complete(ask()));
  EXPECT_EQ(inner->calls(), 3u);
}

// ---- usage recording ----

class RecordingEmitter final : public UsageEmitter {
 public:
  std::string debug() const override { return "RecordingEmitter"; }
  rt::Task<void> emit(telemetry::UsageEvent event) override {
    // The lock is held across no co_await, so it is released on the thread that took it.
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    co_return;
  }
  std::vector<telemetry::UsageEvent> events() const {
    // Returns a copy made under the lock, so the caller can go through the events without holding
    // it.
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Mutable because the const reader has to lock it too.
  mutable std::mutex mutex_;
  std::vector<telemetry::UsageEvent> events_;
};

/// A clock that moves 1.5 s between two reads.
UsageClock stepping_clock() {
  // An atomic can't be copied but a std::function must be, so the counter sits behind a shared
  // pointer that copies of the clock have in common.
  auto reads = std::make_shared<std::atomic<std::int64_t>>(0);
  // The counter is raised after its value is used, so reads give 0, 1.5 s, 3 s and so on. A call
  // that reads once at its start and once at its end measures 1500 ms.
  return [reads] { return Clock::time_point(std::chrono::microseconds(1'500'000 * (*reads)++)); };
}

TEST(UsageRecordingModel, EmitsOneEventPerSuccessfulCall) {
  ModelResponse priced = FakeModel::reply("a", "served-by");
  // Seven different numbers, so two swapped token fields would show in the comparison.
  priced.usage = TokenUsage{1, 2, 3, 4, 5, 6, 7};
  priced.cost = 0.5;
  ModelResponse unpriced = FakeModel::reply("b");
  unpriced.usage = TokenUsage{.prompt_tokens = 10, .completion_tokens = 20, .total_tokens = 30};
  // Replies are used in this order, one per call below: own price, no usage, usage without a
  // price, a failure, and a stream.
  auto inner = std::make_shared<FakeModel>(
      "wrapped", std::vector<FakeModel::Outcome>{priced, FakeModel::reply("no usage"), unpriced, http(500),
                                                 FakeModel::reply("stream")});
  auto emitter = std::make_shared<RecordingEmitter>();
  const codec::Uuid run = codec::Uuid::new_v4();
  // The cost lookup answers only for "wrapped", so a price on the third event also shows which
  // model id was passed to it: 10 prompt tokens times 0.01 make 0.1.
  UsageRecordingModel model(inner, {.provider_label = "label",
                                    .emitter = emitter,
                                    .run_id = run,
                                    .cost = [](std::string_view model, const TokenUsage& usage) -> std::optional<double> {
                                      if (model != "wrapped") return std::nullopt;
                                      return usage.prompt_tokens * 0.01;
                                    },
                                    .clock = stepping_clock()});
  ModelRequest overridden = ask();
  // The request names another model, yet the event has to carry the id of the wrapped one.
  overridden.model = "another";
  EXPECT_EQ(rt::block_on(model.complete(overridden)), priced);
  rt::block_on(model.complete(ask()));
  rt::block_on(model.complete(ask()));
  EXPECT_THROW(rt::block_on(model.complete(ask())), ServiceError);
  rt::block_on(model.stream(ask()));

  const auto events = emitter->events();
  // Five calls were made, one of which failed. The ASSERT guards the fixed indexes below.
  ASSERT_EQ(events.size(), 4u) << "none for the failure";
  for (const auto& event : events) {
    EXPECT_EQ(event.provider, "label");
    EXPECT_EQ(event.model, "wrapped");
    EXPECT_EQ(event.modality, telemetry::Modality());
    EXPECT_EQ(event.run_id, run);
    EXPECT_EQ(event.latency_ms, 1500u);
  }
  EXPECT_EQ(events[0].tokens, (TokenUsage{1, 2, 3, 4, 5, 6, 7}));
  // A cost in the response takes precedence. The lookup would have given 1 times 0.01, not 0.5.
  EXPECT_EQ(events[0].cost_usd, 0.5);
  EXPECT_EQ(events[1].tokens, TokenUsage{});
  // Without usage the cost stays unset. Pricing zero tokens would give 0.0, which would claim that
  // the call was free.
  EXPECT_EQ(events[1].cost_usd, std::nullopt);
  EXPECT_EQ(events[2].cost_usd, 0.1) << "the cost lookup prices a response that carries none";
  EXPECT_EQ(events[3].tokens, TokenUsage{}) << "a stream is recorded when it opens";
  EXPECT_EQ(events[3].cost_usd, std::nullopt);
}

// Returns one vector per text, each as long as the reported dimensions. The usage again has seven
// different numbers, so the test below can tell which fields were carried over.
class FakeEmbedder final : public EmbeddingModel {
 public:
  std::string model_id() const override { return "embedder"; }
  std::uint32_t dimensions() const override { return 2; }
  rt::Task<EmbeddingResponse> embed(std::vector<std::string> texts) override {
    EmbeddingResponse response;
    response.model = "embedder";
    response.embeddings.assign(texts.size(), {0.0f, 1.0f});
    response.usage = TokenUsage{5, 6, 7, 8, 9, 10, 11};
    co_return response;
  }
};

TEST(UsageRecordingEmbeddingModel, RecordsPromptTotalAndCachedTokens) {
  auto emitter = std::make_shared<RecordingEmitter>();
  UsageRecordingEmbeddingModel model(std::make_shared<FakeEmbedder>(),
                                     {.provider_label = "e", .emitter = emitter, .clock = stepping_clock()});
  EXPECT_EQ(model.dimensions(), 2u);
  EXPECT_EQ(rt::block_on(model.embed({"a", "b"})).embeddings.size(), 2u);
  const auto events = emitter->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].modality, telemetry::Modality(telemetry::Modality::Kind::Embedding));
  // Only three of the seven counts reach the event: 5 for the prompt, 7 for the total and 9 for
  // cached input. The fields not named here are at their defaults, so a completion count of 6 in
  // the event would fail the comparison.
  EXPECT_EQ(events[0].tokens, (TokenUsage{.prompt_tokens = 5, .total_tokens = 7, .cached_input_tokens = 9}));
}

// ---- completion defaults ----

class JsonHook final : public JsonRequestHook {
 public:
  explicit JsonHook(std::function<void(std::string, codec::Json&)> body) : body_(std::move(body)) {}
  rt::Task<void> run(std::string operation, codec::Json& request) override {
    // The body gets the caller's JSON by reference, so its edits are what the defaults code reads
    // back afterwards.
    body_(std::move(operation), request);
    co_return;
  }

 private:
  std::function<void(std::string, codec::Json&)> body_;
};

class ModelHook final : public RequestHook<ModelRequest> {
 public:
  // Lets a test supply the body as a lambda. It may edit the request in place, or throw to stop
  // the call.
  explicit ModelHook(std::function<void(ModelRequest&)> body) : body_(std::move(body)) {}
  rt::Task<void> run(ModelRequest& request) override {
    body_(request);
    co_return;
  }

 private:
  std::function<void(ModelRequest&)> body_;
};

// Takes the request by value, so the caller's copy stays as it was and can be compared with the
// result.
ModelRequest apply(const ProviderDefaults& bag, ModelRequest request) {
  rt::block_on(defaults::apply_completion_defaults(bag, request));
  return request;
}

TEST(CompletionDefaults, AddPromptToolsAndFormatWhereTheRequestHasNone) {
  ModelRequest plain = ask();
  plain.messages.push_back(ChatMessage::text(Role::Assistant, "hi"));
  // An empty bag must leave the request exactly as it was.
  EXPECT_EQ(apply({}, plain), plain);

  ProviderDefaults bag;
  bag.system_prompt = "be brief";
  // The name x occurs twice, with different descriptions, to show which one is kept.
  bag.tools = {{"x", "dx", codec::Json()}, {"y", "dy", codec::Json()}, {"x", "second x", codec::Json()}};
  bag.response_format = codec::parse_json(R"({"type":"json_object"})");
  ModelRequest own = plain;
  // The request's own y is kept and placed first, and the bag's y is dropped because the name is
  // taken. From the bag only the first x is added, so the result is y "mine", then x "dx".
  own.tools = {{"y", "mine", codec::Json()}};
  own.response_format = codec::Json("mine");
  const ModelRequest out = apply(bag, own);
  // The prompt is put in front of the two messages the request already had.
  ASSERT_EQ(out.messages.size(), 3u);
  EXPECT_EQ(out.messages[0], ChatMessage::text(Role::System, "be brief"));
  EXPECT_EQ(out.messages[1], plain.messages[0]);
  ASSERT_EQ(out.tools.size(), 2u);
  EXPECT_EQ(out.tools[0].description, "mine");
  EXPECT_EQ(out.tools[1].description, "dx");
  EXPECT_EQ(out.response_format, codec::Json("mine"));

  // A system message anywhere keeps the prompt out.
  ModelRequest late_system = plain;
  late_system.messages.push_back(ChatMessage::text(Role::System, "third"));
  // The size is 3 because of the late system message; an added prompt would make it 4.
  EXPECT_EQ(apply(bag, late_system).messages.size(), 3u);
  EXPECT_EQ(apply(bag, plain).response_format, bag.response_format);
}

TEST(CompletionDefaults, TheJsonHookSeesTheRequestBeforeTheDefaultsAndTheTypedHookAfter) {
  std::vector<std::string> seen;
  ProviderDefaults bag;
  bag.system_prompt = "sys";
  bag.tools = {{"t", "d", codec::Json()}};
  bag.response_format = codec::Json("default");
  // The hook edits the JSON form of the request. Clearing a field here leaves it unset for the
  // defaults step, which then fills it in.
  bag.base.before_request = std::make_shared<JsonHook>([&](std::string operation, codec::Json& object) {
    seen.push_back(operation + " " + codec::to_json_string(object, {}));
    object.as_object().insert_or_assign("response_format", codec::Json());  // null: unset
    object.as_object().insert_or_assign("unknown", codec::Json(1u));
  });
  // Records counts rather than content. Two messages and one tool can only be seen once the prompt
  // and the default tool are in place.
  bag.before_model = std::make_shared<ModelHook>([&](ModelRequest& request) {
    seen.push_back("typed " + std::to_string(request.messages.size()) + " " + std::to_string(request.tools.size()));
  });
  ModelRequest request = ask();
  request.response_format = codec::Json("own");
  // JSON can't express NaN, so the temperature shows up as null in the hook's view and is unset
  // after the trip back.
  request.temperature = std::numeric_limits<float>::quiet_NaN();
  const ModelRequest out = apply(bag, request);
  // The JSON hook sees one message, the request's own format and an empty tool list, all without
  // the defaults. `tools` is written even when empty, while unset options other than the NaN
  // temperature are absent.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(complete {"messages":[{"content":"hello","role":"user"}],"response_format":"own","temperature":null,"tools":[]})",
                      "typed 2 1"}));
  EXPECT_EQ(out.response_format, codec::Json("default")) << "the hook cleared it, so the default applies";
  EXPECT_FALSE(out.temperature) << "a non-finite temperature reads back unset";
}

TEST(CompletionDefaults, FailuresStopTheCallBeforeTheModel) {
  auto inner = std::make_shared<FakeModel>("m");
  // `messages` and `tools` are required when the edited JSON is read back, so removing one is an
  // error, unlike an optional field, whose absence means unset.
  const struct {
    const char* name;
    std::function<void(ProviderDefaults&)> setup;
    std::string error;
  } cases[] = {
      {"tools removed",
       [](ProviderDefaults& bag) {
         bag.base.before_request = std::make_shared<JsonHook>([](std::string, codec::Json& o) { o.as_object().erase("tools"); });
       },
       "serialization error: missing field `tools`"},
      {"messages removed",
       [](ProviderDefaults& bag) {
         bag.base.before_request =
             std::make_shared<JsonHook>([](std::string, codec::Json& o) { o.as_object().erase("messages"); });
       },
       "serialization error: missing field `messages`"},
      {"typed hook fails",
       [](ProviderDefaults& bag) {
         bag.before_model = std::make_shared<ModelHook>([](ModelRequest&) { throw ServiceError::validation("no"); });
       },
       "invalid input: no"},
  };
  for (const auto& c : cases) {
    ProviderDefaults bag;
    c.setup(bag);
    LlmProviderDefaults model(inner, bag);
    // Runs each case twice, first as a plain call and then as a stream, since both must apply the
    // defaults before they reach the model.
    for (int stream = 0; stream < 2; ++stream) {
      try {
        if (stream) {
          rt::block_on(model.stream(ask()));
        } else {
          rt::block_on(model.complete(ask()));
        }
        FAIL() << c.name;
      } catch (const ServiceError& error) {
        EXPECT_EQ(std::string(error.what()), c.error) << c.name;
      }
    }
  }
  // Covers all the cases above: they share one inner model, and no failed call got through to it.
  EXPECT_EQ(inner->calls(), 0u);

  // A stream call gets the same defaults, under the operation name "complete".
  std::string operation;
  ProviderDefaults bag;
  bag.system_prompt = "sys";
  bag.base.before_request = std::make_shared<JsonHook>([&](std::string name, codec::Json&) { operation = name; });
  rt::block_on(LlmProviderDefaults(inner, bag).stream(ask()));
  EXPECT_EQ(operation, "complete");
  // The earlier cases left the count at 0, so this single call is the stream just opened.
  ASSERT_EQ(inner->calls(), 1u);
  EXPECT_EQ(inner->seen()[0].messages[0].role, Role::System);
}

using testing::ClipRequest;

// The same kind of adapter as above, for a request type that is not a completion request.
class ClipHook final : public RequestHook<ClipRequest> {
 public:
  explicit ClipHook(std::function<void(ClipRequest&)> body) : body_(std::move(body)) {}
  rt::Task<void> run(ClipRequest& request) override {
    body_(request);
    co_return;
  }

 private:
  std::function<void(ClipRequest&)> body_;
};

// Other request types go through the same steps: written to JSON, edited by the JSON hook, read
// back, and then passed to the typed hook. If reading back fails, the typed hook is skipped and
// the request keeps its former value.
TEST(RoleDefaults, HooksRewriteTheRequestThroughItsJsonForm) {
  // Infinity has no JSON form, so it tells whether a request made the trip: afterwards the
  // duration is unset. Unlike NaN it equals itself, so an untouched request can still be compared
  // with this one.
  const ClipRequest original{"a cat", "m1", std::numeric_limits<double>::infinity()};
  const struct {
    const char* name;
    std::function<void(codec::Json&)> edit;
    std::optional<std::string> error;
    ClipRequest expected;
  } cases[] = {
      {"unchanged: the non-finite duration reads back unset", [](codec::Json&) {}, std::nullopt, {"a cat", "m1", {}}},
      {"model removed", [](codec::Json& o) { o.as_object().erase("model"); }, std::nullopt, {"a cat", {}, {}}},
      {"unknown key added", [](codec::Json& o) { o.as_object().insert_or_assign("extra", codec::Json(1u)); },
       std::nullopt, {"a cat", "m1", {}}},
      {"prompt removed", [](codec::Json& o) { o.as_object().erase("prompt"); },
       "serialization error: missing field `prompt`", original},
  };
  for (const auto& c : cases) {
    std::vector<std::string> order;
    RoleProviderDefaults<ClipRequest> bag;
    // Both hooks write to the same list, so their order can be checked as well as whether they
    // ran.
    bag.base.before_request = std::make_shared<JsonHook>([&](std::string operation, codec::Json& object) {
      order.push_back(operation);
      c.edit(object);
    });
    bag.before = std::make_shared<ClipHook>([&](ClipRequest& request) { order.push_back("typed " + request.prompt); });
    ClipRequest request = original;
    try {
      rt::block_on(defaults::apply_role_defaults(bag, defaults::kVideoOperation, request));
      EXPECT_FALSE(c.error) << c.name;
      // The name passed to the JSON hook is the text behind the operation constant,
      // "text_to_video".
      EXPECT_EQ(order, (std::vector<std::string>{"text_to_video", "typed a cat"})) << c.name;
    } catch (const ServiceError& error) {
      ASSERT_TRUE(c.error) << c.name;
      EXPECT_EQ(std::string(error.what()), *c.error) << c.name;
      EXPECT_EQ(order, std::vector<std::string>{"text_to_video"}) << "the typed hook never runs";
    }
    // Checked for failures too: the infinite duration must still be there, which shows that a
    // failed trip leaves the request unchanged.
    EXPECT_EQ(request, c.expected) << c.name;
  }
  ClipRequest untouched = original;
  // A trip through JSON would have unset the infinite duration, so equality with the original
  // shows that none took place.
  rt::block_on(defaults::apply_role_defaults(RoleProviderDefaults<ClipRequest>{}, defaults::kMusicOperation, untouched));
  EXPECT_EQ(untouched, original) << "a bag without hooks builds no JSON";
}

}  // namespace
}  // namespace ploven::llm
