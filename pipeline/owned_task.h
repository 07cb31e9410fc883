#pragma once
// OwnedTask: a spawned task that is aborted when its owner lets go of it, so work a stage started never
// outlives the stage.

#include <chrono>
#include <cstdint>
#include <utility>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace ploven::pipeline {

/// Owns a spawned task: dropping it aborts the task. Move-only; awaited by one task at a time.
template <class T>
class OwnedTask {
 public:
  OwnedTask() = default;
  explicit OwnedTask(rt::JoinHandle<T> handle) noexcept : handle_(std::move(handle)) {}
  OwnedTask(OwnedTask&&) noexcept = default;
  OwnedTask& operator=(OwnedTask&& other) noexcept {
    if (this != &other) {
      abort();
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  ~OwnedTask() { abort(); }

  void abort() const noexcept { handle_.abort(); }
  bool is_finished() const noexcept { return handle_.is_finished(); }
  rt::JoinHandle<T>& handle() noexcept { return handle_; }

 private:
  rt::JoinHandle<T> handle_;
};

/// How a task that was given a deadline ended.
enum class TaskEnd : std::uint8_t { Returned, StillRunning, Failed };

/// Waits up to `limit` for a void task to end by itself. A task still running then is aborted; Failed
/// means it threw or was aborted from elsewhere.
inline rt::Task<TaskEnd> finish_within(OwnedTask<void>& task, std::chrono::nanoseconds limit) {
  TaskEnd end = TaskEnd::Failed;
  try {
    auto bounded = rt::timeout(limit, task.handle());
    const bool done = co_await std::move(bounded);
    end = done ? TaskEnd::Returned : TaskEnd::StillRunning;
  } catch (...) {
  }
  if (end == TaskEnd::StillRunning) task.abort();
  co_return end;
}

}  // namespace ploven::pipeline
