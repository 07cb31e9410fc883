#pragma once
// TLS identities loaded from PEM files, and the peer token. The files are read whole and kept unparsed;
// the TLS stack parses them when a channel or server is made from the settings.

#include <optional>
#include <string>

#include "net/tls_settings.h"

namespace ploven::peer {

/// The environment variable holding the peer token.
inline constexpr char PEER_TOKEN_ENV[] = "PLOVEN_PEER_TOKEN";

/// Client settings trusting only the CA file and presenting the certificate and key. Reads the files in
/// the order certificate, key, CA; throws PeerError (Tls) at the first that cannot be read.
net::ClientTlsSettings load_client_tls(const std::string& cert_pem_path, const std::string& key_pem_path,
                                       const std::string& ca_pem_path);
/// Server settings presenting the certificate and key and requiring client certificates from the CA.
net::ServerTlsSettings load_server_tls(const std::string& cert_pem_path, const std::string& key_pem_path,
                                       const std::string& ca_pem_path);

/// The value of PLOVEN_PEER_TOKEN when it is set, valid UTF-8 and not empty; never trimmed.
std::optional<std::string> resolve_peer_token();

/// Compares a presented credential with the expected one in time that depends only on their lengths.
bool constant_time_equal(std::string_view presented, std::string_view expected) noexcept;

}  // namespace ploven::peer
