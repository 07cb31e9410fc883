// Sockets for tasks. Reads, writes and accepts are tried at once on non-blocking sockets; only when
// the socket is not ready does the task wait, for readiness reported by the runtime's reactor thread.
// Connects use Asio's asynchronous connect. Completion handlers run on the reactor thread and do
// nothing but wake the waiting task, so a cancelled wait (its awaiter destroyed) is safe: the handler
// finds the shared state, not the awaiter.

#include "platform/runtime/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/connect.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/socket_base.hpp>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/runtime/detail/reactor.h"
#include "platform/runtime/runtime.h"

namespace ploven::rt {
namespace detail {
namespace {

using GenericSocket = asio::generic::stream_protocol::socket;
using GenericAcceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;

// Sockets and acceptors opened here belong to the current runtime's reactor, so their completions
// arrive on its thread.
asio::io_context& reactor_context() { return current_or_fatal().reactor().context(); }

// Errors that mean "not now" rather than "broken". An interrupted call goes through the readiness
// wait too, which ends at once if the socket is already ready.
bool is_retryable(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted;
}

// Keeps the error code beside the text, so that a caller such as `TcpStream::connect` can pass
// both on.
[[noreturn]] void fail(const std::string& what, const std::error_code& ec) { throw IoError(what + ": " + ec.message(), ec); }

// The buffer is sized for the longest IPv6 text, so IPv4 fits too. Ports are stored in network
// byte order: the bytes 0x1F 0x90 become 8080. Another family, such as a Unix-domain address,
// gives an empty host, which `lookup` uses to skip the entry.
SocketAddress to_address(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return SocketAddress{text, ntohs(v4->sin_port)};
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return SocketAddress{text, ntohs(v6->sin6_port)};
  }
  return SocketAddress{};
}

std::string describe(const SocketAddress& address) {
  bool v6 = address.host.find(':') != std::string::npos;
  return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

/// Waits for one Asio completion (a readiness wait or a connect) and wakes the task.
class AsioWait {
 public:
  // `start` runs when the wait is awaited and receives the completion handler; `cancel` runs only
  // if the wait is destroyed before that handler has. The callables passed here refer to a socket
  // by reference, so the socket must outlive the wait.
  template <class StartFn, class CancelFn>
  AsioWait(StartFn start, CancelFn cancel) : start_(std::move(start)), cancel_(std::move(cancel)) {}
  // A moved-from wait has a null `state_`, so its destructor cancels nothing.
  AsioWait(AsioWait&&) = default;
  AsioWait(const AsioWait&) = delete;
  AsioWait& operator=(const AsioWait&) = delete;
  // A wait that was never awaited has no state and nothing to undo. Otherwise the lock settles the
  // race with the handler: either it has already taken the waker, or it will find none and wake
  // nobody.
  ~AsioWait() {
    if (!state_) return;
    bool pending;
    {
      std::lock_guard lock(state_->lock);
      // A finished wait must not call `cancel_`: that cancels everything outstanding on the
      // socket, including a wait for the other direction.
      pending = !state_->done;
      state_->waker = {};
    }
    if (pending) cancel_();  // the handler still runs (with operation_aborted) and finds no waker
  }

  // Never ready up front: readers, writers and accepts come here only after a try has failed, and
  // a connect has to be started first.
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiting) {
    state_ = std::make_shared<State>();
    // Stored before `start_`, because the handler may run on the reactor thread before `start_`
    // returns. Without a waker it would only record its result, and the task would sleep on.
    state_->waker = Waker(suspend_here(awaiting));
    start_([state = state_](std::error_code ec) {
      TaskRef wake;
      {
        std::lock_guard lock(state->lock);
        state->done = true;
        state->result = ec;
        if (state->waker) {
          // Fired under the lock but woken after it is released, since the woken task takes the
          // same lock in `await_resume`.
          wake = state->waker.fire();
          state->waker = {};
        }
      }
      std::move(wake).wake();
    });
    return true;
  }
  // Returns the error instead of throwing, so that callers can tell an aborted wait from a real
  // failure. The lock makes the result written on the reactor thread visible here.
  std::error_code await_resume() {
    std::lock_guard lock(state_->lock);
    return state_->result;
  }

 private:
  // Owned jointly by the awaiter and the handler, and freed by whichever lets go last. `lock`
  // guards the other fields.
  struct State {
    SpinLock lock;
    Waker waker;
    bool done = false;
    std::error_code result;
  };
  // Type-erased so that one class serves readiness waits and connects alike. `std::function` needs
  // copyable callables, so what they capture must be copyable.
  std::function<void(std::function<void(std::error_code)>)> start_;
  std::function<void()> cancel_;
  std::shared_ptr<State> state_;
};

// Transfers no data: the caller repeats its read, write or accept afterwards. Dropping one wait
// cancels all waits on the socket, which is why the loops below treat `operation_aborted` as a
// reason to try again.
template <class Socket>
AsioWait wait_ready(Socket& socket, asio::socket_base::wait_type type) {
  return AsioWait([&socket, type](std::function<void(std::error_code)> handler) { socket.async_wait(type, std::move(handler)); },
                  [&socket] {
                    // The overload with an error code does not throw, which matters because this
                    // runs inside a destructor.
                    std::error_code ignored;
                    socket.cancel(ignored);
                  });
}

/// Runs getaddrinfo for a TCP stream socket.
std::vector<SocketAddress> lookup(const std::string& host, uint16_t port, bool passive) {
  // Zeroed because getaddrinfo requires the unused fields of the hints to be zero or null.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  // With an empty host, the passive flag selects the wildcard address for listening; without it
  // the result is loopback.
  hints.ai_flags = AI_ADDRCONFIG | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int status = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (status != 0) {
    // getaddrinfo's status is not an errno value, so its text goes into the message and a fixed
    // code stands for all such failures.
    throw IoError("resolve " + host + ": " + gai_strerror(status), std::make_error_code(std::errc::host_unreachable));
  }
  // Frees the list on every way out, including an exception while the addresses are copied.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  std::vector<SocketAddress> addresses;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    SocketAddress address = to_address(entry->ai_addr);
    // Drops unsupported families and duplicates but keeps the resolver's order, which `connect`
    // follows and from which `bind` takes the first.
    if (!address.host.empty() && std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(std::move(address));
    }
  }
  return addresses;
}

}  // namespace

