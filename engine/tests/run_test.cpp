// Runs of workflows made of C++ steps, from the start event to the stop event: chains, fan-out and
// fan-in, routing, stop-event forms, failures, lifecycle and progress events, the event stream and the
// usage totals.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>

#include "engine/core/error.h"
#include "engine/events/progress_event.h"
#include "engine/events/usage.h"
#include "engine/definition/workflow.h"
#include "platform/runtime/time.h"
#include "platform/testing/forked_child.h"
#include "support/engine_test_support.h"

namespace ploven::engine {
namespace {

using codec::Json;
using codec::parse_json;
using namespace std::chrono_literals;
using namespace testing;

/// Runs `workflow` and hands back everything its stream carried, with the result or the error.
struct Observed {
  // After `observe`, one of `result` and `error` is set and the other is empty, since `result()`
  // either returns or throws. An exception that is not a WorkflowError is not caught there and
  // leaves `observe`.
  std::optional<WorkflowResult> result;
  std::optional<WorkflowError> error;
  // Filled in both cases, so tests can also check what a failed run published.
  StreamLog stream;
};

// Starts the run, waits for its outcome and only then reads the stream. Nothing is received while
// the run is going on, which ASlowStreamReaderIsToldItLagged depends on. The workflow and the
// input are parameters of the coroutine, not captures, so they live in its frame.
Observed observe(const Workflow& workflow, Json input = {}) {
  return run([](Workflow wf, Json in) -> rt::Task<Observed> {
    WorkflowHandler handler = co_await wf.start(std::move(in));
    // The stream has to be taken now: awaiting the result below moves the handler away.
    EventStreamReceiver stream = *handler.take_stream();
    Observed observed;
    try {
      observed.result = co_await std::move(handler).result();
    } catch (const WorkflowError& error) {
      observed.error = error;
    }
    // Placed after the try block, so the stream is read to its end after a failure as well as
    // after a success.
    observed.stream = co_await read_stream(std::move(stream));
    co_return observed;
  }(workflow, std::move(input)));
}

// Gives the stop event's result. A run that failed is recorded as a test failure with its error
// text, and the empty Json returned then lets the caller's comparison go on without touching an
// empty optional. The cast is dereferenced unchecked, so the final event must be a StopEvent
// object, which StopEventsInEveryForm checks for each form.
Json result_of(const Observed& observed) {
  EXPECT_TRUE(observed.result) << (observed.error ? observed.error->what() : "");
  if (!observed.result) return {};
  return event_cast<StopEvent>(*observed.result->event)->result;
}

// Lets a braced list of steps stand as an argument. The elements of an initializer_list are const,
// so the steps are copied into the vector.
std::vector<StepKind> steps_of(std::initializer_list<StepKind> steps) { return std::vector<StepKind>(steps); }

// Three steps each add one to the number they receive: the start data 1 becomes 2 in A, 3 in B and
// 4 in the stop event.
TEST(Run, ChainOfStepsCarriesDataToTheStopEvent) {
  auto add_one = [](std::string name, std::string_view in, std::string_view out) {
    // The handler captures a view and not a string, so it takes the interned text and does not
    // depend on the argument's lifetime.
    const std::string_view next = intern_event_type(out);
    return plain(std::move(name), {in}, [next](EventPtr event, Context) -> rt::Task<StepOutput> {
      // The first step of the chain receives a StartEvent and the later ones a DynamicEvent. The
      // cast is null for the other type, so it also serves as the test for which one arrived.
      const Json& data = event_cast<StartEvent>(*event) ? event_cast<StartEvent>(*event)->data
                                                          : event_cast<DynamicEvent>(*event)->data();
      Json incremented(data.as_u64() + 1);
      if (next == event_names::stop()) co_return StepOutput::single(std::make_unique<StopEvent>(incremented));
      co_return StepOutput::single(std::make_unique<DynamicEvent>(next, incremented));
    });
  };
  const Workflow workflow = Workflow::create(
      "chain", steps_of({add_one("s1", "ploven::StartEvent", "A"), add_one("s2", "A", "B"),
                         add_one("s3", "B", "ploven::StopEvent")}));
  const Observed observed = observe(workflow, Json(1));
  EXPECT_EQ(result_of(observed), Json(4));
  EXPECT_TRUE(observed.stream.saw_end);
  // The end marker is itself kept in `events`, so tests that count or index events have to allow
  // for one more.
  EXPECT_EQ(observed.stream.events.back()->event_type(), "ploven::StreamEnd");

  // The run's span names the workflow and the run.
  bool run_span = false;
  // The capture also holds spans of other runs in this process, so the span is picked by the
  // workflow's name. The fields are checked by position: name first, run id second.
  for (const auto& span : trace_capture().opened()) {
    if (span.name == "workflow.run" && span.fields[0].value == tracing::FieldValue(std::string("chain"))) {
      run_span = true;
      EXPECT_EQ(span.fields[1].name, "run_id");
    }
  }
  EXPECT_TRUE(run_span);

  // The first routing record of a run is for its StartEvent; every event taken is announced.
  const auto routed = observed.stream.lifecycle("event_routed");
  // The four are StartEvent, A, B and StopEvent. The stop event is announced as routed although no
  // step accepts it. The assertion also guards the indexing below.
  ASSERT_EQ(routed.size(), 4u);
  EXPECT_EQ(routed[0].as_object().find("event_type")->as_string(), "ploven::StartEvent");
  EXPECT_EQ(routed[3].as_object().find("event_type")->as_string(), "ploven::StopEvent");
}

// The step returns its metadata as the stop event's result, which is how the test gets to see it
// from outside. Running the same workflow object twice shows that the run id belongs to the run
// and not to the workflow.
TEST(Run, MetadataNamesTheRunAndEachRunIsItsOwn) {
  auto capture_metadata = plain("meta", {"ploven::StartEvent"}, [](EventPtr, Context ctx) -> rt::Task<StepOutput> {
    auto metadata = co_await ctx.metadata_snapshot();
    Json::Object out;
    for (auto& [key, value] : metadata) out.insert_or_assign(key, value);
    co_return StepOutput::single(std::make_unique<StopEvent>(Json(std::move(out))));
  });
  const Workflow workflow = Workflow::create("named", steps_of({capture_metadata}));
  const Json first = result_of(observe(workflow));
  const Json second = result_of(observe(workflow));
  const std::string run_id = first.as_object().find("run_id")->as_string();
  // A UUID's text has groups of 8, 4, 4, 4 and 12 digits, which puts the hyphens at 8, 13, 18 and
  // 23 and the version digit at 14. The size is asserted first because the indexing relies on it.
  ASSERT_EQ(run_id.size(), 36u);
  for (std::size_t hyphen : {8u, 13u, 18u, 23u}) EXPECT_EQ(run_id[hyphen], '-');
  EXPECT_EQ(run_id[14], '4');
  // Parsing and printing gives the canonical text, so the two are equal only if the id was already
  // in that form.
  EXPECT_EQ(run_id, codec::Uuid::parse(run_id).to_string()) << "lower-case hyphenated form";
  EXPECT_EQ(first.as_object().find("workflow_name")->as_string(), "named");
  EXPECT_NE(second.as_object().find("run_id")->as_string(), run_id);
}

// One start event becomes 100 items, each item is squared by its own invocation, and the joins add
// the squares up through the shared context state.
TEST(Run, FanOutAndFanIn) {
  constexpr std::uint64_t ITEMS = 100;
  auto fan_out = plain("fan_out", {"ploven::StartEvent"}, [](EventPtr, Context) -> rt::Task<StepOutput> {
    std::vector<EventPtr> items;
    for (std::uint64_t i = 1; i <= ITEMS; ++i) items.push_back(dynamic("Item", Json(i)));
    co_return StepOutput::multiple(std::move(items));
  });
  auto square = plain("square", {"Item"}, [](EventPtr event, Context) -> rt::Task<StepOutput> {
    const std::uint64_t n = event_cast<DynamicEvent>(*event)->data().as_u64();
    // The delay follows the remainder by 7: item 6 sleeps 600 microseconds and item 7 not at all,
    // so later items can overtake earlier ones.
    co_await rt::sleep(std::chrono::microseconds(n % 7 * 100));  // finish out of order
    co_return StepOutput::single(dynamic("Squared", Json(n * n)));
  });
  auto join = plain("join", {"Squared"}, [](EventPtr event, Context ctx) -> rt::Task<StepOutput> {
    // Joins run concurrently and each context operation is atomic on its own, so every join records its
    // share under a key of its own; whichever join sees all of them stops the run (the first stop wins).
    const std::uint64_t value = event_cast<DynamicEvent>(*event)->data().as_u64();
    // The squares of 1 to 100 are all different, so no two joins share a key. The write must come
    // before the snapshot: the join whose write is last then surely sees all 100 parts, and
    // without that order every join could miss one.
    co_await ctx.set("part." + std::to_string(value), Json(value));
    auto state = co_await ctx.state_snapshot();
    // The size stands for the number of finished joins, so this works only while the state holds
    // nothing but the parts. Another key in it would make the count reach 100 too early.
    if (state.size() != ITEMS) co_return StepOutput::none();
    std::uint64_t sum = 0;
    for (const auto& [key, part] : state) sum += part.as_json()->as_u64();
    co_return StepOutput::single(std::make_unique<StopEvent>(Json(sum)));
  });
  const Workflow workflow = Workflow::create("fan", steps_of({fan_out, square, join}));
  const Observed observed = observe(workflow);
  // The closed formula for a sum of squares: 100 * 101 * 201 / 6 = 338350.
  EXPECT_EQ(result_of(observed), Json(ITEMS * (ITEMS + 1) * (2 * ITEMS + 1) / 6));
}

// One step releases 20000 events at once and the run may end only after the last of them has been
// handled. The counter lives in the test's frame and is captured by reference, so the run must be
// over before the test returns.
TEST(Run, ALongBurstOfReadyEventsIsRouted) {
  constexpr std::uint64_t EVENTS = 20000;
  std::atomic<std::uint64_t> handled{0};
  auto burst = plain("burst", {"ploven::StartEvent"}, [](EventPtr, Context) -> rt::Task<StepOutput> {
    std::vector<EventPtr> events;
    for (std::uint64_t i = 0; i < EVENTS; ++i) events.push_back(dynamic("Burst"));
    co_return StepOutput::multiple(std::move(events));
  });
  auto count = plain("count", {"Burst"}, [&handled](EventPtr, Context) -> rt::Task<StepOutput> {
    // The atomic increment hands each invocation a different number, so exactly one of them sees
    // 20000 and emits the stop event, even when they run concurrently.
    if (++handled == EVENTS) co_return StepOutput::single(std::make_unique<StopEvent>(Json(EVENTS)));
    co_return StepOutput::none();
  });
  WorkflowOptions quiet;
  // With publishing off, the burst brings no lifecycle or progress events along with it.
  quiet.auto_publish_events = false;
  EXPECT_EQ(event_cast<StopEvent>(*run_to_end(Workflow::create("burst", steps_of({burst, count}), std::nullopt, quiet)).event)->result,
            Json(EVENTS));
}

// Two steps accept the same StartEvent. Only the second call emits a stop event, so the result
// "both" can come about only if both steps were invoked.
TEST(Run, EveryStepAcceptingAnEventGetsItsOwnInvocation) {
  std::atomic<int> calls{0};
  auto count = [&calls](std::string name) {
    return plain(std::move(name), {"ploven::StartEvent"}, [&calls](EventPtr event, Context) -> rt::Task<StepOutput> {
      // Neither invocation may find its event already taken by the other one.
      EXPECT_NE(event_cast<StartEvent>(*event), nullptr);
      if (++calls == 2) co_return StepOutput::single(std::make_unique<StopEvent>(Json("both")));
      co_return StepOutput::none();
    });
  };
  const Observed observed = observe(Workflow::create("twice", steps_of({count("a"), count("b")})));
  EXPECT_EQ(result_of(observed), Json("both"));
  EXPECT_EQ(calls.load(), 2);
}

/// Sets a flag when destroyed: shows that a step's work was cancelled, not left running.
struct DropProbe {
  // Points to a flag owned by the test, which has to outlive the probe.
  std::atomic<bool>* dropped;
  // As a local of a step's coroutine, the probe is destroyed when the suspended frame is, so the
  // flag also rises when the step never gets past its wait.
  ~DropProbe() { dropped->store(true); }
};

// One step emits an event type that no step accepts while another is in a long sleep. The run has
// to end with an error at once, and the sleeping step has to be cancelled with it.
TEST(Run, AnEventNobodyAcceptsEndsTheRunWithNoHandler) {
  std::atomic<bool> slow_step_started{false}, slow_step_dropped{false};
  auto emit_unknown = forward("emit", "ploven::StartEvent", "Nobody");
  auto slow = plain("slow", {"ploven::StartEvent"}, [&](EventPtr, Context) -> rt::Task<StepOutput> {
    // Raised before the first suspension: if this flag is still down, there is no probe to wait
    // for.
    slow_step_started = true;
    DropProbe probe{&slow_step_dropped};
    // Far longer than the test waits, so the probe's flag can rise only through cancellation.
    co_await rt::sleep(10min);
    co_return StepOutput::none();
  });
  // A mark in the shared trace record. It counts all events so far, not just warnings, and the
  // scan below starts there so that records of earlier tests are left out.
  const std::size_t warnings_before = trace_capture().events().size();
  const Observed observed = observe(Workflow::create("unrouted", steps_of({emit_unknown, slow})));
  ASSERT_TRUE(observed.error);
  EXPECT_STREQ(observed.error->what(), "no handler for event type: Nobody");
  // The run may end before the slow step's body began (then it never does); once begun, it is aborted.
  EXPECT_TRUE(eventually([&] { return !slow_step_started.load() || slow_step_dropped.load(); }))
      << "the running step is aborted";
  EXPECT_TRUE(observed.stream.saw_end);

  std::size_t warnings = 0;
  const auto events = trace_capture().events();
  for (std::size_t i = warnings_before; i < events.size(); ++i) {
    if (events[i].message != "no handler registered for event type") continue;
    // The emptiness check comes first because the comparison reads the first field.
    if (events[i].fields.empty() || events[i].fields[0].value != tracing::FieldValue(std::string("Nobody"))) continue;
    ++warnings;
    EXPECT_EQ(events[i].level, tracing::Level::Warn);
    EXPECT_EQ(events[i].target, "ploven_core::event_loop");
  }
  EXPECT_EQ(warnings, 1u);
}

// A stop event is recognised by its type name, whatever class carries it, and reaches the result
// as a StopEvent object. A step may therefore emit a DynamicEvent or a class of its own.
TEST(Run, StopEventsInEveryForm) {
  // Bears the stop event's type name without being a StopEvent, so its JSON form is what the
  // result is made from.
  class CustomStop final : public EngineEvent {
   public:
    explicit CustomStop(Json form) : form_(std::move(form)) {}
    void debug(std::string& out, bool) const override { out += "CustomStop"; }
    std::string_view event_type() const override { return "ploven::StopEvent"; }
    EventPtr clone_boxed() const override { return std::make_unique<CustomStop>(*this); }
    Json to_json() const override { return form_; }

   private:
    Json form_;
  };
  // An object with a `result` member yields that member, and any other value is taken whole:
  // {"result":5} gives 5, while 7 stays 7 and {"n":1} stays {"n":1}. Members beside `result` are
  // dropped, as the fourth case shows.
  const struct {
    std::function<EventPtr()> make;
    const char* result;
  } cases[] = {
      {[] { return dynamic("ploven::StopEvent", parse_json(R"({"result":5})")); }, "5"},
      {[] { return dynamic("ploven::StopEvent", Json(7)); }, "7"},
      {[] { return dynamic("ploven::StopEvent", parse_json("[1,2]")); }, "[1,2]"},
      {[] { return std::make_unique<CustomStop>(parse_json(R"({"n":1,"result":"x"})")); }, R"("x")"},
      {[] { return std::make_unique<CustomStop>(parse_json(R"({"n":1})")); }, R"({"n":1})"},
  };
  for (const auto& c : cases) {
    auto stop = plain("stop", {"ploven::StartEvent"}, [make = c.make](EventPtr, Context) -> rt::Task<StepOutput> {
      co_return StepOutput::single(make());
    });
    const Observed observed = observe(Workflow::create("stops", steps_of({stop})));
    ASSERT_TRUE(observed.result) << c.result;
    // `result_of` dereferences this cast, so it is asserted first.
    ASSERT_NE(event_cast<StopEvent>(*observed.result->event), nullptr);
    EXPECT_EQ(codec::to_json_string(result_of(observed)), c.result);
  }
}

TEST(Run, AFailingStepEndsTheRunWithStepFailed) {
  auto failing = plain("broken", {"ploven::StartEvent"}, [](EventPtr, Context) -> rt::Task<StepOutput> {
    throw WorkflowError::context("bad input");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself instead of the awaited task.
    co_return StepOutput::none();
  });
  const Observed observed = observe(Workflow::create("failing", steps_of({failing})));
  ASSERT_TRUE(observed.error);
  EXPECT_EQ(observed.error->kind(), WorkflowErrorKind::StepFailed);
  // The text is nested: the step's name around the cause's own message, which already carries the
  // prefix of its kind.
  EXPECT_STREQ(observed.error->what(), "step 'broken' failed: context error: bad input");
  try {
    // The original exception is kept as the source and can be rethrown with its type. One of
    // another type would pass the handler below and fail the test.
    std::rethrow_exception(observed.error->source());
  } catch (const WorkflowError& cause) {
    EXPECT_EQ(cause.kind(), WorkflowErrorKind::Context);
  }

  const auto failed = observed.stream.lifecycle("step_failed");
  ASSERT_EQ(failed.size(), 1u);
  std::set<std::string> keys;
  for (const auto& [key, value] : failed[0].as_object()) keys.insert(key);
  // The whole key set is compared, so an additional member fails the test just as a missing one
  // does.
  EXPECT_EQ(keys, (std::set<std::string>{"duration_ms", "error", "kind", "step_name"}));
  EXPECT_EQ(failed[0].as_object().find("error")->as_string(), "context error: bad input");

  bool recorded = false;
  for (const auto& event : trace_capture().events()) {
    // Records of other tests may be in the capture, so the step's name in the first field selects
    // the right one.
    if (event.message == "step failed" && event.fields[0].value == tracing::FieldValue(std::string("broken"))) {
      recorded = true;
      EXPECT_EQ(event.level, tracing::Level::Error);
      EXPECT_EQ(event.span, "workflow.step");
    }
  }
  EXPECT_TRUE(recorded);
}

/// A step's failure that holds the rest of the heap while the engine reports it: the report's texts,
/// events and records find no memory. The heap comes back when the failure is destroyed.
struct HoldsTheHeap : std::runtime_error {
  // The base class stores its text here, so the object must be built before the heap is used up.
  HoldsTheHeap() : std::runtime_error("a failure that holds the rest of the heap") {}
  // Throwing copies or moves the exception object. Copies share this one hold, and the heap is
  // released with the last of them.
  std::shared_ptr<test_support::HeldHeap> held;
};

// In a fresh process (a death test), where one arena serves every thread: 0 when the run of a step that
// fails so ends with a failure of its own, not at its time limit.
int a_run_whose_failure_report_finds_no_memory() {
  (void)::mallopt(M_ARENA_MAX, 1);
  auto holding = plain("holding", {"ploven::StartEvent"}, [](EventPtr, Context) -> rt::Task<StepOutput> {
    // Built before the limit is set, while there is still memory for its text.
    HoldsTheHeap failure;
    // The room left is 16 MiB, 16 * 1048576 bytes. If the limit cannot be set, the step still
    // throws, only without holding any memory.
    if (test_support::limit_address_space_to_room(rlim_t{16} << 20)) {
      failure.held = std::make_shared<test_support::HeldHeap>(16);
    }
    throw failure;
    co_return StepOutput::none();
  });
  // The time limit turns a run that would hang into a Timeout error, which gets an exit code of
  // its own below.
  const Workflow workflow = Workflow::create("holding", steps_of({holding}), 30s);
  const std::optional<WorkflowError> error = run([](Workflow wf) -> rt::Task<std::optional<WorkflowError>> {
    WorkflowHandler handler = co_await wf.start(Json());
    try {
      (void)co_await std::move(handler).result();
    } catch (const WorkflowError& failed) {
      co_return failed;
    }
    co_return std::nullopt;
  }(workflow));
  // The codes become the child's exit status and tell the bad outcomes apart: 11 for a run that
  // ended without an error, 12 for one that ended only at its time limit.
  if (!error) return 11;
  if (error->kind() == WorkflowErrorKind::Timeout) return 12;
  return 0;
}

TEST(RunDeathTest, AFailureWhoseReportFindsNoMemoryStillEndsTheRun) {
  // The report ran out of memory and its throw left the step's task: the run's count of steps in
  // flight never fell, and the run waited for its time limit.
  if (const char* why = test_support::exhausted_heaps_end_this_build()) GTEST_SKIP() << why;
  // In this style the child runs the test binary afresh instead of going on from a fork of a
  // process with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The limits set by the function stay in the child. `_Exit` ends it without running destructors
  // or exit handlers, which could need memory.
  EXPECT_EXIT(std::_Exit(a_run_whose_failure_report_finds_no_memory()), ::testing::ExitedWithCode(0), "");
}

/// Work cancelled from elsewhere, as a Python step's task is when its asyncio loop shuts down.
class CancelledElsewhere : public rt::Cancelled {
 public:
  // The base class marks this as a cancellation, and the text is what the run's error repeats.
  CancelledElsewhere() : rt::Cancelled("cancelled elsewhere") {}
};

// The counterpart of AFailingStepEndsTheRunWithStepFailed: the run's error has the same kind, but
// neither a `step_failed` event nor a "step failed" record appears for the step.
TEST(Run, ACancelledStepEndsTheRunWithoutReportingAFailure) {
  auto cancelled = plain("cancelled_elsewhere", {"ploven::StartEvent"}, [](EventPtr, Context) -> rt::Task<StepOutput> {
    throw CancelledElsewhere();
    co_return StepOutput::none();
  });
  const Observed observed = observe(Workflow::create("cancelled", steps_of({cancelled})));
  ASSERT_TRUE(observed.error);
  EXPECT_EQ(observed.error->kind(), WorkflowErrorKind::StepFailed);
  EXPECT_STREQ(observed.error->what(), "step 'cancelled_elsewhere' failed: cancelled elsewhere");
  EXPECT_TRUE(observed.stream.lifecycle("step_failed").empty());
  for (const auto& event : trace_capture().events()) {
    if (event.message != "step failed") continue;
    EXPECT_NE(event.fields[0].value, tracing::FieldValue(std::string("cancelled_elsewhere")));
  }
}

// Two steps in a row, StartEvent to Mid to StopEvent, give a fixed number and order of published
// events. A second workflow then runs with publishing turned off.
TEST(Run, LifecycleAndProgressEvents) {
  const Workflow workflow = Workflow::create(
      "life", steps_of({forward("first", "ploven::StartEvent", "Mid"), forward("second", "Mid", "ploven::StopEvent")}));
  const Observed observed = observe(workflow);
  ASSERT_TRUE(observed.result);

  const auto started = observed.stream.lifecycle("step_started");
  ASSERT_EQ(started.size(), 2u);
  std::set<std::string> keys;
  for (const auto& [key, value] : started[0].as_object()) keys.insert(key);
  // Unlike the completed and failed forms, this one names the event the step was given and has no
  // duration.
  EXPECT_EQ(keys, (std::set<std::string>{"event_type", "kind", "step_name"}));
  EXPECT_EQ(started[0].as_object().find("step_name")->as_string(), "first");
  EXPECT_EQ(started[0].as_object().find("event_type")->as_string(), "ploven::StartEvent");
  const auto completed = observed.stream.lifecycle("step_completed");
  ASSERT_EQ(completed.size(), 2u);
  // The set is used again, and keys left from the started event would spoil the comparison.
  keys.clear();
  for (const auto& [key, value] : completed[1].as_object()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"duration_ms", "kind", "step_name"}));

