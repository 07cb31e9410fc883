/*
 * Exercises atomic file writes, whole-folder replacement and the cleanup of leftover temporaries
 * against a real file system. Each test works in its own Folder, a fresh directory removed when
 * the test ends. The checks compare the complete sorted listing besides the contents, so a
 * temporary left behind fails a test just as a lost file does. The cleanup test tells abandoned
 * names from live ones by process id, using a child that has already ended.
 */
#include "platform/core/file_write.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ploven::files {
namespace {

namespace fs = std::filesystem;

class Folder {
 public:
  Folder() {
    // mkdtemp writes the chosen name over the six X's, so it needs a mutable string, which then
    // holds the real path.
    std::string pattern = (fs::temp_directory_path() / "ploven-file-write-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~Folder() {
    // Taking the error code keeps remove_all from throwing a file system error out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  /// The names in the folder, sorted.
  std::vector<std::string> names(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> names() const { return names(path_); }

 private:
  fs::path path_;
};

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// The id of a process that has ended (and been reaped).
pid_t gone_pid() {
  const pid_t child = ::fork();
  // _exit ends the child at once, without running the exit handlers or flushing the stdio buffers
  // it inherited from the test process.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Without the wait above, the ended child would stay a zombie and its id would still belong to
  // an existing process.
  return child;
}

TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNothingBeside) {
  Folder folder;
  const fs::path target = folder.path() / "weights.bin";
  write_file_atomically(target, "first");
  write_file_atomically(target, "second, longer");
  EXPECT_EQ(read(target), "second, longer");
  EXPECT_EQ(folder.names(), std::vector<std::string>{"weights.bin"});
}

TEST(AtomicFile, AnAbandonedWriteKeepsTheEarlierFile) {
  Folder folder;
  const fs::path target = folder.path() / "model.safetensors";
  write_file_atomically(target, "earlier");
  {
    // The inner scope ends without a commit, so the destructor alone has to discard the temporary
    // file before the checks that follow.
    AtomicFile file(target);
    file.write("half of the new");
    // Before the commit the bytes live only under the temporary name.
    EXPECT_EQ(read(target), "earlier");
    const std::string temporary = file.temporary_path().filename().string();
    EXPECT_TRUE(temporary.starts_with(".model.safetensors.") && temporary.ends_with(".tmp")) << temporary;
    EXPECT_EQ(file.temporary_path().parent_path(), folder.path());
  }
  EXPECT_EQ(read(target), "earlier");
  EXPECT_EQ(folder.names(), std::vector<std::string>{"model.safetensors"});
}

TEST(AtomicFile, FailuresNameTheStepAndThePath) {
  Folder folder;
  // Caught by hand instead of with EXPECT_THROW, because both the error code and the text are
  // inspected.
  try {
    AtomicFile file(folder.path() / "missing" / "a.bin");
    FAIL() << "a file was opened in a folder that does not exist";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
    // The search is for a leading part of the path, so it matches a message naming either the
    // folder or a file in it.
    EXPECT_NE(std::string(error.what()).find("open " + (folder.path() / "missing").string()), std::string::npos)
        << error.what();
  }
  // A rename onto a folder that holds something fails, and the temporary file goes.
  fs::create_directories(folder.path() / "taken" / "inside");
  AtomicFile file(folder.path() / "taken");
  file.write("x");
  EXPECT_THROW(file.commit(), std::system_error);
  // `file` is still alive here, so the listing shows that the failed commit itself removed the
  // temporary, not the destructor.
  EXPECT_EQ(folder.names(), std::vector<std::string>{"taken"});
}

TEST(ReplaceDirectory, PutsAFolderInPlaceWholeOverAnEarlierOne) {
  Folder folder;
  const fs::path target = folder.path() / "step_4";
  // Builds a complete folder under a temporary name in the target's own parent, so putting it in
  // place can be a rename within one file system. temporary_beside supplies the path; the folder
  // is created here.
  auto stage = [&](const std::string& text) {
    const fs::path staged = temporary_beside(target);
    fs::create_directory(staged);
    write_file_atomically(staged / "varmap.safetensors", text);
    return staged;
  };
  replace_directory(stage("one"), target);  // nothing there yet
  EXPECT_EQ(read(target / "varmap.safetensors"), "one");
  // Present in the old folder but not in the staged one, so a merge of the two would leave it in
  // the listing.
  write_file_atomically(target / "stale.json", "{}");
  replace_directory(stage("two"), target);  // an earlier folder with other files: swapped out whole
  EXPECT_EQ(folder.names(target), std::vector<std::string>{"varmap.safetensors"});
  EXPECT_EQ(read(target / "varmap.safetensors"), "two");
  EXPECT_EQ(folder.names(), std::vector<std::string>{"step_4"});
  // A staged folder that cannot go in (a file holds the name) is removed; the file stays.
  const fs::path file_target = folder.path() / "plain";
  write_file_atomically(file_target, "kept");
  const fs::path staged = temporary_beside(file_target);
  fs::create_directory(staged);
  EXPECT_THROW(replace_directory(staged, file_target), std::system_error);
  EXPECT_EQ(read(file_target), "kept");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"plain", "step_4"}));
}

