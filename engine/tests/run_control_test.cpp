// Steering runs: concurrency limits, step and run time limits, abort, pause and resume, snapshot
// requests, input requests, and what happens to a run whose handler is dropped.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "engine/core/error.h"
#include "engine/definition/workflow.h"
#include "platform/runtime/time.h"
#include "support/engine_test_support.h"

namespace ploven::engine {
namespace {

using codec::Json;
using namespace std::chrono_literals;
using namespace testing;

// Elements of an initializer list are const, so the steps are copied into the vector. A step's
// handler must therefore work when copied.
std::vector<StepKind> steps_of(std::initializer_list<StepKind> steps) { return std::vector<StepKind>(steps); }

// Placed as a local in a step's coroutine, it sets the flag when the coroutine frame is destroyed,
// whether the step finished or was cancelled. The flag is held by raw pointer and must outlive the
// frame.
struct DropProbe {
  std::atomic<bool>* dropped;
  ~DropProbe() { dropped->store(true); }
};

/// A step that never finishes on its own, and reports when its work is destroyed.
StepKind hang(std::string name, std::string_view accepts, std::atomic<bool>& dropped, std::atomic<bool>* started = nullptr) {
  // Both flags are captured by reference or pointer, so they must outlive the run that uses this
  // step.
  return plain(std::move(name), {accepts}, [&dropped, started](EventPtr, Context) -> rt::Task<StepOutput> {
    DropProbe probe{&dropped};
    // Set only after the probe exists, so a test that has seen `started` knows that a cancellation
    // will set `dropped`.
    if (started != nullptr) started->store(true);
    co_await rt::sleep(10min);
    co_return StepOutput::none();
  });
}

// One step fans out 400 events to a step limited to three concurrent invocations, which track the
// highest number seen running at once.
TEST(RunControl, ConcurrencyLimitHoldsUnderLoad) {
  constexpr std::size_t EVENTS = 400;
  constexpr std::size_t LIMIT = 3;
  std::atomic<std::size_t> running{0}, most{0}, done{0};
  auto fan = plain("fan", {"ploven::StartEvent"}, [](EventPtr, Context) -> rt::Task<StepOutput> {
    std::vector<EventPtr> work;
    for (std::size_t i = 0; i < EVENTS; ++i) work.push_back(dynamic("Work", Json(i)));
    co_return StepOutput::multiple(std::move(work));
  });
  auto limited = plain(
      "limited", {"Work"},
      [&](EventPtr, Context) -> rt::Task<StepOutput> {
        const std::size_t now = ++running;
        // Raises `most` to `now` without losing a higher value written by another invocation. A
        // failed exchange reloads `seen`, so the loop ends once the swap succeeds or a value at
        // least as high is already stored.
        for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Keeps the invocation open for a moment so that others can overlap with it; without it
        // the lower bound of 2 might not be reached.
        co_await rt::sleep(1ms);
        --running;
        // Each increment yields a different number, so exactly one invocation sees 400 and ends
        // the run. The others return no event.
        if (++done == EVENTS) co_return StepOutput::single(std::make_unique<StopEvent>(Json("all")));
        co_return StepOutput::none();
      },
      LIMIT);
  const WorkflowResult result = run_to_end(Workflow::create("limited", steps_of({fan, limited})));
  EXPECT_EQ(event_cast<StopEvent>(*result.event)->result, Json("all"));
  EXPECT_EQ(done.load(), EVENTS);
  EXPECT_LE(most.load(), LIMIT);
  EXPECT_GE(most.load(), 2u) << "the limit is a limit, not a serialisation";
}

TEST(RunControl, ALimitOfOneFinishesOneInvocationBeforeTheNextStarts) {
  auto two = plain("two", {"ploven::StartEvent"}, [](EventPtr, Context) -> rt::Task<StepOutput> {
    std::vector<EventPtr> events;
    events.push_back(dynamic("One"));
    events.push_back(dynamic("One"));
    co_return StepOutput::multiple(std::move(events));
  });
  std::atomic<int> calls{0};
  auto serial = plain(
      "serial", {"One"},
      [&calls](EventPtr, Context) -> rt::Task<StepOutput> {
        // Holds the first invocation open long enough for the second to overlap with it if the
        // limit did not hold.
        co_await rt::sleep(20ms);
        if (++calls == 2) co_return StepOutput::single(std::make_unique<StopEvent>());
        co_return StepOutput::none();
      },
      1);
  const Workflow workflow = Workflow::create("serial", steps_of({two, serial}));
  const StreamLog stream = run([&]() -> rt::Task<StreamLog> {
    WorkflowHandler handler = co_await workflow.start(Json());
    // The receiver must be taken out first, because result() consumes the handler. The events
    // published meanwhile stay readable and are collected after the run has ended.
    EventStreamReceiver receiver = *handler.take_stream();
    co_await std::move(handler).result();
    co_return co_await read_stream(std::move(receiver));
  }());
  // The permit covers the lifecycle publications and the delivery, so the stream shows the two
  // invocations one after the other.
  std::vector<std::string> kinds;
  // Keeps only the lifecycle records of the "serial" step. Records without a step name, and those
  // of "two", are passed over.
  for (const SharedEvent& event : stream.events) {
    if (event->event_type() != event_names::lifecycle()) continue;
    const Json record = event->to_json();
    const Json* step = record.as_object().find("step_name");
    if (step != nullptr && step->as_string() == "serial") kinds.push_back(record.as_object().find("kind")->as_string());
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"step_started", "step_completed", "step_started", "step_completed"}));
}

