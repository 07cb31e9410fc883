/*
 * Keeps the handlers of started runs in one list behind a mutex, so that they can be aborted,
 * resumed or answered as a group. Handlers enter through add and leave together through take_all,
 * which empties the list before clear aborts them. Once close has set its flag, add aborts a
 * newcomer instead of storing it.
 */
#include "pipeline/active_workflows.h"

#include <utility>

#include "engine/core/error.h"

namespace ploven::pipeline {

namespace {

/// Runs a control request; a run that has ended (its control channel closed) is skipped.
template <class Request>
void send_if_running(const engine::WorkflowHandler& workflow, Request&& request) noexcept {
  try {
    std::forward<Request>(request)(workflow);
  } catch (const engine::WorkflowError&) {
    // ChannelClosed: the run has ended.
  }
}

}  // namespace

void abort_workflow(const engine::WorkflowHandler& workflow) noexcept {
  send_if_running(workflow, [](const engine::WorkflowHandler& w) { w.abort(); });
}

void ActiveWorkflows::add(SharedWorkflowHandler workflow) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      workflows_.push_back(std::move(workflow));
      return;
    }
  }
  // The handler is still owned here, because the move above happens only on the path that returns.
  abort_workflow(*workflow);
}

std::vector<SharedWorkflowHandler> ActiveWorkflows::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(workflows_, {});
}

void ActiveWorkflows::clear() {
  for (const SharedWorkflowHandler& workflow : take_all()) abort_workflow(*workflow);
}

void ActiveWorkflows::close() {
  {
    // The flag must be set before the sweep: an add that took the lock earlier is in the list
    // clear takes, and a later one sees closed_. The lock ends first because clear locks the same
    // mutex.
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  clear();
}

void ActiveWorkflows::resume_all() {
  std::lock_guard lock(mutex_);
  for (const SharedWorkflowHandler& workflow : workflows_) {
    send_if_running(*workflow, [](const engine::WorkflowHandler& w) { w.resume_in_place(); });
  }
}

void ActiveWorkflows::respond_all(const std::string& request_id, const codec::Json& response) {
  std::lock_guard lock(mutex_);
  for (const SharedWorkflowHandler& workflow : workflows_) {
    send_if_running(*workflow, [&](const engine::WorkflowHandler& w) {
      w.respond_to_input(engine::InputResponseEvent(request_id, response));
    });
  }
}

std::size_t ActiveWorkflows::size() const {
  std::lock_guard lock(mutex_);
  return workflows_.size();
}

}  // namespace ploven::pipeline
