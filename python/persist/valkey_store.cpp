/*
 * Gives Python a checkpoint store over a Valkey or Redis server, obtained by awaiting `connect`
 * and not by calling the class. `connect` converts its arguments during the call, then passes them
 * with the default key prefix to `connect_valkey_store`, which turns the engine's connection into
 * an awaitable. The connected store is then wrapped as an instance of the class. The spec shared
 * by the engine stores is the starting point, and `connect` is added to it.
 */
#include "persist/valkey_store.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "python/bind/asyncio.h"
#include "python/method_forms.h"
#include "python/persist/engine_store.h"
#include "python/persist/stores.h"

namespace ploven::py {
namespace {

// Seconds as a float; absent or None gives the default. A value that is not a positive finite number of
// seconds (at most a day) becomes 0, which the store refuses with its own message.
std::chrono::milliseconds extract_response_timeout(PyObject* value) {
  // A null pointer means the argument was left out, while `Py_None` means the caller wrote `None`;
  // both choose the default.
  if (value == nullptr || value == Py_None) return persist::ValkeyCheckpointStore::kDefaultResponseTimeout;
  const double seconds = extract_f64(value, {"connect", "response_timeout"});
  // The range test is negated so that NaN, for which both comparisons are false, is caught here
  // too. Exactly 86400 seconds still passes.
  if (!(seconds > 0.0 && seconds <= 86'400.0)) return std::chrono::milliseconds(0);
  // Rounds to whole milliseconds but not below one, so a tiny positive timeout does not turn into
  // the refused 0: 0.0004 s rounds to 0 and becomes 1 ms, while 1.5 s becomes 1500 ms.
  return std::chrono::milliseconds(std::max<std::int64_t>(1, std::llround(seconds * 1000.0)));
}

// `false` marks a parameter that may be left out. The positions here are the indexes into `bound`
// in `connect`.
constexpr Param kConnectParams[] = {{"url"}, {"ttl_seconds", false}, {"response_timeout", false}};
constexpr Signature kConnectSignature("connect", kConnectParams);

Ref connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<3> bound = bind<3>(kConnectSignature, args, nargs, kwnames);
  // A conversion that throws here or below ends the call before any connection is asked for, so
  // the caller gets the error from the call and not from an awaitable.
  std::string url = extract_string(bound[0], {"connect", "url"});
  const std::optional<std::uint64_t> ttl_seconds =
      extract_optional(bound[1], [](PyObject* value) { return extract_u64(value, {"connect", "ttl_seconds"}); });
  const std::chrono::milliseconds response_timeout = extract_response_timeout(bound[2]);
  return connect_valkey_store(std::move(url), ttl_seconds, std::string(persist::ValkeyCheckpointStore::kKeyPrefix),
                              response_timeout);
}

constexpr const char* kDoc =
    "A Valkey/Redis-backed checkpoint store.\n\n"
    "Constructed via :meth:`connect` (async) because the underlying connection\n"
    "manager requires an active runtime. Optionally accepts a TTL in seconds\n"
    "after which keys auto-expire.\n\n"
    "Example:\n"
    "```text\n"
    ">>> store = await ValkeyCheckpointStore.connect(\"redis://127.0.0.1:6379/0\")\n"
    ">>> # Or with a 24-hour TTL on saved checkpoints:\n"
    ">>> store = await ValkeyCheckpointStore.connect(\"redis://127.0.0.1:6379/0\", ttl_seconds=86400)\n"
    "```";

constexpr const char* kConnectDoc =
    "connect(url, ttl_seconds=None, response_timeout=None)\n--\n\n"
    "Connect to a Valkey/Redis server at ``url``.\n\n"
    "Args:\n"
    "    url: Redis/Valkey connection URL (``redis://[user:password@]host:port/db``; the password may also\n"
    "        be given as ``?password=...``).\n"
    "    ttl_seconds: Optional TTL applied to every saved checkpoint.\n"
    "    response_timeout: Seconds each command waits for the server's reply before it fails with\n"
    "        ``PersistError`` (30 when None).\n\n"
    "This is an async classmethod because the initial connection is established eagerly.";

const ClassSpec& valkey_store_spec() {
  static const ClassSpec spec = [] {
    // The server is outside this process: pickled values read back from it are never unpickled.
    ClassSpec s = engine_store_spec("ValkeyCheckpointStore", kDoc, Trust::Untrusted);
    // Python code cannot create an instance by calling the type, which would have no connected
    // store behind it. The assignment replaces the flags that the shared spec carried.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    // Placed ahead of the methods that the shared spec already holds.
    s.methods.insert(s.methods.begin(), static_method<connect>("connect", kConnectDoc));
    using namespace stub;
    s.stub.push_back(method("connect",
                            {{"url", str()}, {"ttl_seconds", optional(integer())}, {"response_timeout", optional(floating())}},
                            awaitable(own("ValkeyCheckpointStore"))));
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot valkey_store_type(&valkey_store_spec);

Ref connect_valkey_store(std::string url, std::optional<std::uint64_t> ttl_seconds, std::string key_prefix,
                         std::chrono::milliseconds response_timeout) {
  return into_future(persist::ValkeyCheckpointStore::connect(std::move(url), ttl_seconds, std::move(key_prefix),
                                                             response_timeout),
                     [](std::shared_ptr<persist::ValkeyCheckpointStore> store) {
                       // The wrapper takes over this share of the store, and the type is looked up
                       // when the connection has succeeded.
                       return wrap_engine_store(valkey_store_type.get(), std::move(store));
                     });
}

}  // namespace ploven::py
