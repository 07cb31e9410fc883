#include "net/grpc_base.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ploven::net
