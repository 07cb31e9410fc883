#include "persist/valkey_store.h"

#include <optional>
#include <string>

#include "python/bind/asyncio.h"
#include "python/method_forms.h"
#include "python/persist/engine_store.h"
#include "python/persist/stores.h"

namespace ploven::py {
namespace {

constexpr Param kConnectParams[] = {{"url"}, {"ttl_seconds", false}};
constexpr Signature kConnectSignature("connect", kConnectParams);

Ref connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kConnectSignature, args, nargs, kwnames);
  std::string url = extract_string(bound[0], {"connect", "url"});
  const std::optional<std::uint64_t> ttl_seconds =
      extract_optional(bound[1], [](PyObject* value) { return extract_u64(value, {"connect", "ttl_seconds"}); });
  return connect_valkey_store(std::move(url), ttl_seconds, std::string(persist::ValkeyCheckpointStore::kKeyPrefix));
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
    "connect(url, ttl_seconds=None)\n--\n\n"
    "Connect to a Valkey/Redis server at ``url``.\n\n"
    "Args:\n"
    "    url: Redis/Valkey connection URL (``redis://host:port/db``, or ``rediss://`` for TLS).\n"
    "    ttl_seconds: Optional TTL applied to every saved checkpoint.\n\n"
    "This is an async classmethod because the initial connection is established eagerly.";

const ClassSpec& valkey_store_spec() {
  static const ClassSpec spec = [] {
    // The server is outside this process: pickled values read back from it are never unpickled.
    ClassSpec s = engine_store_spec("ValkeyCheckpointStore", kDoc, Trust::Untrusted);
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.methods.insert(s.methods.begin(), static_method<connect>("connect", kConnectDoc));
    using namespace stub;
    s.stub.push_back(method("connect", {{"url", str()}, {"ttl_seconds", optional(integer())}},
                            coroutine(own("ValkeyCheckpointStore"))));
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot valkey_store_type(&valkey_store_spec);

Ref connect_valkey_store(std::string url, std::optional<std::uint64_t> ttl_seconds, std::string key_prefix) {
  return into_future(persist::ValkeyCheckpointStore::connect(std::move(url), ttl_seconds, std::move(key_prefix)),
                     [](std::shared_ptr<persist::ValkeyCheckpointStore> store) {
                       return wrap_engine_store(valkey_store_type.get(), std::move(store));
                     });
}

}  // namespace ploven::py
