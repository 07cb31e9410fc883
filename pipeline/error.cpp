/*
 * Builds every PipelineError through a factory that fixes its kind and display text and then fills
 * just the fields that kind carries. Causes are held as exception pointers, so an error of any
 * type can be kept as data and recognised later by rethrowing it, as workflow_error does.
 */
#include "pipeline/error.h"

#include <utility>

namespace ploven::pipeline {

PipelineError::PipelineError(PipelineErrorKind kind, std::string display) : Error(std::move(display)), kind_(kind) {}

PipelineError PipelineError::validation_failed(std::string reason) {
  PipelineError error(PipelineErrorKind::ValidationFailed, "pipeline validation failed: " + reason);
  error.detail_ = std::move(reason);
  return error;
}

PipelineError PipelineError::stage_failed(std::string stage_name, std::exception_ptr source) {
  // The text is built first, while both arguments are intact; the lines below move them into the
  // fields.
  PipelineError error(PipelineErrorKind::StageFailed,
                      "stage '" + stage_name + "' failed: " + engine::exception_text(source));
  error.stage_name_ = std::move(stage_name);
  error.source_ = std::move(source);
  return error;
}

PipelineError PipelineError::workflow(engine::WorkflowError workflow_error) {
  // what() must be read before the error is moved into the exception pointer.
  PipelineError error(PipelineErrorKind::Workflow, std::string("workflow error: ") + workflow_error.what());
  error.source_ = std::make_exception_ptr(std::move(workflow_error));
  return error;
}

PipelineError PipelineError::paused() { return PipelineError(PipelineErrorKind::Paused, "pipeline was paused"); }

PipelineError PipelineError::aborted() { return PipelineError(PipelineErrorKind::Aborted, "pipeline was aborted"); }

PipelineError PipelineError::timeout(std::uint64_t elapsed_ms) {
  PipelineError error(PipelineErrorKind::Timeout, "pipeline timed out after " + std::to_string(elapsed_ms) + "ms");
  error.elapsed_ms_ = elapsed_ms;
  return error;
}

PipelineError PipelineError::channel_closed() { return PipelineError(PipelineErrorKind::ChannelClosed, "channel closed"); }

PipelineError PipelineError::serialization(std::string description, std::exception_ptr source) {
  PipelineError error(PipelineErrorKind::Serialization, "serialization error: " + description);
  error.detail_ = std::move(description);
  error.source_ = std::move(source);
  return error;
}

PipelineError PipelineError::persist_failed(std::string message) {
  PipelineError error(PipelineErrorKind::PersistFailed, "persist callback failed: " + message);
  error.detail_ = std::move(message);
  return error;
}

std::string_view PipelineError::kind_name(PipelineErrorKind kind) noexcept {
  switch (kind) {
    case PipelineErrorKind::ValidationFailed: return "ValidationFailed";
    case PipelineErrorKind::StageFailed: return "StageFailed";
    case PipelineErrorKind::Workflow: return "Workflow";
    case PipelineErrorKind::Paused: return "Paused";
    case PipelineErrorKind::Aborted: return "Aborted";
    case PipelineErrorKind::Timeout: return "Timeout";
    case PipelineErrorKind::ChannelClosed: return "ChannelClosed";
    case PipelineErrorKind::Serialization: return "Serialization";
    case PipelineErrorKind::PersistFailed: return "PersistFailed";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so compilers
  // can warn when a new kind lacks a case.
  return "Unknown";
}

std::optional<engine::WorkflowError> PipelineError::workflow_error() const {
  // Rethrowing a null exception pointer is undefined behaviour, so errors without a cause leave
  // here.
  if (!source_) return std::nullopt;
  try {
    // Looks one level deep: a StageFailed whose source is itself a PipelineError gives nothing,
    // even if that one wraps a workflow error.
    std::rethrow_exception(source_);
  } catch (const engine::WorkflowError& error) {
    return error;
  } catch (...) {
    return std::nullopt;
  }
}

PipelineError current_exception_as_stage_failure(const std::string& stage_name) {
  try {
    // Rethrows the exception being handled in order to sort it by type; with none in flight, this
    // statement ends the process through std::terminate.
    throw;
  } catch (const PipelineError& error) {
    // Returned unchanged, so a failure that already names its stage is not wrapped in a second
    // "stage ... failed" text.
    return error;
  } catch (...) {
    return PipelineError::stage_failed(stage_name, std::current_exception());
  }
}

}  // namespace ploven::pipeline