  std::vector<std::uint32_t> progress;
  for (const SharedEvent& event : observed.stream.events) {
    if (const auto* p = event_cast<ProgressEvent>(*event)) {
      progress.push_back(p->current);
      EXPECT_EQ(p->kind, ProgressKind::Workflow);
      // No total is given, so a reader gets a running count and not a fraction.
      EXPECT_EQ(p->total, std::nullopt);
    }
  }
  EXPECT_EQ(progress, (std::vector<std::uint32_t>{1, 2}));

  // Without auto_publish_events no lifecycle or progress event appears, but the stream still ends.
  WorkflowOptions quiet;
  quiet.auto_publish_events = false;
  const Observed silent = observe(Workflow::create(
      "quiet", steps_of({forward("only", "ploven::StartEvent", "ploven::StopEvent")}), std::nullopt, quiet));
  ASSERT_TRUE(silent.result);
  EXPECT_EQ(silent.stream.count_type("ploven::lifecycle"), 0u);
  EXPECT_EQ(silent.stream.count_type("ploven::ProgressEvent"), 0u);
  EXPECT_TRUE(silent.stream.saw_end);
}

TEST(Run, ASlowStreamReaderIsToldItLagged) {
  constexpr int EVENTS = 300;  // each routed event publishes several lifecycle events
  // The 300 ticks and the stop event leave in one batch with the stop event last, so the stream is
  // flooded before the run can finish.
  auto burst = plain("burst", {"ploven::StartEvent"}, [](EventPtr, Context) -> rt::Task<StepOutput> {
    std::vector<EventPtr> events;
    for (int i = 0; i < EVENTS; ++i) events.push_back(dynamic("Tick", Json(i)));
    events.push_back(std::make_unique<StopEvent>(Json("done")));
    co_return StepOutput::multiple(std::move(events));
  });
  auto tick = plain("tick", {"Tick"}, [](EventPtr, Context) -> rt::Task<StepOutput> { co_return StepOutput::none(); });
  const Observed observed = observe(Workflow::create("burst", steps_of({burst, tick})));
  EXPECT_EQ(result_of(observed), Json("done"));
  // `observe` starts reading only when the run is over. What did not fit has been dropped by then,
  // and the reader learns how many events it missed.
  EXPECT_GT(observed.stream.lagged, 0u);
  EXPECT_LE(observed.stream.events.size(), EVENT_STREAM_CAPACITY + 1);  // the end marker is held on top
  EXPECT_TRUE(observed.stream.saw_end) << "the end marker is the newest event, so it is never lost";
}

