#pragma once
// TCP sockets on 127.0.0.1 for the C++ tests' own small servers: a listener on a port the system picks,
// and the address of a loopback port to connect to. Header-only, like the rest of platform/testing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace ploven::test_support {

/// The IPv4 address 127.0.0.1:`port`.
inline sockaddr_in loopback_address(std::uint16_t port = 0) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

/// A listening socket (close-on-exec) and the port it was given. The caller owns `fd` and closes it.
struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};

/// Listens on 127.0.0.1 at a free port with `backlog`; throws std::runtime_error when it cannot.
inline LoopbackListener listen_on_loopback(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address();
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on loopback");
  }
  return {fd, ntohs(address.sin_port)};
}

}  // namespace ploven::test_support
