#include "peer/tls.h"

#include <cstdlib>

#include "net/pem_file.h"
#include "peer/error.h"
#include "platform/codec/text.h"

namespace ploven::peer {

namespace {

// The whole file, or PeerError (Tls) "failed to read {what} {path}: {os text}".
std::string read_pem(const std::string& path, const char* what) {
  std::string out;
  if (std::optional<std::string> failure = net::read_pem_file(path, out)) {
    throw PeerError::tls("failed to read " + std::string(what) + " " + codec::utf8_lossy(path) + ": " + *failure);
  }
  return out;
}

}  // namespace

net::ClientTlsSettings load_client_tls(const std::string& cert_pem_path, const std::string& key_pem_path,
                                       const std::string& ca_pem_path) {
  net::TlsIdentity identity;
  identity.cert_chain_pem = read_pem(cert_pem_path, "client cert");
  identity.private_key_pem = read_pem(key_pem_path, "client key");
  net::ClientTlsSettings settings;
  settings.trusted_ca_pems.push_back(read_pem(ca_pem_path, "CA cert"));
  settings.identity = std::move(identity);
  return settings;
}

net::ServerTlsSettings load_server_tls(const std::string& cert_pem_path, const std::string& key_pem_path,
                                       const std::string& ca_pem_path) {
  net::ServerTlsSettings settings;
  settings.identity.cert_chain_pem = read_pem(cert_pem_path, "server cert");
  settings.identity.private_key_pem = read_pem(key_pem_path, "server key");
  settings.client_ca_pem = read_pem(ca_pem_path, "CA cert");
  return settings;
}

std::optional<std::string> resolve_peer_token() {
  const char* value = std::getenv(PEER_TOKEN_ENV);
  if (value == nullptr || *value == '\0' || !codec::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool constant_time_equal(std::string_view presented, std::string_view expected) noexcept {
  // Every byte of the expected value is visited whatever the presented one holds.
  unsigned char difference = presented.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    difference |= static_cast<unsigned char>(a ^ static_cast<unsigned char>(expected[i]));
  }
  return difference == 0;
}

}  // namespace ploven::peer
