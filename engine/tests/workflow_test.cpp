/*
 * Checks how workflows are put together: validation of the step list, the run time limit, the
 * routing table, registration sharing and building from registered step ids. Most of the tests
 * only inspect the built objects. The last one also runs a workflow to its end, so it covers the
 * path from start event to stop event.
 */
#include "engine/definition/workflow.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "engine/core/error.h"
#include "engine/definition/step_registry.h"
#include "support/engine_test_support.h"

namespace ploven::engine {
namespace {

using codec::Json;
using testing::forward;

TEST(Workflow, NeedsAtLeastOneStep) {
  try {
    Workflow::create("empty", {});
    // Without this, a create that returned normally would skip the catch block and the test would
    // pass with nothing checked.
    FAIL();
  } catch (const WorkflowError& error) {
    EXPECT_EQ(error.kind(), WorkflowErrorKind::ValidationFailed);
    EXPECT_STREQ(error.what(), "workflow validation failed: workflow must have at least one step");
  }
}

TEST(Workflow, RunsWithTheDefaultLimitUnlessGivenOne) {
  using namespace std::chrono_literals;
  // Workflow::create takes the vector by value, so each call below gets a freshly built one.
  const auto steps = [] {
    std::vector<StepKind> kinds;
    kinds.push_back(forward("a", "ploven::StartEvent", "ploven::StopEvent"));
    return kinds;
  };
  EXPECT_EQ(kDefaultRunTimeout, 300s);
  EXPECT_EQ(Workflow::create("w", steps()).timeout(), std::chrono::nanoseconds(300s));
  EXPECT_EQ(Workflow::create("w", steps(), 5ms).timeout(), std::chrono::nanoseconds(5ms));
  // An explicit nullopt means no limit, which differs from leaving the argument out (300 s).
  EXPECT_EQ(Workflow::create("w", steps(), std::nullopt).timeout(), std::nullopt);
}

TEST(Workflow, RoutingTableKeepsStepOrderPerType) {
  std::vector<StepKind> steps;
  steps.push_back(forward("a", "ploven::StartEvent", "X"));
  steps.push_back(forward("b", "ploven::StartEvent", "X"));
  // Files one step under two types, so the X and Y lists can be compared below.
  steps.push_back(testing::plain("both", {"X", "Y"}, [](EventPtr, Context) -> rt::Task<StepOutput> { co_return {}; }));
  steps.push_back(testing::plain("none", {}, [](EventPtr, Context) -> rt::Task<StepOutput> { co_return {}; }));
  const Workflow workflow = Workflow::create("routes", std::move(steps));
  const RoutingTable& routes = *workflow.routing();

  const auto* start = routes.find("ploven::StartEvent");
  ASSERT_NE(start, nullptr);
  ASSERT_EQ(start->size(), 2u);
  EXPECT_EQ(step_name(*(*start)[0]), "a");
  EXPECT_EQ(step_name(*(*start)[1]), "b");
  ASSERT_NE(routes.find("X"), nullptr);
  ASSERT_NE(routes.find("Y"), nullptr);
  EXPECT_EQ(step_name(*(*routes.find("Y"))[0]), "both");
  EXPECT_EQ((*routes.find("X"))[0], (*routes.find("Y"))[0]) << "a step accepting two types is held once";
  // The three keys are ploven::StartEvent, X and Y.
  EXPECT_EQ(routes.size(), 3u) << "a step accepting nothing is filed nowhere";
  EXPECT_EQ(routes.find("x"), nullptr) << "lookups are case-sensitive";

  // A name that was never interned (a foreign literal) still finds its route by text.
  const std::string foreign = "Y";
  EXPECT_EQ(routes.find(foreign), routes.find("Y"));
}

TEST(Workflow, RegistrationsShareTheirSemaphoreAcrossCopies) {
  StepKind limited = testing::plain("l", {"A"}, [](EventPtr, Context) -> rt::Task<StepOutput> { co_return {}; }, 2);
  const auto& registration = std::get<StepRegistration>(limited);
  ASSERT_NE(registration.semaphore, nullptr);
  EXPECT_EQ(registration.semaphore->available(), 2u);
  StepKind copy = limited;
  // Same pointer, so the copies draw on one pool of permits. The routing table stores a copy of a
  // step per accepted type; separate semaphores would let a step with limit 2 and two types run
  // four at a time.
  EXPECT_EQ(std::get<StepRegistration>(copy).semaphore, registration.semaphore);
  EXPECT_EQ(std::get<StepRegistration>(copy).handler, registration.handler);

  StepKind unlimited = testing::plain("u", {"A"}, [](EventPtr, Context) -> rt::Task<StepOutput> { co_return {}; });
  EXPECT_EQ(std::get<StepRegistration>(unlimited).semaphore, nullptr);
  // The limit is checked when the step is made, before any workflow sees it.
  EXPECT_THROW(testing::plain("big", {"A"}, [](EventPtr, Context) -> rt::Task<StepOutput> { co_return {}; },
                              MAX_STEP_CONCURRENCY + 1),
               WorkflowError);
}

StepRegistration registered_step_a() { return std::get<StepRegistration>(forward("a", "ploven::StartEvent", "ploven::StopEvent")); }

TEST(StepRegistry, BuildsWorkflowsFromStepIds) {
  // The registry lives for the process, and so must its ids: each round of the test registers an id of
  // its own.
  static std::deque<std::string> ids;
  // The size is read before the insertion, so the first round uses "test.step.a.0" and a repeated
  // one "test.step.a.1". A deque leaves its existing strings in place as it grows, so earlier ids
  // stay valid.
  const std::string& id = ids.emplace_back("test.step.a." + std::to_string(ids.size()));
  const auto before = registered_step_ids();
  register_step_builder(id, registered_step_a);
  const auto after = registered_step_ids();
  // Compared with the count taken before, since other code may have registered steps too.
  EXPECT_EQ(after.size(), before.size() + 1);
  EXPECT_NE(std::find(after.begin(), after.end(), id), after.end());
  EXPECT_EQ(lookup_step_builder("test.step.missing"), std::nullopt);

  try {
    // The valid id comes first: one unknown id fails the whole build.
    build_workflow_from_step_ids("w", {id, "test.step.missing"});
    FAIL();
  } catch (const WorkflowError& error) {
    EXPECT_EQ(error.kind(), WorkflowErrorKind::UnknownStep);
    EXPECT_EQ(error.get_if<workflow_error::UnknownStep>()->step_id, "test.step.missing");
  }
  EXPECT_THROW(build_workflow_from_step_ids("w", {}), WorkflowError);

  const Workflow built = build_workflow_from_step_ids("w", {id});
  EXPECT_EQ(built.timeout(), std::nullopt);
  EXPECT_TRUE(built.options().auto_publish_events);
  EXPECT_EQ(built.options().session_pause_policy, SessionPausePolicy::PickleOrError);
  // The input 3 travels in the StartEvent, and the step forwards it in the StopEvent, so it comes
  // back as the result.
  const WorkflowResult result = testing::run_to_end(built, Json(3));
  EXPECT_EQ(event_cast<StopEvent>(*result.event)->result, Json(3));
}

}  // namespace
}  // namespace ploven::engine
