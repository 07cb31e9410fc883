// The backend frame: the one meaning of its load state, and the failures of its blocking work (a
// cancellation unchanged, the backend's own errors passed or wrapped, any other failure wrapped).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/error.h"
#include "platform/runtime/backend_frame.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/semaphore.h"

namespace ploven::rt {
namespace {

struct Engine {
  int id;
};

// The backend's own error: a kind and the text after the kind's prefix.
class FrameError : public Error {
 public:
  enum class Kind { Load, Run, Other };
  FrameError(Kind kind, std::string text) : Error(prefix(kind) + text), kind_(kind) {}
  static FrameError load(std::string text) { return {Kind::Load, std::move(text)}; }
  static FrameError run(std::string text) { return {Kind::Run, std::move(text)}; }
  static FrameError other(std::string text) { return {Kind::Other, std::move(text)}; }
  Kind kind() const noexcept { return kind_; }

 private:
  static std::string prefix(Kind kind) {
    return kind == Kind::Load ? "load failed: " : kind == Kind::Run ? "run failed: " : "other: ";
  }
  Kind kind_;
};

void wait_until(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::yield();
}

// A frame whose loads wait for a permit of `gate` and fail while `fail` is set.
struct Fixture {
  Runtime runtime{Runtime::Options{.worker_threads = 4}};
  std::atomic<int> begun{0};
  std::atomic<bool> fail{false};
  std::shared_ptr<Semaphore> gate = std::make_shared<Semaphore>(1000);
  BackendFrame<Engine, FrameError> frame{
      UnloadPolicy::Cancel, "the test engine",
      [this]() -> Task<std::shared_ptr<Engine>> {
        const int id = ++begun;
        auto permit = co_await gate->acquire();
        permit->forget();
        if (fail) throw FrameError::load("load " + std::to_string(id));
        co_return std::make_shared<Engine>(Engine{id});
      },
      {&FrameError::run, "job failed: "}};

  template <class T>
  T run(Task<T> task) {
    return runtime.block_on(std::move(task));
  }
  template <class T>
  T join(JoinHandle<T>& handle) {
    return run([](JoinHandle<T>& h) -> Task<T> { co_return co_await h; }(handle));
  }
};

TEST(BackendFrame, IsLoadedWaitsForTheLoadInProgressAndAnswersWhatItLeft) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "a failed load" : "a load");
    Fixture f;
    f.fail = fails;
    f.gate = std::make_shared<Semaphore>(0);
    EXPECT_FALSE(f.run(f.frame.is_loaded()));
    JoinHandle<void> load = f.runtime.spawn(f.frame.load());
    wait_until([&] { return f.begun.load() == 1; });
    // Asked while the load runs: the answer comes after the load, and is what the load left.
    JoinHandle<bool> during = f.runtime.spawn(f.frame.is_loaded());
    wait_until([&] { return f.frame.slot().waiting() == 1; });
    EXPECT_FALSE(during.is_finished());
    f.gate->add_permits(1);
    EXPECT_EQ(f.join(during), !fails);
    if (fails) {
      EXPECT_THROW(f.join(load), FrameError);
    } else {
      f.join(load);
    }
    EXPECT_EQ(f.run(f.frame.is_loaded()), !fails);
    f.run(f.frame.unload());
    EXPECT_FALSE(f.run(f.frame.is_loaded()));
  }
}

TEST(BackendFrame, LoadIsIdempotentAndALeaseLoadsWhatIsMissing) {
  Fixture f;
  f.run(f.frame.load());
  f.run(f.frame.load());
  EXPECT_EQ(f.begun.load(), 1);
  EXPECT_EQ(f.run([](Fixture& f) -> Task<int> { co_return (co_await f.frame.lease())->id; }(f)), 1);
  f.run(f.frame.unload());
  f.run(f.frame.unload());  // nothing loaded: succeeds
  EXPECT_EQ(f.run([](Fixture& f) -> Task<int> { co_return (co_await f.frame.lease())->id; }(f)), 2);
  // A load of the call's own replaces the frame's for this call only.
  f.run(f.frame.unload());
  auto own = []() -> Task<std::shared_ptr<Engine>> { co_return std::make_shared<Engine>(Engine{7}); };
  EXPECT_EQ(f.run([](Fixture& f, auto own) -> Task<int> { co_return (co_await f.frame.lease({}, own))->id; }(f, own)), 7);
  EXPECT_EQ(f.begun.load(), 2);
}

// How a failure of the work reaches the caller: as what (a type and a text).
struct Outcome {
  std::string type;
  std::string text;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << outcome.type << " \"" << outcome.text << "\"";
}

