#pragma once
// Reading the PEM files of TLS identities whole, with the operating system's description of a failure, and
// the client and server settings made from them. The files are kept unparsed; the TLS stack parses them
// when a channel or server is made from the settings.

#include <optional>
#include <string>

#include "net/tls_settings.h"
#include "platform/core/error.h"

namespace ploven::net {

/// Appends the whole file at `path` to `out`. On failure gives the system's text, "<description> (os error
/// N)" (a missing file, missing permission, a directory), and `out` may hold part of the file.
std::optional<std::string> read_pem_file(const std::string& path, std::string& out);

/// A TLS file that cannot be read: "failed to read {what} {path}: {system text}", the path made valid UTF-8.
/// Each user wraps it in its own error kind.
class TlsFileError : public ploven::Error {
 public:
  using ploven::Error::Error;
};

/// The whole PEM file at `path`; `what` names it in the error ("client cert", "CA cert"). Throws
/// TlsFileError.
std::string read_tls_file(const std::string& path, const char* what);

/// Client settings trusting only the CA file and presenting the certificate and key. Reads the files in
/// the order certificate, key, CA; throws TlsFileError at the first that cannot be read.
ClientTlsSettings load_client_tls(const std::string& cert_pem_path, const std::string& key_pem_path,
                                  const std::string& ca_pem_path);
/// Server settings presenting the certificate and key and requiring client certificates from the CA.
/// Reads the files in the order certificate, key, CA; throws TlsFileError at the first that cannot be read.
ServerTlsSettings load_server_tls(const std::string& cert_pem_path, const std::string& key_pem_path,
                                  const std::string& ca_pem_path);

}  // namespace ploven::net