TEST(RunControl, AStepOverItsTimeLimitIsCancelledAndEndsTheRun) {
  std::atomic<bool> dropped{false};
  // The capture is shared with other tests, so only records written from here on are examined.
  const std::size_t records_before = trace_capture().events().size();
  // The last two arguments of plain() are the concurrency limit and the time limit, so this step
  // has 50 ms for a wait of ten minutes.
  auto slow = plain(
      "slow", {"ploven::StartEvent"},
      [&dropped](EventPtr, Context) -> rt::Task<StepOutput> {
        DropProbe probe{&dropped};
        co_await rt::sleep(10min);
        co_return StepOutput::none();
      },
      0, 50ms);
  const WorkflowError error = error_of(Workflow::create("step-timeout", steps_of({slow})));
  EXPECT_EQ(error.kind(), WorkflowErrorKind::StepTimeout);
  EXPECT_STREQ(error.what(), "step 'slow' timed out after 50ms");
  // Read without waiting, so the step's work must already be destroyed when the run reports its
  // error. The run time limit test below has to poll for the same flag.
  EXPECT_TRUE(dropped.load()) << "the handler's work is destroyed when the executor gives up";
  const auto records = trace_capture().events();
  for (std::size_t i = records_before; i < records.size(); ++i) {
    EXPECT_NE(records[i].message, "step failed") << "a time-out writes no step-failed record";
  }

  // The counterpart: a 10 ms step under a 5 s limit must complete normally.
  auto quick = plain(
      "quick", {"ploven::StartEvent"},
      [](EventPtr, Context) -> rt::Task<StepOutput> {
        co_await rt::sleep(10ms);
        co_return StepOutput::single(std::make_unique<StopEvent>(Json("in time")));
      },
      0, 5s);
  EXPECT_EQ(event_cast<StopEvent>(*run_to_end(Workflow::create("in-time", steps_of({quick}))).event)->result,
            Json("in time"));

  // The step spans: a completed step records its status and duration when it ends, a timed-out one
  // records neither.
  auto field = [](const std::vector<tracing::Field>& fields, std::string_view name) -> const tracing::FieldValue* {
    // Returns null for a field that was never recorded, which lets the checks below tell an absent
    // field from one with an unexpected value.
    for (const auto& f : fields) {
      if (f.name == name) return &f.value;
    }
    return nullptr;
  };
  bool saw_quick = false, saw_slow = false;
  for (const auto& span : trace_capture().closed()) {
    if (span.name != "workflow.step") continue;
    const auto* name = field(span.fields, "step_name");
    if (name != nullptr && *name == tracing::FieldValue(std::string("quick"))) {
      saw_quick = true;
      // ASSERT stops the test here if the field is absent, since the next line dereferences the
      // pointer.
      ASSERT_NE(field(span.fields, "otel.status_code"), nullptr);
      EXPECT_EQ(*field(span.fields, "otel.status_code"), tracing::FieldValue(std::string("OK")));
      ASSERT_NE(field(span.fields, "duration_ms"), nullptr);
      // The step sleeps for 10 ms, so its duration can't be shorter; no upper bound is checked, as
      // load can stretch it.
      EXPECT_GE(std::get<std::uint64_t>(*field(span.fields, "duration_ms")), 10u);
      EXPECT_EQ(*field(span.fields, "event_type"), tracing::FieldValue(std::string("ploven::StartEvent")));
    }
    if (name != nullptr && *name == tracing::FieldValue(std::string("slow"))) {
      saw_slow = true;
      EXPECT_EQ(field(span.fields, "otel.status_code"), nullptr);
      EXPECT_EQ(field(span.fields, "duration_ms"), nullptr);
    }
  }
  // Without these two flags the loop would pass even if no matching span had been captured.
  EXPECT_TRUE(saw_quick);
  EXPECT_TRUE(saw_slow);
}

