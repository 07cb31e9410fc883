#pragma once
// The root of every engine error family, and the one way to stop on a broken invariant.

#include <exception>
#include <string>
#include <string_view>

namespace ploven {

/// Base of every area's error type: `what()` is the fixed display text. Thread-safe to copy.
class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

/// Prints `message` to standard error and aborts the process. For broken invariants only:
/// a poisoned lock, a serialization that cannot fail, a state the code rules out.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace ploven
