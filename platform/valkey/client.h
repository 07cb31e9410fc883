#pragma once
// A Redis-protocol client over our runtime's sockets: a shared, reused pool of connections per server.

#include <chrono>
#include <optional>
#include <cstddef>
#include <type_traits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/task.h"
#include "platform/valkey/protocol.h"
#include "platform/valkey/url.h"

namespace ploven::valkey {

/// How a client's pool behaves. The defaults suit every current user.
struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  /// How long one exchange (a command and its reply, or the handshake unless `handshake_timeout` is set) may wait for the server before it
  /// fails with Io "timed out waiting for ... to reply": a frozen server or a silent socket never hangs a
  /// caller.
  std::chrono::milliseconds response_timeout{30'000};
  /// How long the handshake (authentication and database selection) may take as a whole, when it is not
  /// the response timeout: a user whose connection time-out covers the handshake sets it to that.
  std::optional<std::chrono::milliseconds> handshake_timeout;
  std::size_t max_connections = 16;
  std::size_t max_reply_bytes = ReplyReader::kDefaultMaxReplyBytes;

  friend bool operator==(const ClientOptions&, const ClientOptions&) = default;
};

/// A handle on the connection pool of one server (one pool per URL and options in the process, shared by
/// every client that connects with them). Copies are cheap and share the pool. Thread-safe: any number of
/// tasks may issue commands at once; each command takes a connection of its own for its exchange. A
/// connection that fails, or whose exchange is cancelled midway, is dropped, and the next command opens
/// a fresh one: commands are never retried; an exchange that outlasts the response timeout fails and its
/// connection is dropped. Failures throw valkey::Error.
class Client {
 public:
  /// Parses `url` (ConnectionSettings::parse) and makes sure one connection to the server is
  /// established (handshake included) before returning. A URL error throws InvalidClientConfig with
  /// nothing sent; a connection or handshake failure throws Io or Response.
  static rt::Task<Client> connect(std::string url, ClientOptions options = {});
  static rt::Task<Client> connect(ConnectionSettings settings, ClientOptions options = {});

  /// Sends one command and waits for its reply. The arguments are encoded before this returns, so they
  /// need not outlive the call. An error reply throws Error (Response).
  rt::Task<Reply> command(std::span<const std::string_view> args) const;
  /// The same with the arguments listed: `co_await client.command("SET", key, value)`.
  template <class... Args>
    requires(sizeof...(Args) > 0 && (std::is_convertible_v<const Args&, std::string_view> && ...))
  rt::Task<Reply> command(const Args&... args) const {
    const std::string_view parts[] = {std::string_view(args)...};
    return command(std::span<const std::string_view>(parts));
  }

  /// Sends several commands in one exchange on one connection and returns their replies in order;
  /// error replies are returned as they are (see Reply::is_error).
  rt::Task<std::vector<Reply>> pipeline(const std::vector<std::vector<std::string>>& commands) const;

  /// Every key that matches `pattern`, by SCAN with the given COUNT hint, following the cursor until the
  /// server returns 0. Each key is listed once, in the order the server first returned it (SCAN may
  /// return a key more than once).
  rt::Task<std::vector<std::string>> scan(std::string pattern, std::size_t count_hint = 100) const;

  /// The server's "host:port" or socket path; safe to show.
  const std::string& endpoint() const;

  class Pool;

 private:
  explicit Client(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  static rt::Task<Reply> send(std::shared_ptr<Pool> pool, std::string encoded);

  std::shared_ptr<Pool> pool_;
};

/// One connection of the caller's own, outside every pool: opened (handshake included) by `open`, used
/// for one exchange at a time, closed when the object goes. For callers that must not share or keep
/// connections between operations. Each exchange is bounded by the response timeout; after a failed or
/// timed-out exchange the connection is unusable (its next exchange fails). Failures throw Error.
class DedicatedConnection {
 public:
  /// Connects within `options.connect_timeout` and runs the handshake the settings ask for within
  /// `options.response_timeout`.
  static rt::Task<DedicatedConnection> open(ConnectionSettings settings, ClientOptions options = {});

  DedicatedConnection(DedicatedConnection&&) noexcept;
  DedicatedConnection& operator=(DedicatedConnection&&) noexcept;
  ~DedicatedConnection();

  /// One command and its reply; an error reply throws Error (Response).
  rt::Task<Reply> command(std::span<const std::string_view> args);
  template <class... Args>
    requires(sizeof...(Args) > 0 && (std::is_convertible_v<const Args&, std::string_view> && ...))
  rt::Task<Reply> command(const Args&... args) {
    const std::string_view parts[] = {std::string_view(args)...};
    return command(std::span<const std::string_view>(parts));
  }
  /// Several commands in one exchange; their replies in order, error replies included.
  rt::Task<std::vector<Reply>> pipeline(const std::vector<std::vector<std::string>>& commands);

  struct State;

 private:
  explicit DedicatedConnection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// Throws Error (Response) when `reply` is an error reply.
void throw_if_error(const Reply& reply);

}  // namespace ploven::valkey
