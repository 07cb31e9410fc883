#pragma once
// Connection URLs of Valkey servers: parsing into settings, and a form safe to show.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ploven::valkey {

/// Where and how to connect, parsed from a URL. Holds the password: never print it; show
/// `endpoint()` instead. A plain value.
struct ConnectionSettings {
  enum class Transport : unsigned char { Tcp, Unix };

  Transport transport = Transport::Tcp;
  std::string host;         // Tcp: host name or address (IPv6 without brackets)
  std::uint16_t port = 6379;
  std::string socket_path;  // Unix: the socket's path
  std::int64_t database = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;

  /// Parses "redis://[user[:password]@]host[:port][/db]" (also "valkey://"; the password may instead
  /// be a "password" or "pass" query parameter, but not both), and "redis+unix:///path?db=N&user=U&pass=P"
  /// (also "valkey+unix:", "unix:"; "password" for "pass"). Throws valkey::Error of
  /// kind InvalidClientConfig with a fixed description ("Redis URL did not parse", "Missing hostname",
  /// "Invalid database number", "Missing path", TLS and wildcard refusals, ...). Sends nothing.
  static ConnectionSettings parse(std::string_view url);

  /// "host:port" or the socket path: what errors and logs may name.
  std::string endpoint() const;

  /// A key that tells settings apart (credentials included): for pooling, never for display.
  std::string identity() const;
};

/// The URL with any password (in the user information or a "pass" or "password" query parameter)
/// replaced by "***".
/// Safe for errors and logs; works on text that does not parse as well.
std::string redact_url(std::string_view url);

}  // namespace ploven::valkey
