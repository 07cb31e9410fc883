#include "net/grpc_base.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/runtime/runtime.h"

namespace ploven::net {
namespace {

template <class T>
T run(rt::Task<T> task) {
  return rt::block_on(std::move(task));
}

// A server whose one unary method answers with the payload that its request asks for: "size N" gives N
// bytes, anything else a status whose message echoes the request's authorization and the request.
ServiceRoutes echoing_routes() {
  ServiceRoutes routes;
  routes.is_unary = [](std::string_view) { return true; };
  routes.handle = [](ServerCall call) -> rt::Task<ServerReply> {
    if (call.payload.starts_with("size ")) {
      co_return ServerReply{{}, std::string(std::stoul(call.payload.substr(5)), 'x')};
    }
    std::string authorization;
    for (const auto& [key, value] : call.metadata) {
      if (key == "authorization") authorization = value;
    }
    co_return ServerReply{{7, "refused " + authorization + " for " + call.payload}, {}};
  };
  return routes;
}

class GrpcBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = GrpcServer::start("127.0.0.1:0", echoing_routes(), std::nullopt);
    ASSERT_NE(server, nullptr);
  }
  std::shared_ptr<GrpcChannel> channel(int max_receive_bytes = kDefaultMaxReceiveBytes) const {
    auto made = GrpcChannel::create("127.0.0.1:" + std::to_string(server->port()), std::nullopt, std::nullopt,
                                    max_receive_bytes);
    EXPECT_TRUE(run(made->connect()));
    return made;
  }
  std::unique_ptr<GrpcServer> server;
};

TEST_F(GrpcBaseTest, RefusesAReplyOverTheReceiveLimitAndStaysUsable) {
  auto client = channel(1000);
  EXPECT_EQ(run(client->unary("/s/m", "size 990", {})).payload.size(), 990u);  // the envelope adds 3 bytes
  const UnaryOutcome refused = run(client->unary("/s/m", "size 1000", {}));
  EXPECT_EQ(refused.status.code, 8);
  EXPECT_EQ(refused.status.message, "Received message larger than max (1003 vs. 1000)");
  EXPECT_EQ(run(client->unary("/s/m", "size 5", {})).payload, "xxxxx");
  // The default is gRPC's own 4 MiB.
  EXPECT_EQ(run(channel()->unary("/s/m", "size 4194304", {})).status.code, 8);
}

TEST_F(GrpcBaseTest, TheServerRefusesARequestOverItsLimit) {
  auto small = GrpcServer::start("127.0.0.1:0", echoing_routes(), std::nullopt, 1000);
  ASSERT_NE(small, nullptr);
  auto client = GrpcChannel::create("127.0.0.1:" + std::to_string(small->port()), std::nullopt);
  const UnaryOutcome refused = run(client->unary("/s/m", std::string(1000, 'r'), {}));
  EXPECT_EQ(refused.status.code, 8);
  EXPECT_EQ(refused.status.message, "Received message larger than max (1003 vs. 1000)");
  EXPECT_EQ(run(client->unary("/s/m", "size 3", {})).payload, "xxx");
}

TEST_F(GrpcBaseTest, AStatusEchoingTheCallsCredentialsIsRedactedAndCut) {
  auto client = channel();
  const UnaryOutcome echoed = run(client->unary("/s/m", "me", {{"authorization", "Bearer tok-0123456789"}}));
  EXPECT_EQ(echoed.status.message, "refused <redacted> for me");
  const UnaryOutcome bare = run(client->unary("/s/m", "tok-0123456789", {}));  // nothing sent: nothing to hide
  EXPECT_EQ(bare.status.message, "refused  for tok-0123456789");
  const UnaryOutcome long_one = run(client->unary("/s/m", std::string(5000, 'z'), {}));
  EXPECT_EQ(long_one.status.message, "refused  for " + std::string(4096 - 13, 'z') + " ... [truncated 917 bytes]");
}

// A client's readiness step while its server is away and after it has come back on the same port: the
// call fails as not ready, and once the server is back the channel left in failure is replaced by a fresh
// one that takes the very next call.
TEST_F(GrpcBaseTest, TheReadinessStepFailsWhileTheServerIsAwayAndRedialsOnceItIsBack) {
  const int port = server->port();
  const ChannelRecipe recipe{"127.0.0.1:" + std::to_string(port), std::nullopt, KeepAlive{}, kDefaultMaxReceiveBytes};
  std::shared_ptr<GrpcChannel> client = channel();
  EXPECT_EQ(run(make_ready(client, recipe)), std::nullopt);
  EXPECT_EQ(run(client->unary("/s/m", "size 2", {})).payload, "xx");

  server.reset();
  // This call may still find the connection up and fail on it; the step after it finds none.
  (void)run(client->unary("/s/m", "size 2", {}));
  const std::optional<GrpcStatus> not_ready = run(make_ready(client, recipe));
  ASSERT_TRUE(not_ready.has_value());
  EXPECT_EQ(not_ready->code, 2);
  EXPECT_EQ(not_ready->message, "Service was not ready: transport error");
  EXPECT_EQ(client->state(), GrpcChannel::State::Failed);

  server = GrpcServer::start("127.0.0.1:" + std::to_string(port), echoing_routes(), std::nullopt);
  ASSERT_NE(server, nullptr);
  const std::shared_ptr<GrpcChannel> failed = client;
  EXPECT_EQ(run(make_ready(client, recipe)), std::nullopt);
  EXPECT_NE(client, failed);
  EXPECT_EQ(client->state(), GrpcChannel::State::Ready);
  EXPECT_EQ(run(client->unary("/s/m", "size 3", {})).payload, "xxx");
}

// Field 1 is taken only as a length-delimited field; other fields are skipped by their wire type.
TEST(GrpcEnvelope, DecodesFieldOneOnlyWhenLengthDelimited) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> payload;
  };
  const Case cases[] = {
      {"field 1 length-delimited", "\x0A\x02hi"s, "hi"},
      {"empty message", ""s, ""},
      {"a later field 1 replaces an earlier one", "\x0A\x01" "a\x0A\x01" "b"s, "b"},
      {"field 1 as a varint (wire type 0)", "\x08\x05"s, std::nullopt},
      {"field 1 as a fixed 64-bit value (wire type 1)", "\x09" "12345678"s, std::nullopt},
      {"field 1 as a group (wire types 3 and 4)", "\x0B\x0C"s, std::nullopt},
      {"field 1 as a fixed 32-bit value (wire type 5)", "\x0D" "1234"s, std::nullopt},
      {"field 1 as a varint after a good field 1", "\x0A\x02hi\x08\x05"s, std::nullopt},
      {"wire type 6", "\x0E\x00"s, std::nullopt},
      {"wire type 7", "\x0F\x00"s, std::nullopt},
      {"field number 0", "\x02\x00"s, std::nullopt},
      {"field 2 varint, skipped", "\x10\x05\x0A\x02hi"s, "hi"},
      {"field 2 fixed 64-bit, skipped", "\x11" "12345678" "\x0A\x02hi"s, "hi"},
      {"field 2 length-delimited, skipped", "\x0A\x02hi\x12\x01x"s, "hi"},
      {"field 3 group holding a field 1, skipped", "\x1B\x08\x01\x1C\x0A\x02hi"s, "hi"},
      {"field 2 fixed 32-bit, skipped", "\x15" "1234" "\x0A\x02hi"s, "hi"},
      {"length past the end", "\x0A\x05hi"s, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_envelope(c.bytes), c.payload) << c.what;
  }
}

}  // namespace
}  // namespace ploven::net
