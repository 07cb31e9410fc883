// The persistence area's test hooks (see python/testing/hooks.h).

#include "persist/embedded_db.h"
#include "persist/embedded_db_store.h"
#include "python/byte_input.h"
#include "python/persist/stores.h"
#include "python/record_values.h"
#include "python/testing/hooks.h"

namespace ploven::py {
namespace {

// connect_valkey_store(url, key_prefix, ttl_seconds=None): `ValkeyCheckpointStore.connect` with the
// keys under `key_prefix`, so that test runs sharing a server keep apart.
Ref connect_with_prefix(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"url"}, {"key_prefix"}, {"ttl_seconds", false}};
  static constexpr Signature signature("connect_valkey_store", params);
  const Bound<3> bound = bind<3>(signature, args, nargs, kwnames);
  std::string url = extract_string(bound[0], {"connect_valkey_store", "url"});
  std::string prefix = extract_string(bound[1], {"connect_valkey_store", "key_prefix"});
  const std::optional<std::uint64_t> ttl_seconds = extract_optional(
      bound[2], [](PyObject* value) { return extract_u64(value, {"connect_valkey_store", "ttl_seconds"}); });
  return connect_valkey_store(std::move(url), ttl_seconds, std::move(prefix));
}

// put_raw_checkpoint_entry(path, run_id, data): stores `data` as the entry of `run_id` in the checkpoint
// database at `path` (held by no store meanwhile), the way a damaged or foreign entry would look.
Ref put_raw_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"path"}, {"run_id"}, {"data"}};
  static constexpr Signature signature("put_raw_checkpoint_entry", params);
  const Bound<3> bound = bind<3>(signature, args, nargs, kwnames);
  const std::string path = extract_string(bound[0], {"put_raw_checkpoint_entry", "path"});
  const codec::Uuid run_id = parse_run_id(extract_string_view(bound[1], {"put_raw_checkpoint_entry", "run_id"}));
  const std::vector<std::uint8_t> data = extract_byte_input(bound[2], {"put_raw_checkpoint_entry", "data"});
  const auto db = persist::EmbeddedDb::open(path, persist::EmbeddedDbCheckpointStore::kTable);
  db.put(std::string_view(reinterpret_cast<const char*>(run_id.bytes().data()), run_id.bytes().size()),
         std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  return none();
}

}  // namespace

std::vector<PyMethodDef> persist_testing_functions() {
  return {method<connect_with_prefix>("connect_valkey_store",
                                      "connect_valkey_store($module, url, key_prefix, ttl_seconds=None)\n--\n\n"),
          method<put_raw_entry>("put_raw_checkpoint_entry", "put_raw_checkpoint_entry($module, path, run_id, data)\n--\n\n")};
}

}  // namespace ploven::py
