/*
 * The constructor formats one reply and opens a listening socket per thread, all bound to the same
 * port, so the kernel spreads new connections among them. Each thread then runs its own epoll loop
 * over its own connections, which therefore need no lock; the loops share just the finished reply
 * and the stop flag. Bytes read gather in a connection's input, each complete request there is
 * exchanged for one copy of the reply in its output, and whatever the socket doesn't take waits
 * for the next writable event.
 */
#pragma once
// A canned-reply HTTP/1.1 server on loopback for the benchmarks: every request (read up to the end of its
// body by Content-Length) gets the same reply, pipelined replies included. epoll, one listener per thread
// (SO_REUSEPORT), replies written whole even when the socket takes them in parts. Never the bottleneck
// for the clients it serves. Stops and closes everything when destroyed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ploven::bench {

class CannedServer {
 public:
  CannedServer(int threads, std::string_view body, std::string_view content_type = "application/json") {
    reply_ = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(content_type) +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    for (int i = 0; i < threads; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Zero on the first pass, so the kernel picks a free port; the number read back below makes
      // the later listeners bind to that same one.
      address.sin_port = htons(port_);
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1024) != 0) {
        std::perror("canned server");
        std::exit(1);
      }
      socklen_t size = sizeof address;
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
      port_ = ntohs(address.sin_port);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;
  ~CannedServer() {
    // An idle loop notices the flag when its 50 ms wait runs out, then closes its own descriptors
    // before the join returns.
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  struct Connection {
    std::string in;
    std::string out;
    std::size_t written = 0;
  };

  void serve(int listener) {
    const int poller = epoll_create1(0);
    epoll_event event{EPOLLIN, {.fd = listener}};
    epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
    std::unordered_map<int, Connection> connections;
    epoll_event events[256];
    std::vector<char> chunk(65536);
    const auto close_connection = [&](int fd) {
      epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
      close(fd);
      connections.erase(fd);
    };
    while (!stop_) {
      const int ready = epoll_wait(poller, events, 256, 50);
      for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener) {
          // The listener doesn't block, so this empties the queue of waiting clients and ends when
          // accept4 fails.
          for (int client; (client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
            int one = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event add{EPOLLIN, {.fd = client}};
            epoll_ctl(poller, EPOLL_CTL_ADD, client, &add);
            connections[client];
          }
          continue;
        }
        Connection& connection = connections[fd];
        ssize_t n;
        while ((n = read(fd, chunk.data(), chunk.size())) > 0) connection.in.append(chunk.data(), static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          close_connection(fd);
          continue;
        }
        // One read can bring several requests or part of one. Two copies of "GET / HTTP/1.1" plus
        // the blank line make 36 bytes: head_end is 14 and length 0, so each pass removes 18 bytes
        // and adds a reply. An incomplete request stays for the next read.
        for (;;) {
          const std::size_t head_end = connection.in.find("\r\n\r\n");
          if (head_end == std::string::npos) break;
          const std::size_t length = content_length(std::string_view(connection.in).substr(0, head_end));
          if (connection.in.size() < head_end + 4 + length) break;
          connection.in.erase(0, head_end + 4 + length);
          connection.out += reply_;
        }
        if (!flush(fd, connection)) {
          // This erases the map entry that `connection` refers to, so the reference must not be
          // used afterwards.
          close_connection(fd);
          continue;
        }
        // Writability is watched only while output is left: epoll is level-triggered here, and an
        // idle socket, being writable, would wake the loop constantly.
        epoll_event change{connection.written < connection.out.size() ? EPOLLIN | EPOLLOUT : EPOLLIN, {.fd = fd}};
        epoll_ctl(poller, EPOLL_CTL_MOD, fd, &change);
      }
    }
    for (auto& [fd, _] : connections) close(fd);
    close(listener);
    close(poller);
  }

  // Writes what the socket takes; false on a broken connection.
  static bool flush(int fd, Connection& connection) {
    while (connection.written < connection.out.size()) {
      const ssize_t n = write(fd, connection.out.data() + connection.written, connection.out.size() - connection.written);
      if (n > 0) {
        connection.written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        // The socket is full, not broken; `written` keeps the place where the next call resumes.
        return true;
      } else {
        return false;
      }
    }
    connection.out.clear();
    connection.written = 0;
    return true;
  }

  static std::size_t content_length(std::string_view head) {
    for (std::size_t at = 0; (at = head.find('\n', at)) != std::string_view::npos;) {
      ++at;
      // The name with its colon is 15 characters, and the size check keeps the comparison inside
      // the head. The copy gives strtoul a terminated string; it skips the leading space and stops
      // at the carriage return.
      if (head.size() - at > 15 && strncasecmp(head.data() + at, "content-length:", 15) == 0) {
        return std::strtoul(std::string(head.substr(at + 15, 20)).c_str(), nullptr, 10);
      }
    }
    // Without the header a request counts as having no body.
    return 0;
  }

  std::string reply_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace ploven::bench