TEST(RemoveStaleTemporaries, ClearsWhatGoneWritersLeftAndKeepsTheRest) {
  Folder folder;
  const std::string gone = std::to_string(gone_pid());
  const std::string live = std::to_string(::getppid());  // another process, alive
  // Follows the pid in a temporary's name; the entry below with a gone pid but without this part
  // must be kept.
  const std::string hex = "-0123456789abcdef";
  struct Entry {
    std::string name;
    bool folder;
    bool kept;
  };
  // The two `.old.tmp` folders differ only in whether their target exists: step_6 is present, so
  // its set-aside copy goes, while the one for step_4 stays. Both come from a gone writer, so the
  // pid alone doesn't decide.
  const std::vector<Entry> entries = {
      {".model.safetensors." + gone + hex + ".tmp", false, false},
      {".step_2." + gone + hex + ".tmp", true, false},  // a step folder being filled
      {".model.safetensors." + live + hex + ".tmp", false, true},
      {".step_4." + gone + hex + ".old.tmp", true, true},  // set aside, step_4 absent: the only copy
      {".step_6." + gone + hex + ".old.tmp", true, false},
      {"step_6", true, true},
      {".model.safetensors.0123456789abcdef.tmp", false, true},  // no pid in the name
      {".model.safetensors." + gone + ".tmp", false, true},
      {"notes.tmp", false, true},
      {"memory.jsonl.tmp-" + gone + "-77", false, true},  // another writer's naming
  };
  for (const Entry& entry : entries) {
    // Folders get something inside, so removing one has to be recursive.
    if (entry.folder) {
      fs::create_directories(folder.path() / entry.name / "inside");
    } else {
      std::ofstream(folder.path() / entry.name) << "x";
    }
  }
  // Must outlive the cleanup call: its name carries the running test's pid, and it has to survive
  // along with the entries marked as kept.
  AtomicFile mine(folder.path() / "adapter_config.json");  // this process's own, being written

  remove_stale_temporaries(folder.path());
  std::vector<std::string> kept = {mine.temporary_path().filename().string()};
  for (const Entry& entry : entries) {
    if (entry.kept) kept.push_back(entry.name);
  }
  std::sort(kept.begin(), kept.end());
  // One comparison covers both mistakes, a stale name left behind and a live one removed.
  EXPECT_EQ(folder.names(), kept);
  EXPECT_TRUE(mine.temporary_path().filename().string().starts_with(".adapter_config.json." +
                                                                     std::to_string(::getpid()) + "-"));

  // A writer with its own naming: the prefix, then the pid.
  std::ofstream(folder.path() / ("memory.jsonl.tmp-" + live + "-3")) << "x";
  // The call without a prefix left the gone writer's `memory.jsonl.tmp-` file alone; with the
  // prefix given, the pid is read right after it, so that file goes and the live writer's stays.
  remove_stale_temporaries(folder.path(), "memory.jsonl.tmp-");
  EXPECT_FALSE(fs::exists(folder.path() / ("memory.jsonl.tmp-" + gone + "-77")));
  EXPECT_TRUE(fs::exists(folder.path() / ("memory.jsonl.tmp-" + live + "-3")));
  remove_stale_temporaries(folder.path() / "missing");  // nothing to read: nothing happens
}

}  // namespace
}  // namespace ploven::files
