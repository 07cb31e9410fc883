// What the Valkey backend keeps in the server, and how it reads what it finds there.
#include <gtest/gtest.h>

#include <algorithm>

#include "memory/backends/valkey.h"
#include "memory/error.h"
#include "memory/tests/support/fixtures.h"
#include "platform/codec/uuid.h"
#include "platform/runtime/runtime.h"
#include "platform/valkey/client.h"
#include "platform/valkey/error.h"
#include "platform/valkey/tests/redis_server.h"
#include "platform/valkey/tests/scripted_server.h"

#include <future>

namespace ploven::memory {
namespace {

using testing::entry;

class ValkeyMemory : public ::testing::Test {
 protected:
  // A skip here prevents the test body from running, but GoogleTest still calls TearDown, which is
  // why client_ is optional and checked there. The client is separate from the backend, so tests
  // can look at and alter the raw keys.
  void SetUp() override {
    std::optional<std::string> url = valkey::testing::test_redis_url();
    if (!url) GTEST_SKIP() << valkey::testing::kNoRedisServer;
    url_ = *url;
    prefix_ = "ploven-test:" + codec::Uuid::new_v4().to_string() + ":";
    backend_ = std::make_shared<ValkeyBackend>(url_);
    backend_->set_prefix(prefix_);
    client_ = rt::block_on(valkey::Client::connect(url_));
  }
  void TearDown() override {
    if (!client_) return;
    // The pattern also covers keys of backends whose prefix extends prefix_, such as the one
    // ending in "app".
    for (const std::string& key : rt::block_on(client_->scan(prefix_ + "*"))) rt::block_on(client_->command("DEL", key));
  }

  std::vector<std::string> members(const std::string& key) {
    valkey::Reply reply = rt::block_on(client_->command("SMEMBERS", prefix_ + key));
    std::vector<std::string> out;
    for (const auto& e : reply.elements()) out.push_back(e.text());
    // SMEMBERS returns members in no fixed order, so they are sorted before being compared with a
    // literal list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Writes past the backend: the value changes while the id and band sets stay as they were.
  void set_raw(const std::string& key, const std::string& value) {
    rt::block_on(client_->command("SET", prefix_ + key, value));
  }

  std::string url_;
  std::string prefix_;
  std::shared_ptr<ValkeyBackend> backend_;
  std::optional<valkey::Client> client_;
};

TEST_F(ValkeyMemory, KeyLayoutAndStaleBands) {
  rt::block_on(backend_->put(entry("doc1", {"a", "b"})));
  EXPECT_EQ(rt::block_on(client_->command("GET", prefix_ + "entry:doc1")).text(), to_json(entry("doc1", {"a", "b"})));
  EXPECT_EQ(members("ids"), (std::vector<std::string>{"doc1"}));
  EXPECT_EQ(members("bands:a"), (std::vector<std::string>{"doc1"}));

  // A second put with band b only: the id stays in band a's set, and a search on a finds the entry as
  // it now is.
  rt::block_on(backend_->put(entry("doc1", {"b"})));
  // The id is a set member, so putting the same id twice still counts as one entry.
  EXPECT_EQ(rt::block_on(backend_->len()), 1u);
  const auto found = rt::block_on(backend_->search_by_bands({"a"}, 5));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].bands, (std::vector<std::string>{"b"}));

