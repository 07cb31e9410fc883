#include "platform/valkey/client.h"

#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "platform/runtime/fork.h"
#include "platform/runtime/net.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/time.h"
#include "platform/valkey/error.h"

namespace ploven::valkey {
namespace {

/// What a connection reads at once: first a little (most replies are small), then, while reads keep
/// filling the buffer (a large reply streaming in), up to kMaxReadChunk, so that a reply of megabytes
/// does not cost a read and a resumption per 16 KiB.
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kMaxReadChunk = 1024 * 1024;

rt::Task<rt::Stream> open_stream(const ConnectionSettings& settings) {
  if (settings.transport == ConnectionSettings::Transport::Unix) {
    co_return co_await rt::UnixStream::connect(settings.socket_path);
  }
  rt::TcpStream stream = co_await rt::TcpStream::connect(settings.host, settings.port);
  stream.set_nodelay(true);  // commands are small and each waits for its reply
  co_return std::move(stream);
}

// One established connection with its reply reader. Used by one exchange at a time.
class Connection {
 public:
  Connection(rt::Stream stream, std::string endpoint, std::size_t max_reply_bytes)
      : stream_(std::move(stream)), endpoint_(std::move(endpoint)), reader_(max_reply_bytes), buffer_(kReadChunk) {}

  rt::Task<void> write(std::string_view bytes) {
    try {
      co_await stream_.write_all(bytes);
    } catch (const Error&) {
      throw;
    } catch (const std::exception& e) {
      throw Error(Error::Kind::Io, "failed to send to " + endpoint_ + ": " + e.what());
    }
  }

  rt::Task<Reply> read_reply() {
    while (true) {
      if (auto reply = reader_.next()) co_return std::move(*reply);
      std::size_t n = 0;
      try {
        n = co_await stream_.read_some(std::span<char>(buffer_));
      } catch (const std::exception& e) {
        throw Error(Error::Kind::Io, "failed to read from " + endpoint_ + ": " + e.what());
      }
      if (n == 0) throw Error(Error::Kind::Io, "connection to " + endpoint_ + " closed by the server");
      reader_.feed(std::span<const char>(buffer_.data(), n));
      if (n == buffer_.size() && buffer_.size() < kMaxReadChunk) buffer_.resize(buffer_.size() * 4);
    }
  }

 private:
  rt::Stream stream_;
  std::string endpoint_;
  ReplyReader reader_;
  std::vector<char> buffer_;
};

Error timed_out(const std::string& endpoint, const ClientOptions& options) {
  return Error(Error::Kind::Io, "timed out waiting for " + endpoint + " to reply (response timeout " +
                                    std::to_string(options.response_timeout.count()) + " ms)");
}

// Authentication and database selection, as the URL asks. Error replies (a wrong password, a database
// out of range) fail the connection; the server's texts never hold the password.
rt::Task<void> handshake(Connection& connection, const ConnectionSettings& settings) {
  std::vector<std::string_view> auth = {"AUTH"};
  if (settings.password) {
    if (settings.username) auth.push_back(*settings.username);
    auth.push_back(*settings.password);
    co_await connection.write(encode_command(auth));
    throw_if_error(co_await connection.read_reply());
  }
  if (settings.database != 0) {
    std::string db = std::to_string(settings.database);
    std::string_view select[] = {"SELECT", db};
    co_await connection.write(encode_command(select));
    throw_if_error(co_await connection.read_reply());
  }
}

// A new connection with its handshake done: the connect within the connect timeout, the handshake
// within the handshake timeout when one is set, else the response timeout.
rt::Task<std::unique_ptr<Connection>> open_connection_to(const ConnectionSettings& settings, const ClientOptions& options,
                                                         const std::string& endpoint) {
  std::optional<rt::Stream> stream;
  try {
    stream = co_await rt::timeout(options.connect_timeout, open_stream(settings));
  } catch (const std::exception& e) {
    throw Error(Error::Kind::Io, "failed to connect to " + endpoint + ": " + e.what());
  }
  if (!stream) throw Error(Error::Kind::Io, "timed out connecting to " + endpoint);
  auto connection = std::make_unique<Connection>(std::move(*stream), endpoint, options.max_reply_bytes);
  if (options.handshake_timeout) {
    if (!co_await rt::timeout(*options.handshake_timeout, handshake(*connection, settings))) {
      throw Error(Error::Kind::Io, "timed out waiting for " + endpoint + " to finish the handshake (handshake timeout " +
                                       std::to_string(options.handshake_timeout->count()) + " ms)");
    }
  } else if (!co_await rt::timeout(options.response_timeout, handshake(*connection, settings))) {
    throw timed_out(endpoint, options);
  }
  co_return connection;
}

}  // namespace

void throw_if_error(const Reply& reply) {
  if (reply.is_error()) throw Error(Error::Kind::Response, reply.text());
}

class Client::Pool : public std::enable_shared_from_this<Client::Pool> {
 public:
  // A connection borrowed for one exchange. Goes back to the pool only when the exchange finished
  // cleanly; a failed or cancelled exchange leaves the connection in an unknown state, so it is dropped.
  class Lease {
   public:
    Lease(std::shared_ptr<Pool> pool, rt::Permit permit, std::unique_ptr<Connection> connection)
        : pool_(std::move(pool)), permit_(std::move(permit)), connection_(std::move(connection)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (connection_ && finished_) pool_->give_back(std::move(connection_));
    }

