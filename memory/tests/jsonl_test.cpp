// The JSONL file: what loads, what a put or a delete writes, and that a kill during a rewrite never
// loses the file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "memory/backends/jsonl.h"
#include "memory/error.h"
#include "memory/tests/support/fixtures.h"
#include "platform/runtime/runtime.h"

namespace ploven::memory {
namespace {

using testing::entry;

std::shared_ptr<JsonlBackend> load(const std::string& path) { return rt::block_on(JsonlBackend::create(path)); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

constexpr const char* kLineA =
    R"({"id":"a","text":"A","elid":null,"simhash_hex":null,"text_simhash":1,"bands":["x"],"metadata":null})";
constexpr const char* kLineB =
    R"({"id":"b","text":"B","elid":null,"simhash_hex":null,"text_simhash":2,"bands":[],"metadata":{"k":1}})";

std::vector<tracing::Capture::Event> events_named(std::string_view message) {
  std::vector<tracing::Capture::Event> out;
  for (auto& e : testing::trace().events()) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

TEST(JsonlLoad, MissingFileGivesAnEmptyBackendAndCreatesNothing) {
  testing::TempDir dir;
  const std::string path = dir.file("absent.jsonl");
  auto backend = load(path);
  EXPECT_EQ(rt::block_on(backend->len()), 0u);
  EXPECT_FALSE(rt::block_on(backend->remove("x")));
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_EQ(events_named("JSONL backend initialized").size(), 1u);

  rt::block_on(backend->put(entry("a", {"x"})));
  EXPECT_EQ(testing::read_file(path), to_json(entry("a", {"x"})) + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(JsonlLoad, SkipsBlankAndInvalidLinesAndKeepsTheLastOfAnId) {
  testing::TempDir dir;
  const std::string path = dir.file("m.jsonl");
  const std::string content = std::string(kLineA) + "\r\n" + "   \n" +
                              R"({"id":"bad","text":"t","text_simhash":-1,"bands":[],"metadata":null})" + "\n" +
                              R"({"id":"s","text":"t","text_simhash":"1","bands":[],"metadata":null})" + "\n" +
                              R"({"id":"m","text":"t","text_simhash":1,"bands":[]})" + "\n" +
                              std::string(kLineB) + " trailing\n" +
                              R"(["a","A2",null,null,1,["x"],null])" + "\n" +
                              R"({"id":"e","text":"E","text_simhash":5,"bands":[],"metadata":null,"extra":{"n":[1]}})" + "\n" +
                              std::string(kLineB);  // the last line has no line feed
  testing::write_file(path, content);
  auto backend = load(path);
  EXPECT_EQ(rt::block_on(backend->get("a"))->text, "A2");  // the array form, later, replaces
  EXPECT_FALSE(rt::block_on(backend->get("a"))->elid);
  EXPECT_EQ(rt::block_on(backend->get("b"))->metadata, codec::parse_json(R"({"k":1})"));
  EXPECT_TRUE(rt::block_on(backend->get("e")));
  EXPECT_EQ(rt::block_on(backend->len()), 3u);

  std::vector<std::uint64_t> skipped;
  for (const auto& e : events_named("skipping invalid JSONL line")) {
    EXPECT_EQ(e.level, tracing::Level::Warn);
    for (const auto& field : e.fields) {
      if (field.name == "line") skipped.push_back(std::get<std::uint64_t>(field.value));
    }
  }
  EXPECT_EQ(skipped, (std::vector<std::uint64_t>{3, 4, 5, 6}));
  auto init = events_named("JSONL backend initialized");
  ASSERT_EQ(init.size(), 1u);

  // The first rewrite leaves one line per entry, line feeds only, no extra members.
  rt::block_on(backend->put(entry("a")));
  const std::vector<std::string> lines = lines_of(testing::read_file(path));
  EXPECT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find("extra"), std::string::npos);
  }
  EXPECT_EQ(rt::block_on(load(path)->len()), 3u);
}

TEST(JsonlLoad, EmptyAndBlankFilesHoldNothing) {
  testing::TempDir dir;
  for (std::string content : {std::string(""), std::string(" \n\t\n\xC2\xA0\n")}) {
    testing::write_file(dir.file("m.jsonl"), content);
    EXPECT_EQ(rt::block_on(load(dir.file("m.jsonl"))->len()), 0u);
  }
  EXPECT_TRUE(events_named("skipping invalid JSONL line").empty());
}

TEST(JsonlLoad, UnreadableFileFailsWithTheIoError) {
  testing::TempDir dir;
  try {
    load(dir.path().string());
    FAIL();
  } catch (const MemoryError& e) {
    EXPECT_EQ(e.kind(), MemoryError::Kind::Io);
    EXPECT_EQ(std::string(e.what()).rfind("I/O error: ", 0), 0u);
  }
}

TEST(JsonlLoad, ALineThatIsNotUtf8CostsThatLineOnly) {
  testing::TempDir dir;
  const std::string path = dir.file("m.jsonl");
  std::string latin1 = kLineB;
  latin1.replace(latin1.find("\"B\""), 3, "\"\xE9t\xE9\"");
  std::string torn = R"({"id":"t","text":"\xC3)";  // a crash cut the last character in half
  testing::write_file(path, latin1 + "\n" + kLineA + "\n" + torn);
  auto backend = load(path);
  EXPECT_EQ(rt::block_on(backend->len()), 1u);
  EXPECT_TRUE(rt::block_on(backend->get("a")));
  std::vector<std::uint64_t> skipped;
  for (const auto& e : events_named("skipping invalid JSONL line")) {
    EXPECT_EQ(e.level, tracing::Level::Warn);
    for (const auto& field : e.fields) {
      if (field.name == "line") skipped.push_back(std::get<std::uint64_t>(field.value));
    }
  }
  EXPECT_EQ(skipped, (std::vector<std::uint64_t>{1, 3}));
  rt::block_on(backend->put(entry("c")));  // the store still takes writes
  EXPECT_EQ(rt::block_on(load(path)->len()), 2u);
}

TEST(JsonlWrite, NewIdAppendsReplaceAndDeleteRewrite) {
  testing::TempDir dir;
  const std::string path = dir.file("m.jsonl");
  testing::write_file(path, std::string(kLineA) + "\n\n");
  auto backend = load(path);
  rt::block_on(backend->put(entry("n")));
  EXPECT_EQ(testing::read_file(path), std::string(kLineA) + "\n\n" + to_json(entry("n")) + "\n");

  rt::block_on(backend->put(entry("n", {"b"})));  // replacing rewrites: the blank line goes
  EXPECT_EQ(lines_of(testing::read_file(path)).size(), 2u);

  EXPECT_TRUE(rt::block_on(backend->remove("n")));
  EXPECT_TRUE(rt::block_on(backend->remove("a")));
  EXPECT_EQ(testing::read_file(path), "");
}

TEST(JsonlWrite, AnAppendAfterALastLineWithoutLineFeedStartsALineOfItsOwn) {
  testing::TempDir dir;
  const std::string path = dir.file("m.jsonl");
  const std::string cut = std::string(kLineB).substr(0, 20);
  // A last line without its line feed loads (the first file) or is skipped (the second, cut short); the
  // appended entry once joined it, and neither loaded again.
  for (const std::string& content : {std::string(kLineA), std::string(kLineA) + "\n" + cut}) {
    testing::write_file(path, content);
    rt::block_on(load(path)->put(entry("n")));
    EXPECT_EQ(testing::read_file(path), content + "\n" + to_json(entry("n")) + "\n");
    auto again = load(path);
    EXPECT_TRUE(rt::block_on(again->get("a")).has_value());
    EXPECT_TRUE(rt::block_on(again->get("n")).has_value());
  }
}

TEST(JsonlWrite, ConcurrentPutsOfOneIdLandInTheFileInTheTablesOrder) {
  testing::TempDir dir;
  const std::string path = dir.file("m.jsonl");
  auto backend = load(path);
  std::vector<rt::JoinHandle<void>> puts;
  for (int i = 0; i < 40; ++i) {
    StoredEntry e = entry("same");
    e.text = std::to_string(i);
    puts.push_back(rt::Runtime::shared().spawn(backend->put(std::move(e))));
  }
  for (auto& put : puts) rt::block_on([](rt::JoinHandle<void>& h) -> rt::Task<void> { co_await h; }(put));
  const std::string in_memory = rt::block_on(backend->get("same"))->text;
  EXPECT_EQ(rt::block_on(load(path)->get("same"))->text, in_memory);
}

TEST(JsonlWrite, DroppedWritesLeaveNoInterleavedFile) {
  testing::TempDir dir;
  const std::string path = dir.file("m.jsonl");
  auto backend = load(path);
  rt::block_on(backend->put(entry("base")));
  std::vector<rt::JoinHandle<void>> puts;
  for (int i = 0; i < 60; ++i) {
    StoredEntry e = entry("e" + std::to_string(i % 20), {}, codec::Json(std::string(4096, 'x')));
    puts.push_back(rt::Runtime::shared().spawn(backend->put(std::move(e))));
  }
  for (auto& put : puts) put.abort();
  // A replacing put waits for every write still running, then rewrites the file from the table.
  rt::block_on(backend->put(entry("base", {"b"})));
  auto reloaded = load(path);
  EXPECT_TRUE(events_named("skipping invalid JSONL line").empty());
  EXPECT_EQ(rt::block_on(reloaded->len()), rt::block_on(backend->len()));
  for (const StoredEntry& e : rt::block_on(backend->list())) EXPECT_EQ(rt::block_on(reloaded->get(e.id)), e);
}

TEST(JsonlWrite, AKillDuringRewritesNeverLosesTheFile) {
  testing::TempDir dir;
  const std::string path = dir.file("m.jsonl");
  // A live writer's temporary file (this process's) stays through every open.
  const std::string live = "m.jsonl.tmp-" + std::to_string(::getpid()) + "-7";
  dir.write(live, "{}");
  for (int round = 0; round < 5; ++round) {
    // And one that a writer killed earlier left, as a kill leaves it.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    dir.write("m.jsonl.tmp-" + std::to_string(gone) + "-3", "{}");
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::execl(PLOVEN_JSONL_WRITER, PLOVEN_JSONL_WRITER, path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(child, 0);
    ::close(pipe_fds[1]);
    // The writer prints a line after each put; once all 50 ids exist every put rewrites the file. Kill
    // it a few puts later, wherever it then is.
    const int puts = 50 + 13 * round + 1;
    int seen = 0;
    char c = 0;
    while (seen < puts && ::read(pipe_fds[0], &c, 1) == 1) {
      if (c == '\n') ++seen;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fds[0]);
    ASSERT_EQ(seen, puts);
    // Whatever moment the kill hit, the file is whole: every line reads and all 50 entries are there.
    auto backend = load(path);
    EXPECT_TRUE(events_named("skipping invalid JSONL line").empty()) << testing::read_file(path);
    EXPECT_EQ(rt::block_on(backend->len()), 50u);
    // The open removed the temporary files of the writers that are gone, the killed one's included.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"m.jsonl", live}));
  }
}

}  // namespace
}  // namespace ploven::memory
