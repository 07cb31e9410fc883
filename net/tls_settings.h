#pragma once
// TLS material for gRPC channels and servers, kept as the PEM bytes of its files; the TLS stack parses it
// when a channel or server is made from it.

#include <optional>
#include <string>
#include <vector>

namespace ploven::net {

/// A certificate chain (end entity first) and its private key, both PEM. A plain value.
struct TlsIdentity {
  std::string cert_chain_pem;
  std::string private_key_pem;
};

/// What a client trusts and presents. A plain value.
struct ClientTlsSettings {
  std::vector<std::string> trusted_ca_pems;  // only these are trusted: no system roots
  bool use_system_roots = false;
  std::optional<TlsIdentity> identity;        // presented for mutual TLS
  std::optional<std::string> server_name_override;
};

/// What a server presents and whom it admits. A plain value.
struct ServerTlsSettings {
  TlsIdentity identity;
  std::string client_ca_pem;
  bool client_auth_optional = false;  // false: every client presents a certificate chaining to the CA
};

}  // namespace ploven::net
