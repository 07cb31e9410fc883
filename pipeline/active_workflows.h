#pragma once
// ActiveWorkflows: the stage workflow runs of one pipeline run that may still be going. Stage runs
// register what they start; the stage driver relays resume-in-place and input responses through it and
// clears it after every stage and loop round, which aborts whatever is still running: a stage that is
// over (done, failed, timed out, interrupted) leaves no workflow behind.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/run/handler.h"
#include "platform/codec/json.h"

namespace ploven::pipeline {

/// A stage workflow's handler, shared between the stage that awaits its outcome and this registry.
using SharedWorkflowHandler = std::shared_ptr<engine::WorkflowHandler>;

/// Thread-safe: stage runs of a parallel stage register concurrently; no operation waits while it holds
/// the lock.
class ActiveWorkflows {
 public:
  /// Adds `workflow`. Once the registry is closed, aborts it at once instead.
  void add(SharedWorkflowHandler workflow);
  /// Aborts and releases every registered run; `add` works as before.
  void clear();
  /// As `clear`, and every later `add` aborts its run at once (the pipeline run has stopped).
  void close();
  /// Sends resume-in-place to every registered run; runs that have ended are skipped.
  void resume_all();
  /// Delivers the input response to every registered run; runs that have ended are skipped.
  void respond_all(const std::string& request_id, const codec::Json& response);
  std::size_t size() const;

 private:
  std::vector<SharedWorkflowHandler> take_all();

  mutable std::mutex mutex_;
  std::vector<SharedWorkflowHandler> workflows_;
  bool closed_ = false;
};

/// Asks a stage workflow run to stop; a run that has ended already is left alone.
void abort_workflow(const engine::WorkflowHandler& workflow) noexcept;

}  // namespace ploven::pipeline
