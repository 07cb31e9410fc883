#include "platform/valkey/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/codec/uuid.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/valkey/error.h"
#include "platform/valkey/tests/redis_server.h"
#include "platform/valkey/tests/scripted_server.h"

namespace ploven::valkey {
namespace {

using testing::ScriptedServer;

Error failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return Error(Error::Kind::Io, "none");
}

// ---- against a scripted server: replies a real one will not give on demand ----

TEST(ClientScripted, ScanListsEachKeyOnceFollowingTheCursor) {
  ScriptedServer server([](const std::vector<std::string>& command) -> std::string {
    if (command[0] != "SCAN") return "+OK\r\n";
    if (command[1] == "0") return ScriptedServer::array({ScriptedServer::bulk("17"), ScriptedServer::array({ScriptedServer::bulk("a"), ScriptedServer::bulk("b")})});
    return ScriptedServer::array({ScriptedServer::bulk("0"),
                                  ScriptedServer::array({ScriptedServer::bulk("b"), ScriptedServer::bulk("c"), ScriptedServer::bulk("a")})});
  });
  Client client = rt::block_on(Client::connect(server.url()));
  EXPECT_EQ(rt::block_on(client.scan("p:*", 100)), (std::vector<std::string>{"a", "b", "c"}));
  auto commands = server.commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1], (std::vector<std::string>{"SCAN", "17", "MATCH", "p:*", "COUNT", "100"}));
}

TEST(ClientScripted, ABrokenConnectionFailsOneCommandAndIsReplaced) {
  ScriptedServer server([](const std::vector<std::string>& command) -> std::string {
    if (command[0] == "BREAK") return "";  // close without replying
    return "+PONG\r\n";
  });
  Client client = rt::block_on(Client::connect(server.url()));
  EXPECT_EQ(rt::block_on(client.command("PING")), Reply::status("PONG"));
  Error broken = failure_of([&] { rt::block_on(client.command("BREAK")); });
  EXPECT_EQ(broken.kind(), Error::Kind::Io);
  EXPECT_NE(std::string(broken.what()).find("127.0.0.1:" + std::to_string(server.port())), std::string::npos);
  EXPECT_EQ(rt::block_on(client.command("PING")), Reply::status("PONG"));
  EXPECT_EQ(server.connections(), 2);
}

TEST(ClientScripted, ACancelledExchangeNeverLeavesItsReplyForTheNextCommand) {
  ScriptedServer server([](const std::vector<std::string>& command) -> std::string {
    if (command[0] == "SLOW") {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return "+SLOW\r\n";
    }
    return "+PONG\r\n";
  });
  Client client = rt::block_on(Client::connect(server.url()));
  bool finished = rt::block_on([](Client c) -> rt::Task<bool> {
    co_return (co_await rt::timeout(std::chrono::milliseconds(20), c.command("SLOW"))).has_value();
  }(client));
  EXPECT_FALSE(finished);
  EXPECT_EQ(rt::block_on(client.command("PING")), Reply::status("PONG"));  // not the late "+SLOW"
  EXPECT_EQ(server.connections(), 2);
}

TEST(ClientScripted, ErrorsAndGarbageFromTheServer) {
  ScriptedServer server([](const std::vector<std::string>& command) -> std::string {
    if (command[0] == "BAD") return "-ERR unknown command 'BAD'\r\n";
    return "?garbage\r\n";
  });
  Client client = rt::block_on(Client::connect(server.url()));
  Error response = failure_of([&] { rt::block_on(client.command("BAD")); });
  EXPECT_EQ(response.kind(), Error::Kind::Response);
  EXPECT_STREQ(response.what(), "ERR unknown command 'BAD' - ResponseError");
  EXPECT_EQ(failure_of([&] { rt::block_on(client.command("OTHER")); }).kind(), Error::Kind::Protocol);
  std::vector<Reply> replies = rt::block_on(client.pipeline({{"BAD"}, {"BAD"}}));  // errors stay data here
  EXPECT_EQ(replies, (std::vector<Reply>{Reply::error("ERR unknown command 'BAD'"), Reply::error("ERR unknown command 'BAD'")}));
}

TEST(ClientScripted, HandshakeAuthenticatesAndSelectsWithoutShowingThePassword) {
  ScriptedServer server([](const std::vector<std::string>& command) -> std::string {
    if (command[0] == "AUTH") return command.back() == "right" ? "+OK\r\n" : "-WRONGPASS invalid username-password pair\r\n";
    return "+OK\r\n";
  });
  rt::block_on(Client::connect(server.url().replace(0, 8, "redis://al:right@") + "/3"));
  auto commands = server.commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], (std::vector<std::string>{"AUTH", "al", "right"}));
  EXPECT_EQ(commands[1], (std::vector<std::string>{"SELECT", "3"}));

  std::string wrong_url = server.url().replace(0, 8, "redis://:t0psecret@");
  Error refused = failure_of([&] { rt::block_on(Client::connect(wrong_url)); });
  EXPECT_EQ(refused.kind(), Error::Kind::Response);
  EXPECT_EQ(std::string(refused.what()).find("t0psecret"), std::string::npos) << refused.what();
}

