#pragma once
// ggml and the libraries built on it (llama.cpp, whisper.cpp) report through process-wide callbacks,
// owned here: every engine installs the one router (`install_ggml_log`, and `ggml_log_router()` for
// llama.cpp's and whisper.cpp's own setters), so the order in which engines start changes nothing.
// A load or call that wants ggml's words opens a `GgmlLogScope` on the thread that calls into the
// library: the messages logged on that thread while it is open go to it (the last error line is the
// reason a failed load or call gives). Messages logged on other threads, ggml's own worker threads
// included, and outside any scope go to tracing, at debug level under the target "ploven::ggml".
//
// A failed ggml assertion calls the abort callback and then aborts the process: inside a
// `GgmlAssertScope` the callback throws instead, so that the assertion becomes the error of the load or
// graph build that met it; anywhere else it prints the assertion, and ggml aborts without the debugger
// it would otherwise start for a backtrace.

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "ggml.h"
#include "platform/core/thread_owned.h"
#include "platform/tracing/tracing.h"

namespace ploven::local::tensorkit {

/// Keeps `text` in `kept`, without its line ending, when it is a non-empty error line; anything else
/// leaves `kept` as it was.
inline void keep_error_line(std::string& kept, ggml_log_level level, const char* text) {
  if (level != GGML_LOG_LEVEL_ERROR || text == nullptr) return;
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) kept = std::move(line);
}

/// The tracing target of ggml's messages that no scope takes.
inline constexpr const char* kGgmlLogTarget = "ploven::ggml";

class GgmlLogScope;

namespace detail {
inline thread_local GgmlLogScope* ggml_log_scope = nullptr;
inline void route_ggml_log(ggml_log_level level, const char* text, void*) noexcept;
}  // namespace detail

/// While alive, ggml's messages logged on this thread come here (an inner scope takes them from an
/// outer one until it closes). Open it on the thread that calls into the library, around one load or
/// call; not movable.
class GgmlLogScope {
 public:
  GgmlLogScope() : outer_(detail::ggml_log_scope) { detail::ggml_log_scope = this; }
  ~GgmlLogScope() { detail::ggml_log_scope = outer_; }
  GgmlLogScope(const GgmlLogScope&) = delete;
  GgmlLogScope& operator=(const GgmlLogScope&) = delete;

  /// The last error line logged in the scope, without its line ending; empty when none was.
  const std::string& last_error() const noexcept { return last_error_; }
  /// `last_error()` when there is one, else `fallback`.
  std::string reason_or(std::string fallback) const { return last_error_.empty() ? std::move(fallback) : last_error_; }

 private:
  friend void detail::route_ggml_log(ggml_log_level, const char*, void*) noexcept;
  GgmlLogScope* outer_;
  std::string last_error_;
};

/// The one log callback of ggml, llama.cpp and whisper.cpp. Called from C: nothing may leave it.
inline void detail::route_ggml_log(ggml_log_level level, const char* text, void*) noexcept {
  try {
    if (GgmlLogScope* scope = detail::ggml_log_scope) {
      keep_error_line(scope->last_error_, level, text);
      return;
    }
    if (text == nullptr) return;
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return;
    const char* kind = level == GGML_LOG_LEVEL_ERROR  ? "error"
                       : level == GGML_LOG_LEVEL_WARN ? "warn"
                       : level == GGML_LOG_LEVEL_INFO ? "info"
                                                      : "debug";
    PLOVEN_EVENT(tracing::Level::Debug, kGgmlLogTarget, "ggml log", {"level", kind}, {"message", std::string(line)});
  } catch (...) {
    // A message that could not be kept (no memory) is lost; the library goes on.
  }
}

/// The router, for the setters of the libraries built on ggml (llama_log_set, whisper_log_set), which
/// also set it as ggml's own.
inline ggml_log_callback ggml_log_router() noexcept { return &detail::route_ggml_log; }

inline void guard_ggml_aborts();

/// Makes the router ggml's log callback and guards ggml's aborts, once per process; every engine calls
/// it (or sets `ggml_log_router()` through its library's setter) before its first use of ggml.
inline void install_ggml_log() {
  static std::once_flag once;
  std::call_once(once, [] { ggml_log_set(ggml_log_router(), nullptr); });
  guard_ggml_aborts();
}

/// A ggml assertion that failed inside a GgmlAssertScope: `what()` is ggml's "file:line: message".
class GgmlAssertion : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
inline thread_local int ggml_assert_scopes = 0;
inline constinit thread_local threads::ThreadOwned<std::string> ggml_last_assertion;

inline void on_ggml_abort(const char* message) {
  const char* text = message != nullptr ? message : "assertion failed";
  if (ggml_assert_scopes > 0) {
    ggml_last_assertion.get() = text;
    throw GgmlAssertion(text);
  }
  std::fprintf(stderr, "ggml: %s\n", text);
  std::fflush(stderr);
}
}  // namespace detail

/// Installs the abort callback, once per process; every engine calls it before its first use of
/// ggml. ggml's terminate handler (installed when the library is loaded) also starts a debugger for
/// a backtrace unless GGML_NO_BACKTRACE is set: it is set here, unless the environment sets it.
inline void guard_ggml_aborts() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::setenv("GGML_NO_BACKTRACE", "1", 0);
    ggml_set_abort_callback(&detail::on_ggml_abort);
  });
}

/// While alive, a failed ggml assertion on this thread throws GgmlAssertion instead of aborting. Only
/// for work that ggml does on the calling thread alone (reading a model, building a graph): the
/// exception unwinds through ggml's C frames, which hold nothing there that needs releasing, and no
/// worker thread waits for the one that throws. Never around a graph computation.
class GgmlAssertScope {
 public:
  GgmlAssertScope() {
    guard_ggml_aborts();
    if (detail::ggml_assert_scopes++ == 0) {
      if (std::string* kept = detail::ggml_last_assertion.if_made()) kept->clear();
    }
  }
  ~GgmlAssertScope() { --detail::ggml_assert_scopes; }
  GgmlAssertScope(const GgmlAssertScope&) = delete;
  GgmlAssertScope& operator=(const GgmlAssertScope&) = delete;

  /// The last assertion that failed in the scope, also when a library caught the exception on its
  /// way out (llama.cpp's loader does, and returns no model); empty when none did.
  const std::string& assertion() const noexcept { return detail::ggml_last_assertion.get(); }
};

}  // namespace ploven::local::tensorkit