TEST(RunControl, TheRunTimeLimitEndsTheRunAndCancelsItsSteps) {
  std::atomic<bool> dropped{false};
  const WorkflowError error =
      error_of(Workflow::create("run-timeout", steps_of({hang("hang", "ploven::StartEvent", dropped)}), 100ms));
  EXPECT_EQ(error.kind(), WorkflowErrorKind::Timeout);
  // The message ends with the measured time, which varies between runs, so only its beginning is
  // compared. The typed error carries the elapsed time for the check against the limit.
  EXPECT_EQ(std::string(error.what()).rfind("workflow timed out after ", 0), 0u);
  EXPECT_GE(error.get_if<workflow_error::Timeout>()->elapsed, 100ms);
  // The run's error may arrive before its steps have been torn down, so the flag is polled.
  EXPECT_TRUE(eventually([&] { return dropped.load(); }));

  // A zero limit ends the run before its start event is routed.
  std::atomic<bool> ran{false};
  auto never = plain("never", {"ploven::StartEvent"}, [&ran](EventPtr, Context) -> rt::Task<StepOutput> {
    ran = true;
    co_return StepOutput::none();
  });
  EXPECT_EQ(error_of(Workflow::create("zero", steps_of({never}), 0ns)).kind(), WorkflowErrorKind::Timeout);
  EXPECT_FALSE(ran.load());
}

TEST(RunControl, AbortEndsTheRunAsPaused) {
  std::atomic<bool> dropped{false}, started{false};
  const Workflow workflow = Workflow::create("abort", steps_of({hang("hang", "ploven::StartEvent", dropped, &started)}));
  StreamLog stream;
  const WorkflowError error = run([&]() -> rt::Task<WorkflowError> {
    WorkflowHandler handler = co_await workflow.start(Json());
    EventStreamReceiver receiver = *handler.take_stream();
    while (!started) co_await rt::sleep(1ms);
    // Sent only after the step has reported its start. Aborting sooner could end the run before
    // the probe exists, and `dropped` would then stay false.
    handler.abort();
    // A starting value that differs from the expected error: if result() returned normally, the
    // message check below would fail.
    WorkflowError outcome = WorkflowError::channel_closed();
    try {
      co_await std::move(handler).result();
    } catch (const WorkflowError& e) {
      outcome = e;
    }
    // Read after the try block because co_await is not allowed inside a catch handler, which is
    // also why the error is copied out.
    stream = co_await read_stream(std::move(receiver));
    co_return outcome;
  }());
  EXPECT_STREQ(error.what(), "workflow paused");
  EXPECT_TRUE(eventually([&] { return dropped.load(); })) << "aborting the run aborts its steps";
  EXPECT_TRUE(stream.saw_end);
}

TEST(RunControl, ControlAfterTheRunEndedReportsChannelClosed) {
  const Workflow workflow = Workflow::create("ended", steps_of({forward("f", "ploven::StartEvent", "ploven::StopEvent")}));
  run([&]() -> rt::Task<void> {
    WorkflowHandler handler = co_await workflow.start(Json());
    EventStreamReceiver receiver = *handler.take_stream();
    co_await read_stream(std::move(receiver));  // the run has ended once its end marker is out
    // The end marker can come out shortly before the control channel closes. A pause sent in
    // between is still accepted, so the call is repeated until it throws.
    EXPECT_TRUE(eventually([&] {
      try {
        handler.pause();
        return false;
      } catch (const WorkflowError& error) {
        return error.kind() == WorkflowErrorKind::ChannelClosed;
      }
    }));
    // The channel is known to be closed by now, so these requests are checked once, without
    // polling.
    EXPECT_THROW(handler.respond_to_input(InputResponseEvent("r", Json())), WorkflowError);
    EXPECT_THROW(co_await handler.snapshot(), WorkflowError);
    EXPECT_EQ(handler.usage_total(), TokenUsage{});
  }());
}