Task<Outcome> outcome_of(Task<int> task) {
  try {
    (void)co_await std::move(task);
    co_return Outcome{"value", ""};
  } catch (const Cancelled& error) {
    co_return Outcome{"Cancelled", error.what()};
  } catch (const FrameError& error) {
    const char* kinds[] = {"FrameError(Load)", "FrameError(Run)", "FrameError(Other)"};
    co_return Outcome{kinds[static_cast<int>(error.kind())], error.what()};
  } catch (const std::exception& error) {
    co_return Outcome{"other", error.what()};
  }
}

TEST(BackendFrame, RunLetsACancellationAndAnOutOfMemoryThroughAndWrapsEveryOtherFailure) {
  const Failures<FrameError> load_kind{&FrameError::load, "blocking task failed: ",
                                       [](const FrameError& e) { return e.kind() != FrameError::Kind::Other; }};
  struct Case {
    const char* name;
    std::function<int()> work;
    std::optional<Failures<FrameError>> failures;  // the frame's when none
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"a value", [] { return 1; }, std::nullopt, {"value", ""}},
      {"a cancellation thrown by the work", []() -> int { throw Cancelled(); }, std::nullopt,
       {"Cancelled", "task was cancelled"}},
      {"a cancellation, under a policy that lets none of its own errors pass", []() -> int { throw Cancelled(); },
       Failures<FrameError>{&FrameError::load, "x: ", [](const FrameError&) { return false; }},
       {"Cancelled", "task was cancelled"}},
      {"its own error", []() -> int { throw FrameError::other("no"); }, std::nullopt,
       {"FrameError(Other)", "other: no"}},
      {"its own error that passes", []() -> int { throw FrameError::run("no"); }, load_kind,
       {"FrameError(Run)", "run failed: no"}},
      {"its own error that does not pass", []() -> int { throw FrameError::other("no"); }, load_kind,
       {"FrameError(Load)", "load failed: blocking task failed: other: no"}},
      {"another failure", []() -> int { throw std::runtime_error("broke"); }, std::nullopt,
       {"FrameError(Run)", "run failed: job failed: broke"}},
      {"another failure, under the call's policy", []() -> int { throw std::runtime_error("broke"); }, load_kind,
       {"FrameError(Load)", "load failed: blocking task failed: broke"}},
      {"no memory", []() -> int { throw std::bad_alloc(); }, std::nullopt, {"other", "std::bad_alloc"}},
      {"no memory, under the call's policy", []() -> int { throw std::bad_alloc(); }, load_kind,
       {"other", "std::bad_alloc"}},
  };
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Task<int> task = c.failures ? f.frame.run(CancelToken(), c.work, *c.failures) : f.frame.run(CancelToken(), c.work);
    EXPECT_EQ(f.run(outcome_of(std::move(task))), c.expected);
  }
}

TEST(BackendFrame, ACancelledTokenAndACancellingUnloadReachTheCallerAsCancelled) {
  Fixture f;
  // A token cancelled before the work began: the job is refused, and the refusal is no failure to wrap.
  CancelToken cancelled;
  cancelled.cancel();
  std::atomic<int> ran{0};
  auto work = [&ran] { return ++ran; };
  EXPECT_EQ(f.run(outcome_of(f.frame.run(cancelled, work))), (Outcome{"Cancelled", "task was cancelled"}));
  EXPECT_EQ(ran.load(), 0);

  // Work under its lease's token, stopped by a cancelling unload, throws Cancelled at its next step.
  std::atomic<std::uint64_t> steps{0};
  auto generate = [](Fixture& f, std::atomic<std::uint64_t>& steps) -> Task<Outcome> {
    auto lease = co_await f.frame.lease(CancelToken());
    auto loop = [&steps](const CancelToken& token) -> int {
      while (token.step()) ++steps;
      throw Cancelled();
    };
    Task<Outcome> outcome = outcome_of(f.frame.run(lease.token(), loop));
    co_return co_await std::move(outcome);
  };
  JoinHandle<Outcome> call = f.runtime.spawn(generate(f, steps));
  wait_until([&] { return steps.load() > 3; });
  f.run(f.frame.unload());
  EXPECT_EQ(f.join(call), (Outcome{"Cancelled", "task was cancelled"}));
  EXPECT_FALSE(f.run(f.frame.is_loaded()));
}

TEST(BackendFrame, VoidWorkRunsAndItsFailureIsWrapped) {
  Fixture f;
  std::atomic<int> ran{0};
  auto work = [&ran] { ++ran; };
  f.run(f.frame.run(CancelToken(), work));
  EXPECT_EQ(ran.load(), 1);
  auto broken = [] { throw std::runtime_error("broke"); };
  try {
    f.run(f.frame.run(CancelToken(), broken));
    ADD_FAILURE() << "did not fail";
  } catch (const FrameError& error) {
    EXPECT_STREQ(error.what(), "run failed: job failed: broke");
  }
}

}  // namespace
}  // namespace ploven::rt
