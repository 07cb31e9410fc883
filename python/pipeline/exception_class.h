#pragma once
// `PipelineError`: the Python exception of every pipeline failure. Its one argument is the pipeline
// error's full display text ("stage 'x' failed: ...", "pipeline was aborted", ...).

#include "python/error.h"

namespace ploven::py {

/// "ploven.PipelineException", a direct subclass of `PlovenError`, added to the module as
/// `PipelineError`. Made on first request; thread-safe.
extern ExceptionSlot pipeline_exception;

/// A handler method called after `result` or `pause` took the run: RuntimeError "Handler already
/// consumed" in Python. Value type.
class HandlerConsumed : public Error {
 public:
  HandlerConsumed() : Error("Handler already consumed") {}
};

/// Makes every `pipeline::PipelineError` that reaches Python a `PipelineError` with its display text, and a `HandlerConsumed` a RuntimeError.
/// Once per process, during module set-up; interpreter lock held.
void register_pipeline_error_conversion();

}  // namespace ploven::py
