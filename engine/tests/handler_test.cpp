/*
 * Drives a WorkflowHandler without a running loop: the tests keep the loop's ends of its channels
 * and send, drop or read on them by hand. The fixture builds the three channels and passes the
 * handler the result receiver, the stream and the control sender. What the handler then returns or
 * throws shows how it treats an outcome, a vanished loop and an unanswered request.
 */
#include "engine/run/handler.h"

#include <gtest/gtest.h>

#include "support/engine_test_support.h"

namespace ploven::engine {
namespace {

using testing::run;

/// A handler over channels whose loop side the test holds (or drops).
struct HandlerFixture {
  std::pair<ResultSender, ResultReceiver> result = rt::oneshot::channel<RunOutcome>();
  std::pair<EventStreamSender, EventStreamReceiver> stream = rt::broadcast::channel<SharedEvent>(EVENT_STREAM_CAPACITY);
  std::pair<ControlSender, ControlReceiver> control = rt::mpsc::unbounded<ControlMessage>();

  // Moves the result receiver out of the fixture, so call it once per fixture. The result sender
  // and the control receiver stay behind for the test to use.
  WorkflowHandler handler() {
    EventStreamReceiver reader = std::get<0>(stream).subscribe();
    return WorkflowHandler(WorkflowHandler::Parts{std::move(std::get<1>(result)), std::get<0>(stream), std::move(reader),
                                                  std::get<0>(control), std::make_shared<SessionRefRegistry>(),
                                                  std::make_shared<UsageTotals>(), rt::JoinHandle<void>()});
  }
};

TEST(WorkflowHandler, ALoopThatEndsWithoutAnOutcomeGivesChannelClosed) {
  HandlerFixture f;
  WorkflowHandler handler = f.handler();
  std::get<0>(f.result) = ResultSender();  // the loop went away without sending
  try {
    run(std::move(handler).result());
    FAIL();
  } catch (const WorkflowError& error) {
    EXPECT_EQ(error.kind(), WorkflowErrorKind::ChannelClosed);
  }
}

TEST(WorkflowHandler, AnErrorOutcomeIsReturnedAtOnce) {
  HandlerFixture f;
  WorkflowHandler handler = f.handler();
  // The outcome waits in the oneshot channel, since it is sent before anything awaits it. 1500 ms
  // is printed as "1.5s".
  std::get<0>(f.result).send(RunOutcome(WorkflowError::timeout(std::chrono::milliseconds(1500))));
  try {
    run(std::move(handler).result());
    FAIL();
  } catch (const WorkflowError& error) {
    EXPECT_STREQ(error.what(), "workflow timed out after 1.5s");
  }
}

TEST(WorkflowHandler, ASnapshotRequestNobodyAnswersGivesChannelClosed) {
  HandlerFixture f;
  const WorkflowHandler handler = f.handler();
  // The call itself must queue the request: recv() below runs to completion before this task is
  // run.
  rt::Task<WorkflowSnapshot> request = handler.snapshot();
  // The loop takes the request and drops its reply sender unanswered.
  auto message = run([](ControlReceiver& control) -> rt::Task<std::optional<ControlMessage>> {
    co_return co_await control.recv();
  }(std::get<1>(f.control)));
  ASSERT_TRUE(message);
  EXPECT_TRUE(std::holds_alternative<ControlMessage::Snapshot>(message->message));
  message.reset();
  EXPECT_THROW(run(std::move(request)), WorkflowError);

  std::get<1>(f.control) = ControlReceiver();  // the loop has ended
  EXPECT_THROW(handler.pause(), WorkflowError);
  EXPECT_THROW(handler.resume_in_place(), WorkflowError);
  EXPECT_THROW(handler.abort(), WorkflowError);
  EXPECT_THROW(run(handler.snapshot()), WorkflowError);
}

TEST(WorkflowHandler, TotalsAreReadableWhileTheRunGoesOn) {
  HandlerFixture f;
  auto totals = std::make_shared<UsageTotals>();
  EventStreamReceiver reader = std::get<0>(f.stream).subscribe();
  // Built by hand because handler() creates its own UsageTotals, and here the test must keep a
  // pointer to the same object.
  WorkflowHandler handler(WorkflowHandler::Parts{std::move(std::get<1>(f.result)), std::get<0>(f.stream),
                                                 std::move(reader), std::get<0>(f.control),
                                                 std::make_shared<SessionRefRegistry>(), totals, rt::JoinHandle<void>()});
  // Added after the handler was built, so the reads below see the shared totals and not a copy
  // taken at construction.
  totals->add(UsageEvent(TokenUsage{.prompt_tokens = 3}, 0.5));
  EXPECT_EQ(handler.usage_total().prompt_tokens, 3u);
  EXPECT_EQ(handler.cost_total_usd(), 0.5);
  EXPECT_TRUE(handler.take_stream().has_value());
  EXPECT_FALSE(handler.take_stream().has_value()) << "the pre-subscribed receiver is handed out once";
}

}  // namespace
}  // namespace ploven::engine
