/*
 * Wraps the gRPC peer server as a Python class whose C++ server can be served once. The instance
 * holds a slot with a mutex around an optional server: the constructor fills it, with_session_refs
 * changes it in place, and the first serve task to run moves it out, leaving the slot empty for
 * good. A registry therefore has to be supplied before that task runs. serve checks its arguments
 * and reads the TLS files during the call; binding, serving and the already-consumed error surface
 * through the returned future.
 */
#include <arpa/inet.h>

#include "peer/server.h"
#include "peer/tls.h"
#include "platform/codec/text.h"
#include "platform/runtime/sync.h"
#include "python/bind/asyncio.h"
#include "python/method_forms.h"
#include "python/peer/error.h"
#include "python/peer/peer.h"
#include "python/session_scope.h"

namespace ploven::py {
namespace {

// The server of one Python object until a serving task takes it out; empty for the rest of its life.
struct PeerServerSlot {
  explicit PeerServerSlot(peer::PeerServer server) : server(std::optional<peer::PeerServer>(std::move(server))) {}
  rt::Mutex<std::optional<peer::PeerServer>> server;
};

using ServerInstance = Instance<PeerServerSlot>;

constexpr char kConsumed[] = "server already consumed by serve()";

constexpr Param kNewParams[] = {{"node_id"}};
constexpr Signature kNewSignature("PlovenPeerServer", kNewParams);

Ref server_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(kNewSignature, args, kwargs);
  std::string node_id = extract_string(bound[0], {"PlovenPeerServer", "node_id"});
  // The server starts with a registry of its own, so serving works without with_session_refs; that
  // call replaces this one.
  auto registry = std::make_shared<engine::SessionRefRegistry>();
  return wrap(type, std::make_shared<PeerServerSlot>(peer::PeerServer(std::move(node_id), std::move(registry))));
}

constexpr Param kRegistryParams[] = {{"registry"}};
constexpr Signature kRegistrySignature("with_session_refs", kRegistryParams);

Ref with_session_refs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kRegistrySignature, args, nargs, kwnames);
  auto registry = extract_session_registry_handle(bound[0], "registry");
  auto& slot = *reinterpret_cast<ServerInstance*>(self)->value;
  // try_lock because this is a synchronous method that cannot await the mutex. serve_task holds
  // the lock just long enough to take the server out, so once serving is under way the lock is
  // free and the empty optional gives kConsumed instead.
  auto guard = slot.server.try_lock();
  if (!guard) throw_peer_error("server is currently being served");
  if (!**guard) throw_peer_error(kConsumed);
  (**guard)->set_registry(std::move(registry));
  return none();
}

// "ip:port" or "[ipv6]:port" with a decimal port; host names are refused.
bool is_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    // For "[::1]:7443" the "]:" is at index 4, so the host is the 3 characters from index 1,
    // "::1", and the port starts at index 6.
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr address{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) return false;
  } else {
    // The last colon splits the text, so an unbracketed "::1:80" yields the host "::1", which the
    // IPv4 parse refuses.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr address{};
    if (inet_pton(AF_INET, std::string(host).c_str(), &address) != 1) return false;
  }
  // Five digits at most keep value at or below 99999, so the sum below cannot overflow before the
  // 65535 check. Port 0 and leading zeros, as in "00080", pass.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

rt::Task<void> serve_task(std::shared_ptr<PeerServerSlot> slot, std::string address,
                          std::optional<net::ServerTlsSettings> tls) {
  std::optional<peer::PeerServer> server;
  {
    // The inner block frees the lock before the long serve call. Of two overlapping serve tasks,
    // the one that locks first gets the server and the other finds nullopt.
    auto guard = co_await slot->server.lock();
    server = std::exchange(*guard, std::nullopt);
  }
  if (!server) throw PeerClassError(kConsumed);
  // The server now lives in this coroutine's frame and ends with it; a failed bind does not put it
  // back, so a retry needs a new Python object.
  co_await server->serve(std::move(address), std::move(tls));
}

constexpr Param kServeParams[] = {
    {"addr"}, {"cert_pem_path", false, true}, {"key_pem_path", false, true}, {"ca_pem_path", false, true}};
constexpr Signature kServeSignature("serve", kServeParams);

Ref serve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<4> bound = bind<4>(kServeSignature, args, nargs, kwnames);
  std::string address = extract_string(bound[0], {"serve", "addr"});
  // A TLS error is raised before the address syntax is checked, so with both wrong the caller sees
  // the TLS one.
  std::optional<net::ServerTlsSettings> tls = read_tls_paths<net::ServerTlsSettings>(
      "serve", bound[1], bound[2], bound[3], &peer::load_server_tls);
  if (!is_socket_address(address)) {
    throw_peer_error("invalid socket address " + codec::debug_quoted_value(address) + ": invalid socket address syntax");
  }
  auto slot = reinterpret_cast<ServerInstance*>(self)->value;
  // The lambda supplies None as the awaited result, since the task returns void.
  return into_future(serve_task(std::move(slot), std::move(address), std::move(tls)), [] { return none(); });
}

Ref server_repr(PyObject*) { return to_python("PlovenPeerServer(...)"); }

const ClassSpec& server_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<PeerServerSlot>(
        "ploven.PlovenPeerServer",
        "PlovenPeerServer(node_id)\n--\n\n"
        "A node-local Ploven peer gRPC server.\n\n"
        "Owns a stable ``node_id`` and an in-process session-ref registry; ``serve(addr)`` binds and\n"
        "serves forever. Creates a new peer server with a fresh, empty session-ref registry; ``node_id``\n"
        "is the stable identifier embedded in the descriptors this server hands out.");
    s.slots.push_back(constructor<server_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<server_repr>)});
    s.methods = {
        method<with_session_refs>(
            "with_session_refs",
            "with_session_refs($self, registry)\n--\n\n"
            "Replace the per-server session-ref registry with one supplied by the embedder, so that one\n"
            "process shares its registry between in-process workflows and remote peers. ``registry`` is a\n"
            "``_SessionRegistryHandle`` obtained from the workflow layer, typically through the Python\n"
            "context-variable bridge."),
        method<serve>(
            "serve",
            "serve($self, addr, *, cert_pem_path=None, key_pem_path=None, ca_pem_path=None)\n--\n\n"
            "Bind the gRPC server to ``addr`` and serve forever.\n\n"
            "``addr`` is a socket address string such as \"127.0.0.1:7443\" (host names are refused).\n"
            "Given the three PEM paths (all or none), the server speaks TLS with that certificate and key\n"
            "and requires client certificates signed by the CA. Raises ``PeerError`` if the server cannot\n"
            "bind or fails while serving."),
    };
    using namespace stub;
    const Type path = optional(union_of({str(), Type{"os.PathLike[builtins.str]", {"os", "builtins"}}}));
    s.stub = {constructor({{"node_id", str()}}),
              method("with_session_refs", {{"registry", object()}}, none_type()),
              method("serve", {{"addr", str()}, {"cert_pem_path", path}, {"key_pem_path", path}, {"ca_pem_path", path}},
                     awaitable(none_type()))};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot ploven_peer_server_type(&server_spec);

}  // namespace ploven::py