// Usage is added up from the events a step writes to the stream, not from the step's output. Two
// equal events are enough to show the sum, its upper bound and a missing cost.
TEST(Run, UsageTotalsCountUsageEventsOnTheStream) {
  auto spend = plain("spend", {"ploven::StartEvent"}, [](EventPtr, Context ctx) -> rt::Task<StepOutput> {
    TokenUsage near_max;
    // Twice this value is 8589934580, more than 32 bits hold. The total stops at 4294967295
    // instead of wrapping round.
    near_max.prompt_tokens = 4294967290u;
    // Deliberately not the sum of the parts: 10 + 10 = 20 shows that this field is added up by
    // itself, even while another one is at its bound.
    near_max.total_tokens = 10;
    ctx.write_event_to_stream(std::make_shared<const UsageEvent>(near_max, 0.25));
    ctx.write_event_to_stream(std::make_shared<const UsageEvent>(near_max, std::nullopt));
    co_return StepOutput::single(std::make_unique<StopEvent>());
  });
  const Observed observed = observe(Workflow::create("usage", steps_of({spend})));
  ASSERT_TRUE(observed.result);
  EXPECT_EQ(observed.result->usage_total.prompt_tokens, 4294967295u);
  EXPECT_EQ(observed.result->usage_total.total_tokens, 20u);
  // An event without a cost adds nothing. 0.25 is exact in binary, so plain equality works here.
  EXPECT_EQ(observed.result->cost_total_usd, 0.25);

  const Observed none = observe(Workflow::create("nothing", steps_of({forward("f", "ploven::StartEvent", "ploven::StopEvent")})));
  ASSERT_TRUE(none.result);
  EXPECT_EQ(none.result->usage_total, TokenUsage{});
  EXPECT_EQ(none.result->cost_total_usd, 0.0);
}