TEST(RunControl, ControlAfterAFailedRunReportsTheFailure) {
  const Workflow workflow = Workflow::create(
      "failing", steps_of({plain("boom", {"ploven::StartEvent"}, [](EventPtr, Context) -> rt::Task<StepOutput> {
        // Thrown inside the step, so the run reports it wrapped as StepFailed; the co_return after
        // it is what makes the lambda a coroutine.
        throw WorkflowError::validation_failed("bad draft");
        co_return StepOutput::none();
      })}));
  run([&]() -> rt::Task<void> {
    WorkflowHandler handler = co_await workflow.start(Json());
    EventStreamReceiver receiver = *handler.take_stream();
    co_await read_stream(std::move(receiver));  // the run has ended once its end marker is out
    // Checks both the wrapping kind and the step's own message, so a bare ChannelClosed doesn't
    // pass.
    const auto failed = [](const WorkflowError& error) {
      return error.kind() == WorkflowErrorKind::StepFailed && std::string(error.what()).find("bad draft") != std::string::npos;
    };
    // As with a normal end, a pause may still be accepted for a moment after the end marker, hence
    // the polling.
    EXPECT_TRUE(eventually([&] {
      try {
        handler.pause();
        return false;
      } catch (const WorkflowError& error) {
        return failed(error);
      }
    }));
    try {
      co_await handler.snapshot();
      ADD_FAILURE() << "a snapshot of a failed run";
    } catch (const WorkflowError& error) {
      EXPECT_TRUE(failed(error)) << error.what();
    }
    try {
      // The failure is still delivered here after pause() and snapshot() have already reported it,
      // so reporting it does not use it up.
      co_await std::move(handler).result();
      ADD_FAILURE() << "a result of a failed run";
    } catch (const WorkflowError& error) {
      EXPECT_TRUE(failed(error)) << error.what();
    }
  }());
}

// The gate step is held open while the pause is sent, so its three events arrive in the queue of a
// run that is already paused.
TEST(RunControl, PausedRunsKeepTheirQueueUntilResumed) {
  std::atomic<bool> release{false};
  // A plain vector is enough: one invocation writes it, and the test reads it after the run has
  // ended.
  std::vector<std::uint64_t> routed;  // written by the last invocation only
  std::atomic<int> recorded{0};
  auto gate = plain("gate", {"ploven::StartEvent"}, [&release](EventPtr, Context) -> rt::Task<StepOutput> {
    while (!release) co_await rt::sleep(1ms);
    std::vector<EventPtr> events;
    for (std::uint64_t i = 0; i < 3; ++i) events.push_back(dynamic("Queued", Json(i)));
    co_return StepOutput::multiple(std::move(events));
  });
  // The events are routed in queue order; the steps they start run concurrently, so the order is read
  // from the collected events, which the loop appends as it routes.
  auto record = plain("record", {"Queued"}, [&](EventPtr, Context ctx) -> rt::Task<StepOutput> {
    // The increment gives each invocation its own number. Whichever comes third knows that all
    // three events have been routed and can read the complete collected list.
    if (++recorded < 3) co_return StepOutput::none();
    const auto collected = co_await ctx.collected_events_snapshot();
    for (const Json& data : collected.at("Queued")) routed.push_back(data.as_u64());
    co_return StepOutput::single(std::make_unique<StopEvent>());
  });
  const Workflow workflow = Workflow::create("pause", steps_of({gate, record}));
  run([&]() -> rt::Task<void> {
    WorkflowHandler handler = co_await workflow.start(Json());
    EventStreamReceiver stream = *handler.take_stream();
    // Once the gate has completed, its three events wait in the queue.
    co_await pause_while_the_gate_runs(handler, stream, release);
    // Gives a run that ignored the pause time to route an event; without the wait, the zero below
    // would prove little.
    co_await rt::sleep(50ms);
    EXPECT_EQ(recorded.load(), 0) << "a paused run takes no queued event";
    // A snapshot request is answered while paused; it carries the queued events, which stay queued.
    const WorkflowSnapshot snapshot = co_await handler.snapshot();
    // Each entry holds the event type, its data and the step that produced it.
    EXPECT_EQ(snapshot.pending_events,
              (std::vector<SerializedEvent>{{"Queued", Json(0), "gate"}, {"Queued", Json(1), "gate"},
                                            {"Queued", Json(2), "gate"}}));
    // Continues the same run, so the held events are routed from the existing queue. The order
    // check at the end shows that neither the pause nor the snapshot rearranged them.
    handler.resume_in_place();
    co_await std::move(handler).result();
  }());
  EXPECT_EQ(routed, (std::vector<std::uint64_t>{0, 1, 2}));
}