    Connection& connection() { return *connection_; }
    void finished() { finished_ = true; }

   private:
    std::shared_ptr<Pool> pool_;
    rt::Permit permit_;
    std::unique_ptr<Connection> connection_;
    bool finished_ = false;
  };

  Pool(ConnectionSettings settings, ClientOptions options)
      : settings_(std::move(settings)),
        options_(options),
        endpoint_(settings_.endpoint()),
        permits_(options.max_connections == 0 ? 1 : options.max_connections) {}

  const std::string& endpoint() const { return endpoint_; }
  const ClientOptions& options() const { return options_; }

  rt::Task<Lease> lease() {
    auto permit = co_await permits_.acquire();
    if (!permit) throw Error(Error::Kind::Io, "connection pool for " + endpoint_ + " is closed");
    std::unique_ptr<Connection> connection = take_idle();
    if (!connection) connection = co_await open_connection();
    co_return Lease(shared_from_this(), std::move(*permit), std::move(connection));
  }

 private:
  std::unique_ptr<Connection> take_idle() {
    std::lock_guard lock(mutex_);
    if (!made_here_.same_process()) {
      // A forked child: the idle connections are the parent's too (and their sockets sit on the
      // parent's reactor). They are left as they are, never used nor closed here.
      for (std::unique_ptr<Connection>& connection : idle_) (void)connection.release();
      idle_.clear();
      made_here_.renew();
    }
    if (idle_.empty()) return nullptr;
    std::unique_ptr<Connection> connection = std::move(idle_.back());
    idle_.pop_back();
    return connection;
  }

  void give_back(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(connection));
  }

  rt::Task<std::unique_ptr<Connection>> open_connection() {
    co_return co_await open_connection_to(settings_, options_, endpoint_);
  }

  ConnectionSettings settings_;
  ClientOptions options_;
  std::string endpoint_;
  rt::Semaphore permits_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
  rt::ForkGuard made_here_;  // the process whose connections `idle_` holds
};

namespace {

// One pool per server and options in the process: clients that connect alike share connections.
std::shared_ptr<Client::Pool> shared_pool(ConnectionSettings settings, const ClientOptions& options) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<Client::Pool>> pools;
  std::string key = settings.identity() + "\n" + std::to_string(options.connect_timeout.count()) + "\n" +
                    std::to_string(options.response_timeout.count()) + "\n" +
                    std::to_string(options.handshake_timeout ? options.handshake_timeout->count() : -1) + "\n" +
                    std::to_string(options.max_connections) + "\n" + std::to_string(options.max_reply_bytes);
  std::lock_guard lock(mutex);
  std::erase_if(pools, [](const auto& entry) { return entry.second.expired(); });
  if (auto pool = pools[key].lock()) return pool;
  auto pool = std::make_shared<Client::Pool>(std::move(settings), options);
  pools[key] = pool;
  return pool;
}

rt::Task<std::vector<Reply>> exchange_on(Client::Pool::Lease& lease, std::string encoded, std::size_t replies) {
  co_await lease.connection().write(encoded);
  std::vector<Reply> out;
  out.reserve(replies);
  for (std::size_t i = 0; i < replies; ++i) out.push_back(co_await lease.connection().read_reply());
  lease.finished();
  co_return out;
}

// One exchange, bounded by the response timeout (waiting for a free connection is not counted). On
// expiry the exchange is dropped midway, and so is its connection.
rt::Task<std::vector<Reply>> exchange(std::shared_ptr<Client::Pool> pool, std::string encoded, std::size_t replies) {
  auto lease = co_await pool->lease();
  std::optional<std::vector<Reply>> out =
      co_await rt::timeout(pool->options().response_timeout, exchange_on(lease, std::move(encoded), replies));
  if (!out) throw timed_out(pool->endpoint(), pool->options());
  co_return std::move(*out);
}

}  // namespace

rt::Task<Client> Client::connect(std::string url, ClientOptions options) {
  co_return co_await connect(ConnectionSettings::parse(url), options);
}

rt::Task<Client> Client::connect(ConnectionSettings settings, ClientOptions options) {
  Client client(shared_pool(std::move(settings), options));
  {
    auto lease = co_await client.pool_->lease();  // the first connection is made now, not on first use
    lease.finished();
  }
  co_return client;
}

rt::Task<Reply> Client::send(std::shared_ptr<Pool> pool, std::string encoded) {
  std::vector<Reply> replies = co_await exchange(std::move(pool), std::move(encoded), 1);
  throw_if_error(replies.front());
  co_return std::move(replies.front());
}

