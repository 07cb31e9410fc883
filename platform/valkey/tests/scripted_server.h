#pragma once
// A stand-in Redis server for tests that need replies a real server will not give on demand (repeated
// SCAN keys, broken connections, protocol garbage). It speaks the Redis protocol on a loopback port.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ploven::valkey::testing {

/// Serves each connection on its own thread; every command (an array of bulk strings) goes to the
/// handler, whose result is written back as it is. An empty result closes the connection instead.
/// Thread-safe; stops and joins its threads on destruction.
class ScriptedServer {
 public:
  using Handler = std::function<std::string(const std::vector<std::string>& command)>;

  explicit ScriptedServer(Handler handler);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  /// "redis://127.0.0.1:PORT" followed by `rest` (a path such as "/0").
  std::string url(const std::string& rest = "") const;
  int connections() const { return connections_.load(); }
  /// Every command received so far, in arrival order.
  std::vector<std::vector<std::string>> commands() const;

  /// RESP encodings for handlers.
  static std::string bulk(const std::string& bytes);
  static std::string array(const std::vector<std::string>& encoded_elements);

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> commands_;
  std::vector<int> client_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace ploven::valkey::testing