/// What the tests of a pause that meets an event share with their steps: the run's handler, the context
/// of the step that started the run (through which an event is queued as a step would queue it), and
/// how many times the step behind that event ran.
struct PauseMeetsEvent {
  // Optional because the channel ends are filled in after the object has been shared. It carries a
  // plain pointer, so the handler must not be moved or destroyed while the receiving side still
  // uses it.
  std::optional<rt::oneshot::Receiver<const WorkflowHandler*>> handler;
  std::optional<rt::oneshot::Receiver<Context>> context;
  std::optional<rt::oneshot::Sender<bool>> paused;
  // Atomic because the step counts on a worker thread while the test reads it.
  std::atomic<int> worked{0};
};

/// "begin" hands its context over and returns `begin_with` (when given); "work" ends the run with the
/// data of the "Work" event; "answered" takes input responses and does nothing.
Workflow pause_meets_event_workflow(const std::shared_ptr<PauseMeetsEvent>& shared,
                                    rt::oneshot::Sender<Context> context, std::function<EventPtr()> begin_with,
                                    WorkflowOptions options = {}) {
  // Held by shared_ptr so that copies of the step all refer to the one sender.
  auto sender = std::make_shared<rt::oneshot::Sender<Context>>(std::move(context));
  auto begin = plain("begin", {"ploven::StartEvent"}, [sender, begin_with](EventPtr, Context ctx) -> rt::Task<StepOutput> {
    // Sent before the step returns its event, so the context is already available when that event
    // is handled.
    sender->send(ctx);
    if (begin_with) co_return StepOutput::single(begin_with());
    co_return StepOutput::none();
  });
  auto work = plain("work", {"Work"}, [shared](EventPtr event, Context) -> rt::Task<StepOutput> {
    ++shared->worked;
    // The event's data becomes the run's result, so the tests can tell which queued event ended
    // the run.
    co_return StepOutput::single(std::make_unique<StopEvent>(event->to_json()));
  });
  // Gives the response produced by the input handler a step that accepts it, without ending the
  // run or queueing anything more.
  auto answered = plain("answered", {"ploven::InputResponseEvent"},
                        [](EventPtr, Context) -> rt::Task<StepOutput> { co_return StepOutput::none(); });
  return Workflow::create("pause-meets-event", steps_of({begin, work, answered}), std::nullopt, options);
}

// The loop is busy with an input request while the handler's pause and then a queued event arrive: when
// it goes on, both are ready, the pause first.
TEST(RunControl, APauseSentBeforeAnEventWasQueuedHoldsItWhileTheLoopWasBusy) {
  // Runs while the loop waits for its answer. The order inside is what the test is about: pause
  // first, then queue the event, then signal the test, and only then return the response.
  class PauseThenQueue final : public InputHandler {
   public:
    explicit PauseThenQueue(std::shared_ptr<PauseMeetsEvent> shared) : shared_(std::move(shared)) {}
    rt::Task<InputResponseEvent> handle_input(InputRequestEvent request) const override {
      // start() may not have returned when the request is handled, so the pointer to the handler
      // is awaited and not read from a shared field.
      std::optional<const WorkflowHandler*> handler = co_await shared_->handler->recv();
      std::optional<Context> context = co_await shared_->context->recv();
      (*handler)->pause();
      context->send_event(dynamic("Work", Json(7)));
      // Signals that both the pause and the event are in place, so the test can't ask for a
      // snapshot too early.
      shared_->paused->send(true);
      co_return InputResponseEvent(request.request_id, Json("ok"));
    }

   private:
    std::shared_ptr<PauseMeetsEvent> shared_;
  };
  auto shared = std::make_shared<PauseMeetsEvent>();
  auto [handler_tx, handler_rx] = rt::oneshot::channel<const WorkflowHandler*>();
  auto [context_tx, context_rx] = rt::oneshot::channel<Context>();
  auto [paused_tx, paused_rx] = rt::oneshot::channel<bool>();
  shared->handler.emplace(std::move(handler_rx));
  shared->context.emplace(std::move(context_rx));
  shared->paused.emplace(std::move(paused_tx));
  WorkflowOptions options;
  options.input_handler = std::make_shared<PauseThenQueue>(shared);
  const Workflow workflow = pause_meets_event_workflow(
      shared, std::move(context_tx), [] { return std::make_unique<InputRequestEvent>("r", "go?", Json()); }, options);
  const Json result = run([&]() -> rt::Task<Json> {
    WorkflowHandler handler = co_await workflow.start(Json());
    // The address stays valid because `handler` is not moved until result() is called, well after
    // the input handler has finished with it.
    handler_tx.send(&handler);
    EXPECT_TRUE(co_await paused_rx.recv());
    const WorkflowSnapshot snapshot = co_await handler.snapshot();
    // "Work" comes first because it was queued before the input handler returned its response. It
    // was sent through a context and not returned by a step, so it has no source; the response is
    // marked with "__input_handler".
    EXPECT_EQ(snapshot.pending_events,
              (std::vector<SerializedEvent>{{"Work", Json(7), std::nullopt},
                                            {"ploven::InputResponseEvent",
                                             InputResponseEvent("r", Json("ok")).to_json(), "__input_handler"}}))
        << "the paused run routed no event";
    EXPECT_EQ(shared->worked.load(), 0);
    handler.resume_in_place();
    WorkflowResult outcome = co_await std::move(handler).result();
    co_return stop_result(outcome);
  }());
  EXPECT_EQ(result, Json(7));
  // The held event is routed once after the resume: neither lost nor delivered twice.
  EXPECT_EQ(shared->worked.load(), 1);
}

