/*
 * Tests what is specific to the Valkey store, in two groups. The first needs no real server: it
 * checks refused settings, a closed port and a repeated scan key, with a scripted server giving
 * the replies. The second runs on the server of the test run, under a random prefix that is
 * emptied after each test, and covers expiry, long listings and entries that can't be read. It is
 * skipped when no server is configured.
 */
#include "persist/valkey_store.h"

#include <gtest/gtest.h>

#include "persist/error.h"
#include "persist/tests/valkey_test_server.h"
#include "platform/runtime/runtime.h"
#include "platform/tracing/subscriber.h"
#include "platform/tracing/testing.h"
#include "platform/valkey/tests/scripted_server.h"

namespace ploven::persist {
namespace {

using valkey::testing::ScriptedServer;

// Returns the message of the Redis error the action must throw. When nothing is thrown it records
// a failure and returns an empty string, so the callers' checks on the text fail too.
std::string redis_error(const std::function<void()>& action) {
  try {
    action();
  } catch (const PersistError& e) {
    EXPECT_EQ(e.kind(), PersistError::Kind::Redis) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

WorkflowCheckpoint checkpoint_at(std::string_view time) {
  WorkflowCheckpoint c;
  c.workflow_name = "flow";
  c.run_id = codec::Uuid::new_v4();
  c.timestamp = codec::parse_rfc3339(time);
  return c;
}

TEST(ValkeyCheckpointStore, ConnectRefusesBeforeSendingAnything) {
  EXPECT_EQ(redis_error([] { rt::block_on(ValkeyCheckpointStore::connect("not a url")); }),
            "redis error: failed to parse URL: Redis URL did not parse - InvalidClientConfig");
  std::string tls = redis_error([] { rt::block_on(ValkeyCheckpointStore::connect("rediss://127.0.0.1:6379")); });
  EXPECT_EQ(tls.rfind("redis error: failed to parse URL: ", 0), 0u);
  EXPECT_NE(tls.find("can't connect with TLS, the feature is not enabled"), std::string::npos);

  // The server would accept whatever it is sent, so the error can come only from the check on the
  // expiry, and the count of 0 connections shows that the check runs before dialling.
  ScriptedServer server([](const std::vector<std::string>&) { return std::string("+OK\r\n"); });
  std::string zero = redis_error([&] { rt::block_on(ValkeyCheckpointStore::connect(server.url(), 0)); });
  EXPECT_NE(zero.find("ttl_seconds must be at least 1"), std::string::npos) << zero;
  EXPECT_EQ(server.connections(), 0);
}

TEST(ValkeyCheckpointStore, ConnectFailsAtOnceWithoutAServer) {
  std::uint16_t port = 0;
  {
    // Borrows a port and closes it again at the end of the scope, which leaves a port number with
    // no listener behind it.
    ScriptedServer probe([](const std::vector<std::string>&) { return std::string(); });
    port = probe.port();
  }
  std::string message = redis_error([&] { rt::block_on(ValkeyCheckpointStore::connect("redis://127.0.0.1:" + std::to_string(port))); });
  EXPECT_EQ(message.rfind("redis error: ", 0), 0u);
  // The URL is valid, so the error must come from connecting and not carry the parse prefix.
  EXPECT_EQ(message.find("failed to parse URL"), std::string::npos) << message;
}

TEST(ValkeyCheckpointStore, ListsAKeyThatScanRepeatsOnce) {
  WorkflowCheckpoint stored = checkpoint_at("2024-05-01T12:00:00Z");
  std::vector<std::uint8_t> encoded = encode_checkpoint(stored);
  // No prefix is passed to connect below, so the key has to use the default one.
  const std::string key = "ploven:checkpoint:" + stored.run_id.to_string();
  ScriptedServer server([&](const std::vector<std::string>& command) -> std::string {
    // Cursor "0" starts a scan and a returned "0" ends it. The first call gets "9" and the second
    // gets "0", both with the same key, so the store sees it twice and must list it once.
    if (command[0] == "SCAN") {
      // The server may return a key in two batches (it does so while it rehashes).
      std::string next = command[1] == "0" ? "9" : "0";
      return ScriptedServer::array({ScriptedServer::bulk(next), ScriptedServer::array({ScriptedServer::bulk(key)})});
    }
    if (command[0] == "GET") return ScriptedServer::bulk(std::string(encoded.begin(), encoded.end()));
    return "+OK\r\n";
  });
  auto store = rt::block_on(ValkeyCheckpointStore::connect(server.url()));
  EXPECT_EQ(rt::block_on(store->list()), std::vector<WorkflowCheckpoint>{stored});
  auto commands = server.commands();
  // The scan being the very first command also shows that connecting sends none of its own here.
  EXPECT_EQ(commands.at(0), (std::vector<std::string>{"SCAN", "0", "MATCH", "ploven:checkpoint:*", "COUNT", "100"}));
}

class ValkeyStoreLive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = testing::test_redis_url();
    if (!url) GTEST_SKIP() << testing::kNoRedisServer;
    url_ = *url;
  }
  // Also runs after a skipped SetUp; the URL is still empty then, and there is nothing to clean.
  void TearDown() override {
    if (!url_.empty()) testing::delete_keys_under(url_, prefix_);
  }
  // Each call makes a new store on the same prefix, so stores with different expiries address the
  // same key.
  std::shared_ptr<ValkeyCheckpointStore> connect(std::optional<std::uint64_t> ttl = std::nullopt) {
    return rt::block_on(ValkeyCheckpointStore::connect(url_, ttl, prefix_));
  }
  valkey::Client raw() { return rt::block_on(valkey::Client::connect(url_)); }

  std::string url_;
  std::string prefix_ = testing::random_key_prefix();
};

TEST_F(ValkeyStoreLive, TtlIsSetByEachSaveAndClearedByASaveWithout) {
  WorkflowCheckpoint c = checkpoint_at("2024-05-01T12:00:00Z");
  const std::string key = prefix_ + c.run_id.to_string();
  rt::block_on(connect(86400)->save(c));
  // TTL answers with the seconds left, which may already have dropped a little below 86400, hence
  // a range instead of an exact value.
  std::int64_t ttl = rt::block_on(raw().command("TTL", key)).integer();
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 86400);
  rt::block_on(connect()->save(c));
  // -1 means that the key exists without an expiry; a missing key would give -2. The plain save
  // must therefore have cleared the expiry set before.
  EXPECT_EQ(rt::block_on(raw().command("TTL", key)).integer(), -1);
}

TEST_F(ValkeyStoreLive, ListsAcrossManyScanBatches) {
  auto store = connect();
  rt::block_on([](std::shared_ptr<ValkeyCheckpointStore> s) -> rt::Task<void> {
    // With a COUNT hint of 100, 250 keys take more than one batch, so a listing that stopped after
    // the first would come up short.
    for (int i = 0; i < 250; ++i) co_await s->save(checkpoint_at("2024-05-01T12:00:00Z"));
  }(store));
  EXPECT_EQ(rt::block_on(store->list()).size(), 250u);
}

// Every warning of this process from the first use on (the subscriber is installed once per process).
tracing::Capture& warnings() {
  // A function-local static is initialised once, on first use, so later calls share the same
  // capture and don't install a second subscriber.
  static const std::shared_ptr<tracing::Capture> capture = [] {
    auto made = tracing::Capture::make();
    EXPECT_FALSE(tracing::install_global_subscriber({tracing::EnvFilter::at(tracing::LevelFilter::Warn), false}, made->layer()));
    return made;
  }();
  return *capture;
}

TEST_F(ValkeyStoreLive, ListSkipsAMalformedEntryWithAWarning) {
  // Must come before the listing, since events are captured only from the first call on.
  tracing::Capture& capture = warnings();
  auto store = connect();
  WorkflowCheckpoint good = checkpoint_at("2024-05-01T12:00:00Z");
  rt::block_on(store->save(good));
  // The listing never parses the run id out of the key, so it is the value, not this odd name,
  // that makes the entry malformed.
  const std::string bad_key = prefix_ + "not-a-run-id";
  rt::block_on(raw().command("SET", bad_key, "\x86 garbage"));
  EXPECT_EQ(rt::block_on(store->list()), std::vector<WorkflowCheckpoint>{good});
  bool warned = false;
  for (const auto& event : capture.events()) {
    // The capture is shared by the whole process; matching on the key, which holds this test's
    // random prefix, leaves out warnings caused by other tests.
    if (event.message != "skipping malformed checkpoint entry" || event.fields.at(0) != tracing::Field("key", bad_key)) continue;
    warned = true;
    EXPECT_EQ(event.level, tracing::Level::Warn);
    EXPECT_EQ(event.target, "ploven_persist::valkey");
    EXPECT_EQ(event.fields.at(0), tracing::Field("key", bad_key));
    EXPECT_EQ(event.fields.at(1), tracing::Field("error", "expected value at line 1 column 1"));
  }
  EXPECT_TRUE(warned);
}

TEST_F(ValkeyStoreLive, AKeyOfAnotherTypeFailsTheListing) {
  auto store = connect();
  // GET on a hash is answered with WRONGTYPE. That is a failed command, not an undecodable value,
  // so the listing must throw instead of skipping the key.
  rt::block_on(raw().command("HSET", prefix_ + "hash", "field", "value"));
  EXPECT_EQ(redis_error([&] { rt::block_on(store->list()); }).rfind("redis error: WRONGTYPE", 0), 0u);
}

}  // namespace
}  // namespace ploven::persist
