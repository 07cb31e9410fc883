#pragma once
// The peer's TLS identities (the loaders of net/pem_file.h, failing with the peer's error), and the peer
// token.

#include <optional>
#include <string>

#include "net/tls_settings.h"

namespace ploven::peer {

/// The environment variable holding the peer token.
inline constexpr char PEER_TOKEN_ENV[] = "PLOVEN_PEER_TOKEN";

/// net::load_client_tls and net::load_server_tls, a file that cannot be read thrown as PeerError (Tls).
net::ClientTlsSettings load_client_tls(const std::string& cert_pem_path, const std::string& key_pem_path,
                                       const std::string& ca_pem_path);
net::ServerTlsSettings load_server_tls(const std::string& cert_pem_path, const std::string& key_pem_path,
                                       const std::string& ca_pem_path);

/// The value of PLOVEN_PEER_TOKEN when it is set, valid UTF-8 and not empty; never trimmed.
std::optional<std::string> resolve_peer_token();

/// Compares a presented credential with the expected one in time that depends only on their lengths.
bool constant_time_equal(std::string_view presented, std::string_view expected) noexcept;

}  // namespace ploven::peer