rt::Task<Reply> Client::command(std::span<const std::string_view> args) const {
  return send(pool_, encode_command(args));
}

rt::Task<std::vector<Reply>> Client::pipeline(const std::vector<std::vector<std::string>>& commands) const {
  std::string encoded;
  std::vector<std::string_view> args;
  for (const auto& command : commands) {
    args.assign(command.begin(), command.end());
    encode_command(encoded, args);
  }
  return exchange(pool_, std::move(encoded), commands.size());
}

namespace {

// The pair SCAN answers with: the next cursor and a batch of keys.
std::pair<std::string, std::vector<Reply>> scan_batch(Reply reply) {
  auto& parts = reply.elements();
  if (reply.kind() != Reply::Kind::Array || parts.size() != 2 || parts[0].kind() != Reply::Kind::Bulk ||
      parts[1].kind() != Reply::Kind::Array) {
    throw Error(Error::Kind::Type, "SCAN reply is not a cursor and an array of keys");
  }
  return {std::move(parts[0].text()), std::move(parts[1].elements())};
}

rt::Task<std::vector<std::string>> scan_all(Client client, std::string pattern, std::string count) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  std::string cursor = "0";
  do {
    std::pair<std::string, std::vector<Reply>> batch =
        scan_batch(co_await client.command("SCAN", cursor, "MATCH", pattern, "COUNT", count));
    std::string& next = batch.first;
    for (Reply& key : batch.second) {
      if (key.kind() != Reply::Kind::Bulk) throw Error(Error::Kind::Type, "SCAN returned a key that is not a string");
      if (seen.insert(key.text()).second) keys.push_back(std::move(key.text()));
    }
    if (next.empty() || next.find_first_not_of("0123456789") != std::string::npos) {
      throw Error(Error::Kind::Type, "SCAN returned a cursor that is not a number");
    }
    cursor = std::move(next);
  } while (cursor != "0");
  co_return keys;
}

}  // namespace

rt::Task<std::vector<std::string>> Client::scan(std::string pattern, std::size_t count_hint) const {
  return scan_all(*this, std::move(pattern), std::to_string(count_hint));
}

const std::string& Client::endpoint() const { return pool_->endpoint(); }

struct DedicatedConnection::State {
  ConnectionSettings settings;
  ClientOptions options;
  std::string endpoint;
  std::unique_ptr<Connection> connection;
  bool broken = false;
};

namespace {

rt::Task<std::vector<Reply>> exchange_dedicated(DedicatedConnection::State& state, std::string encoded,
                                                std::size_t count) {
  co_await state.connection->write(encoded);
  std::vector<Reply> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(co_await state.connection->read_reply());
  co_return out;
}

// One exchange on the state's connection, bounded by the response timeout. A connection whose exchange
// failed or broke off midway may hold a stray reply: it is not used again.
rt::Task<std::vector<Reply>> exchange_once(DedicatedConnection::State& state, std::string encoded, std::size_t count) {
  if (state.broken) throw Error(Error::Kind::Io, "connection to " + state.endpoint + " is unusable after a failed exchange");
  state.broken = true;
  std::optional<std::vector<Reply>> out =
      co_await rt::timeout(state.options.response_timeout, exchange_dedicated(state, std::move(encoded), count));
  if (!out) throw timed_out(state.endpoint, state.options);
  state.broken = false;
  co_return std::move(*out);
}

rt::Task<Reply> command_once(DedicatedConnection::State& state, std::string encoded) {
  std::vector<Reply> replies = co_await exchange_once(state, std::move(encoded), 1);
  throw_if_error(replies.front());
  co_return std::move(replies.front());
}

}  // namespace

DedicatedConnection::DedicatedConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
DedicatedConnection::DedicatedConnection(DedicatedConnection&&) noexcept = default;
DedicatedConnection& DedicatedConnection::operator=(DedicatedConnection&&) noexcept = default;
DedicatedConnection::~DedicatedConnection() = default;

rt::Task<DedicatedConnection> DedicatedConnection::open(ConnectionSettings settings, ClientOptions options) {
  auto state = std::make_unique<State>();
  state->settings = std::move(settings);
  state->options = options;
  state->endpoint = state->settings.endpoint();
  state->connection = co_await open_connection_to(state->settings, state->options, state->endpoint);
  co_return DedicatedConnection(std::move(state));
}

rt::Task<Reply> DedicatedConnection::command(std::span<const std::string_view> args) {
  return command_once(*state_, encode_command(args));
}

rt::Task<std::vector<Reply>> DedicatedConnection::pipeline(const std::vector<std::vector<std::string>>& commands) {
  std::string encoded;
  std::vector<std::string_view> args;
  for (const auto& command : commands) {
    args.assign(command.begin(), command.end());
    encode_command(encoded, args);
  }
  return exchange_once(*state_, std::move(encoded), commands.size());
}

}  // namespace ploven::valkey
