// The backend frame: the one meaning of its load state, the failures of its blocking work (a
// cancellation unchanged, the backend's own errors passed or wrapped, any other failure wrapped), the
// failures of its load and unload, and frames that share one slot.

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

// Drives a BackendFrame through loads, leases, blocking work and unloads, and checks what the
// caller sees of each. Engines differ only by their number, so an id tells which load made the
// engine. Loads count themselves and then wait at a semaphore gate, which lets a test hold one
// half-way, queue other calls behind it and release it with a single permit. Failures are reduced
// by outcome_of to a type and a text, so tables of cases can compare them by equality.
struct Engine {
  int id;
};

// The backend's own error: a kind and the text after the kind's prefix.
class FrameError : public Error {
 public:
  // The order matters: outcome_of uses the numeric value (Load 0, Run 1, Other 2) as an index into
  // its table of names, so a new kind needs an entry there at the same position.
  enum class Kind { Load, Run, Other };
  FrameError(Kind kind, std::string text) : Error(prefix(kind) + text), kind_(kind) {}
  static FrameError load(std::string text) { return {Kind::Load, std::move(text)}; }
  static FrameError run(std::string text) { return {Kind::Run, std::move(text)}; }
  static FrameError other(std::string text) { return {Kind::Other, std::move(text)}; }
  Kind kind() const noexcept { return kind_; }

 private:
  // Static because it is called for the base class's argument, before this object's own members
  // exist. Prefixes pile up when an error is wrapped in another: load("broken") reads "load
  // failed: broken", and other() of that text reads "other: load failed: broken".
  static std::string prefix(Kind kind) {
    return kind == Kind::Load ? "load failed: " : kind == Kind::Run ? "run failed: " : "other: ";
  }
  Kind kind_;
};

// Polls without a time limit, so the condition must be one the test is sure to reach. It reads
// state that other threads change, hence the atomics and slot counters in the callers' conditions.
void wait_until(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::yield();
}

// A frame whose loads wait for a permit of `gate` and fail while `fail` is set.
struct Fixture {
  Runtime runtime{Runtime::Options{.worker_threads = 4}};
  std::atomic<int> begun{0};
  std::atomic<bool> fail{false};
  // Enough permits that loads pass straight through by default. A test that wants to hold a load
  // swaps in an empty semaphore, and must do so before the load starts, because the loader looks
  // up `gate` when it runs.
  std::shared_ptr<Semaphore> gate = std::make_shared<Semaphore>(1000);
  // Declared last so that it is destroyed first, while the counters, the gate and the runtime that
  // its loader reaches through `this` still exist.
  BackendFrame<Engine, FrameError> frame{
      UnloadPolicy::Cancel, "the test engine",
      [this]() -> Task<std::shared_ptr<Engine>> {
        // Counted before the wait at the gate, so `begun == 1` means that a load is under way even
        // while it is held. The first engine therefore has id 1.
        const int id = ++begun;
        auto permit = co_await gate->acquire();
        // Uses the permit up. Were it given back when the load ends, one add_permits(1) would let
        // any number of later loads through.
        permit->forget();
        // Read after the gate, so what counts is the value at the moment the load is let through.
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
    // A JoinHandle is awaited here inside a small coroutine, since block_on is given a Task. The
    // handle is passed by reference and outlives the call because block_on returns only when the
    // task is done; a failure of the joined task is rethrown to the test.
    return run([](JoinHandle<T>& h) -> Task<T> { co_return co_await h; }(handle));
  }
};

TEST(BackendFrame, IsLoadedWaitsForTheLoadInProgressAndAnswersWhatItLeft) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "a failed load" : "a load");
    Fixture f;
    f.fail = fails;
    f.gate = std::make_shared<Semaphore>(0);
    // Asking does not start a load: the gate is empty, so a load begun here would never finish.
    EXPECT_FALSE(f.run(f.frame.is_loaded()));
    JoinHandle<void> load = f.runtime.spawn(f.frame.load());
    wait_until([&] { return f.begun.load() == 1; });
    // Asked while the load runs: the answer comes after the load, and is what the load left.
    JoinHandle<bool> during = f.runtime.spawn(f.frame.is_loaded());
    // The question must be queued on the slot before the next check; otherwise "not finished"
    // could merely mean that the spawned task had not run yet.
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
    // In the failed case there is no engine to unload, and the call still succeeds.
    f.run(f.frame.unload());
    EXPECT_FALSE(f.run(f.frame.is_loaded()));
  }
}