// On one worker the loop waits in its select while the pause and then an event are sent: when it runs,
// both branches have fired, and the select prefers the queue.
TEST(RunControl, APauseSentBeforeAnEventWasQueuedHoldsItWhileTheLoopWaited) {
  // A runtime of its own, because the shared helper does not fix the number of workers, and a
  // second worker could run the loop between the pause and the event.
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 1});
  auto shared = std::make_shared<PauseMeetsEvent>();
  auto [context_tx, context_rx] = rt::oneshot::channel<Context>();
  // With no event to begin with, the run has nothing queued after its first step, so the loop goes
  // idle and waits.
  const Workflow workflow = pause_meets_event_workflow(shared, std::move(context_tx), nullptr);
  auto body = [&]() -> rt::Task<Json> {
    WorkflowHandler handler = co_await workflow.start(Json());
    std::optional<Context> context = co_await context_rx.recv();
    // A snapshot answered: the loop has gone back to its wait, and nothing else runs until this task waits.
    EXPECT_TRUE((co_await handler.snapshot()).pending_events.empty());
    // Neither this call nor the next one suspends the task. A co_await between them would let the
    // loop handle the pause alone, and the two would no longer arrive together.
    handler.pause();
    context->send_event(dynamic("Work", Json(8)));
    // Awaiting the reply gives up the worker, so the loop now runs with both the pause and the
    // event waiting for it.
    const WorkflowSnapshot snapshot = co_await handler.snapshot();
    EXPECT_EQ(snapshot.pending_events, (std::vector<SerializedEvent>{{"Work", Json(8), std::nullopt}}))
        << "the paused run routed no event";
    EXPECT_EQ(shared->worked.load(), 0);
    handler.resume_in_place();
    WorkflowResult outcome = co_await std::move(handler).result();
    co_return stop_result(outcome);
  };
  // The body is spawned so that it runs as a task on the single worker, taking turns with the
  // loop, and block_on only waits for it.
  const Json result = runtime.block_on([](rt::Task<Json> inner) -> rt::Task<Json> {
    co_return co_await rt::spawn(std::move(inner));
  }(body()));
  EXPECT_EQ(result, Json(8));
  EXPECT_EQ(shared->worked.load(), 1);
}

// Answers the start event with an input request. The prompt and the "meta" value are fixed, and
// the metadata test compares them literally.
StepKind ask(std::string name, std::string request_id) {
  return plain(std::move(name), {"ploven::StartEvent"}, [request_id](EventPtr, Context) -> rt::Task<StepOutput> {
    co_return StepOutput::single(std::make_unique<InputRequestEvent>(request_id, "your name?", Json("meta")));
  });
}

// Ends the run with a greeting built from the response. It reads the response as a string, so
// tests that use this step must answer with one.
StepKind greet() {
  return plain("greet", {"ploven::InputResponseEvent"}, [](EventPtr event, Context) -> rt::Task<StepOutput> {
    const auto* response = event_cast<InputResponseEvent>(*event);
    co_return StepOutput::single(std::make_unique<StopEvent>(Json("hello " + response->response.as_string())));
  });
}

