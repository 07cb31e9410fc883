#pragma once
// ggml and the libraries built on it (llama.cpp, whisper.cpp) report through process-wide callbacks,
// owned here. The engines discard the log output but keep the last error line of the calling thread,
// so that a failed load or run can say why. A failed ggml assertion calls the abort callback and
// then aborts the process: inside a `GgmlAssertScope` the callback throws instead, so that the
// assertion becomes the error of the load or graph build that met it; anywhere else it prints the
// assertion, and ggml aborts without the debugger it would otherwise start for a backtrace.

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "ggml.h"

namespace ploven::tensorkit {

/// Keeps `text` in `kept`, without its line ending, when it is a non-empty error line; anything else
/// leaves `kept` as it was.
inline void keep_error_line(std::string& kept, ggml_log_level level, const char* text) {
  if (level != GGML_LOG_LEVEL_ERROR || text == nullptr) return;
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) kept = std::move(line);
}

/// A ggml assertion that failed inside a GgmlAssertScope: `what()` is ggml's "file:line: message".
class GgmlAssertion : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
inline thread_local int ggml_assert_scopes = 0;
inline thread_local std::string ggml_last_assertion;

inline void on_ggml_abort(const char* message) {
  const char* text = message != nullptr ? message : "assertion failed";
  if (ggml_assert_scopes > 0) {
    ggml_last_assertion = text;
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
    if (detail::ggml_assert_scopes++ == 0) detail::ggml_last_assertion.clear();
  }
  ~GgmlAssertScope() { --detail::ggml_assert_scopes; }
  GgmlAssertScope(const GgmlAssertScope&) = delete;
  GgmlAssertScope& operator=(const GgmlAssertScope&) = delete;

  /// The last assertion that failed in the scope, also when a library caught the exception on its
  /// way out (llama.cpp's loader does, and returns no model); empty when none did.
  const std::string& assertion() const noexcept { return detail::ggml_last_assertion; }
};

}  // namespace ploven::tensorkit
