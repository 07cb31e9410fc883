#pragma once
// Spans that follow a task: the current span of an instrumented task is its span wherever the
// runtime resumes it, on whichever thread.

#include <memory>

#include "platform/runtime/task.h"
#include "platform/runtime/task_local.h"
#include "platform/tracing/tracing.h"

namespace ploven::tracing {

namespace detail {
/// The span of the running task, set by `instrument`; a thread's entered span takes precedence.
extern const rt::TaskLocal<std::shared_ptr<SpanRecord>> task_span;
}  // namespace detail

/// A task that runs `task` with `span` as its current span (tasks spawned with
/// `rt::spawn_inheriting` inherit it). A disabled span changes nothing.
template <class T>
rt::Task<T> instrument(Span span, rt::Task<T> task) {
  if (span.is_disabled()) return task;
  return detail::task_span.scope(span.shared_record(), std::move(task));
}

}  // namespace ploven::tracing