TEST(RunControl, AnInputRequestPausesTheRunUntilAnswered) {
  const std::size_t records_before = trace_capture().events().size();
  const Workflow workflow = Workflow::create("input", steps_of({ask("ask", "r1"), greet()}));
  const Json result = run([&]() -> rt::Task<Json> {
    WorkflowHandler handler = co_await workflow.start(Json());
    EventStreamReceiver stream = *handler.take_stream();
    // The loop pauses while it handles the request, before it reads the next control message.
    EXPECT_TRUE(co_await wait_for_lifecycle(stream, "event_routed", "event_type", "ploven::InputRequestEvent"));
    // Carries the same id as the request, "r1". The event_routed record awaited above shows that
    // the loop has already taken the request up.
    handler.respond_to_input(InputResponseEvent("r1", Json("ada")));
    WorkflowResult outcome = co_await std::move(handler).result();
    // The event belongs to `outcome`, so the result is copied out before that goes away.
    co_return event_cast<StopEvent>(*outcome.event)->result;
  }());
  EXPECT_EQ(result, Json("hello ada"));

  bool human_input_routed = false;
  const auto records = trace_capture().events();
  // The captured records show where the loop sent the request: at least one must name
  // "__human_input" in its second field.
  for (std::size_t i = records_before; i < records.size(); ++i) {
    if (records[i].message != "event loop received event") continue;
    if (records[i].fields[1].value == tracing::FieldValue(std::string("__human_input"))) human_input_routed = true;
  }
  EXPECT_TRUE(human_input_routed);
}

TEST(RunControl, TheInputRequestIsRecordedInTheMetadata) {
  // A step that answers the request itself by reading the metadata shows the record is there.
  auto check = plain("check", {"Check"}, [](EventPtr, Context ctx) -> rt::Task<StepOutput> {
    auto metadata = co_await ctx.metadata_snapshot();
    // Makes the recorded request the run's result, which is how the test gets to see metadata that
    // only steps can read here.
    co_return StepOutput::single(std::make_unique<StopEvent>(metadata.at("__input_request")));
  });
  // Emits "Check" only once the response has arrived, so the metadata is read after the request
  // was recorded.
  auto responded = plain("responded", {"ploven::InputResponseEvent"}, [](EventPtr, Context) -> rt::Task<StepOutput> {
    co_return StepOutput::single(dynamic("Check"));
  });
  const Workflow workflow = Workflow::create("input-metadata", steps_of({ask("ask", "r9"), responded, check}));
  const Json recorded = run([&]() -> rt::Task<Json> {
    WorkflowHandler handler = co_await workflow.start(Json());
    EventStreamReceiver stream = *handler.take_stream();
    EXPECT_TRUE(co_await wait_for_lifecycle(stream, "event_routed", "event_type", "ploven::InputRequestEvent"));
    // A null answer is enough, because the "responded" step ignores its content.
    handler.respond_to_input(InputResponseEvent("r9", Json()));
    WorkflowResult outcome = co_await std::move(handler).result();
    co_return event_cast<StopEvent>(*outcome.event)->result;
  }());
  // Compared as text, so the key order counts too: the keys appear alphabetically. The metadata
  // value is the plain string that ask() attached.
  EXPECT_EQ(codec::to_json_string(recorded), R"({"metadata":"meta","prompt":"your name?","request_id":"r9"})");
}

TEST(RunControl, AnInputHandlerAnswersWithoutPausing) {
  class Auto final : public InputHandler {
   public:
    // Answers at once under the id of the request. Nobody calls respond_to_input() in this test,
    // so the run can finish only if the handler's answer is used.
    rt::Task<InputResponseEvent> handle_input(InputRequestEvent request) const override {
      co_return InputResponseEvent(request.request_id, Json("bot"));
    }
  };
  WorkflowOptions options;
  options.input_handler = std::make_shared<Auto>();
  const WorkflowResult result =
      run_to_end(Workflow::create("auto-input", steps_of({ask("ask", "r2"), greet()}), std::nullopt, options));
  EXPECT_EQ(event_cast<StopEvent>(*result.event)->result, Json("hello bot"));
}

