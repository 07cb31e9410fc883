/*
 * Exercises the key-value layer directly, without checkpoints: file permissions, key order,
 * persistence across handles, exclusive opening, refused paths and use from several threads. Each
 * test works on a path in its own temporary directory, and expected failures go through one helper
 * that turns the exception into its message. Handles are closed by leaving a scope or by a reset,
 * because a path can't be opened again while a handle on it lives.
 */
#include "persist/embedded_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "persist/error.h"
#include "persist/tests/temp_dir.h"

namespace ploven::persist {
namespace {

using testing::TempDir;

// Runs the action and returns the message of the database error it must throw. If nothing is
// thrown, the test is marked failed and the empty result makes the callers' searches for a
// fragment fail as well. An exception of another type passes through.
std::string database_error(const std::function<void()>& action) {
  try {
    action();
  } catch (const PersistError& e) {
    EXPECT_EQ(e.kind(), PersistError::Kind::Database);
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

TEST(EmbeddedDb, CreatesAPrivateFileAndKeepsEntriesInKeyOrder) {
  TempDir dir;
  std::string path = dir.file("db");
  {
    EmbeddedDb db = EmbeddedDb::open(path, "checkpoints");
    for (const std::string& file : {path, path + "-lock"}) {  // the data file and LMDB's lock file
      struct stat info {};
      ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
      EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    }
    EXPECT_FALSE(db.get("missing").has_value());
    // The explicit length 2 matters for binary keys: built from the bare literal, the key starting
    // with a zero byte would be empty. The puts run in neither ascending nor descending key order,
    // so the later walk shows sorting by unsigned bytes: 00, then "mid", then ff.
    db.put(std::string("\xff\x01", 2), "last");
    db.put(std::string("\x00\x02", 2), "first");
    db.put("mid", "old");
    db.put("mid", "new");
    // Removing an absent key must not throw.
    db.remove("never-there");
    EXPECT_EQ(db.get("mid"), "new");
  }
  EmbeddedDb db = EmbeddedDb::open(path, "checkpoints");  // entries outlive the handle
  std::vector<std::pair<std::string, std::string>> seen;
  db.for_each([&](std::string_view k, std::string_view v) { seen.emplace_back(k, v); });
  std::vector<std::pair<std::string, std::string>> expected = {
      {std::string("\x00\x02", 2), "first"}, {"mid", "new"}, {std::string("\xff\x01", 2), "last"}};
  EXPECT_EQ(seen, expected);
  db.remove("mid");
  EXPECT_FALSE(db.get("mid").has_value());
}

TEST(EmbeddedDb, SecondOpenFailsAtOnceUntilTheFirstCloses) {
  TempDir dir;
  std::string path = dir.file("db");
  // Held by pointer so that the test can close the handle at a chosen moment with a reset.
  auto first = std::make_unique<EmbeddedDb>(EmbeddedDb::open(path, "checkpoints"));
  first->put("k", "v");
  std::string message = database_error([&] { EmbeddedDb::open(path, "checkpoints"); });
  EXPECT_EQ(message.rfind("database error: ", 0), 0u) << message;
  EXPECT_NE(message.find("already open"), std::string::npos) << message;
  EXPECT_EQ(first->get("k"), "v");  // the refused open did not disturb the open one
  first.reset();
  EmbeddedDb second = EmbeddedDb::open(path, "checkpoints");
  EXPECT_EQ(second.get("k"), "v");
}

TEST(EmbeddedDb, RefusesPathsItCannotUse) {
  TempDir dir;
  std::string not_a_db = dir.file("text");
  std::ofstream(not_a_db) << std::string(8192, 'x');
  // Each path is paired with a fragment its message must contain. The length 8 keeps the zero byte
  // inside the last path (3 + 1 + 4 characters); without it the string would end at "bad".
  const std::pair<std::string, const char*> cases[] = {
      {dir.file("missing/db"), "No such file or directory"},
      {not_a_db, "MDB_INVALID"},
      {dir.path().string(), "Is a directory"},
      {std::string("bad\0path", 8), "NUL"},
  };
  for (const auto& [path, detail] : cases) {
    std::string message = database_error([&] { EmbeddedDb::open(path, "checkpoints"); });
    EXPECT_NE(message.find(detail), std::string::npos) << message;
  }
  // The failed open must not have created the missing parent directory.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(EmbeddedDb, ConcurrentWritersAndReadersSeeCommittedValues) {
  TempDir dir;
  EmbeddedDb db = EmbeddedDb::open(dir.file("db"), "checkpoints");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&db, t] {
      for (int i = 0; i < 50; ++i) {
        // Keys such as "3:17" belong to one thread each, so no thread overwrites another's entry
        // and a read straight after the put must find the thread's own value. Storing the key as
        // its value lets the final walk check that pairs were not mixed up.
        std::string key = std::to_string(t) + ":" + std::to_string(i);
        db.put(key, key);
        EXPECT_EQ(db.get(key), key);
      }
    });
  }
  // The walk must wait for every writer, or the count could fall short of 8 * 50 = 400.
  for (auto& thread : threads) thread.join();
  size_t count = 0;
  db.for_each([&](std::string_view k, std::string_view v) {
    EXPECT_EQ(k, v);
    ++count;
  });
  EXPECT_EQ(count, 400u);
}

}  // namespace
}  // namespace ploven::persist
