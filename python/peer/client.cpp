/*
 * Exposes the peer client to Python as a class whose operations are awaitable. A method binds and
 * converts its arguments while the call is still running, then passes a C++ task to into_future
 * together with a function that turns the task's result into a Python object. Bad arguments
 * therefore raise from the call itself, while connection and RPC failures come out of the await.
 * Python code obtains an instance through the static `connect`, and each later call takes its own
 * shared reference to the client behind it.
 */
#include "peer/client.h"

#include "peer/tls.h"
#include "python/bind/asyncio.h"
#include "python/byte_input.h"
#include "python/method_forms.h"
#include "python/peer/client_calls.h"
#include "python/peer/peer.h"
#include "python/peer/types.h"

namespace ploven::py {
namespace {

using ClientInstance = Instance<peer::PeerClient>;

// Returns a copy of the shared pointer, so the caller owns a share that outlasts `self`. The cast
// is unchecked: `self` must be an instance of this class.
std::shared_ptr<peer::PeerClient> client_of(PyObject* self) { return reinterpret_cast<ClientInstance*>(self)->value; }

// The order fixes the indices used on `bound` in connect, and the count must match its Bound<5>.
// The three PEM paths are optional and keyword-only.
constexpr Param kConnectParams[] = {
    {"endpoint"}, {"node_id"}, {"cert_pem_path", false, true}, {"key_pem_path", false, true}, {"ca_pem_path", false, true}};
constexpr Signature kConnectSignature("connect", kConnectParams);

Ref connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<5> bound = bind<5>(kConnectSignature, args, nargs, kwnames);
  // Arguments are turned into C++ values before the task exists, because the borrowed Python
  // references in `args` are good only for the duration of this call.
  std::string endpoint = extract_string(bound[0], {"connect", "endpoint"});
  std::string node_id = extract_string(bound[1], {"connect", "node_id"});
  // Evaluated before into_future, so a problem with the PEM paths is raised by connect(...)
  // directly, not by awaiting its result.
  std::optional<net::ClientTlsSettings> tls =
      read_tls_paths<net::ClientTlsSettings>("connect", bound[2], bound[3], bound[4], &peer::load_client_tls);
  // The second argument runs once the connection is made, and it creates a Python object, so it
  // needs the interpreter lock.
  return into_future(peer::PeerClient::connect(std::move(endpoint), std::move(node_id), std::move(tls)),
                     [](std::shared_ptr<peer::PeerClient> client) { return wrap(ploven_peer_client_type.get(), std::move(client)); });
}

// Each call holds its own share of the client, so dropping the Python object does not end it.
rt::Task<std::string> deref_task(std::shared_ptr<peer::PeerClient> client, engine::RegistryKey key) {
  // The by-value parameters live in this coroutine's frame until the awaited call is done. Handing
  // the client's own task straight to into_future would leave nothing here holding the client
  // meanwhile.
  co_return co_await client->deref_session_ref(key);
}
rt::Task<bool> release_task(std::shared_ptr<peer::PeerClient> client, engine::RegistryKey key) {
  co_return co_await client->release_session_ref(key);
}

// Shared by both methods below; the separate signatures differ only in the method name.
constexpr Param kUuidParams[] = {{"ref_uuid"}};
constexpr Signature kDerefSignature("deref_session_ref", kUuidParams);
constexpr Signature kReleaseSignature("release_session_ref", kUuidParams);

Ref deref_session_ref(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kDerefSignature, args, nargs, kwnames);
  // A malformed UUID raises here, before any request to the peer is started.
  const engine::RegistryKey key{parse_ref_uuid(bound[0], {"deref_session_ref", "ref_uuid"})};
  return into_future(deref_task(client_of(self), key), [](std::string payload) {
    // The explicit size keeps NUL bytes in the serialized value. The call gives null when memory
    // runs out, which is why its result goes through checked.
    return checked(PyBytes_FromStringAndSize(payload.data(), static_cast<Py_ssize_t>(payload.size())));
  });
}

Ref release_session_ref(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kReleaseSignature, args, nargs, kwnames);
  const engine::RegistryKey key{parse_ref_uuid(bound[0], {"release_session_ref", "ref_uuid"})};
  // False is an ordinary result meaning the reference was already gone, so the await returns it
  // instead of raising.
  return into_future(release_task(client_of(self), key), [](bool released) { return to_python_bool(released); });
}

Ref client_repr(PyObject*) { return to_python("PlovenPeerClient(...)"); }

// The spec is built on the first call and then lives as long as the process, so the returned
// reference stays valid.
const ClassSpec& client_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<peer::PeerClient>(
        "ploven.PlovenPeerClient",
        "Client handle for talking to a remote `PlovenPeerServer`.\n\n"
        "Constructed with ``PlovenPeerClient.connect(endpoint, node_id)``; all RPC methods are\n"
        "asynchronous and return Python coroutines.");
    // Calling the class from Python raises TypeError, so a script cannot create an instance with
    // no client behind it.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<client_repr>)});
    s.methods = {
        static_method<connect>(
            "connect",
            "connect(endpoint, node_id, *, cert_pem_path=None, key_pem_path=None, ca_pem_path=None)\n--\n\n"
            "Open a connection to the peer at ``endpoint``.\n\n"
            "``endpoint`` is a gRPC URI (``http://host:port``; ``https://host:port`` with the three PEM\n"
            "paths, which make the client trust only that CA and present that certificate). ``node_id``\n"
            "identifies this client in trace logs. Raises ``PeerError`` if the endpoint URI is invalid or\n"
            "the connection cannot be established."),
        method<invoke_sub_workflow_call<peer::PeerClient>>(
            "invoke_sub_workflow",
            "invoke_sub_workflow($self, request)\n--\n\n"
            "Invoke a sub-workflow on the connected peer.\n\n"
            "Returns a ``SubWorkflowResponse``. Raises ``PeerError`` if the request cannot be encoded, the\n"
            "RPC fails, or the response cannot be decoded."),
        method<deref_session_ref>(
            "deref_session_ref",
            "deref_session_ref($self, ref_uuid)\n--\n\n"
            "Dereference a remote session ref by its UUID.\n\n"
            "Returns the raw serialized bytes of the underlying value, as the origin node's serializer\n"
            "produced them. Raises ``PeerError`` on encoding or transport errors, the peer's NOT_FOUND\n"
            "answer included."),
        method<release_session_ref>(
            "release_session_ref",
            "release_session_ref($self, ref_uuid)\n--\n\n"
            "Release (drop) a remote session ref.\n\n"
            "Returns True if the reference was found and released, False if it was already gone."),
    };
    using namespace stub;
    const Type path = optional(union_of({str(), Type{"os.PathLike[builtins.str]", {"os", "builtins"}}}));
    // This typed description is written separately from the parameter tables and the docstrings,
    // so a changed or added parameter has to be carried into all three. Results are declared
    // awaitable because the methods return before the peer has answered.
    s.stub = {method("connect", {{"endpoint", str()}, {"node_id", str()}, {"cert_pem_path", path},
                                 {"key_pem_path", path}, {"ca_pem_path", path}},
                     awaitable(own("PlovenPeerClient"))),
              invoke_sub_workflow_record(),
              method("deref_session_ref", {{"ref_uuid", str()}}, awaitable(bytes())),
              method("release_session_ref", {{"ref_uuid", str()}}, awaitable(boolean()))};
    return s;
  }();
  return spec;
}

}  // namespace

// Takes the address of the function, not a finished spec, so this line does not itself build the
// spec during static initialization.
TypeSlot ploven_peer_client_type(&client_spec);

}  // namespace ploven::py