/// A connected socket and the peer's description for messages.
class StreamSocket {
 public:
  StreamSocket(GenericSocket socket, std::string peer) : socket(std::move(socket)), peer(std::move(peer)) {}
  GenericSocket socket;
  std::string peer;
};

/// A listening socket.
class ListenerSocket {
 public:
  ListenerSocket(GenericAcceptor acceptor, std::string name) : acceptor(std::move(acceptor)), name(std::move(name)) {}
  GenericAcceptor acceptor;
  std::string name;
};

namespace {

std::unique_ptr<StreamSocket> make_stream(GenericSocket socket, std::string peer) {
  std::error_code ec;
  // Without this a read or write on an idle socket would block the worker thread instead of
  // returning `would_block`, and the task would never get to wait.
  socket.non_blocking(true, ec);
  if (ec) fail("configure " + peer, ec);
  return std::make_unique<StreamSocket>(std::move(socket), std::move(peer));
}

// Holds the listener by reference, so the listener must stay alive until the task has ended.
Task<std::unique_ptr<StreamSocket>> accept_from(ListenerSocket& listener) {
  for (;;) {
    // A fresh socket for each try, on the listener's executor so that the accepted connection uses
    // the same reactor.
    GenericSocket peer(listener.acceptor.get_executor());
    std::error_code ec;
    listener.acceptor.accept(peer, ec);
    if (!ec) co_return make_stream(std::move(peer), "peer of " + listener.name);
    // A client that gave up before it was accepted is no fault of the listener: wait for the next
    // one.
    if (!is_retryable(ec) && ec != asio::error::connection_aborted) fail("accept on " + listener.name, ec);
    std::error_code waited = co_await wait_ready(listener.acceptor, asio::socket_base::wait_read);
    if (waited && waited != asio::error::operation_aborted) fail("accept on " + listener.name, waited);
  }
}

Task<std::unique_ptr<StreamSocket>> connect_to(asio::generic::stream_protocol::endpoint endpoint, std::string peer) {
  // Declared before `connecting`, so it is destroyed after it: if the frame goes in mid-connect,
  // the wait's cancel still finds a live socket.
  GenericSocket socket(reactor_context());
  std::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec) fail("connect to " + peer, ec);
  AsioWait connecting(
      [&socket, endpoint](std::function<void(std::error_code)> handler) { socket.async_connect(endpoint, std::move(handler)); },
      [&socket] {
        std::error_code ignored;
        socket.cancel(ignored);
      });
  ec = co_await connecting;
  if (ec) fail("connect to " + peer, ec);
  co_return make_stream(std::move(socket), std::move(peer));
}

}  // namespace
}  // namespace detail

Task<std::vector<SocketAddress>> resolve(std::string host, uint16_t port) {
  std::error_code ec;
  // A numeric host needs neither a lookup nor a pool thread, and comes back in normal form:
  // "0:0:0:0:0:0:0:1" gives "::1".
  asio::ip::address numeric = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<SocketAddress>{SocketAddress{numeric.to_string(), port}};
  // The handle is made before the co_await (coroutine rules, DEVELOPERS.md).
  JoinHandle<std::vector<SocketAddress>> lookup = spawn_blocking([host, port] { return detail::lookup(host, port, false); });
  co_return co_await lookup;
}

