// The display texts of the pipeline errors, which Python users read.

#include <gtest/gtest.h>

#include "pipeline/error.h"

namespace ploven::pipeline {
namespace {

TEST(PipelineError, DisplayTexts) {
  // Each row pairs a factory with the kind and the exact text it must give. The rows that wrap an
  // exception also show that the cause's own message follows the prefix, as in "workflow error: "
  // plus "gave up".
  const struct {
    PipelineError error;
    PipelineErrorKind kind;
    std::string text;
  } cases[] = {
      {PipelineError::validation_failed("pipeline must have at least one stage"), PipelineErrorKind::ValidationFailed,
       "pipeline validation failed: pipeline must have at least one stage"},
      {PipelineError::stage_failed("fanout::a", std::make_exception_ptr(engine::WorkflowError::channel_closed())),
       PipelineErrorKind::StageFailed, "stage 'fanout::a' failed: internal channel closed"},
      {PipelineError::workflow(engine::WorkflowError::other(std::make_exception_ptr(Error("gave up")))),
       PipelineErrorKind::Workflow, "workflow error: gave up"},
      {PipelineError::paused(), PipelineErrorKind::Paused, "pipeline was paused"},
      {PipelineError::aborted(), PipelineErrorKind::Aborted, "pipeline was aborted"},
      {PipelineError::timeout(1500), PipelineErrorKind::Timeout, "pipeline timed out after 1500ms"},
      {PipelineError::channel_closed(), PipelineErrorKind::ChannelClosed, "channel closed"},
      {PipelineError::serialization("EOF while parsing a value at line 1 column 0"), PipelineErrorKind::Serialization,
       "serialization error: EOF while parsing a value at line 1 column 0"},
      {PipelineError::persist_failed("ValueError: disk full"), PipelineErrorKind::PersistFailed,
       "persist callback failed: ValueError: disk full"},
  };
  for (const auto& c : cases) {
    // `text` is a `std::string`, so this compares characters; with two C strings `EXPECT_EQ` would
    // compare addresses.
    EXPECT_EQ(c.error.what(), c.text);
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
  }
}

TEST(PipelineError, KeepsItsCause) {
  // The cause travels as an `exception_ptr`, yet a `WorkflowError` can be taken out again with its
  // type, so callers can tell a timed-out stage from other failures without parsing the text.
  const PipelineError timed_out = PipelineError::stage_failed(
      "s", std::make_exception_ptr(engine::WorkflowError::timeout(std::chrono::seconds(2))));
  EXPECT_STREQ(timed_out.what(), "stage 's' failed: workflow timed out after 2s");
  EXPECT_EQ(timed_out.stage_name(), "s");
  // An `ASSERT`, because the next line dereferences the optional.
  ASSERT_TRUE(timed_out.workflow_error().has_value());
  EXPECT_EQ(timed_out.workflow_error()->kind(), engine::WorkflowErrorKind::Timeout);

  // Any other exception type still makes a stage failure, but `workflow_error()` then stays empty.
  const PipelineError plain = PipelineError::stage_failed("s", std::make_exception_ptr(Error("boom")));
  EXPECT_FALSE(plain.workflow_error().has_value());
  EXPECT_EQ(PipelineError::timeout(7).elapsed_ms(), 7u);
}

}  // namespace
}  // namespace ploven::pipeline