  EXPECT_TRUE(rt::block_on(backend_->remove("doc1")));
  EXPECT_TRUE(members("ids").empty());
  EXPECT_TRUE(members("bands:b").empty());
  EXPECT_EQ(members("bands:a"), (std::vector<std::string>{"doc1"}));  // stale, passed over by readers
  // The id is still in the set for band a, but its entry key is gone, so the search skips it
  // instead of failing.
  EXPECT_TRUE(rt::block_on(backend_->search_by_bands({"a"}, 5)).empty());
}

TEST_F(ValkeyMemory, UnreadableValues) {
  rt::block_on(backend_->put(entry("good", {"x"})));
  rt::block_on(backend_->put(entry("bad", {"x"})));
  // Valid JSON, but not an entry. Unlike a missing value, this must be reported and not skipped,
  // even though the entry beside it is readable.
  set_raw("entry:bad", "{}");
  EXPECT_EQ(rt::block_on(backend_->get("good"))->id, "good");
  // The unary plus turns each lambda into a plain function pointer, giving both the same type;
  // without it the braced list could not be deduced.
  for (auto* operation : {+[](ValkeyBackend& b) { return b.list(); },
                          +[](ValkeyBackend& b) { return b.search_by_bands({"x"}, 10); }}) {
    try {
      rt::block_on(operation(*backend_));
      FAIL();
    } catch (const MemoryError& e) {
      EXPECT_STREQ(e.what(), "serialization error: missing field `id` at line 1 column 2");
    }
  }
  // remove has to read the entry to know which band sets to clean, so an unreadable one stops it
  // before it deletes.
  EXPECT_THROW(rt::block_on(backend_->remove("bad")), MemoryError);
  EXPECT_EQ(members("ids"), (std::vector<std::string>{"bad", "good"}));  // nothing removed

  // An id in the set without its entry is passed over.
  rt::block_on(client_->command("SADD", prefix_ + "ids", "ghost"));
  rt::block_on(client_->command("DEL", prefix_ + "entry:bad"));
  // The id set now holds bad, good and ghost, but only good still has an entry.
  EXPECT_EQ(rt::block_on(backend_->list()).size(), 1u);
}

TEST_F(ValkeyMemory, PrefixesAndLimits) {
  auto app = std::make_shared<ValkeyBackend>(url_);
  // The prefix is put in front of key names as it is, with no separator added: "app" gives
  // "appids" and "appentry:x".
  app->set_prefix(prefix_ + "app");
  rt::block_on(app->put(entry("x")));
  EXPECT_EQ(members("appids"), (std::vector<std::string>{"x"}));
  EXPECT_FALSE(rt::block_on(client_->command("GET", prefix_ + "appentry:x")).is_nil());

  for (int i = 0; i < 5; ++i) rt::block_on(backend_->put(entry("e" + std::to_string(i), {"band"})));
  // All five entries share the band, so the limit alone decides how many come back.
  EXPECT_EQ(rt::block_on(backend_->search_by_bands({"band"}, 2)).size(), 2u);
  EXPECT_TRUE(rt::block_on(backend_->search_by_bands({"band"}, 0)).empty());
}

// A URL that cannot be used is refused by the constructor with valkey::Error, whereas a connection
// failure comes later, from an operation, as a MemoryError.
TEST(ValkeyMemoryUrls, ConstructionParsesOnly) {
  try {
    ValkeyBackend("rediss://127.0.0.1:6379");
    FAIL();
  } catch (const valkey::Error& e) {
    EXPECT_EQ(e.description(), "can't connect with TLS, the feature is not enabled");
  }
  for (const char* url : {"not a url", "ftp://host"}) {
    try {
      ValkeyBackend backend(url);
      FAIL() << url;
    } catch (const valkey::Error& e) {
      EXPECT_EQ(e.description(), "Redis URL did not parse");
    }
  }
  // A server that is not there shows at the first operation.
  ValkeyBackend unreachable("redis://127.0.0.1:1/0");
  try {
    rt::block_on(unreachable.len());
    FAIL();
  } catch (const MemoryError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("backend error: Valkey connection error: ", 0), 0u) << e.what();
  }
}

TEST(ValkeyMemoryScripted, TransactionsHoldOneCommandPerBandAndTwoMore) {
  using valkey::testing::ScriptedServer;
  // Plays the server's side of a transaction: commands after MULTI are answered with QUEUED, and
  // EXEC returns an empty array, which put accepts.
  ScriptedServer server([](const std::vector<std::string>& command) -> std::string {
    if (command[0] == "MULTI") return "+OK\r\n";
    if (command[0] == "EXEC") return "*0\r\n";
    return "+QUEUED\r\n";
  });
  ValkeyBackend backend(server.url("/0"));
  rt::block_on(backend.put(entry("plain")));
  rt::block_on(backend.put(entry("banded", {"a", "b", "c"})));
  std::vector<std::string> names;
  for (const auto& command : server.commands()) names.push_back(command[0]);
  // An entry without bands needs SET and one SADD for the id set. Three bands add three more
  // SADDs, so five commands stand between MULTI and EXEC. Database 0 needs no SELECT, or it would
  // show up in this list.
  EXPECT_EQ(names, (std::vector<std::string>{"MULTI", "SET", "SADD", "EXEC", "MULTI", "SET", "SADD", "SADD", "SADD",
                                             "SADD", "EXEC"}));
  EXPECT_EQ(server.connections(), 2);  // a connection of its own for each operation
}

TEST(ValkeyMemoryScripted, AHandshakeThatNeverEndsIsAConnectionError) {
  using valkey::testing::ScriptedServer;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler holds its own copy of the shared future. The client has to give up within these 30
  // seconds, because after them the handler answers OK and the handshake would go on.
  ScriptedServer server([released](const std::vector<std::string>&) -> std::string {
    released.wait_for(std::chrono::seconds(30));  // SELECT of the handshake: no answer until the test ends
    return "+OK\r\n";
  });
  // Database 1 makes the client send a SELECT while connecting, and that is the command left
  // unanswered.
  ValkeyBackend backend(server.url("/1"));
  try {
    rt::block_on(backend.len());
    ADD_FAILURE() << "a silent server was taken for an answer";
  } catch (const MemoryError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("backend error: Valkey connection error: ", 0), 0u) << e.what();
  }
  // Frees a handler that is still waiting before the server is destroyed at the end of the scope,
  // so the test need not sit out the 30 seconds.
  release.set_value();
}

}  // namespace
}  // namespace ploven::memory
