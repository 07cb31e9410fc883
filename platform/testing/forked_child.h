#pragma once
// Runs a piece of a test in a process made by fork(), for the tests of what a forked child may still use.
// Header-only, like temp_dir.h.

#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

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

/// Limits the address space (RLIMIT_AS) to what the process maps now and `room` bytes more, for a
/// forked child that tests what happens where it runs out; false where it cannot.
inline bool limit_address_space_to_room(rlim_t room) {
  std::FILE* status = std::fopen("/proc/self/statm", "r");
  if (status == nullptr) return false;
  unsigned long pages = 0;
  const bool read = std::fscanf(status, "%lu", &pages) == 1;
  std::fclose(status);
  if (!read) return false;
  const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + room;
  const struct rlimit bound {limit, limit};
  return ::setrlimit(RLIMIT_AS, &bound) == 0;
}

/// Why a test that exhausts the heap cannot run under this build, or nullptr where it can: a sanitizer's
/// allocator ends the process where the heap runs out.
inline const char* exhausted_heaps_end_this_build() noexcept {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return "a sanitizer's allocator ends the process where the heap is exhausted";
#else
  return nullptr;
#endif
}

/// The heap's memory taken, in blocks from 1 MiB down to `smallest` bytes, until the allocator gives no
/// more (under a limit on address space), and given back when this goes.
class HeldHeap {
 public:
  explicit HeldHeap(std::size_t smallest) {
    held_.reserve(std::size_t{1} << 16);
    for (std::size_t size = std::size_t{1} << 20; size >= smallest && size > 0; size /= 2) {
      while (held_.size() < held_.capacity()) {
        void* taken = std::malloc(size);
        if (taken == nullptr) break;
        held_.push_back(taken);
      }
    }
  }
  ~HeldHeap() {
    for (void* taken : held_) std::free(taken);
  }
  HeldHeap(const HeldHeap&) = delete;
  HeldHeap& operator=(const HeldHeap&) = delete;

 private:
  std::vector<void*> held_;
};

/// How long a forked child may run before it is taken for hung.
inline constexpr int kForkedChildSeconds = 30;

/// Writes the stacks of every thread of `pid` to stderr through gdb, where gdb is installed (a hung
/// child's stacks are what tells why it hangs; a status alone does not).
inline void print_stacks_of(pid_t pid) {
  std::fflush(nullptr);
  const pid_t gdb = ::fork();
  if (gdb == 0) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    const std::string target = std::to_string(pid);
    ::execlp("timeout", "timeout", "120", "gdb", "-batch", "-nx", "-p", target.c_str(), "-ex", "thread apply all bt",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (gdb > 0) {
    int status = 0;
    while (::waitpid(gdb, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

/// Runs `body` in a forked child and says how the child ended: "status N" (N: what `body` returned; 99
/// when it threw, its text on stderr) or "signal N". A child still running after kForkedChildSeconds has
/// its threads' stacks written to stderr and is ended with SIGALRM ("signal 14").
inline std::string in_forked_child(const std::function<int()>& body, int seconds = kForkedChildSeconds) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child's own alarm ends it where the parent cannot watch it (no pidfd), a little after the
    // parent's watch would have.
    ::alarm(static_cast<unsigned>(seconds) + 150);
    int status = 99;
    try {
      status = body();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "child: %s\n", error.what());
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  if (pid < 0) return "fork failed";
  if (const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); watch >= 0) {
    pollfd ended{.fd = watch, .events = POLLIN, .revents = 0};
    int ready = 0;
    while ((ready = ::poll(&ended, 1, seconds * 1000)) < 0 && errno == EINTR) {
    }
    if (ready == 0) {
      std::fprintf(stderr, "forked child %d still runs after %d s; its stacks:\n", static_cast<int>(pid), seconds);
      print_stacks_of(pid);
      ::kill(pid, SIGALRM);
    }
    ::close(watch);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace ploven::test_support
