#pragma once
// Runs a piece of a test in a process made by fork(), for the tests of what a forked child may still use.
// Header-only, like temp_dir.h.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <string>

namespace ploven::test_support {

/// Why a forked child cannot run threads under this build, or nullptr where it can: ThreadSanitizer
/// refuses to start a thread in a child forked from a process that has threads.
inline const char* forked_children_cannot_start_threads() noexcept {
#if defined(__SANITIZE_THREAD__)
  return "ThreadSanitizer starts no thread in a child forked from a process with threads";
#else
  return nullptr;
#endif
}

/// Runs `body` in a forked child that an alarm ends after 30 s, and says how the child ended:
/// "status N" (N: what `body` returned; 99 when it threw, its text on stderr) or "signal N".
inline std::string in_forked_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);
    int status = 99;
    try {
      status = body();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "child: %s\n", error.what());
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace ploven::test_support
