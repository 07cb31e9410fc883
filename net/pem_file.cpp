/*
 * Reads PEM files whole into memory and assembles them into client or server TLS settings. Read
 * failures travel up as text until `read_tls_file` turns them into a `TlsFileError`; the contents
 * are not parsed here.
 */
#include "net/pem_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/codec/text.h"

namespace ploven::net {

namespace {

// For ENOENT on Linux: "No such file or directory (os error 2)".
std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

}  // namespace

// Returns the error text, so nullopt means success. Bytes are appended to `out`, which is not
// cleared first and keeps what was read before a failure.
std::optional<std::string> read_pem_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error_text(errno);
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because `close` may overwrite `errno`.
      const int error = errno;
      ::close(fd);
      return os_error_text(error);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
}

std::string read_tls_file(const std::string& path, const char* what) {
  std::string out;
  if (std::optional<std::string> failure = read_pem_file(path, out)) {
    throw TlsFileError("failed to read " + std::string(what) + " " + codec::utf8_lossy(codec::caller_text(path)) + ": " + *failure);
  }
  return out;
}

// Files are read in order, so the first unreadable one decides the exception.
ClientTlsSettings load_client_tls(const std::string& cert_pem_path, const std::string& key_pem_path,
                                  const std::string& ca_pem_path) {
  TlsIdentity identity;
  identity.cert_chain_pem = read_tls_file(cert_pem_path, "client cert");
  identity.private_key_pem = read_tls_file(key_pem_path, "client key");
  ClientTlsSettings settings;
  settings.trusted_ca_pems.push_back(read_tls_file(ca_pem_path, "CA cert"));
  settings.identity = std::move(identity);
  return settings;
}

ServerTlsSettings load_server_tls(const std::string& cert_pem_path, const std::string& key_pem_path,
                                  const std::string& ca_pem_path) {
  ServerTlsSettings settings;
  settings.identity.cert_chain_pem = read_tls_file(cert_pem_path, "server cert");
  settings.identity.private_key_pem = read_tls_file(key_pem_path, "server key");
  settings.client_ca_pem = read_tls_file(ca_pem_path, "CA cert");
  return settings;
}

}  // namespace ploven::net
