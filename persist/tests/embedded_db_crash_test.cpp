// A process killed while it writes checkpoints leaves a file that opens, with every completed save intact.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "persist/embedded_db_store.h"
#include "persist/tests/temp_dir.h"
#include "platform/runtime/runtime.h"

namespace ploven::persist {
namespace {

struct Printed {
  std::uint64_t index;
  codec::Uuid run_id;
};

// Starts the writer on `path` and kills it once it has reported `saves` completed saves. Returns every
// save it reported before it died.
std::vector<Printed> run_writer_until_killed(const std::string& path, std::size_t saves) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::execl(PLOVEN_CHECKPOINT_WRITER, PLOVEN_CHECKPOINT_WRITER, path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string output;
  bool killed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  char buffer[4096];
  while (true) {
    if (!killed && static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) >= saves) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
      ADD_FAILURE() << "the writer did not report " << saves << " saves in time";
    }
    pollfd readable{pipe_fds[0], POLLIN, 0};
    ::poll(&readable, 1, 1000);
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof(buffer));
    if (n <= 0) break;  // end of output: the writer is gone
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer status " << status;

  std::vector<Printed> printed;
  std::istringstream lines(output.substr(0, output.rfind('\n') + 1));  // a cut-off last line never completed
  std::string index, id;
  while (lines >> index >> id) printed.push_back({std::stoull(index), codec::Uuid::parse(id)});
  return printed;
}

TEST(EmbeddedDbCrash, EveryCompletedSaveSurvivesAKill) {
  testing::TempDir dir;
  std::string path = dir.file("crash.db");
  std::vector<Printed> all;
  for (std::size_t round = 0; round < 3; ++round) {
    std::vector<Printed> printed = run_writer_until_killed(path, 20 + 17 * round);
    ASSERT_GE(printed.size(), 20 + 17 * round);
    all.insert(all.end(), printed.begin(), printed.end());

    auto store = std::make_shared<EmbeddedDbCheckpointStore>(path);  // opens at once after the kill
    for (const Printed& p : all) {
      std::optional<WorkflowCheckpoint> loaded = rt::block_on(store->load(p.run_id));
      ASSERT_TRUE(loaded.has_value()) << p.run_id.to_string();
      EXPECT_EQ(loaded->state.at("i"), codec::Json(p.index));
      EXPECT_EQ(loaded->pending_events.at(0).data, codec::Json(p.index));
    }
    EXPECT_GE(rt::block_on(store->list()).size(), all.size());  // the killed save may have committed too
  }
}

}  // namespace
}  // namespace ploven::persist