TEST(BackendFrame, LoadIsIdempotentAndALeaseLoadsWhatIsMissing) {
  Fixture f;
  f.run(f.frame.load());
  f.run(f.frame.load());
  EXPECT_EQ(f.begun.load(), 1);
  // The lease is a temporary that lives to the end of the full expression, so the id is copied out
  // before the lease is given back and none is held when the unload follows.
  EXPECT_EQ(f.run([](Fixture& f) -> Task<int> { co_return (co_await f.frame.lease())->id; }(f)), 1);
  f.run(f.frame.unload());
  f.run(f.frame.unload());  // nothing loaded: succeeds
  // The engine was unloaded, so this lease runs the loader a second time and gets id 2.
  EXPECT_EQ(f.run([](Fixture& f) -> Task<int> { co_return (co_await f.frame.lease())->id; }(f)), 2);
  // A load of the call's own replaces the frame's for this call only.
  f.run(f.frame.unload());
  auto own = []() -> Task<std::shared_ptr<Engine>> { co_return std::make_shared<Engine>(Engine{7}); };
  EXPECT_EQ(f.run([](Fixture& f, auto own) -> Task<int> { co_return (co_await f.frame.lease({}, own))->id; }(f, own)), 7);
  // Still 2: the call's own loader made engine 7 without running the frame's.
  EXPECT_EQ(f.begun.load(), 2);
}

// How a failure of the work reaches the caller: as what (a type and a text).
struct Outcome {
  std::string type;
  std::string text;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Lets a failed comparison print both outcomes readably, for example: Cancelled "task was
// cancelled".
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << outcome.type << " \"" << outcome.text << "\"";
}

// Awaits the work and turns whatever it throws into a value. The specific handlers come first,
// since the last one would report any type derived from std::exception as "other". std::bad_alloc
// has no handler of its own and ends up there. The work's result is dropped: success is just
// "value".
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
  // The three parts are the wrapper, the text put before the message, and the test for own errors
  // that may pass unchanged. Here other("no") does not pass, so its text "other: no" becomes "load
  // failed: blocking task failed: other: no", while run("no") passes as it is.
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
    // The token is fresh and nobody cancels it, so a Cancelled outcome can only come from the work
    // itself.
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
    // The lease stays in this coroutine's frame until the work has ended, so the unload below
    // meets a lease in use and has to cancel it through its token.
    auto lease = co_await f.frame.lease(CancelToken());
    // Work may take the token as a parameter, unlike the plain callables above. step() turning
    // false is what ends the loop.
    auto loop = [&steps](const CancelToken& token) -> int {
      while (token.step()) ++steps;
      throw Cancelled();
    };
    Task<Outcome> outcome = outcome_of(f.frame.run(lease.token(), loop));
    co_return co_await std::move(outcome);
  };
  JoinHandle<Outcome> call = f.runtime.spawn(generate(f, steps));
  // Makes sure the work is inside its loop before the unload; a cancellation that came earlier
  // would only repeat the refused-job case above.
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
    // Records a failure without throwing, so it does not land in the handler below. The try block
    // is used instead of EXPECT_THROW because the text is checked too.
    ADD_FAILURE() << "did not fail";
  } catch (const FrameError& error) {
    EXPECT_STREQ(error.what(), "run failed: job failed: broke");
  }
}

