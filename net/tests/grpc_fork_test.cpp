// A gRPC channel made before fork() is refused in the child, naming its target, and serves the parent on.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "net/grpc_base.h"
#include "platform/runtime/fork.h"
#include "platform/runtime/runtime.h"

namespace ploven::net {
namespace {

TEST(GrpcFork, AChannelOfTheParentIsRefusedInTheChildByItsTarget) {
  ServiceRoutes routes;
  routes.is_unary = [](std::string_view) { return true; };
  routes.handle = [](ServerCall call) -> rt::Task<ServerReply> { co_return ServerReply{{}, "echo " + call.payload}; };
  auto server = GrpcServer::start("127.0.0.1:0", std::move(routes), std::nullopt);
  ASSERT_NE(server, nullptr);
  const std::string target = "127.0.0.1:" + std::to_string(server->port());
  auto channel = GrpcChannel::create(target, std::nullopt);
  ASSERT_TRUE(rt::block_on(channel->connect()));

  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);
    int status = 1;
    try {
      (void)rt::block_on(channel->unary("/t.S/M", "hi", {}));
    } catch (const rt::ForkedChildError& error) {
      const std::string text = error.what();
      status = text.find("the gRPC channel to " + target + " was opened before os.fork()") == 0 ? 0 : 2;
    } catch (...) {
      status = 3;
    }
    ::_exit(status);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const UnaryOutcome outcome = rt::block_on(channel->unary("/t.S/M", "hi", {}));
  EXPECT_EQ(outcome.status.code, 0);
  EXPECT_EQ(outcome.payload, "echo hi");
}

}  // namespace
}  // namespace ploven::net
