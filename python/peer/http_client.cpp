/*
 * Exposes the HTTP/JSON peer client to Python as a class whose instances come from new_http. Each
 * RPC method checks its argument, copies what it needs out of the Python objects, and hands a
 * coroutine to into_future together with the wrapper that turns the C++ response into its Python
 * class. Argument errors are thus raised by the call itself, while transport and peer errors
 * arrive when the future is awaited. The sub-workflow call comes from the template shared with the
 * gRPC client; the two session-ref calls are written out here.
 */
#include "peer/http_client.h"

#include "python/bind/asyncio.h"
#include "python/method_forms.h"
#include "python/peer/client_calls.h"
#include "python/peer/peer.h"
#include "python/peer/types.h"

namespace ploven::py {
namespace {

using HttpClientInstance = Instance<peer::HttpPeerClient>;

// Returned by value: the copy made here is the share that the coroutine parameter then owns.
std::shared_ptr<peer::HttpPeerClient> client_of(PyObject* self) {
  return reinterpret_cast<HttpClientInstance*>(self)->value;
}

constexpr Param kNewParams[] = {{"base_url"}, {"node_id"}};
constexpr Signature kNewSignature("new_http", kNewParams);

Ref new_http(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kNewSignature, args, nargs, kwnames);
  std::string base_url = extract_string(bound[0], {"new_http", "base_url"});
  std::string node_id = extract_string(bound[1], {"new_http", "node_id"});
  http::HttpClientConfig config;
  // Both limits are fixed here and have no Python argument: 10 seconds to connect, 60 for the
  // request.
  config.request_timeout = std::chrono::seconds(60);
  config.connect_timeout = std::chrono::seconds(10);
  auto client = std::make_shared<peer::HttpPeerClient>(std::move(base_url), std::move(node_id),
                                                       http::StockHttpClient::create(config));
  return wrap(http_peer_client_type.get(), std::move(client));
}

// Each call holds its own share of the client, so dropping the Python object does not end it.
rt::Task<peer::DerefResponse> deref_task(std::shared_ptr<peer::HttpPeerClient> client, codec::Uuid key) {
  // The key is a by-value parameter, so it lives in the coroutine frame and stays valid across the
  // suspension.
  co_return co_await client->deref_session_ref(key);
}
rt::Task<peer::ReleaseResponse> release_task(std::shared_ptr<peer::HttpPeerClient> client, codec::Uuid key) {
  co_return co_await client->release_session_ref(key);
}

constexpr Param kRequestParams[] = {{"request"}};
constexpr Signature kDerefSignature("deref_session_ref", kRequestParams);
constexpr Signature kReleaseSignature("release_session_ref", kRequestParams);

Ref deref_session_ref(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kDerefSignature, args, nargs, kwnames);
  // DerefRequest and ReleaseRequest instances both hold a peer::RefRequest, so the C++ type cannot
  // tell them apart. Passing deref_request_type makes a ReleaseRequest given here an argument
  // error instead of a dereference.
  const codec::Uuid key = ref_request_key(bound[0], deref_request_type.get(), {"deref_session_ref", "request"});
  return into_future(deref_task(client_of(self), key), &wrap_deref_response);
}

Ref release_session_ref(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kReleaseSignature, args, nargs, kwnames);
  const codec::Uuid key = ref_request_key(bound[0], release_request_type.get(), {"release_session_ref", "request"});
  // The wrapper must match the task's result type: release_task yields a ReleaseResponse, which
  // wrap_release_response takes.
  return into_future(release_task(client_of(self), key), &wrap_release_response);
}

Ref client_repr(PyObject*) { return to_python("HttpPeerClient(...)"); }

const ClassSpec& client_spec() {
  // Built once, on the first call, and kept for the life of the process, so the returned reference
  // stays valid.
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<peer::HttpPeerClient>(
        "ploven.HttpPeerClient",
        "HTTP/JSON peer client: the method surface of ``PlovenPeerClient``, spoken as pure HTTP/JSON\n"
        "to a peer (or peer shim) at ``base_url``.\n\n"
        "Constructed with ``HttpPeerClient.new_http(base_url, node_id)``; all RPC methods are\n"
        "asynchronous and return Python coroutines.");
    // There is no constructor slot, so calling the class must fail; new_http is the one way to get
    // an instance with a client in it.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<client_repr>)});
    s.methods = {
        static_method<new_http>(
            "new_http",
            "new_http(base_url, node_id)\n--\n\n"
            "Build a new HTTP/JSON peer client.\n\n"
            "``base_url`` is the peer's HTTP root (trailing slashes are trimmed before each request);\n"
            "``node_id`` identifies this client in trace logs and is sent to the peer as the\n"
            "\"X-Ploven-Peer-Node-Id\" header. No network I/O happens until the first call."),
        method<invoke_sub_workflow_call<peer::HttpPeerClient>>(
            "invoke_sub_workflow",
            "invoke_sub_workflow($self, request)\n--\n\n"
            "Invoke a sub-workflow on the connected peer.\n\n"
            "Raises ``PeerError`` if the request cannot be encoded, the HTTP call fails, the peer returns\n"
            "a non-2xx status, or the response cannot be decoded."),
        method<deref_session_ref>(
            "deref_session_ref",
            "deref_session_ref($self, request)\n--\n\n"
            "Dereference a remote session ref by its UUID.\n\n"
            "The response's ``payload`` is the raw bytes of the underlying serialized value. Raises\n"
            "``PeerError`` on JSON encode or decode errors, transport errors, or a non-2xx response."),
        method<release_session_ref>(
            "release_session_ref",
            "release_session_ref($self, request)\n--\n\n"
            "Release (drop) a remote session ref.\n\n"
            "The response's ``released`` is True if the reference was found and dropped, False if it was\n"
            "already gone. Raises ``PeerError`` on JSON errors, transport errors, or a non-2xx response."),
    };
    using namespace stub;
    // The stub lists the same four methods as s.methods and has to be changed along with it.
    s.stub = {method("new_http", {{"base_url", str()}, {"node_id", str()}}, own("HttpPeerClient")),
              invoke_sub_workflow_record(),
              method("deref_session_ref", {{"request", own("DerefRequest")}}, awaitable(own("DerefResponse"))),
              method("release_session_ref", {{"request", own("ReleaseRequest")}}, awaitable(own("ReleaseResponse")))};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot http_peer_client_type(&client_spec);

}  // namespace ploven::py
