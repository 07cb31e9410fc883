#pragma once
// ProcessStatic<T>: a process-wide object that is built on first use and never destroyed, so that
// threads still running while the process exits never meet a destroyed registry.

#include <utility>

namespace ploven::engine {

/// Holds a T whose destructor never runs. Use as a function-local static; thread-safe construction is
/// the static's own.
template <class T>
class ProcessStatic {
 public:
  template <class... Args>
  explicit ProcessStatic(Args&&... args) : value_(std::forward<Args>(args)...) {}
  ~ProcessStatic() {}  // deliberately leaves value_ alive
  ProcessStatic(const ProcessStatic&) = delete;
  ProcessStatic& operator=(const ProcessStatic&) = delete;

  T& get() noexcept { return value_; }

 private:
  union {
    T value_;
  };
};

}  // namespace ploven::engine
