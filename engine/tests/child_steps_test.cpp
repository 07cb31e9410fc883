// Steps whose work is a child run: sub-workflows, parallel sub-workflow branches under both join
// strategies, sub-pipelines (executables run with the parent's context), their retries and time limits,
// and the rule that a child never outlives the parent step that gave up on it.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "engine/run/child_run.h"
#include "engine/core/error.h"
#include "engine/definition/sub_executable.h"
#include "engine/definition/workflow.h"
#include "platform/runtime/time.h"
#include "platform/tracing/instrument.h"
#include "support/engine_test_support.h"

namespace ploven::engine {
namespace {

using codec::Json;
using namespace std::chrono_literals;
using namespace testing;

// `max_retries` counts the attempts after the first one, so `retries(2)` allows three attempts in
// all. The zero initial delay keeps the failing tests from waiting before they try again.
RetryConfigRef retries(std::uint32_t max_retries) {
  return std::make_shared<const RetryConfig>(RetryConfig{.max_retries = max_retries, .initial_delay_ms = 0});
}

std::shared_ptr<const Workflow> child_workflow(std::string name, std::vector<StepKind> steps) {
  return std::make_shared<const Workflow>(Workflow::create(std::move(name), std::move(steps)));
}

/// A child whose start step stops the run with `result`.
std::shared_ptr<const Workflow> child_returning(Json result) {
  // The coroutine reads `result` through the lambda's closure, so that closure has to live until
  // the coroutine is done. Each call copies `result` into a new StopEvent, which leaves it intact
  // for a further run of the same child.
  return child_workflow("returns", {plain("give", {"ploven::StartEvent"}, [result](EventPtr, Context) -> rt::Task<StepOutput> {
                          co_return StepOutput::single(std::make_unique<StopEvent>(result));
                        })});
}

/// A child whose start step fails with `message`.
std::shared_ptr<const Workflow> child_failing(std::string message) {
  return child_workflow("fails", {plain("explode", {"ploven::StartEvent"}, [message](EventPtr, Context) -> rt::Task<StepOutput> {
                          throw WorkflowError::context(message);
                          // Never reached, but the `co_return` makes the lambda a coroutine. The
                          // exception then comes out when the Task is awaited, as with a real
                          // step, and not out of the call that creates the Task.
                          co_return StepOutput::none();
                        })});
}

/// Watches the child steps that never finish by themselves: how many started, how many are still alive
/// (their frames not yet destroyed) and how much work they have done.
struct Probe {
  std::atomic<int> started{0};
  std::atomic<int> alive{0};
  std::atomic<std::uint64_t> ticks{0};
};

// Lives as a local in a coroutine frame, so its destructor runs both when the body ends and when a
// suspended frame is destroyed from outside. `alive` therefore falls exactly when the frame goes
// away, while `started` only grows and counts the calls.
struct Alive {
  explicit Alive(Probe& probe) : probe(probe) {
    ++probe.started;
    ++probe.alive;
  }
  ~Alive() { --probe.alive; }
  // A reference, so the Probe must outlive the frame. The tests hold their own shared_ptr to it
  // until they have seen the count fall to zero.
  Probe& probe;
};

/// A child whose start step works (writing its state) until it is stopped from outside.
std::shared_ptr<const Workflow> child_forever(std::shared_ptr<Probe> probe) {
  return child_workflow("forever", {plain("work", {"ploven::StartEvent"}, [probe](EventPtr, Context ctx) -> rt::Task<StepOutput> {
                          Alive alive(*probe);
                          for (;;) {
                            // Each round counts a tick before it writes the state, so a child that
                            // is still running shows up as a growing `ticks` even if nobody looks
                            // at its context.
                            co_await ctx.set("tick", Json(++probe->ticks));
                            // The sleep gives the endless loop a regular suspension point, where
                            // the frame can be destroyed. It also sets the pace of about one tick
                            // per millisecond that `children_stopped` relies on.
                            co_await rt::sleep(1ms);
                          }
                          co_return StepOutput::none();
                        })});
}

/// True once every child step has stopped and no work happens any more.
bool children_stopped(const Probe& probe) {
  // Waits for the frames first, because an abort may take effect a little after the parent's
  // result is seen. The condition also holds for a child that has not started yet, so the callers
  // ask only after the parent run has ended.
  if (!eventually([&] { return probe.alive.load() == 0; })) return false;
  const std::uint64_t ticks = probe.ticks.load();
  // A child still at work would tick many times in 30 ms, so an unchanged count shows that the
  // work has ended and not merely that the counter of live frames is zero.
  std::this_thread::sleep_for(30ms);
  return probe.ticks.load() == ticks;
}

// By default the step has a single attempt and no time limit. Passing a null `retry` is different
// from `retries(0)`: it leaves the step without a policy of its own, so the one of the surrounding
// workflow applies.
SubWorkflowStep sub(std::string name, std::string_view accepts, std::shared_ptr<const Workflow> child,
                    RetryConfigRef retry = retries(0), std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
  // Built before the return statement because the braces are evaluated from left to right and
  // `name` is moved from first. The mapper for a step named "child" produces events of type
  // "child::output".
  OutputMapperRef output = step_output_mapper(name);
  return SubWorkflowStep{std::move(name), {accepts}, {},     timeout, std::move(child), event_json_input_mapper(),
                         std::move(output), std::move(retry)};
}

/// A plain step that stops the run with the data of the DynamicEvent it accepts.
StepKind finish(std::string_view accepts) {
  return plain("finish", {accepts}, [](EventPtr event, Context) -> rt::Task<StepOutput> {
    co_return StepOutput::single(std::make_unique<StopEvent>(event_cast<DynamicEvent>(*event)->data()));
  });
}

// ---- sub-workflow steps ----

TEST(SubWorkflowStep, TheChildsStopResultBecomesTheParentsOutputEvent) {
  // The trace capture is shared by the tests of this process, so the current size is taken as a
  // starting mark and only records written after it are examined.
  const std::size_t from = trace_capture().events().size();
  const Workflow parent = Workflow::create(
      "parent", {sub("child", "ploven::StartEvent", child_returning(codec::parse_json(R"({"x":1})"))),
                 finish("child::output")});
  const WorkflowResult result = run_to_end(parent);
  EXPECT_EQ(stop_result(result), codec::parse_json(R"({"x":1})")) << "the mapper gets the StopEvent's result";

  // Starts out false, so the test also fails if no "child::output" event was routed at all, not
  // only if it was routed from another source.
  bool routed_from_step = false;
  for (const auto& record : records_since(from, "event loop received event")) {
    if (*field(record.fields, "event_type") == tracing::FieldValue(std::string("child::output"))) {
      routed_from_step = *field(record.fields, "source_step") == tracing::FieldValue(std::string("child"));
    }
  }
  EXPECT_TRUE(routed_from_step) << "the output's source step is the sub-workflow step";
}

TEST(SubWorkflowStep, TheChildGetsTheEventsJsonAndKeepsItsStateToItself) {
  auto child = child_workflow("echo", {plain("echo", {"ploven::StartEvent"}, [](EventPtr event, Context ctx) -> rt::Task<StepOutput> {
                                co_await ctx.set("secret", Json(1));
                                const auto metadata = co_await ctx.metadata_snapshot();
                                Json::Object seen;
                                // The child's StartEvent carries the JSON of the whole parent
                                // event. The parent starts with 7, its event reads {"data":7}, and
                                // that object, not the bare 7, is the child's input.
                                seen.insert_or_assign("input", event_cast<StartEvent>(*event)->data);
                                seen.insert_or_assign("workflow_name", metadata.at("workflow_name"));
                                co_return StepOutput::single(std::make_unique<StopEvent>(Json(std::move(seen))));
                              })});
  auto check = plain("check", {"child::output"}, [](EventPtr event, Context ctx) -> rt::Task<StepOutput> {
    Json::Object out;
    out.insert_or_assign("child", event_cast<DynamicEvent>(*event)->data());
    // The child wrote "secret" into its own context. The parent's check step runs after the child
    // has ended and must find no such key, which proves that the state was neither shared nor
    // copied back.
    out.insert_or_assign("secret_in_parent", Json((co_await ctx.get_state_value("secret")).has_value()));
    co_return StepOutput::single(std::make_unique<StopEvent>(Json(std::move(out))));
  });
  const WorkflowResult result = run_to_end(Workflow::create("parent", {sub("child", "ploven::StartEvent", child), check}), Json(7));
  EXPECT_EQ(codec::to_json_string(stop_result(result)),
            R"({"child":{"input":{"data":7},"workflow_name":"echo"},"secret_in_parent":false})");
}

TEST(SubWorkflowStep, FailuresAreRetriedThenEndTheParentWithTheLastErrorsText) {
  const std::size_t from = trace_capture().events().size();
  // The child fails in the same way each time, so `retries(2)` leads to attempts 1, 2 and 3, and
  // the error of the third one ends the parent.
  const WorkflowError error =
      error_of(Workflow::create("parent", {sub("child", "ploven::StartEvent", child_failing("boom"), retries(2))}));
  ASSERT_EQ(error.kind(), WorkflowErrorKind::SubWorkflowFailed);
  EXPECT_STREQ(error.what(), "sub-workflow 'child' failed: step 'explode' failed: context error: boom");

  const auto warnings = records_since(from, "sub-workflow attempt failed");
  // An ASSERT, because the loop below indexes three records and must not run with fewer. The last
  // attempt logs its warning too, although no retry follows it.
  ASSERT_EQ(warnings.size(), 3u);
  for (std::uint64_t k = 0; k < 3; ++k) {
    EXPECT_EQ(*field(warnings[k].fields, "attempt"), tracing::FieldValue(k + 1));
    EXPECT_EQ(*field(warnings[k].fields, "max_attempts"), tracing::FieldValue(std::uint64_t{3}));
    EXPECT_EQ(warnings[k].span, "workflow.subworkflow") << "the attempts lie within the step's span";
  }
  const auto failures = records_since(from, "sub-workflow step failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, tracing::Level::Error);
  // The record holds only the cause. The prefix "sub-workflow 'child' failed: " belongs to the
  // parent's error, as the text checked above shows.
  EXPECT_EQ(*field(failures[0].fields, "error"),
            tracing::FieldValue(std::string("step 'explode' failed: context error: boom")));
}

TEST(SubWorkflowStep, AStepWhoseSpanFindsNoMemoryFailsRatherThanBeingLost) {
  (void)trace_capture();  // spans are wanted, so the step enters its own
  tracing::detail::task_span.refuse_scopes(1);
  const WorkflowError error = error_of(Workflow::create("parent", {sub("child", "ploven::StartEvent", child_returning(Json(1)))}));
  // Reset before the assertions, since a failing ASSERT returns from the test at once and would
  // leave the refusal armed for the tests after it.
  tracing::detail::task_span.refuse_scopes(0);
  ASSERT_EQ(error.kind(), WorkflowErrorKind::SubWorkflowFailed);
  // Compares just the first 26 characters, which end within the word "failed". The text of the
  // underlying cause is left open.
  EXPECT_EQ(std::string_view(error.what()).substr(0, 26), "sub-workflow 'child' faile");
}

TEST(SubWorkflowStep, WithoutItsOwnPolicyTheParentsWorkflowScopeGovernsTheRetries) {
  auto attempts = std::make_shared<std::atomic<int>>(0);
  auto child = child_workflow("counted", {plain("count", {"ploven::StartEvent"}, [attempts](EventPtr, Context) -> rt::Task<StepOutput> {
                                 ++*attempts;
                                 throw WorkflowError::context("again");
                                 co_return StepOutput::none();
                               })});
  WorkflowOptions options;
  options.retry_config = retries(1);
  // The null policy makes the step fall back on the parent's options, whose `retries(1)` allows
  // two attempts.
  const Workflow parent = Workflow::create("parent", {sub("child", "ploven::StartEvent", child, nullptr)}, std::nullopt,
                                           options);
  EXPECT_EQ(error_of(parent).kind(), WorkflowErrorKind::SubWorkflowFailed);
  // Two child runs with one call each. The parent's policy governs the sub-workflow step but does
  // not reach into the child: if it also retried the child's own step, the count would be 2 * 2 =
  // 4.
  EXPECT_EQ(attempts->load(), 2);
}

TEST(SubWorkflowStep, AnAttemptOverTheTimeLimitAbortsItsChildBeforeTheNextAttempt) {
  auto probe = std::make_shared<Probe>();
  const Workflow parent =
      Workflow::create("parent", {sub("slow", "ploven::StartEvent", child_forever(probe), retries(2), 100ms)});
  const WorkflowError error = error_of(parent);
  ASSERT_EQ(error.kind(), WorkflowErrorKind::SubWorkflowFailed);
  EXPECT_STREQ(error.what(), "sub-workflow 'slow' failed: step 'slow' timed out after 100ms");
  EXPECT_EQ(probe->started.load(), 3) << "one child run per attempt";
  EXPECT_TRUE(children_stopped(*probe)) << "no child keeps running once its attempt gave up";
}

TEST(SubWorkflowStep, EndingTheParentAbortsTheChildRun) {
  auto probe = std::make_shared<Probe>();
  const Workflow parent = Workflow::create("parent", {sub("child", "ploven::StartEvent", child_forever(probe))});
  // The lambda is a coroutine that uses its captures by reference. Its closure is a temporary of
  // this full expression, so it lives until `run` has returned the result, which is long enough.
  const WorkflowError error = run([&]() -> rt::Task<WorkflowError> {
    WorkflowHandler handler = co_await parent.start(Json());
    while (probe->ticks.load() == 0) co_await rt::sleep(1ms);
    // Comes only after the first tick, so the child is known to be at work when the parent is
    // aborted. An earlier abort could end the run before there was a child to stop.
    handler.abort();
    try {
      co_await std::move(handler).result();
    } catch (const WorkflowError& e) {
      co_return e;
    }
    // Reached only if the aborted run ends without an error. It returns an error of another kind,
    // so the check for Paused fails instead of passing by accident.
    co_return WorkflowError::channel_closed();
  }());
  EXPECT_EQ(error.kind(), WorkflowErrorKind::Paused);
  EXPECT_TRUE(children_stopped(*probe));
}

TEST(SubWorkflowStep, LifecycleEventsFollowTheParentsSetting) {
  for (const bool publish : {true, false}) {
    WorkflowOptions options;
    options.auto_publish_events = publish;
    const Workflow parent = Workflow::create(
        "parent", {sub("child", "ploven::StartEvent", child_returning(Json(1))), finish("child::output")}, std::nullopt,
        options);
    const StreamLog stream = run([&]() -> rt::Task<StreamLog> {
      WorkflowHandler handler = co_await parent.start(Json());
      // Taken before `result()`, which consumes the handler. The events are read only once the run
      // has ended, so the receiver has to hold them until then.
      EventStreamReceiver receiver = *handler.take_stream();
      co_await std::move(handler).result();
      co_return co_await read_stream(std::move(receiver));
    }());
    const auto started = stream.lifecycle("step_started");
    const auto completed = stream.lifecycle("step_completed");
    if (!publish) {
      EXPECT_TRUE(started.empty() && completed.empty());
      EXPECT_EQ(stream.count_type(event_names::progress()), 0u);
      continue;
    }
    // One record for "child" and one for "finish". The child run's own step "give" starts as well,
    // but it belongs to another run and must not show up in the parent's stream.
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(codec::to_json_string(started[0]),
              R"({"event_type":"ploven::StartEvent","kind":"step_started","step_name":"child"})");
    ASSERT_FALSE(completed.empty());
    // The sub-workflow step must come first, because "finish" can start only once the output of
    // "child" has been routed to it.
    EXPECT_EQ(completed[0].as_object().find("step_name")->as_string(), "child");
    EXPECT_TRUE(completed[0].as_object().find("duration_ms")->is_u64());
    EXPECT_EQ(stream.count_type(event_names::progress()), 2u) << "one per successful step";
  }
}

// ---- parallel sub-workflows ----

/// Branch children that finish only in the order `order` (branch indices): each waits for its turn, then
/// `gap` more, so the branch before it has reached the join.
struct Turns {
  explicit Turns(std::vector<std::size_t> order, std::chrono::milliseconds gap = 5ms)
      : order(std::move(order)), gap(gap) {}
  const std::vector<std::size_t> order;
  const std::chrono::milliseconds gap;
  std::atomic<std::size_t> next{0};  // position in `order` whose branch may finish

  // With the order {2, 0, 1}, `next` at 0 lets only branch 2 through, at 1 only branch 0 and at 2
  // only branch 1. Once `next` has passed the end, no branch is held back.
  bool my_turn(std::size_t index) const { return next.load() >= order.size() || order[next.load()] == index; }
};

std::shared_ptr<const Workflow> child_in_turn(std::shared_ptr<Turns> turns, std::size_t index, bool fail = false) {
  return child_workflow("turn", {plain("turn", {"ploven::StartEvent"}, [turns, index, fail](EventPtr, Context) -> rt::Task<StepOutput> {
                           while (!turns->my_turn(index)) co_await rt::sleep(1ms);
                           co_await rt::sleep(turns->gap);
                           // Hands over the turn before the outcome is known to the join, as
                           // nothing after the throw or the `co_return` would run. The next branch
                           // then sleeps its own gap first, which gives this outcome time to
                           // arrive.
                           ++turns->next;
                           if (fail) throw WorkflowError::context("branch " + std::to_string(index) + " failed");
                           // The result is the branch's index, so the collected array shows
                           // directly which branches delivered and in what order.
                           co_return StepOutput::single(std::make_unique<StopEvent>(Json(index)));
                         })});
}

SubWorkflowStep branch(std::size_t index, std::shared_ptr<const Workflow> child) {
  SubWorkflowStep step = sub("b" + std::to_string(index), "", std::move(child));
  step.accepts.clear();  // a branch is never routed to
  // Replaces the mapper from `sub`, which would give each branch its own event type such as
  // "b0::output". With the common type "Branch", a single collecting step can accept the outputs
  // of all branches.
  step.output_mapper = std::make_shared<const OutputMapper>([](Json result) -> EventPtr { return dynamic("Branch", std::move(result)); });
  return step;
}

ParallelSubWorkflowsStep fan_out(std::vector<SubWorkflowStep> branches, JoinStrategy strategy) {
  return ParallelSubWorkflowsStep{"fanout", {"ploven::StartEvent"}, {}, std::move(branches), strategy};
}

/// Stops the run once `count` Branch events were routed, with their data in routing order.
StepKind collect(std::size_t count) {
  // The counter belongs to the step and not to a run, so a workflow built with this step is good
  // for one run. A second run would start with the old count.
  auto seen = std::make_shared<std::atomic<std::size_t>>(0);
  return plain("collect", {"Branch"}, [seen, count](EventPtr, Context ctx) -> rt::Task<StepOutput> {
    // The increment is atomic because calls of this handler may overlap: each call gets its own
    // number. With a `count` of 3, the first two calls return nothing and the third one ends the
    // run.
    if (++*seen < count) co_return StepOutput::none();
    const auto collected = co_await ctx.collected_events_snapshot();
    co_return StepOutput::single(std::make_unique<StopEvent>(Json(Json::Array(collected.at("Branch")))));
  });
}

TEST(ParallelSubWorkflows, WaitAllDeliversEveryOutputInBranchOrder) {
  const std::size_t from = trace_capture().events().size();
  // Branch 2 finishes first, then 0, then 1. Delivery by completion would give [2,0,1], so the
  // expected [0,1,2] can only come from putting the outputs back into branch order.
  auto turns = std::make_shared<Turns>(std::vector<std::size_t>{2, 0, 1});
  std::vector<SubWorkflowStep> branches;
  for (std::size_t i = 0; i < 3; ++i) branches.push_back(branch(i, child_in_turn(turns, i)));
  const Workflow parent = Workflow::create("parent", {fan_out(std::move(branches), JoinStrategy::WaitAll), collect(3)});
  EXPECT_EQ(codec::to_json_string(stop_result(run_to_end(parent))), "[0,1,2]");

  std::size_t from_fanout = 0;
  for (const auto& record : records_since(from, "event loop received event")) {
    if (*field(record.fields, "event_type") != tracing::FieldValue(std::string("Branch"))) continue;
    // The source of each output is the parallel step itself. The name of the single branch, such
    // as "b0", must not appear there.
    from_fanout += *field(record.fields, "source_step") == tracing::FieldValue(std::string("fanout")) ? 1 : 0;
  }
  EXPECT_EQ(from_fanout, 3u);

  bool span_seen = false;
  for (const auto& span : trace_capture().opened()) {
    if (span.name != "workflow.parallel_subworkflows") continue;
    // `opened()` is not limited to this test, so each matching span overwrites the verdict and the
    // one opened last decides. That is this test's own span, as its run has just ended.
    span_seen = *field(span.fields, "join_strategy") == tracing::FieldValue(std::string("WaitAll")) &&
                *field(span.fields, "branch_count") == tracing::FieldValue(std::uint64_t{3});
  }
  EXPECT_TRUE(span_seen);
}

TEST(ParallelSubWorkflows, WaitAllFailsAtTheFirstFailingBranchAndAbortsTheOthers) {
  auto probe = std::make_shared<Probe>();
  auto turns = std::make_shared<Turns>(std::vector<std::size_t>{1});
  // Branch 0 never ends by itself, so the parent can only finish if the failure of branch 1 ends
  // the join early. The order {1} lets branch 1 go at once.
  std::vector<SubWorkflowStep> branches{branch(0, child_forever(probe)), branch(1, child_in_turn(turns, 1, true))};
  const WorkflowError error =
      error_of(Workflow::create("parent", {fan_out(std::move(branches), JoinStrategy::WaitAll), collect(1)}));
  ASSERT_EQ(error.kind(), WorkflowErrorKind::SubWorkflowFailed);
  // The error's step is the parallel step. The failing branch appears only in the nested text,
  // under the combined name "fanout::b1".
  EXPECT_EQ(error.get_if<workflow_error::SubWorkflowFailed>()->step_name, "fanout");
  EXPECT_STREQ(error.what(),
               "sub-workflow 'fanout' failed: sub-workflow 'fanout::b1' failed: step 'turn' failed: context error: "
               "branch 1 failed");
  EXPECT_TRUE(children_stopped(*probe)) << "the branch still running is aborted with its child";
}

TEST(ParallelSubWorkflows, FirstCompletesTakesTheFirstSuccessAndCancelsTheRest) {
  auto probe = std::make_shared<Probe>();
  // Branch 0 fails first, branch 1 succeeds after it and branch 2 never ends. The join must pass
  // over the failure, take branch 1 and stop branch 2, so "first" means the first success and not
  // the first branch to end.
  auto turns = std::make_shared<Turns>(std::vector<std::size_t>{0, 1});
  std::vector<SubWorkflowStep> branches{branch(0, child_in_turn(turns, 0, true)), branch(1, child_in_turn(turns, 1)),
                                        branch(2, child_forever(probe))};
  const Workflow parent =
      Workflow::create("parent", {fan_out(std::move(branches), JoinStrategy::FirstCompletes), collect(1)});
  EXPECT_EQ(codec::to_json_string(stop_result(run_to_end(parent))), "[1]") << "branch 0's failure is dropped";
  EXPECT_TRUE(children_stopped(*probe));
}

TEST(ParallelSubWorkflows, FirstCompletesFailsOnlyWhenEveryBranchFailedNamingTheLast) {
  // Branch 1 fails first; branch 0 fails well after branch 1's failure has reached the join.
  auto turns = std::make_shared<Turns>(std::vector<std::size_t>{1, 0}, 200ms);
  // Branch 0 is first in the list but last to fail. Naming "fanout::b0" thus shows that the error
  // kept is the latest in time, whereas the last in branch order would be "fanout::b1".
  std::vector<SubWorkflowStep> branches{branch(0, child_in_turn(turns, 0, true)), branch(1, child_in_turn(turns, 1, true))};
  const WorkflowError error =
      error_of(Workflow::create("parent", {fan_out(std::move(branches), JoinStrategy::FirstCompletes), collect(1)}));
  EXPECT_STREQ(error.what(),
               "sub-workflow 'fanout' failed: sub-workflow 'fanout::b0' failed: step 'turn' failed: context error: "
               "branch 0 failed");
}

TEST(ParallelSubWorkflows, WithoutBranches) {
  // Without branches there can be no first success, so this strategy fails. No branch can be named
  // either, which is why the text contains "fanout::" with nothing after it.
  const WorkflowError error =
      error_of(Workflow::create("parent", {fan_out({}, JoinStrategy::FirstCompletes), collect(1)}));
  EXPECT_STREQ(error.what(),
               "sub-workflow 'fanout' failed: sub-workflow 'fanout::' failed: context error: parallel sub-workflow "
               "had no branches");

  // WaitAll succeeds at once with nothing to deliver; the run then waits until it is aborted. The step's
  // progress event follows its completion record, so the abort waits for it: an abort between the two
  // would end the stream before the progress event is written.
  const Workflow parent = Workflow::create("parent", {fan_out({}, JoinStrategy::WaitAll), collect(1)});
  std::size_t progress_before_abort = 0;
  const StreamLog after_completion = run([&]() -> rt::Task<StreamLog> {
    WorkflowHandler handler = co_await parent.start(Json());
    EventStreamReceiver receiver = *handler.take_stream();
    EXPECT_TRUE(co_await wait_for_lifecycle(receiver, "step_completed", "step_name", "fanout"));
    for (;;) {
      auto received = co_await receiver.recv();
      // Leaves the loop if the stream has closed or the receiver fell behind, so a missing
      // progress event fails the count at the end instead of blocking the test here.
      if (received.closed() || received.lagged()) break;
      if (received.value()->event_type() == event_names::progress()) {
        ++progress_before_abort;
        break;
      }
    }
    handler.abort();
    try {
      co_await std::move(handler).result();
      // Nothing was delivered, so the collecting step never ran and no StopEvent exists. A normal
      // result would mean that the run ended for some other reason.
      ADD_FAILURE() << "the run had nothing to end it";
    } catch (const WorkflowError& error) {
      EXPECT_EQ(error.kind(), WorkflowErrorKind::Paused);
    }
    co_return co_await read_stream(std::move(receiver));
  }());
  // The progress event may be counted in the loop above or among the events read after the abort,
  // so the two counts are added. The sum is one because only the parallel step succeeded.
  EXPECT_EQ(progress_before_abort + after_completion.count_type(event_names::progress()), 1u);
}

// ---- sub-pipeline steps ----

/// An executable from a coroutine body `f(Json, Context) -> rt::Task<Json>`.
template <class F>
std::shared_ptr<const SubExecutable> executable(F f) {
  class FunctionExecutable final : public SubExecutable {
   public:
    explicit FunctionExecutable(F function) : function_(std::move(function)) {}
    std::string debug_description() const override { return "FunctionExecutable"; }
    rt::Task<Json> execute(Json input, Context context) const override {
      // A coroutine lambda with captures keeps using the closure stored in `function_`, so this
      // object must outlive the Task it returns. `execute` is const, so the function must be
      // callable as const.
      return function_(std::move(input), std::move(context));
    }

   private:
    F function_;
  };
  return std::make_shared<const FunctionExecutable>(std::move(f));
}

SubPipelineStep sub_pipeline(std::string name, std::shared_ptr<const SubExecutable> child, RetryConfigRef retry = retries(0),
                             std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
  // As in `sub`, the mapper has to be made before `name` is moved into the step.
  OutputMapperRef output = step_output_mapper(name);
  return SubPipelineStep{std::move(name), {"ploven::StartEvent"}, {},     timeout, std::move(child), event_json_input_mapper(),
                         std::move(output), std::move(retry)};
}

TEST(SubPipelineStep, TheExecutableRunsWithTheParentsContext) {
  auto writes = executable([](Json input, Context ctx) -> rt::Task<Json> {
    co_await ctx.set("written", input);
    co_return Json(42);
  });
  auto check = plain("check", {"pipe::output"}, [](EventPtr event, Context ctx) -> rt::Task<StepOutput> {
    Json::Object out;
    out.insert_or_assign("output", event_cast<DynamicEvent>(*event)->data());
    // Reads in the parent's step what the executable wrote. Here the key must exist, unlike after
    // a sub-workflow, because the executable was given the parent's own context.
    out.insert_or_assign("written", *(co_await ctx.get_state_value("written"))->as_json());
    co_return StepOutput::single(std::make_unique<StopEvent>(Json(std::move(out))));
  });
  const WorkflowResult result = run_to_end(Workflow::create("parent", {sub_pipeline("pipe", writes), check}), Json("in"));
  // The input "in" reaches the executable as the event's JSON {"data":"in"}, which it stores under
  // "written". Its return value 42 becomes the data of "pipe::output".
  EXPECT_EQ(codec::to_json_string(stop_result(result)), R"({"output":42,"written":{"data":"in"}})");
}

TEST(SubPipelineStep, EachAttemptCallsTheExecutableAgain) {
  const std::size_t from = trace_capture().events().size();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto failing = executable([calls](Json, Context) -> rt::Task<Json> {
    ++*calls;
    throw WorkflowError::context("pipeline down");
    co_return Json();
  });
  const WorkflowError error = error_of(Workflow::create("parent", {sub_pipeline("pipe", failing, retries(2))}));
  EXPECT_STREQ(error.what(), "sub-workflow 'pipe' failed: context error: pipeline down");
  EXPECT_EQ(calls->load(), 3);
  const auto warnings = records_since(from, "sub-pipeline attempt failed");
  ASSERT_EQ(warnings.size(), 3u);
  // The third and last attempt is reported as 3 of 3. Only after that does the step log its single
  // error record.
  EXPECT_EQ(*field(warnings[2].fields, "attempt"), tracing::FieldValue(std::uint64_t{3}));
  EXPECT_EQ(*field(warnings[2].fields, "max_attempts"), tracing::FieldValue(std::uint64_t{3}));
  EXPECT_EQ(records_since(from, "sub-pipeline step failed").size(), 1u);
}

TEST(SubPipelineStep, ACallOverTheTimeLimitIsDropped) {
  auto probe = std::make_shared<Probe>();
  auto never = executable([probe](Json, Context) -> rt::Task<Json> {
    Alive alive(*probe);
    // Far longer than the limit of 50 ms, so within the test the frame can only go away by being
    // destroyed while it sleeps.
    co_await rt::sleep(10min);
    co_return Json();
  });
  const WorkflowError error = error_of(Workflow::create("parent", {sub_pipeline("pipe", never, retries(1), 50ms)}));
  EXPECT_STREQ(error.what(), "sub-workflow 'pipe' failed: step 'pipe' timed out after 50ms");
  // `retries(1)` gives two calls, each with its own 50 ms. Both must have started, which also
  // keeps the check below from passing just because nothing ever ran.
  EXPECT_EQ(probe->started.load(), 2);
  EXPECT_TRUE(eventually([&] { return probe->alive.load() == 0; }));
}

}  // namespace
}  // namespace ploven::engine