// The check runs inside the steps, where the scopes are visible. A mismatch throws, so the test
// needs only to see that the run succeeded.
TEST(Run, StepsSeeTheirOwnRetryScope) {
  auto workflow_retry = std::make_shared<const RetryConfig>(RetryConfig{.max_retries = 1});
  auto step_retry = std::make_shared<const RetryConfig>(RetryConfig{.max_retries = 7});
  auto probe = [](RetryConfigRef expected_step, RetryConfigRef expected_workflow, std::string_view emits) {
    const std::string_view next = intern_event_type(emits);
    // Captures by value, because the handler is called long after `probe` has returned.
    return [=](EventPtr, Context ctx) -> rt::Task<StepOutput> {
      // The configurations are expected to be the very objects that were passed in, not merely
      // equal ones.
      const bool ok = ctx.retry_stack().step == expected_step && ctx.retry_stack().workflow == expected_workflow;
      if (!ok) throw WorkflowError::context("unexpected retry scopes");
      if (next == event_names::stop()) co_return StepOutput::single(std::make_unique<StopEvent>());
      co_return StepOutput::single(std::make_unique<DynamicEvent>(next, Json()));
    };
  };
  std::vector<StepKind> steps;
  steps.push_back(plain("with", {"ploven::StartEvent"}, probe(step_retry, workflow_retry, "Next"), 0, std::nullopt,
                        step_retry));
  // A step without a configuration sees an empty step scope. The workflow's scope is still there,
  // but it is not copied into the step's place.
  steps.push_back(plain("without", {"Next"}, probe(nullptr, workflow_retry, "ploven::StopEvent")));
  WorkflowOptions options;
  options.retry_config = workflow_retry;
  const Observed observed = observe(Workflow::create("retry-scopes", std::move(steps), std::nullopt, options));
  EXPECT_TRUE(observed.result) << (observed.error ? observed.error->what() : "");
}

