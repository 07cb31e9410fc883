#include "platform/valkey/tests/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>

#include "platform/testing/loopback.h"

namespace ploven::valkey::testing {
namespace {

// Takes one complete command (an array of bulk strings) off the front of `buffer`, if there is one.
std::optional<std::vector<std::string>> take_command(std::string& buffer) {
  size_t pos = 0;
  auto line = [&]() -> std::optional<std::string> {
    size_t end = buffer.find("\r\n", pos);
    if (end == std::string::npos) return std::nullopt;
    std::string text = buffer.substr(pos, end - pos);
    pos = end + 2;
    return text;
  };
  auto header = line();
  if (!header || header->empty() || (*header)[0] != '*') return std::nullopt;
  std::vector<std::string> args;
  for (long count = std::stol(header->substr(1)); count > 0; --count) {
    auto length = line();
    if (!length) return std::nullopt;
    size_t n = std::stoul(length->substr(1));
    if (buffer.size() < pos + n + 2) return std::nullopt;
    args.push_back(buffer.substr(pos, n));
    pos += n + 2;
  }
  buffer.erase(0, pos);
  return args;
}

}  // namespace

ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {
  const test_support::LoopbackListener listener = test_support::listen_on_loopback(16);
  listen_fd_ = listener.fd;
  port_ = listener.port;
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
  for (int fd : client_fds_) ::close(fd);
  ::close(listen_fd_);
}

std::string ScriptedServer::url(const std::string& rest) const {
  return "redis://127.0.0.1:" + std::to_string(port_) + rest;
}

std::vector<std::vector<std::string>> ScriptedServer::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::string ScriptedServer::bulk(const std::string& bytes) {
  std::string out("$");
  out.append(std::to_string(bytes.size())).append("\r\n").append(bytes).append("\r\n");
  return out;
}

std::string ScriptedServer::array(const std::vector<std::string>& encoded_elements) {
  std::string out("*");
  out.append(std::to_string(encoded_elements.size())).append("\r\n");
  for (const auto& element : encoded_elements) out += element;
  return out;
}

void ScriptedServer::accept_loop() {
  while (!stopping_) {
    pollfd ready{listen_fd_, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mutex_);
    client_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedServer::serve(int fd) {
  std::string buffer;
  char chunk[4096];
  bool open = true;
  while (open && !stopping_) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    while (auto command = take_command(buffer)) {
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(*command);
      }
      std::string reply = handler_(*command);
      if (reply.empty()) {
        open = false;
        break;
      }
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) open = false;  // the client may be gone
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  // The descriptor is closed by the destructor's sweep, never while another thread may shut it down.
}

}  // namespace ploven::valkey::testing
