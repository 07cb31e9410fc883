// A gRPC channel made before fork() is refused in the child, naming its target, and serves the parent on.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/grpc_base.h"
#include "platform/runtime/fork.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/forked_child.h"

namespace ploven::net {
namespace {

TEST(GrpcFork, AChannelOfTheParentIsRefusedInTheChildByItsTarget) {
  // The test needs a child that can start threads; where that is impossible it is skipped with the
  // reason given.
  if (const char* why = test_support::forked_children_cannot_start_threads()) GTEST_SKIP() << why;
  ServiceRoutes routes;
  routes.is_unary = [](std::string_view) { return true; };
  routes.handle = [](ServerCall call) -> rt::Task<ServerReply> { co_return ServerReply{{}, "echo " + call.payload}; };
  auto server = GrpcServer::start("127.0.0.1:0", std::move(routes), std::nullopt);
  ASSERT_NE(server, nullptr);
  const std::string target = "127.0.0.1:" + std::to_string(server->port());
  auto channel = GrpcChannel::create(target, std::nullopt);
  // Connecting before the fork makes the child inherit a channel that is already in use.
  ASSERT_TRUE(rt::block_on(channel->connect()));

  // The child reports through its exit status: 0 for the expected refusal, 2 for a
  // ForkedChildError with another text, 3 when the call returned normally.
  EXPECT_EQ(test_support::in_forked_child([&] {
              try {
                (void)rt::block_on(channel->unary("/t.S/M", "hi", {}));
              } catch (const rt::ForkedChildError& error) {
                // find() == 0 compares only the beginning, so the message may go on after these
                // words.
                return std::string(error.what()).find("the gRPC channel to " + target + " was opened before os.fork()") == 0
                           ? 0
                           : 2;
              }
              return 3;
            }),
            "status 0");
  // The same channel object is used again after the child has ended, which shows that the fork and
  // the refusal left the parent's connection working.
  const UnaryOutcome outcome = rt::block_on(channel->unary("/t.S/M", "hi", {}));
  EXPECT_EQ(outcome.status.code, 0);
  EXPECT_EQ(outcome.payload, "echo hi");
}

}  // namespace
}  // namespace ploven::net