TEST(BackendFrame, LoadAndUnloadRewrapTheBackendsOwnFailuresAndALeaseDoesNot) {
  // The policy rewraps the load's own errors; another kind of its own and any other failure pass.
  const LoadFailures<FrameError> rewrap_loads{[](const FrameError& e) { return e.kind() == FrameError::Kind::Load; },
                                              [](const FrameError& e) { return FrameError::other(e.what()); }};
  struct Case {
    const char* name;
    std::function<void()> fail;
    Outcome by_load;  // what `load()` reports (a lease reports the failure as it is)
    Outcome by_lease;
  };
  const std::vector<Case> cases = {
      {"its own error that is rewrapped", [] { throw FrameError::load("broken"); },
       {"FrameError(Other)", "other: load failed: broken"}, {"FrameError(Load)", "load failed: broken"}},
      {"its own error that is not", [] { throw FrameError::run("broken"); }, {"FrameError(Run)", "run failed: broken"},
       {"FrameError(Run)", "run failed: broken"}},
      {"another failure", [] { throw std::runtime_error("broke"); }, {"other", "broke"}, {"other", "broke"}},
      {"a cancellation", [] { throw Cancelled(); }, {"Cancelled", "task was cancelled"},
       {"Cancelled", "task was cancelled"}},
  };
  Runtime runtime(Runtime::Options{.worker_threads = 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> fail{true};
    BackendFrame<Engine, FrameError> frame(
        UnloadPolicy::Wait, "the test engine",
        [&]() -> Task<std::shared_ptr<Engine>> {
          if (fail) c.fail();
          co_return std::make_shared<Engine>(Engine{1});
        },
        {}, rewrap_loads);
    // Wraps the void load as a Task<int>, the type outcome_of accepts; the 0 is never looked at.
    auto load = [](BackendFrame<Engine, FrameError>& frame) -> Task<int> {
      co_await frame.load();
      co_return 0;
    };
    auto lease = [](BackendFrame<Engine, FrameError>& frame) -> Task<int> { co_return (co_await frame.lease())->id; };
    EXPECT_EQ(runtime.block_on(outcome_of(load(frame))), c.by_load);
    // The failed load left no engine, so the lease runs the loader again and meets the same
    // failure, this time without the rewrapping.
    EXPECT_EQ(runtime.block_on(outcome_of(lease(frame))), c.by_lease);
    fail = false;
    // The same frame loads once the cause is gone: earlier failures are not remembered.
    EXPECT_EQ(runtime.block_on(outcome_of(load(frame))), (Outcome{"value", ""}));
  }
  // An unload whose own step fails reports it as a load does.
  BackendFrame<Engine, FrameError> frame(
      UnloadPolicy::Wait, "the test engine",
      []() -> Task<std::shared_ptr<Engine>> { co_return std::make_shared<Engine>(Engine{1}); }, {}, rewrap_loads);
  auto unload = [](BackendFrame<Engine, FrameError>& frame) -> Task<int> {
    // Nothing has been loaded in this frame, yet the step runs and its error goes through the load
    // policy.
    co_await frame.unload([]() -> Task<void> {
      throw FrameError::load("adapters");
      // Never reached, but it makes the lambda a coroutine, so the throw happens when the step is
      // awaited and not when the lambda is called.
      co_return;
    });
    co_return 0;
  };
  EXPECT_EQ(runtime.block_on(outcome_of(unload(frame))), (Outcome{"FrameError(Other)", "other: load failed: adapters"}));
}

TEST(BackendFrame, TwoFramesOverOneSlotShareItsEngineAndItsLoadState) {
  Runtime runtime(Runtime::Options{.worker_threads = 4});
  auto slot = std::make_shared<EngineSlot<Engine>>(UnloadPolicy::Wait);
  std::atomic<int> begun{0};
  auto gate = std::make_shared<Semaphore>(0);
  // Each frame's load gives an engine of its own number.
  auto load_of = [&](int number) {
    // `number` is captured by value because load_of's parameter is gone once it returns, while the
    // loader lives on in its frame. The counter and the gate are shared by both loaders, hence by
    // reference.
    return [&, number]() -> Task<std::shared_ptr<Engine>> {
      ++begun;
      auto permit = co_await gate->acquire();
      permit->forget();
      co_return std::make_shared<Engine>(Engine{number});
    };
  };
  BackendFrame<Engine, FrameError> one(slot, load_of(1), {});
  BackendFrame<Engine, FrameError> two(slot, load_of(2), {});
  EXPECT_EQ(one.shared_slot(), two.shared_slot());
  auto id_of = [](BackendFrame<Engine, FrameError>& frame) -> Task<int> { co_return (co_await frame.lease())->id; };

  // Concurrent first calls through both frames share the one load that came first.
  JoinHandle<void> loading = runtime.spawn(one.load());
  // Frame one's load must be under way before frame two is used, or two's loader could come first
  // and make engine 2.
  wait_until([&] { return begun.load() == 1; });
  JoinHandle<int> through_two = runtime.spawn(id_of(two));
  JoinHandle<bool> asked = runtime.spawn(two.is_loaded());
  // The two waiters are the lease and the is_loaded question, both made through frame two and both
  // queued behind frame one's load.
  wait_until([&] { return slot->waiting() == 2; });
  // One permit is enough because only one load runs; a second would stay at the gate.
  gate->add_permits(1);
  runtime.block_on([](JoinHandle<void>& h) -> Task<void> { co_await h; }(loading));
  // Engine 1 through frame two, whose own loader would have made 2, shows that the lease joined
  // the load in progress.
  EXPECT_EQ(runtime.block_on([](JoinHandle<int>& h) -> Task<int> { co_return co_await h; }(through_two)), 1);
  EXPECT_TRUE(runtime.block_on([](JoinHandle<bool>& h) -> Task<bool> { co_return co_await h; }(asked)));
  EXPECT_EQ(begun.load(), 1);

  // An unload through one frame empties the other's; the next load through it is its own.
  runtime.block_on(two.unload());
  EXPECT_FALSE(runtime.block_on(one.is_loaded()));
  // The first permit was forgotten by its load, so the next load needs a new one.
  gate->add_permits(1);
  EXPECT_EQ(runtime.block_on(id_of(two)), 2);
  // Frame one finds the engine that frame two loaded and starts no load, which is why the count
  // stays at 2.
  EXPECT_EQ(runtime.block_on(id_of(one)), 2);
  EXPECT_EQ(begun.load(), 2);
}

}  // namespace
}  // namespace ploven::rt