// The object a step stores stays in the registry after the run has ended, and the caller reaches
// it through the registry it passed in or through the result.
TEST(Run, AGivenRegistryIsSharedWithTheRun) {
  auto keep = plain("keep", {"ploven::StartEvent"}, [](EventPtr, Context ctx) -> rt::Task<StepOutput> {
    co_await ctx.set_object("handle", std::string("live"));
    co_return StepOutput::single(std::make_unique<StopEvent>());
  });
  const Workflow workflow = Workflow::create("registry", steps_of({keep}));
  auto registry = std::make_shared<SessionRefRegistry>();
  WorkflowResult result = run([](Workflow wf, std::shared_ptr<SessionRefRegistry> shared) -> rt::Task<WorkflowResult> {
    WorkflowHandler handler = co_await wf.start(Json(), shared);
    co_return co_await std::move(handler).result();
  }(workflow, registry));
  EXPECT_EQ(result.session_refs, registry);
  EXPECT_EQ(run(registry->len()), 1u);

  const WorkflowResult own = run_to_end(workflow);
  // The same workflow object runs again without a registry. The first run's registry is not
  // reused, so the count below is again 1 and not 2.
  EXPECT_NE(own.session_refs, registry);
  EXPECT_EQ(run(own.session_refs->len()), 1u) << "a run without one gets a registry of its own";
}

// The step hands its context out to the test, which can then ask about the gate from outside the
// run. Both shared values are held by pointer, so they last as long as the step or the test needs
// them.
TEST(Run, GivingUpARunClosesItsStepGateAtOnce) {
  auto seen = std::make_shared<std::optional<Context>>();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto holds = plain("holds", {"ploven::StartEvent"}, [seen, entered](EventPtr, Context context) -> rt::Task<StepOutput> {
    *seen = context;
    // Comes after the context is stored: once the test sees this flag, it may read the context.
    entered->store(true);
    co_await rt::sleep(1h);
    co_return StepOutput::none();
  });
  // The workflow is a temporary and gone after this statement, while the run goes on.
  WorkflowHandler handler = run(Workflow::create("gated", steps_of({holds})).start(Json()));
  ASSERT_TRUE(eventually([&] { return entered->load(); }));
  EXPECT_FALSE((*seen)->steps_stopped());
  handler.abort();  // closes the gate before the loop has even read the message
  // Checked without waiting: the gate has to be closed by the time `abort` returns.
  EXPECT_TRUE((*seen)->steps_stopped());
  EXPECT_THROW(run(std::move(handler).result()), WorkflowError);
}

}  // namespace
}  // namespace ploven::engine
