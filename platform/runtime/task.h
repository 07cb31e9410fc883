#pragma once
// Task<T>: the lazy coroutine type every asynchronous operation of the engine returns.

#include <coroutine>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/frame_memory.h"

namespace ploven::rt {

template <class T = void>
class Task;

namespace detail {

/// The outcome of a coroutine: nothing yet, a value, or an exception.
template <class T>
class Outcome {
 public:
  template <class U>
  void set_value(U&& value) {
    state_.template emplace<1>(std::forward<U>(value));
  }
  void set_exception(std::exception_ptr error) noexcept { state_.template emplace<2>(std::move(error)); }
  bool has_value() const noexcept { return state_.index() == 1; }
  bool empty() const noexcept { return state_.index() == 0; }
  T take() {
    if (state_.index() == 2) std::rethrow_exception(std::get<2>(state_));
    return std::move(std::get<1>(state_));
  }
  std::exception_ptr error() const noexcept { return state_.index() == 2 ? std::get<2>(state_) : nullptr; }

 private:
  std::variant<std::monostate, T, std::exception_ptr> state_;
};

template <>
class Outcome<void> {
 public:
  void set_value() noexcept { state_.emplace<1>(); }
  void set_exception(std::exception_ptr error) noexcept { state_.emplace<2>(std::move(error)); }
  bool has_value() const noexcept { return state_.index() == 1; }
  bool empty() const noexcept { return state_.index() == 0; }
  void take() {
    if (state_.index() == 2) std::rethrow_exception(std::get<2>(state_));
  }
  std::exception_ptr error() const noexcept { return state_.index() == 2 ? std::get<2>(state_) : nullptr; }

 private:
  std::variant<std::monostate, std::monostate, std::exception_ptr> state_;
};

// Pooled: frames are often made on one thread and freed on another.
class PromiseBase : public PooledAllocation {
 public:
  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      // Symmetric transfer back to the awaiting frame keeps long await chains off the stack. A root
      // frame (or a select branch) has no continuation and returns to whoever resumed it.
      std::coroutine_handle<> next = self.promise().continuation_;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };

  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void set_continuation(std::coroutine_handle<> continuation) noexcept { continuation_ = continuation; }

 private:
  std::coroutine_handle<> continuation_;
};

template <class T>
class TaskPromise : public PromiseBase {
 public:
  Task<T> get_return_object() noexcept;
  template <class U = T>
  void return_value(U&& value) {
    outcome_.set_value(std::forward<U>(value));
  }
  void unhandled_exception() noexcept { outcome_.set_exception(std::current_exception()); }
  Outcome<T>& outcome() noexcept { return outcome_; }

 private:
  Outcome<T> outcome_;
};

template <>
class TaskPromise<void> : public PromiseBase {
 public:
  Task<void> get_return_object() noexcept;
  void return_void() noexcept { outcome_.set_value(); }
  void unhandled_exception() noexcept { outcome_.set_exception(std::current_exception()); }
  Outcome<void>& outcome() noexcept { return outcome_; }

 private:
  Outcome<void> outcome_;
};

}  // namespace detail

/// A lazy coroutine yielding T: nothing runs until it is awaited (or spawned). `co_await std::move(t)`
/// or `co_await t` runs it to completion and yields its value or rethrows its exception. The frame is
/// owned by the Task (or, once awaited as an rvalue, by the awaiting expression), so destroying an
/// awaiting frame destroys the whole chain beneath it. Move-only; not thread-safe (one owner).
template <class T>
class [[nodiscard]] Task {
  static_assert(!std::is_reference_v<T>, "Task results are values");

 public:
  using promise_type = detail::TaskPromise<T>;
  using value_type = T;
  using Handle = std::coroutine_handle<promise_type>;

  Task() noexcept = default;
  explicit Task(Handle handle) noexcept : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool valid() const noexcept { return static_cast<bool>(handle_); }
  Handle handle() const noexcept { return handle_; }
  /// Gives up ownership of the frame (the caller destroys it).
  Handle release() noexcept { return std::exchange(handle_, nullptr); }

  class Awaiter {
   public:
    explicit Awaiter(Handle handle, bool owning) noexcept : handle_(handle), owning_(owning) {}
    Awaiter(Awaiter&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), owning_(other.owning_) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    Awaiter& operator=(Awaiter&&) = delete;
    ~Awaiter() {
      if (owning_ && handle_) handle_.destroy();
    }
    bool await_ready() const noexcept { return !handle_ || handle_.done(); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
      handle_.promise().set_continuation(awaiting);
      return handle_;
    }
    T await_resume() {
      if (!handle_) throw std::logic_error("awaited an empty Task");
      return handle_.promise().outcome().take();
    }

   private:
    Handle handle_;
    bool owning_;
  };

  Awaiter operator co_await() && noexcept { return Awaiter(std::exchange(handle_, nullptr), true); }
  Awaiter operator co_await() & noexcept { return Awaiter(handle_, false); }

 private:
  void reset() noexcept {
    if (handle_) {
      handle_.destroy();
      handle_ = nullptr;
    }
  }
  Handle handle_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<Task<T>> : std::true_type {};

}  // namespace detail

template <class T>
inline constexpr bool is_task_v = detail::IsTask<std::remove_cvref_t<T>>::value;

}  // namespace ploven::rt