// ---- Stream ----

Stream::Stream() noexcept = default;
Stream::Stream(std::unique_ptr<detail::StreamSocket> socket) noexcept : socket_(std::move(socket)) {}
// Defaulted here, where `StreamSocket` is complete, as destroying the `unique_ptr` requires.
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

// False for a default-made, moved-from or closed stream.
bool Stream::is_open() const noexcept { return socket_ && socket_->socket.is_open(); }

// Keeps the socket object, so a task waiting on it still holds a valid reference: its wait ends as
// aborted, its next try meets the closed descriptor, and it throws IoError. A second close does
// nothing.
void Stream::close() noexcept {
  if (!socket_) return;
  std::error_code ignored;
  socket_->socket.close(ignored);
}

// Ends only the sending side: the peer reads to the end of the stream, while this side can go on
// reading. A connection that is already gone is not an error.
void Stream::shutdown() {
  if (!is_open()) throw IoError("shutdown of a closed stream", asio::error::bad_descriptor);
  std::error_code ec;
  socket_->socket.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) detail::fail("shutdown of " + socket_->peer, ec);
}

Task<size_t> Stream::read_some(std::span<std::byte> buffer) {
  if (!is_open()) throw IoError("read from a closed stream", asio::error::bad_descriptor);
  // The result 0 otherwise means end of stream, so callers that test for the end should pass a
  // non-empty buffer.
  if (buffer.empty()) co_return 0;
  // Refers to the heap object, which stays in place even if the `Stream` is moved while the task
  // waits.
  detail::StreamSocket& s = *socket_;
  for (;;) {
    std::error_code ec;
    size_t n = s.socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    if (!ec) co_return n;
    if (ec == asio::error::eof) co_return 0;
    if (!detail::is_retryable(ec)) detail::fail("read from " + s.peer, ec);
    std::error_code waited = co_await detail::wait_ready(s.socket, asio::socket_base::wait_read);
    // An aborted wait was cancelled for the other direction of this socket: just look again.
    if (waited && waited != asio::error::operation_aborted) detail::fail("read from " + s.peer, waited);
  }
}

// Not a coroutine itself: it hands back the other overload's task, so no second frame is made.
Task<size_t> Stream::read_some(std::span<char> buffer) { return read_some(std::as_writable_bytes(buffer)); }

// The bytes are not copied, so they must stay valid until the task ends. If it fails or is dropped
// midway, part of the data may already have been sent.
Task<void> Stream::write_all(std::span<const std::byte> data) {
  if (!is_open()) throw IoError("write to a closed stream", asio::error::bad_descriptor);
  detail::StreamSocket& s = *socket_;
  while (!data.empty()) {
    std::error_code ec;
    size_t n = s.socket.write_some(asio::buffer(data.data(), data.size()), ec);
    if (!ec) {
      // The kernel may take less than offered: if 4 of 10 bytes go out, the next pass offers the
      // remaining 6.
      data = data.subspan(n);
      continue;
    }
    if (!detail::is_retryable(ec)) detail::fail("write to " + s.peer, ec);
    std::error_code waited = co_await detail::wait_ready(s.socket, asio::socket_base::wait_write);
    if (waited && waited != asio::error::operation_aborted) detail::fail("write to " + s.peer, waited);
  }
}

Task<void> Stream::write_all(std::string_view data) {
  return write_all(std::as_bytes(std::span<const char>(data.data(), data.size())));
}

// ---- TCP ----

Task<TcpStream> TcpStream::connect(std::string host, uint16_t port) {
  std::vector<SocketAddress> addresses = co_await resolve(host, port);
  // These stand if the lookup yields no address; otherwise each failed attempt replaces them, so
  // the error thrown is that of the last address tried.
  std::error_code last = std::make_error_code(std::errc::host_unreachable);
  std::string last_message = "connect to " + host + ":" + std::to_string(port) + ": no address";
  // One address at a time, in the resolver's order; the first that connects wins.
  for (const SocketAddress& address : addresses) {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address.host), address.port);
    try {
      co_return TcpStream(co_await detail::connect_to(asio::generic::stream_protocol::endpoint(endpoint),
                                                      detail::describe(address)));
    } catch (const IoError& error) {
      last = error.code();
      last_message = error.what();
    }
  }
  throw IoError(last_message, last);
}

// For a stream that came from a connect or an accept; once it is closed this throws IoError.
SocketAddress TcpStream::peer_address() const {
  std::error_code ec;
  auto endpoint = socket_->socket.remote_endpoint(ec);
  if (ec) detail::fail("peer address of " + socket_->peer, ec);
  return detail::to_address(endpoint.data());
}

