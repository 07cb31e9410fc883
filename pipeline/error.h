#pragma once
// PipelineError: the one error type of the pipeline engine. Its display texts are what Python users read.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.h"
#include "platform/core/error.h"

namespace ploven::pipeline {

/// The variants of PipelineError, in their fixed order.
enum class PipelineErrorKind : std::uint8_t {
  ValidationFailed,
  StageFailed,
  Workflow,
  Paused,
  Aborted,
  Timeout,
  ChannelClosed,
  Serialization,
  PersistFailed,
};

/// A pipeline failure: a kind, its fields and its fixed display text (`what()`). Copyable and safe to
/// move between threads; a failure kept as data is a PipelineError value.
class PipelineError : public Error {
 public:
  /// "pipeline validation failed: {reason}".
  static PipelineError validation_failed(std::string reason);
  /// "stage '{stage_name}' failed: {source's text}"; `source` is any exception (kept as the cause).
  static PipelineError stage_failed(std::string stage_name, std::exception_ptr source);
  /// "workflow error: {error's text}".
  static PipelineError workflow(engine::WorkflowError error);
  /// "pipeline was paused".
  static PipelineError paused();
  /// "pipeline was aborted".
  static PipelineError aborted();
  /// "pipeline timed out after {elapsed_ms}ms".
  static PipelineError timeout(std::uint64_t elapsed_ms);
  /// "channel closed".
  static PipelineError channel_closed();
  /// "serialization error: {description}"; `description` is the JSON reader's or writer's whole text.
  static PipelineError serialization(std::string description, std::exception_ptr source = nullptr);
  /// "persist callback failed: {message}".
  static PipelineError persist_failed(std::string message);

  PipelineErrorKind kind() const noexcept { return kind_; }
  /// The variant's name, e.g. "StageFailed".
  static std::string_view kind_name(PipelineErrorKind kind) noexcept;

  /// The variant's own text: the reason, the persist message or the serialization description
  /// (empty for the other variants).
  const std::string& detail() const noexcept { return detail_; }
  /// StageFailed: the stage (for a parallel branch "stage::branch"); empty otherwise.
  const std::string& stage_name() const noexcept { return stage_name_; }
  /// Timeout: the configured total in whole milliseconds; 0 otherwise.
  std::uint64_t elapsed_ms() const noexcept { return elapsed_ms_; }
  /// The cause: a StageFailed's source, a Serialization's codec error, a Workflow's WorkflowError.
  std::exception_ptr source() const noexcept { return source_; }
  /// Workflow: the wrapped workflow error; StageFailed: its source when that is a WorkflowError.
  std::optional<engine::WorkflowError> workflow_error() const;

 private:
  PipelineError(PipelineErrorKind kind, std::string display);
  PipelineErrorKind kind_;
  std::string detail_;
  std::string stage_name_;
  std::uint64_t elapsed_ms_ = 0;
  std::exception_ptr source_;
};

/// The exception in flight as a PipelineError: itself when it is one, else StageFailed of `stage_name`
/// with the exception as its source. Call inside a catch block only.
PipelineError current_exception_as_stage_failure(const std::string& stage_name);

}  // namespace ploven::pipeline
