/*
 * Follows the keep-alive settings of a client channel through three depths: the gRPC argument
 * list, the options on the connected TCP socket, and the frames on the wire. The first test
 * flattens the arguments into maps and compares them. The second connects to two local servers and
 * inspects this process's own descriptors through /proc, so it needs Linux. The third puts a
 * hand-written HTTP/2 peer on a separate thread and waits for PING frames while no call is open.
 */
#include "net/channel_arguments.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "platform/runtime/runtime.h"
#include "platform/testing/loopback.h"

namespace ploven::net {
namespace {

// The integer and pointer arguments by key.
struct ReadBack {
  std::map<std::string, int> integers;
  std::map<std::string, void*> pointers;
};

// SetChannelArgs fills `raw` with pointers into storage owned by `arguments`, so the loop copies
// keys and integers out while that object lives. The pointer values are copied without ownership.
// Callers here pass a temporary, so they may test only whether a pointer is present, not follow
// it.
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
  // In gRPC, 0 lifts the cap on pings sent without data in between. With a cap, an idle channel
  // would stop pinging after a few.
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
    // "." and ".." turn into 0 here and are dropped below by the `fd <= 2` test together with the
    // standard streams.
    const int fd = std::atoi(entry->d_name);
    sockaddr_storage peer{};
    // getpeername overwrites the length, so it has to start at the full buffer size for each
    // descriptor.
    socklen_t length = sizeof peer;
    // This call fails for files, for the directory handle itself and for listening sockets, which
    // leaves only connected sockets.
    if (fd <= 2 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    // gRPC may connect through a dual-stack socket: the IPv4 address then comes mapped into IPv6.
    int peer_port = -1;
    if (peer.ss_family == AF_INET) peer_port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6) peer_port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    // The servers run in this same process, so both ends of a connection are in the table. The
    // accepted end has the client's ephemeral port as its peer; only the client's end has `port`
    // there.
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

// Routes that let a server start: the test using them opens connections but no call, so the
// handler's empty reply is not looked at.
ServiceRoutes no_routes() {
  ServiceRoutes routes;
  routes.is_unary = [](std::string_view) { return true; };
  routes.handle = [](ServerCall) -> rt::Task<ServerReply> { co_return ServerReply{}; };
  return routes;
}

TEST(ChannelArgumentsTest, TheConnectionOfAKeptAliveChannelHasTcpKeepAliveOn) {
  // Two servers give two ports, which is how the socket search tells the kept-alive connection
  // from the plain one.
  auto kept_server = GrpcServer::start("127.0.0.1:0", no_routes(), std::nullopt);
  auto plain_server = GrpcServer::start("127.0.0.1:0", no_routes(), std::nullopt);
  ASSERT_TRUE(kept_server && plain_server);
  auto kept = GrpcChannel::create("127.0.0.1:" + std::to_string(kept_server->port()), std::nullopt, KeepAlive{});
  auto plain = GrpcChannel::create("127.0.0.1:" + std::to_string(plain_server->port()), std::nullopt);
  ASSERT_TRUE(rt::block_on(kept->connect()));
  ASSERT_TRUE(rt::block_on(plain->connect()));
  // The sockets exist only once connect() has finished, and both channels must still be alive
  // here. The pair means that keep-alive is on and the first probe comes after 30 idle seconds.
  EXPECT_EQ(client_socket_keep_alive(kept_server->port()), std::make_pair(1, 30));
  // Only the switch is compared: TCP_KEEPIDLE reads back the system's default even on a socket
  // with keep-alive off.
  EXPECT_EQ(client_socket_keep_alive(plain_server->port()).first, 0);
}


// Reads exactly `size` bytes; false at the end of the stream or on an error.
bool read_exactly(int fd, char* out, std::size_t size) {
  // recv may return fewer bytes than asked for, so the loop moves on by what came: a 9-byte header
  // arriving as 4 and 5 bytes takes two rounds.
  while (size > 0) {
    const ssize_t got = recv(fd, out, size, 0);
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// A bare HTTP/2 peer on `listener`: takes one connection, answers the client's settings and counts the
// PING frames that come (answering each) until `wanted` have come while no call was opened. Gives what
// went wrong, or nothing.
std::string count_idle_pings(int listener, int wanted) {
  const int peer = accept(listener, nullptr, nullptr);
  if (peer < 0) return "accept failed";
  timeval limit{20, 0};  // a client that never pings fails the test instead of hanging it
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string failure;
  char preface[24];
  // Two 9-byte frame headers with empty bodies. Both have length 0, type 4 and stream 0; the
  // second has flag 1, the ACK.
  const char settings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0};  // SETTINGS, then its ACK
  if (!read_exactly(peer, preface, sizeof preface)) failure = "no preface";
  if (failure.empty() && send(peer, settings, sizeof settings, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof settings)) {
    failure = "settings not sent";
  }
  int pings = 0;
  while (failure.empty() && pings < wanted) {
    char header[9];
    if (!read_exactly(peer, header, sizeof header)) {
      failure = "the connection ended after " + std::to_string(pings) + " pings";
      break;
    }
    // The length is 24 bits, high byte first: bytes 0, 1, 4 give 256 + 4 = 260. The casts to
    // uint8_t keep a byte above 0x7F from being sign-extended where char is signed.
    const std::size_t size = (std::size_t(std::uint8_t(header[0])) << 16) |
                             (std::size_t(std::uint8_t(header[1])) << 8) | std::uint8_t(header[2]);
    // The body is read even for frames that are ignored; otherwise the next header would be taken
    // from the middle of this one.
    std::string body(size, '\0');
    if (!read_exactly(peer, body.data(), size)) {
      failure = "a frame cut short";
      break;
    }
    const int type = header[3];
    if (type == 1) failure = "a HEADERS frame: a call was opened";
    // Type 6 is PING, and flag 1 marks an acknowledgement, which is not counted.
    if (type == 6 && (header[4] & 1) == 0 && size == 8) {
      ++pings;
      // 9 header bytes (length 8, type 6, ACK flag, stream 0) and the 8 bytes of the ping, which
      // HTTP/2 requires to come back unchanged. Without an answer the client's keep-alive would
      // time out and close the connection.
      char ack[17] = {0, 0, 8, 6, 1, 0, 0, 0, 0};
      std::copy(body.begin(), body.end(), ack + 9);
      send(peer, ack, sizeof ack, MSG_NOSIGNAL);
    }
  }
  close(peer);
  return failure;
}

TEST(ChannelArgumentsTest, AKeptAliveChannelPingsWhileNoCallIsOpen) {
  const test_support::LoopbackListener listener = test_support::listen_on_loopback(1);
  std::string failure;
  // The thread writes `failure` through a reference, so the string may be read only after join().
  // The descriptor is copied, and the listener is closed after the join as well.
  std::thread peer([&failure, fd = listener.fd] { failure = count_idle_pings(fd, 2); });
  auto channel = GrpcChannel::create("127.0.0.1:" + std::to_string(listener.port), std::nullopt,
                                     KeepAlive{100, 30});
  // EXPECT and not ASSERT: leaving the test early would destroy a thread that is still joinable,
  // which terminates the process.
  EXPECT_TRUE(rt::block_on(channel->connect()));
  peer.join();
  EXPECT_EQ(failure, "");
  close(listener.fd);
}

}  // namespace
}  // namespace ploven::net