SocketAddress TcpStream::local_address() const {
  std::error_code ec;
  auto endpoint = socket_->socket.local_endpoint(ec);
  if (ec) detail::fail("local address of " + socket_->peer, ec);
  return detail::to_address(endpoint.data());
}

// When enabled, small writes go out at once instead of being held back to be merged.
void TcpStream::set_nodelay(bool enabled) {
  std::error_code ec;
  socket_->socket.set_option(asio::ip::tcp::no_delay(enabled), ec);
  if (ec) detail::fail("set TCP_NODELAY on " + socket_->peer, ec);
}

TcpListener::TcpListener() noexcept = default;
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;

TcpListener TcpListener::bind(const std::string& host, uint16_t port) {
  // Runs on the calling thread, which blocks until the lookup is done.
  std::vector<SocketAddress> addresses = detail::lookup(host, port, true);
  if (addresses.empty()) throw IoError("bind " + host + ": no address", std::make_error_code(std::errc::host_unreachable));
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(addresses.front().host), port);
  detail::GenericAcceptor acceptor(detail::reactor_context());
  std::string name = detail::describe(addresses.front());
  std::error_code ec;
  acceptor.open(asio::generic::stream_protocol(endpoint.protocol()), ec);
  // Must come before the bind to have effect; it allows a restart on a port whose old connections
  // still linger in TIME_WAIT. Each step runs only if those before it succeeded, so `ec` keeps the
  // first error.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(asio::generic::stream_protocol::endpoint(endpoint), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // `accept_from` relies on this: with no client pending, accept must return `would_block` rather
  // than hold the thread.
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) detail::fail("listen on " + name, ec);
  TcpListener listener;
  listener.socket_ = std::make_unique<detail::ListenerSocket>(std::move(acceptor), std::move(name));
  return listener;
}

// After a bind to port 0 this gives the port the system chose.
SocketAddress TcpListener::local_address() const {
  std::error_code ec;
  auto endpoint = socket_->acceptor.local_endpoint(ec);
  if (ec) detail::fail("local address of " + socket_->name, ec);
  return detail::to_address(endpoint.data());
}

Task<TcpStream> TcpListener::accept() {
  if (!socket_ || !socket_->acceptor.is_open()) throw IoError("accept on a closed listener", asio::error::bad_descriptor);
  std::unique_ptr<detail::StreamSocket> peer = co_await detail::accept_from(*socket_);
  std::error_code ec;
  auto endpoint = peer->socket.remote_endpoint(ec);
  // Replaces the general "peer of ..." name with the client's own address. If the client has
  // already gone, the general name stays and the accept still succeeds; the next read or write
  // reports the state.
  if (!ec) peer->peer = detail::describe(detail::to_address(endpoint.data()));
  co_return TcpStream(std::move(peer));
}

void TcpListener::close() noexcept {
  if (!socket_) return;
  std::error_code ignored;
  socket_->acceptor.close(ignored);
}

// ---- Unix-domain ----

Task<UnixStream> UnixStream::connect(std::string path) {
  asio::local::stream_protocol::endpoint endpoint(path);
  co_return UnixStream(co_await detail::connect_to(asio::generic::stream_protocol::endpoint(endpoint), path));
}

UnixListener::UnixListener() noexcept = default;
UnixListener::UnixListener(UnixListener&&) noexcept = default;
UnixListener& UnixListener::operator=(UnixListener&&) noexcept = default;
UnixListener::~UnixListener() = default;

// The path must not exist yet, or the bind fails with "address in use".
UnixListener UnixListener::bind(const std::string& path) {
  asio::local::stream_protocol::endpoint endpoint(path);
  detail::GenericAcceptor acceptor(detail::reactor_context());
  std::error_code ec;
  acceptor.open(asio::generic::stream_protocol(AF_UNIX, 0), ec);
  if (!ec) acceptor.bind(asio::generic::stream_protocol::endpoint(endpoint), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) detail::fail("listen on " + path, ec);
  UnixListener listener;
  listener.socket_ = std::make_unique<detail::ListenerSocket>(std::move(acceptor), path);
  return listener;
}

// Streams keep the name "peer of" plus the listener's path in their messages, as connecting Unix
// sockets usually have no address of their own.
Task<UnixStream> UnixListener::accept() {
  if (!socket_ || !socket_->acceptor.is_open()) throw IoError("accept on a closed listener", asio::error::bad_descriptor);
  co_return UnixStream(co_await detail::accept_from(*socket_));
}

// Closes the descriptor only; the socket file stays at its path.
void UnixListener::close() noexcept {
  if (!socket_) return;
  std::error_code ignored;
  socket_->acceptor.close(ignored);
}

}  // namespace ploven::rt
