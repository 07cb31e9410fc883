#pragma once
// Stopping work from the outside: a `CancelToken` that native code polls between its steps (one atomic
// load, any thread), and `AbortOnDrop`, which aborts a spawned task when the guard goes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"

namespace ploven::rt {

/// A shared "stop" flag. Copies share one flag; once set it stays set. Thread-safe. Polling it is one
/// atomic load, so a native loop may check it at every step (a C callback may poll `flag()` directly).
class CancelToken {
  struct Entry {
    std::function<void()> fn;
  };
  struct State {
    std::atomic<bool> cancelled{false};
    std::atomic<std::uint64_t> steps{0};            // `step` calls
    std::atomic<std::uint64_t> steps_at_cancel{0};  // `step` calls made before the cancellation
    std::mutex mutex;  // guards `entries` and orders callbacks against their removal
    std::vector<Entry*> entries;
  };

 public:
  CancelToken() : state_(std::make_shared<State>()) {}

  bool is_cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

  /// Sets the flag and runs the callbacks registered so far (each once, on this thread). Idempotent.
  void cancel() const noexcept {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.exchange(true, std::memory_order_seq_cst)) return;
    state_->steps_at_cancel.store(state_->steps.load(std::memory_order_seq_cst), std::memory_order_relaxed);
    for (Entry* entry : state_->entries) entry->fn();
  }

  /// The check a native loop makes before each of its steps (a token, a diffusion step, a decoder step, a
  /// training step, a chunk): counts the step and tells whether to take it (false once cancelled).
  bool step() const noexcept {
    state_->steps.fetch_add(1, std::memory_order_seq_cst);
    return !state_->cancelled.load(std::memory_order_seq_cst);
  }

  /// The `step` checks made so far.
  std::uint64_t steps() const noexcept { return state_->steps.load(std::memory_order_relaxed); }

  /// The `step` checks made after the cancellation, the one that refused included: at most one for a loop
  /// that stops at the first refusal (none when the check that refused came as the token was cancelled).
  std::uint64_t steps_after_cancel() const noexcept {
    if (!is_cancelled()) return 0;
    std::lock_guard lock(state_->mutex);  // steps_at_cancel is stored under it
    return state_->steps.load(std::memory_order_seq_cst) - state_->steps_at_cancel.load(std::memory_order_relaxed);
  }

  /// The flag itself, for C callbacks that take a data pointer (such as ggml's abort callback); it lives
  /// as long as any copy of the token.
  const std::atomic<bool>& flag() const noexcept { return state_->cancelled; }

  /// Polls a flag handed out by `flag()`: the shape of a ggml abort callback.
  static bool poll(void* flag) noexcept {
    return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed);
  }

  /// Runs `fn` when the token is cancelled, or at once when it already is, until the registration
  /// goes (its destructor waits for a call in progress). `fn` must not touch this token's registrations.
  class Registration {
   public:
    Registration() = default;
    Registration(const CancelToken& token, std::function<void()> fn) : state_(token.state_) {
      entry_ = std::make_unique<Entry>(Entry{std::move(fn)});
      std::lock_guard lock(state_->mutex);
      if (state_->cancelled.load(std::memory_order_acquire)) {
        entry_->fn();
        entry_.reset();
        return;
      }
      state_->entries.push_back(entry_.get());
    }
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        entry_ = std::move(other.entry_);
      }
      return *this;
    }
    ~Registration() { reset(); }

   private:
    void reset() noexcept {
      if (!entry_) return;
      std::lock_guard lock(state_->mutex);
      std::erase(state_->entries, entry_.get());
      entry_.reset();
    }
    std::shared_ptr<State> state_;
    std::unique_ptr<Entry> entry_;
  };

  Registration on_cancel(std::function<void()> fn) const { return Registration(*this, std::move(fn)); }

  friend bool operator==(const CancelToken& a, const CancelToken& b) noexcept { return a.state_ == b.state_; }

 private:
  std::shared_ptr<State> state_;
};

/// Cancels a token when it goes, unless `disarm`ed first: what a frame holds so that leaving it early
/// (an exception, or the task being aborted) tells the work it started to stop.
class CancelOnDrop {
 public:
  explicit CancelOnDrop(CancelToken token) : token_(std::move(token)) {}
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  ~CancelOnDrop() {
    if (armed_) token_.cancel();
  }
  void disarm() noexcept { armed_ = false; }

 private:
  CancelToken token_;
  bool armed_ = true;
};

/// Aborts a spawned task when dropped (unless `release`d): ties a task's life to an owner, where a
/// dropped JoinHandle would only detach it. Move-only; thread-safe as AbortHandle is.
class AbortOnDrop {
 public:
  AbortOnDrop() noexcept = default;
  explicit AbortOnDrop(AbortHandle handle) noexcept : handle_(std::move(handle)), armed_(true) {}
  template <class T>
  explicit AbortOnDrop(const JoinHandle<T>& handle) noexcept : AbortOnDrop(handle.abort_handle()) {}
  AbortOnDrop(AbortOnDrop&& other) noexcept : handle_(std::move(other.handle_)), armed_(std::exchange(other.armed_, false)) {}
  AbortOnDrop& operator=(AbortOnDrop&& other) noexcept {
    if (this != &other) {
      abort();
      handle_ = std::move(other.handle_);
      armed_ = std::exchange(other.armed_, false);
    }
    return *this;
  }
  AbortOnDrop(const AbortOnDrop&) = delete;
  AbortOnDrop& operator=(const AbortOnDrop&) = delete;
  ~AbortOnDrop() { abort(); }

  /// Lets the task run on without this guard.
  void release() noexcept { armed_ = false; }
  bool is_finished() const noexcept { return handle_.is_finished(); }

 private:
  void abort() noexcept {
    if (armed_) handle_.abort();
    armed_ = false;
  }
  AbortHandle handle_;
  bool armed_ = false;
};

}  // namespace ploven::rt
