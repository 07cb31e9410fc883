#pragma once
// Runs the Python scripts that write the C++ tests' fixtures (model files, reference outputs) under
// Debian's Python. The arguments go to the script as they are, without a shell: a path with spaces or
// quotes needs no quoting. Header-only, like temp_dir.h.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace ploven::test_support {

/// The interpreter the fixture scripts run under (python3-torch, -numpy, -onnx... are Debian's).
inline constexpr char kFixturePython[] = "/usr/bin/python3";

/// How a program ran: its exit status (128 + N when signal N ended it, -1 when it could not start) and
/// what it wrote.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

namespace detail {

// Reads both pipes to their ends, whichever the program writes first, so that a full pipe never stalls it.
inline void drain(int out_fd, int err_fd, ProgramRun& run) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  char buffer[16384];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      ::close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
}

}  // namespace detail

/// Runs `program` (a path, or a name looked up in PATH) with `args` (no shell; the environment is this
/// process's, standard input empty) and waits for it.
inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& args) {
  ProgramRun run;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed: " + std::string(std::strerror(errno)));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe failed: " + std::string(std::strerror(error)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  detail::drain(out_pipe[0], err_pipe[0], run);
  if (spawned != 0) {
    run.err = "cannot start " + program + ": " + std::strerror(spawned);
    return run;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  return run;
}

/// Runs `kFixturePython script args...` and returns what the script printed. Throws std::runtime_error
/// naming the script, its arguments and exit status, with its standard error, when it does not end with
/// status 0.
inline std::string run_fixture(const std::filesystem::path& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> full{script.string()};
  full.insert(full.end(), args.begin(), args.end());
  ProgramRun run = run_program(kFixturePython, full);
  if (run.status == 0) return std::move(run.out);
  std::string message = "fixture script " + script.filename().string();
  for (const std::string& arg : args) message += " " + arg;
  message += " failed (status " + std::to_string(run.status) + ")";
  // The end of a long trace is the part that names the fault.
  constexpr std::size_t kShown = 8192;
  if (run.err.size() > kShown) run.err.erase(0, run.err.size() - kShown);
  if (!run.err.empty()) message += ":\n" + run.err;
  throw std::runtime_error(message);
}

/// The words of options written as one text ("--layers 2 --no-gguf"), split at spaces: for helpers whose
/// callers give their options that way. A word cannot hold a space.
inline std::vector<std::string> option_words(const std::string& text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

/// `first` followed by `rest`, for the argument lists of fixed arguments and options.
inline std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

/// Whether the fixture Python can import `module`.
inline bool python_can_import(const std::string& module) {
  return run_program(kFixturePython, {"-c", "import " + module}).status == 0;
}

}  // namespace ploven::test_support
