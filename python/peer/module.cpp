/*
 * Adds the peer classes, functions, constants and exception to the extension module, and
 * implements the three module-level functions. The two TLS loaders share one template that binds
 * three paths, runs the engine's loader and drops its result, so success shows only as None and
 * failure as an exception. Each function is described twice, as a PyMethodDef for the interpreter
 * and as a stub record for the type declarations, and add_peer_entries joins the two.
 */
#include "peer/tls.h"
#include "peer/wire.h"
#include "python/add_classes.h"
#include "python/peer/peer.h"
#include "python/peer/types.h"
#include "python/registry.h"

namespace ploven::py {
namespace {

constexpr Param kTlsParams[] = {{"cert_pem_path"}, {"key_pem_path"}, {"ca_pem_path"}};
// The signatures are passed to load_tls as reference template arguments, which needs constants
// with static storage like these.
constexpr Signature kClientTlsSignature("load_client_tls", kTlsParams);
constexpr Signature kServerTlsSignature("load_server_tls", kTlsParams);

// Reads the three files to check them; the settings themselves are not handed to Python.
template <const Signature& S, class Settings>
Ref load_tls(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
             Settings (*load)(const std::string&, const std::string&, const std::string&)) {
  const Bound<3> bound = bind<3>(S, args, nargs, kwnames);
  // S.function() puts the calling function's own name into the error text, so the shared body
  // still reports load_client_tls or load_server_tls.
  const std::string cert = extract_fs_path(bound[0], {S.function(), "cert_pem_path"});
  const std::string key = extract_fs_path(bound[1], {S.function(), "key_pem_path"});
  const std::string ca = extract_fs_path(bound[2], {S.function(), "ca_pem_path"});
  // The order matches the loader's parameters: certificate, key, CA. All three are plain strings,
  // so the compiler would not notice a swap.
  load(cert, key, ca);
  return none();
}

Ref load_client_tls(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Settings is deduced from the loader's return type; only the signature has to be named.
  return load_tls<kClientTlsSignature>(args, nargs, kwnames, &peer::load_client_tls);
}
Ref load_server_tls(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return load_tls<kServerTlsSignature>(args, nargs, kwnames, &peer::load_server_tls);
}
Ref resolve_peer_token(PyObject*) {
  const std::optional<std::string> token = peer::resolve_peer_token();
  return token ? to_python(*token) : none();
}

// CPython function objects keep a pointer to their PyMethodDef, so these definitions must outlive
// the module and have static storage.
PyMethodDef load_client_tls_definition = method<load_client_tls>(
    "load_client_tls",
    "load_client_tls(cert_pem_path, key_pem_path, ca_pem_path)\n--\n\n"
    "Load a client-side TLS configuration from PEM files.\n\n"
    "Args:\n"
    "    cert_pem_path: Path to the client certificate chain (PEM).\n"
    "    key_pem_path: Path to the client private key (PEM).\n"
    "    ca_pem_path: Path to the CA certificate used to verify the server (PEM).\n\n"
    "Raises:\n"
    "    PeerError: If any of the PEM files cannot be read.");
PyMethodDef load_server_tls_definition = method<load_server_tls>(
    "load_server_tls",
    "load_server_tls(cert_pem_path, key_pem_path, ca_pem_path)\n--\n\n"
    "Load a server-side TLS configuration from PEM files.\n\n"
    "All three files are read eagerly. The returned value is an opaque success indicator (the\n"
    "configuration itself is not handed to Python): use it as a smoke check that the PEM files exist\n"
    "and are readable before passing the same paths to ``PlovenPeerServer.serve``.\n\n"
    "Args:\n"
    "    cert_pem_path: Path to the server certificate chain (PEM).\n"
    "    key_pem_path: Path to the server private key (PEM).\n"
    "    ca_pem_path: Path to the CA certificate used to verify clients (PEM).\n\n"
    "Raises:\n"
    "    PeerError: If any of the PEM files cannot be read.");
PyMethodDef resolve_peer_token_definition = noargs_method<resolve_peer_token>(
    "resolve_peer_token",
    "resolve_peer_token()\n--\n\n"
    "Read the peer authentication token from the environment.\n\n"
    "Returns the value of ``PLOVEN_PEER_TOKEN`` when it is set to a non-empty string, ``None``\n"
    "otherwise.");

}  // namespace

void add_peer_entries(PyObject* module) {
  module_add_classes(module, {&ploven_peer_server_type, &ploven_peer_client_type, &http_peer_client_type,
                              &sub_workflow_request_type, &sub_workflow_response_type, &deref_request_type,
                              &deref_response_type, &release_request_type, &release_response_type,
                              &peer_remote_ref_descriptor_type});
  using namespace stub;
  // The second member lists the modules the type text names, such as os and builtins for
  // os.PathLike[builtins.str].
  const Type path = union_of({str(), Type{"os.PathLike[builtins.str]", {"os", "builtins"}}, Type{"pathlib.Path", {"pathlib"}}});
  // Shared by both loaders, whose parameters and None result are identical.
  const stub::Records tls_signature = {
      function({{"cert_pem_path", path}, {"key_pem_path", path}, {"ca_pem_path", path}}, none_type())};
  module_add_function(module, resolve_peer_token_definition, {function({}, optional(str()))});
  module_add_function(module, load_server_tls_definition, tls_signature);
  module_add_function(module, load_client_tls_definition, tls_signature);
  module_add_constant(module, "PEER_TOKEN_ENV", to_python(std::string_view(peer::PEER_TOKEN_ENV)), str());
  // Brace initialization widens the constant to 64 bits and would refuse to compile if that lost
  // value.
  module_add_constant(module, "ENVELOPE_VERSION", to_python(std::uint64_t{peer::ENVELOPE_VERSION}), integer());
  module_add_exception(module, "PeerError", peer_exception);
}

}  // namespace ploven::py
