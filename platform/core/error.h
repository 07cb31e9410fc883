#pragma once
// The root of every engine error family, and the one way to stop on a broken invariant.

#include <exception>
#include <string>
#include <string_view>

namespace ploven {

/// Base of every area's error type: `what()` is the fixed display text. Thread-safe to copy.
class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {
    if (message_.find('\0') != std::string::npos) shown_ = nul_escaped(message_);
  }
  /// The whole message as a C string: a NUL byte in it (from a caller's text or outside data) is shown
  /// as the two characters "\0", so that neither the text after it is lost nor the NUL hidden.
  const char* what() const noexcept override { return shown_.empty() ? message_.c_str() : shown_.c_str(); }
  /// The message as it was given, NUL bytes included.
  const std::string& message() const noexcept { return message_; }

 private:
  static std::string nul_escaped(std::string_view text);
  std::string message_;
  std::string shown_;  // what() when the message holds a NUL
};

/// Prints `message` to standard error and aborts the process. For broken invariants only:
/// a poisoned lock, a serialization that cannot fail, a state the code rules out.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace ploven
