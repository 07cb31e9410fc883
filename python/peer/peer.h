#pragma once
// The Python face of the peers: the classes and functions of the area, and what its files share.
// Interpreter lock held.

#include <optional>
#include <string>

#include "python/argument_checks.h"
#include "python/bind/class.h"
#include "python/peer/error.h"

namespace ploven::py {

extern TypeSlot ploven_peer_server_type;
extern TypeSlot ploven_peer_client_type;
extern TypeSlot http_peer_client_type;

/// The TLS settings named by three optional path arguments of `function` (cert_pem_path, key_pem_path,
/// ca_pem_path): none without any, the loader's settings with all three. One or two raise ValueError.
/// A file that cannot be read raises PeerError "TLS configuration error: ...".
template <class Settings>
std::optional<Settings> read_tls_paths(const char* function, PyObject* cert, PyObject* key, PyObject* ca,
                                       Settings (*load)(const std::string&, const std::string&, const std::string&)) {
  const auto given = [](PyObject* value) { return value != nullptr && value != Py_None; };
  const int count = int(given(cert)) + int(given(key)) + int(given(ca));
  if (count == 0) return std::nullopt;
  if (count != 3) {
    PyErr_SetString(PyExc_ValueError, "cert_pem_path, key_pem_path and ca_pem_path must be given together");
    throw_python_error();
  }
  return load(extract_fs_path(cert, {function, "cert_pem_path"}), extract_fs_path(key, {function, "key_pem_path"}),
              extract_fs_path(ca, {function, "ca_pem_path"}));
}

/// Registers the area's entries: the record classes, the server and clients, the functions, the
/// constants and `PeerError`.
void add_peer_entries(PyObject* module);

}  // namespace ploven::py
