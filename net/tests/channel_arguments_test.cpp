#include "net/channel_arguments.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <map>
#include <string>

#include "platform/runtime/runtime.h"

namespace ploven::net {
namespace {

// The integer and pointer arguments by key.
struct ReadBack {
  std::map<std::string, int> integers;
  std::map<std::string, void*> pointers;
};

ReadBack read_back(const grpc::ChannelArguments& arguments) {
  grpc_channel_args raw;
  arguments.SetChannelArgs(&raw);
  ReadBack out;
  for (std::size_t i = 0; i < raw.num_args; ++i) {
    const grpc_arg& arg = raw.args[i];
    if (arg.type == GRPC_ARG_INTEGER) out.integers[arg.key] = arg.value.integer;
    if (arg.type == GRPC_ARG_POINTER) out.pointers[arg.key] = arg.value.pointer.p;
  }
  return out;
}

TEST(ChannelArgumentsTest, KeepAlivePingsEveryTwentySecondsAlsoWhileIdleAndSetsTcpKeepAlive) {
  const ReadBack kept = read_back(client_channel_arguments(std::nullopt, KeepAlive{}, kDefaultMaxReceiveBytes));
  EXPECT_EQ(kept.integers.at(GRPC_ARG_KEEPALIVE_TIME_MS), 20'000);
  EXPECT_EQ(kept.integers.at(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS), 1);
  EXPECT_EQ(kept.integers.at(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA), 0);
  EXPECT_EQ(kept.integers.count(GRPC_ARG_KEEPALIVE_TIMEOUT_MS), 0u);  // gRPC's own default
  EXPECT_EQ(kept.pointers.count(GRPC_ARG_SOCKET_MUTATOR), 1u);
  EXPECT_EQ(kept.integers.at(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH), kDefaultMaxReceiveBytes);

  const ReadBack plain = read_back(client_channel_arguments(std::nullopt, std::nullopt, 1000));
  EXPECT_EQ(plain.integers.count(GRPC_ARG_KEEPALIVE_TIME_MS), 0u);
  EXPECT_EQ(plain.integers.count(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS), 0u);
  EXPECT_EQ(plain.pointers.count(GRPC_ARG_SOCKET_MUTATOR), 0u);
  EXPECT_EQ(plain.integers.at(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH), 1000);
}

// The keep-alive settings of this process's TCP socket connected to `port`:
// {SO_KEEPALIVE, TCP_KEEPIDLE}, or {-1, -1} when there is none.
std::pair<int, int> client_socket_keep_alive(int port) {
  std::pair<int, int> found{-1, -1};
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return found;
  while (dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (fd <= 2 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    // gRPC may connect through a dual-stack socket: the IPv4 address then comes mapped into IPv6.
    int peer_port = -1;
    if (peer.ss_family == AF_INET) peer_port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6) peer_port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    if (peer_port != port) continue;
    int on = 0;
    int idle = 0;
    socklen_t size = sizeof on;
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &size);
    size = sizeof idle;
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size);
    found = {on, idle};
  }
  closedir(fds);
  return found;
}

ServiceRoutes no_routes() {
  ServiceRoutes routes;
  routes.is_unary = [](std::string_view) { return true; };
  routes.handle = [](ServerCall) -> rt::Task<ServerReply> { co_return ServerReply{}; };
  return routes;
}

TEST(ChannelArgumentsTest, TheConnectionOfAKeptAliveChannelHasTcpKeepAliveOn) {
  auto kept_server = GrpcServer::start("127.0.0.1:0", no_routes(), std::nullopt);
  auto plain_server = GrpcServer::start("127.0.0.1:0", no_routes(), std::nullopt);
  ASSERT_TRUE(kept_server && plain_server);
  auto kept = GrpcChannel::create("127.0.0.1:" + std::to_string(kept_server->port()), std::nullopt, KeepAlive{});
  auto plain = GrpcChannel::create("127.0.0.1:" + std::to_string(plain_server->port()), std::nullopt);
  ASSERT_TRUE(rt::block_on(kept->connect()));
  ASSERT_TRUE(rt::block_on(plain->connect()));
  EXPECT_EQ(client_socket_keep_alive(kept_server->port()), std::make_pair(1, 30));
  EXPECT_EQ(client_socket_keep_alive(plain_server->port()).first, 0);
}

}  // namespace
}  // namespace ploven::net
