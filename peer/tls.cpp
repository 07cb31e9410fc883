/*
 * Gives the peer code a single error type for TLS files by rethrowing the loaders' file errors as
 * its own with the same text; any other exception passes through unchanged. It also reads the peer
 * token from the environment and compares credentials.
 */
#include "peer/tls.h"

#include <cstdlib>

#include "net/pem_file.h"
#include "peer/error.h"
#include "platform/codec/text.h"

namespace ploven::peer {

net::ClientTlsSettings load_client_tls(const std::string& cert_pem_path, const std::string& key_pem_path,
                                       const std::string& ca_pem_path) {
  try {
    return net::load_client_tls(cert_pem_path, key_pem_path, ca_pem_path);
  } catch (const net::TlsFileError& error) {
    throw PeerError::tls(error.what());
  }
}

net::ServerTlsSettings load_server_tls(const std::string& cert_pem_path, const std::string& key_pem_path,
                                       const std::string& ca_pem_path) {
  try {
    return net::load_server_tls(cert_pem_path, key_pem_path, ca_pem_path);
  } catch (const net::TlsFileError& error) {
    throw PeerError::tls(error.what());
  }
}

std::optional<std::string> resolve_peer_token() {
  const char* value = std::getenv(PEER_TOKEN_ENV);
  // An unusable value counts as unset, so callers never receive an empty token.
  if (value == nullptr || *value == '\0' || !codec::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool constant_time_equal(std::string_view presented, std::string_view expected) noexcept {
  // Every byte of the expected value is visited whatever the presented one holds.
  unsigned char difference = presented.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Past the end of a shorter value a zero stands in, which keeps the index in range. Such a
    // value cannot match, because the length mismatch already set a bit and OR never clears one.
    const unsigned char a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    difference |= static_cast<unsigned char>(a ^ static_cast<unsigned char>(expected[i]));
  }
  return difference == 0;
}

}  // namespace ploven::peer