TEST(RunControl, MalformedInputRequestsEndTheRun) {
  // Claims the type name of an input request but is a different C++ class, so a check of the name
  // alone would accept it.
  class Impostor final : public EngineEvent {
   public:
    void debug(std::string& out, bool) const override { out += "Impostor"; }
    std::string_view event_type() const override { return "ploven::InputRequestEvent"; }
    EventPtr clone_boxed() const override { return std::make_unique<Impostor>(); }
    Json to_json() const override { return Json(); }
  };
  // Takes a factory and not an event, because an EventPtr can't be copied while the step can, and
  // each invocation needs an event of its own.
  auto emit = [](std::function<EventPtr()> make) {
    return plain("emit", {"ploven::StartEvent"}, [make](EventPtr, Context) -> rt::Task<StepOutput> {
      co_return StepOutput::single(make());
    });
  };
  // A dynamic event may stand for an input request if its data can be converted. The number 1 has
  // none of the request's fields, so the conversion fails.
  EXPECT_STREQ(error_of(Workflow::create("bad-dynamic", steps_of({emit([] {
                          return dynamic("ploven::InputRequestEvent", Json(1));
                        })})))
                   .what(),
               "context error: failed to deserialize InputRequestEvent from DynamicEvent");
  // This event is neither an input request nor a dynamic event, so there is nothing to convert and
  // a different message results.
  EXPECT_STREQ(error_of(Workflow::create("impostor", steps_of({emit([] { return std::make_unique<Impostor>(); })})))
                   .what(),
               "context error: InputRequestEvent type mismatch");
}

// A run paused on an input request whose handler is dropped, with no time limit, could never be
// answered or ended again; it ends by itself (with ChannelClosed) instead of living for ever.
TEST(RunControl, APausedRunWhoseHandlerIsGoneEnds) {
  const Workflow workflow = Workflow::create("orphan", steps_of({ask("ask", "r3"), greet()}), std::nullopt);
  StreamLog stream = run([&]() -> rt::Task<StreamLog> {
    // Declared outside the inner scope so that the stream outlives the handler and can show how
    // the run ends.
    std::optional<EventStreamReceiver> receiver;
    {
      WorkflowHandler handler = co_await workflow.start(Json());
      receiver = handler.take_stream();
    }  // the handler is dropped here
    // Returns only when the stream ends, so a run that lived on would make the test hang here and
    // not fail on a check.
    co_return co_await read_stream(std::move(*receiver));
  }());
  EXPECT_TRUE(stream.saw_end) << "the loop ended and published the end marker";
}

TEST(RunControl, AnOrphanedPausedRunWaitsForItsRunningSteps) {
  std::atomic<bool> release{false}, finished{false};
  auto slow = plain("slow", {"ploven::StartEvent"}, [&](EventPtr, Context) -> rt::Task<StepOutput> {
    while (!release) co_await rt::sleep(1ms);
    finished = true;
    co_return StepOutput::none();
  });
  // Both "ask" and "slow" take the start event: one makes the run pause, while the other keeps a
  // step running after the handler has gone.
  const Workflow workflow = Workflow::create("orphan-busy", steps_of({ask("ask", "r4"), slow, greet()}), std::nullopt);
  std::atomic<bool> ended{false};
  rt::JoinHandle<void> reader = run([&]() -> rt::Task<rt::JoinHandle<void>> {
    WorkflowHandler handler = co_await workflow.start(Json());
    EventStreamReceiver receiver = *handler.take_stream();
    // The receiver and the flag are passed as parameters because those are stored in the coroutine
    // frame. Captures would live in the temporary lambda, which is destroyed while the task is
    // still running.
    co_return rt::spawn([](EventStreamReceiver rx, std::atomic<bool>& done) -> rt::Task<void> {
      co_await read_stream(std::move(rx));
      done = true;
    }(std::move(receiver), ended));
  }());  // the handler is dropped when the task returns
  // Gives the run time to end too early, which the next check would catch.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ended.load()) << "a step is still running: it may still end the run";
  release = true;
  // Also makes sure that the reader task has written to `ended` before that local variable goes
  // out of scope.
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_TRUE(finished.load());
}

TEST(RunControl, AnOrphanedPausedRunWithATimeLimitEndsAtTheLimit) {
  const Workflow workflow = Workflow::create("orphan-limited", steps_of({ask("ask", "r5"), greet()}), 200ms);
  // Taken before the run starts, so the measured time covers at least the whole limit.
  const auto start = std::chrono::steady_clock::now();
  StreamLog stream = run([&]() -> rt::Task<StreamLog> {
    std::optional<EventStreamReceiver> receiver;
    {
      WorkflowHandler handler = co_await workflow.start(Json());
      receiver = handler.take_stream();
    }
    co_return co_await read_stream(std::move(*receiver));
  }());
  EXPECT_TRUE(stream.saw_end);
  // With a time limit the orphaned run must not end early as the unlimited one does; it stays
  // paused until the 200 ms are over.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

}  // namespace
}  // namespace ploven::engine
