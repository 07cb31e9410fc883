// TCP and Unix-domain sockets against real sockets on this machine.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/runtime/net.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace ploven::rt {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds the fixture anew for each test, so every test gets its own runtime with four
// workers, and no task or socket of one test meets those of another.
class NetTest : public ::testing::Test {
 protected:
  Runtime runtime{Runtime::Options{.worker_threads = 4}};
};

/// Reads until the peer closes.
template <class S>
Task<std::string> read_to_end(S& stream) {
  std::string out;
  char buffer[4096];
  for (;;) {
    size_t n = co_await stream.read_some(std::span<char>(buffer, sizeof buffer));
    // A read of zero bytes is the peer's end of stream, the only normal way out of this loop. A
    // peer that keeps its sending side open leaves the caller waiting here.
    if (n == 0) co_return out;
    out.append(buffer, n);
  }
}

/// Echoes one connection back, then closes it.
template <class S>
Task<void> echo_once(S stream) {
  // The whole input is held before the first byte goes back, so a client must shut down its
  // sending side before it can expect an answer. The stream is taken by value: the coroutine owns
  // it until the echo is done.
  std::string received = co_await read_to_end(stream);
  co_await stream.write_all(received);
  stream.shutdown();
}

TEST_F(NetTest, TcpEchoOfALargePayload) {
  auto body = []() -> Task<void> {
    TcpListener listener = TcpListener::bind("127.0.0.1", 0);
    uint16_t port = listener.local_address().port;
    EXPECT_NE(port, 0);
    // The task borrows the listener by reference, so the body has to await it before the listener
    // goes out of scope. The lambda captures nothing, which lets its coroutine outlive the
    // closure.
    auto server = [](TcpListener& listener) -> Task<void> { co_await echo_once(co_await listener.accept()); };
    JoinHandle<void> serving = spawn(server(listener));
    TcpStream client = co_await TcpStream::connect("127.0.0.1", port);
    client.set_nodelay(true);
    EXPECT_EQ(client.peer_address().port, port);
    // Large enough to fill the socket buffers, so both sides wait for readiness.
    std::string payload(8 << 20, '\0');
    // The letters repeat every 26 bytes, so a lost or misplaced 4096-byte block shows: 4096 % 26
    // is 14, which shifts all that follows by 14 letters.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    auto writer = [](TcpStream& stream, const std::string& data) -> Task<void> {
      co_await stream.write_all(data);
      // Ends only the sending direction: the server's read_to_end returns and the echo starts,
      // while this client can still read it. Without this call both ends would wait for each
      // other.
      stream.shutdown();
    };
    JoinHandle<void> writing = spawn(writer(client, payload));  // writes while this task reads
    std::string echoed = co_await read_to_end(client);
    co_await writing;
    co_await serving;
    EXPECT_EQ(echoed.size(), payload.size());
    // Compared inside EXPECT_TRUE, a mismatch does not print two strings of 8 MiB each.
    EXPECT_TRUE(echoed == payload);
  };
  runtime.block_on(body());
}

TEST_F(NetTest, ConnectionRefusedIsAnIoError) {
  auto body = []() -> Task<void> {
    uint16_t port;
    {
      TcpListener listener = TcpListener::bind("127.0.0.1", 0);
      port = listener.local_address().port;
    }  // closed: nothing listens there now
    try {
      co_await TcpStream::connect("127.0.0.1", port);
      ADD_FAILURE() << "connect should fail";
    } catch (const IoError& error) {
      // The error has to name the address that was tried, as host:port, and to keep the system's
      // errno as its code.
      EXPECT_NE(std::string(error.what()).find("127.0.0.1:" + std::to_string(port)), std::string::npos) << error.what();
      EXPECT_EQ(error.code().value(), ECONNREFUSED);
    }
  };
  runtime.block_on(body());
}

TEST_F(NetTest, ResolveNamesAndNumericAddresses) {
  auto body = []() -> Task<void> {
    auto numeric = co_await resolve("127.0.0.1", 80);
    EXPECT_EQ(numeric, (std::vector<SocketAddress>{{"127.0.0.1", 80}}));
    auto named = co_await resolve("localhost", 6379);
    EXPECT_FALSE(named.empty());
    for (const auto& address : named) EXPECT_EQ(address.port, 6379);
    // The top-level name "invalid" is reserved never to exist, so this lookup fails on any
    // properly set up resolver.
    EXPECT_THROW(co_await resolve("no-such-host.invalid", 1), IoError);
  };
  runtime.block_on(body());
}

TEST_F(NetTest, AbortingATaskWaitingOnAReadLeavesTheSocketUsable) {
  auto body = []() -> Task<void> {
    TcpListener listener = TcpListener::bind("127.0.0.1", 0);
    uint16_t port = listener.local_address().port;
    TcpStream client = co_await TcpStream::connect("127.0.0.1", port);
    TcpStream server = co_await listener.accept();
    auto reader = [](TcpStream& stream) -> Task<size_t> {
      char buffer[16];
      co_return co_await stream.read_some(std::span<char>(buffer, sizeof buffer));
    };
    JoinHandle<size_t> waiting = spawn(reader(client));
    // The server has sent nothing yet, so the read cannot finish by itself; the pause gives it
    // time to start waiting before the abort.
    co_await sleep(5ms);
    waiting.abort();
    EXPECT_THROW(co_await waiting, Cancelled);
    // A read that times out is cancelled the same way.
    auto timed_out = co_await timeout(5ms, reader(client));
    EXPECT_FALSE(timed_out.has_value());
    // Sent only after both cancelled reads are over: had either stayed registered on the socket,
    // it could swallow these bytes or block the read below.
    co_await server.write_all("ping");
    char buffer[16];
    size_t n = co_await client.read_some(std::span<char>(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer, n), "ping");
  };
  runtime.block_on(body());
}

TEST_F(NetTest, UnixDomainEcho) {
  auto body = []() -> Task<void> {
    auto dir = std::filesystem::temp_directory_path() / ("ploven-net-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string path = (dir / "echo.sock").string();
    // A socket file left by an earlier process with the same id would make bind fail, as the
    // second bind below does.
    std::filesystem::remove(path);
    UnixListener listener = UnixListener::bind(path);
    auto server = [](UnixListener& listener) -> Task<void> { co_await echo_once(co_await listener.accept()); };
    JoinHandle<void> serving = spawn(server(listener));
    UnixStream client = co_await UnixStream::connect(path);
    co_await client.write_all("over a unix socket");
    client.shutdown();
    EXPECT_EQ(co_await read_to_end(client), "over a unix socket");
    co_await serving;
    EXPECT_THROW(UnixListener::bind(path), IoError);  // the path is taken
    std::filesystem::remove_all(dir);
  };
  runtime.block_on(body());
}

TEST_F(NetTest, ClosedStreamsRefuseIo) {
  auto body = []() -> Task<void> {
    TcpStream never;
    char buffer[4];
    // A stream that was never connected throws instead of returning 0, which read_to_end would
    // take for a normal end.
    EXPECT_THROW(co_await never.read_some(std::span<char>(buffer, 4)), IoError);
    EXPECT_THROW(co_await never.write_all("x"), IoError);
  };
  runtime.block_on(body());
}

}  // namespace
}  // namespace ploven::rt
