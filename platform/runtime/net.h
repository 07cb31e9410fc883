#pragma once
// Sockets for tasks: TCP and Unix-domain streams and listeners, and name resolution. The sockets are
// Asio's, driven by the runtime's reactor thread; operations suspend the calling task, never a thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/core/error.h"
#include "platform/runtime/task.h"

namespace ploven::rt {

/// A failed socket operation. what() names the operation, the peer and the system's reason.
class IoError : public ploven::Error {
 public:
  IoError(std::string message, std::error_code code) : Error(std::move(message)), code_(code) {}
  const std::error_code& code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

/// One resolved address.
struct SocketAddress {
  std::string host;  // numeric address text ("127.0.0.1", "::1")
  uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

/// Resolves `host` (a name or a numeric address) to its addresses, on the blocking pool.
Task<std::vector<SocketAddress>> resolve(std::string host, uint16_t port);

namespace detail {
class StreamSocket;
class ListenerSocket;
}  // namespace detail

/// A connected byte stream (TCP or Unix-domain). Move-only; one read and one write may be in flight
/// at a time (from one task, or a reader task and a writer task). Closing happens on destruction.
class Stream {
 public:
  Stream() noexcept;
  explicit Stream(std::unique_ptr<detail::StreamSocket> socket) noexcept;
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  /// Reads at least one byte into `buffer`; 0 means the peer closed the stream.
  Task<size_t> read_some(std::span<std::byte> buffer);
  Task<size_t> read_some(std::span<char> buffer);
  /// Writes every byte of `data`.
  Task<void> write_all(std::span<const std::byte> data);
  Task<void> write_all(std::string_view data);
  /// Ends the sending direction (the peer reads end-of-stream); reading goes on.
  void shutdown();
  void close() noexcept;
  bool is_open() const noexcept;

 protected:
  std::unique_ptr<detail::StreamSocket> socket_;
};

/// A TCP connection.
class TcpStream : public Stream {
 public:
  using Stream::Stream;
  /// Resolves `host` and connects to the first address that accepts.
  static Task<TcpStream> connect(std::string host, uint16_t port);
  SocketAddress peer_address() const;
  SocketAddress local_address() const;
  void set_nodelay(bool enabled);
};

/// A Unix-domain stream connection.
class UnixStream : public Stream {
 public:
  using Stream::Stream;
  static Task<UnixStream> connect(std::string path);
};

/// Accepts TCP connections. Move-only.
class TcpListener {
 public:
  TcpListener() noexcept;
  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  ~TcpListener();
  /// Binds and listens on the current runtime's reactor (port 0: any free port).
  static TcpListener bind(const std::string& host, uint16_t port);
  SocketAddress local_address() const;
  Task<TcpStream> accept();
  void close() noexcept;

 private:
  std::unique_ptr<detail::ListenerSocket> socket_;
};

/// Accepts Unix-domain connections on a path. Move-only.
class UnixListener {
 public:
  UnixListener() noexcept;
  UnixListener(UnixListener&&) noexcept;
  UnixListener& operator=(UnixListener&&) noexcept;
  ~UnixListener();
  static UnixListener bind(const std::string& path);
  Task<UnixStream> accept();
  void close() noexcept;

 private:
  std::unique_ptr<detail::ListenerSocket> socket_;
};

}  // namespace ploven::rt
