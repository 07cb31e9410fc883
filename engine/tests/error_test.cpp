/*
 * Pins down the exact texts, kinds, causes and debug forms of WorkflowError. A table builds one
 * error for each case through the named factories and compares its kind and message. The other
 * tests follow the cause from an outer error to an inner one, and show that a copy keeps its typed
 * data. The texts are compared whole, so changing any wording in the error code means changing it
 * here too.
 */
#include "engine/core/error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ploven::engine {
namespace {

using namespace std::chrono_literals;

TEST(WorkflowError, DisplayTexts) {
  const auto step_error = std::make_exception_ptr(std::runtime_error("boom"));
  const struct {
    WorkflowError error;
    WorkflowErrorKind kind;
    const char* text;
  } cases[] = {
      {WorkflowError::event_downcast_failed("A", "B"), WorkflowErrorKind::EventDowncastFailed,
       "event downcast failed: expected A, got B"},
      {WorkflowError::no_handler("X"), WorkflowErrorKind::NoHandler, "no handler for event type: X"},
      {WorkflowError::timeout(1500ms), WorkflowErrorKind::Timeout, "workflow timed out after 1.5s"},
      {WorkflowError::timeout(250ms), WorkflowErrorKind::Timeout, "workflow timed out after 250ms"},
      {WorkflowError::step_failed("s", step_error), WorkflowErrorKind::StepFailed, "step 's' failed: boom"},
      {WorkflowError::channel_closed(), WorkflowErrorKind::ChannelClosed, "internal channel closed"},
      {WorkflowError::validation_failed("m"), WorkflowErrorKind::ValidationFailed, "workflow validation failed: m"},
      {WorkflowError::context("c"), WorkflowErrorKind::Context, "context error: c"},
      {WorkflowError::serialization("EOF while parsing", 1, 5), WorkflowErrorKind::Serialization,
       "serialization error: EOF while parsing at line 1 column 5"},
      {WorkflowError::serialization("bad", 0, 0), WorkflowErrorKind::Serialization, "serialization error: bad"},
      {WorkflowError::binary_serialization("b"), WorkflowErrorKind::BinarySerialization, "binary serialization error: b"},
      {WorkflowError::snapshot_version_mismatch(2, 1), WorkflowErrorKind::SnapshotVersionMismatch,
       "snapshot version 2 is newer than supported version 1"},
      {WorkflowError::paused(), WorkflowErrorKind::Paused, "workflow paused"},
      {WorkflowError::input_required("r1", "prompt", codec::Json(1)), WorkflowErrorKind::InputRequired,
       "workflow paused for input: request_id=r1"},
      {WorkflowError::session_refs_not_serializable({"a", "b"}), WorkflowErrorKind::SessionRefsNotSerializable,
       "session refs cannot be serialized for snapshot: [\"a\", \"b\"]"},
      {WorkflowError::session_refs_not_serializable({}), WorkflowErrorKind::SessionRefsNotSerializable,
       "session refs cannot be serialized for snapshot: []"},
      {WorkflowError::unknown_step("x"), WorkflowErrorKind::UnknownStep,
       "unknown step id `x` \u2014 not found in step deserializer registry"},
      {WorkflowError::other(std::make_exception_ptr(std::runtime_error("plain"))), WorkflowErrorKind::Other, "plain"},
      {WorkflowError::step_timeout("s", 30000), WorkflowErrorKind::StepTimeout, "step 's' timed out after 30000ms"},
      {WorkflowError::sub_workflow_failed("s", "m"), WorkflowErrorKind::SubWorkflowFailed, "sub-workflow 's' failed: m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_STREQ(c.error.what(), c.text);
  }
}

TEST(WorkflowError, CauseChain) {
  const auto step_error = std::make_exception_ptr(std::runtime_error("boom"));
  // Comparing the pointers shows that the cause is the very exception that was passed in, not a
  // copy of it.
  EXPECT_EQ(WorkflowError::step_failed("s", step_error).source(), step_error);
  EXPECT_EQ(WorkflowError::no_handler("X").source(), nullptr);

  // A step whose own error is a WorkflowError keeps it whole as the cause.
  const WorkflowError inner = WorkflowError::context("inner");
  // The pointer is made from the static type WorkflowError, so the catch below can find that type
  // again with its kind.
  const WorkflowError outer = WorkflowError::step_failed("s", std::make_exception_ptr(inner));
  EXPECT_STREQ(outer.what(), "step 's' failed: context error: inner");
  try {
    // An exception pointer gives no direct access to its object; throwing it again is the way to
    // reach the type and the kind.
    std::rethrow_exception(outer.source());
  } catch (const WorkflowError& cause) {
    EXPECT_EQ(cause.kind(), WorkflowErrorKind::Context);
  }

  // Other is transparent: its cause is the wrapped error's own.
  try {
    try {
      throw std::runtime_error("root");
    } catch (...) {
      // Must run inside the handler, because it attaches the exception being handled, "root", to
      // the new one.
      std::throw_with_nested(std::runtime_error("wrapper"));
    }
  } catch (...) {
    // The current exception here is the wrapper. It supplies the text, and source() goes one level
    // further, to "root", so the wrapper is not reported twice along the chain.
    const WorkflowError other = WorkflowError::other(std::current_exception());
    EXPECT_STREQ(other.what(), "wrapper");
    EXPECT_EQ(exception_text(other.source()), "root");
    EXPECT_EQ(other.debug(), "Other(\"wrapper\", caused by: \"root\")");
  }
}

TEST(WorkflowError, DebugForms) {
  // The form follows the data of the kind: a bare name without data, parentheses for a single
  // unnamed value, braces for named fields.
  EXPECT_EQ(WorkflowError::channel_closed().debug(), "ChannelClosed");
  EXPECT_EQ(WorkflowError::validation_failed("m").debug(), "ValidationFailed(\"m\")");
  EXPECT_EQ(WorkflowError::step_timeout("s", 5).debug(), "StepTimeout { step_name: \"s\", elapsed_ms: 5 }");
  EXPECT_EQ(WorkflowError::timeout(1500ms).debug(), "Timeout { elapsed: 1.5s }");
  // The expanded form puts each field on a line of its own, indented by four spaces and ended by a
  // comma, the last one included.
  EXPECT_EQ(WorkflowError::step_timeout("s", 5).debug(true),
            "StepTimeout {\n    step_name: \"s\",\n    elapsed_ms: 5,\n}");
}

TEST(WorkflowError, IsCopyableData) {
  WorkflowError error = WorkflowError::no_handler("E");
  WorkflowError copy = error;
  EXPECT_STREQ(copy.what(), error.what());
  // Stops the test on null, as the next line dereferences the result. Asking for a kind the error
  // does not hold gives null, as the last check shows.
  ASSERT_NE(copy.get_if<workflow_error::NoHandler>(), nullptr);
  EXPECT_EQ(copy.get_if<workflow_error::NoHandler>()->event_type, "E");
  EXPECT_EQ(copy.get_if<workflow_error::Timeout>(), nullptr);
}

}  // namespace
}  // namespace ploven::engine
