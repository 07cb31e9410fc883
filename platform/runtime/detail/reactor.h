#pragma once
// The socket reactor of a runtime: one Asio io_context run by one thread.

#include <memory>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace ploven::rt::detail {

/// Owns the io_context and the thread that runs it; completion handlers run on that thread and only
/// wake tasks. Thread-safe (Asio's own guarantees).
class Reactor {
 public:
  explicit Reactor(const std::string& thread_name);
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;
  asio::io_context& context() noexcept { return context_; }

 private:
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace ploven::rt::detail
