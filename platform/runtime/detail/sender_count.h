#pragma once
// The sending end of a channel whose copies are counted, so the channel learns when the last is gone.

#include <memory>
#include <utility>

namespace ploven::rt::detail {

/// Shared channel state plus one counted sender: copying adds a sender (`State::add_sender`),
/// destroying or resetting drops one (`State::drop_sender`, which wakes receivers after the last).
/// Thread-safe as far as State's two calls are.
template <class State>
class SenderCount {
 public:
  SenderCount() noexcept = default;
  explicit SenderCount(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
  SenderCount(const SenderCount& other) noexcept : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  SenderCount& operator=(const SenderCount& other) noexcept {
    if (this != &other) *this = SenderCount(other);
    return *this;
  }
  SenderCount(SenderCount&&) noexcept = default;
  SenderCount& operator=(SenderCount&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SenderCount() { reset(); }

  void reset() noexcept {
    if (!state_) return;
    state_->drop_sender();
    state_.reset();
  }
  State* operator->() const noexcept { return state_.get(); }
  State& operator*() const noexcept { return *state_; }
  explicit operator bool() const noexcept { return static_cast<bool>(state_); }
  const std::shared_ptr<State>& shared() const noexcept { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ploven::rt::detail