// A user whose connection time-out covers the handshake gives it that time, not one reply's.
TEST(ClientScripted, AHandshakeTimeoutReplacesTheResponseTimeoutForTheHandshake) {
  ScriptedServer server([](const std::vector<std::string>& command) -> std::string {
    if (command[0] == "SELECT") std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a slow server
    return "+OK\r\n";
  });
  ClientOptions options;
  options.response_timeout = std::chrono::milliseconds(50);
  Error slow = failure_of([&] { rt::block_on(Client::connect(server.url() + "/2", options)); });
  EXPECT_NE(std::string(slow.what()).find("(response timeout 50 ms)"), std::string::npos) << slow.what();

  options.handshake_timeout = std::chrono::milliseconds(60'000);
  rt::block_on(DedicatedConnection::open(ConnectionSettings::parse(server.url() + "/2"), options));
  options.handshake_timeout = std::chrono::milliseconds(50);
  Error bounded = failure_of(
      [&] { rt::block_on(DedicatedConnection::open(ConnectionSettings::parse(server.url() + "/2"), options)); });
  EXPECT_NE(std::string(bounded.what()).find("to finish the handshake (handshake timeout 50 ms)"), std::string::npos)
      << bounded.what();
}

TEST(Client, ConnectionRefusedNamesTheEndpointOnly) {
  int free_port = 0;
  {
    ScriptedServer probe([](const std::vector<std::string>&) { return std::string(); });
    free_port = probe.port();
  }
  Error refused = failure_of([&] { rt::block_on(Client::connect("redis://:hunter2@127.0.0.1:" + std::to_string(free_port))); });
  EXPECT_EQ(refused.kind(), Error::Kind::Io);
  EXPECT_NE(std::string(refused.what()).find("127.0.0.1:" + std::to_string(free_port)), std::string::npos);
  EXPECT_EQ(std::string(refused.what()).find("hunter2"), std::string::npos);
  EXPECT_EQ(failure_of([&] { rt::block_on(Client::connect("rediss://h")); }).kind(), Error::Kind::InvalidClientConfig);
}

// ---- against the real server of the test run ----

class ClientLive : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<std::string> url = testing::test_redis_url();
    if (!url) GTEST_SKIP() << testing::kNoRedisServer;
    url_ = *url;
    prefix_ = "ploven-test:" + codec::Uuid::new_v4().to_string() + ":";
  }
  void TearDown() override {
    if (url_.empty()) return;
    Client client = rt::block_on(Client::connect(url_));
    for (const std::string& key : rt::block_on(client.scan(prefix_ + "*"))) rt::block_on(client.command("DEL", key));
  }

  std::string url_;
  std::string prefix_;
};

TEST_F(ClientLive, CommandsPipelinesAndBinaryValues) {
  Client client = rt::block_on(Client::connect(url_));
  const std::string key = prefix_ + "k";
  const std::string value("a\0\r\nb\xff", 6);
  EXPECT_EQ(rt::block_on(client.command("SET", key, value)), Reply::status("OK"));
  EXPECT_EQ(rt::block_on(client.command("GET", key)), Reply::bulk(value));
  EXPECT_TRUE(rt::block_on(client.command("GET", prefix_ + "missing")).is_nil());
  std::vector<Reply> replies = rt::block_on(client.pipeline({{"INCR", prefix_ + "n"}, {"INCRBY", prefix_ + "n", "4"}, {"HGET", key, "f"}}));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], Reply::integer(1));
  EXPECT_EQ(replies[1], Reply::integer(5));
  EXPECT_TRUE(replies[2].is_error());  // WRONGTYPE, kept as data in a pipeline
  EXPECT_EQ(rt::block_on(client.command("DEL", key)), Reply::integer(1));
}

TEST_F(ClientLive, ManyTasksShareThePool) {
  Client client = rt::block_on(Client::connect(url_));
  rt::block_on([](Client c, std::string prefix) -> rt::Task<void> {
    rt::TaskSet<void> tasks;
    for (int i = 0; i < 200; ++i) {
      tasks.spawn([](Client c, std::string key) -> rt::Task<void> {
        co_await c.command("SET", key, key);
        Reply back = co_await c.command("GET", key);
        if (back.text() != key) throw std::runtime_error("crossed replies");
      }(c, prefix + std::to_string(i)));
    }
    while (auto done = co_await tasks.join_next()) done->get();
  }(client, prefix_));
  EXPECT_EQ(rt::block_on(client.scan(prefix_ + "*", 10)).size(), 200u);
}

}  // namespace
}  // namespace ploven::valkey
