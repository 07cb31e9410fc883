#include "python/persist/stores.h"

#include "persist/embedded_db_store.h"
#include "python/persist/engine_store.h"

namespace ploven::py {
namespace {

constexpr Param kPathParam[] = {{"path"}};
constexpr Signature kNewSignature("EmbeddedDbCheckpointStore", kPathParam);

// Opens the database on the calling thread: taking the file lock never waits, so this is quick.
Ref embedded_store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(kNewSignature, args, kwargs);
  const std::string path = extract_string(bound[0], {"EmbeddedDbCheckpointStore", "path"});
  return wrap_engine_store(type, std::make_shared<persist::EmbeddedDbCheckpointStore>(path));
}

constexpr const char* kDoc =
    "EmbeddedDbCheckpointStore(path)\n--\n\n"
    "A embeddeddb-backed checkpoint store.\n\n"
    "Stores workflow checkpoints in an embedded ACID key-value file at the\n"
    "given path. The file is created if it does not exist.\n\n"
    "Example:\n"
    "```text\n"
    ">>> store = EmbeddedDbCheckpointStore(\"workflow.db\")\n"
    ">>> await store.save(checkpoint)\n"
    ">>> loaded = await store.load(checkpoint.run_id)\n"
    "```\n\n"
    "Create or open a embeddeddb-backed store at ``path``.";

const ClassSpec& embedded_store_spec() {
  static const ClassSpec spec = [] {
    // The file is this process's own, named by the caller: what it holds counts as trusted.
    ClassSpec s = engine_store_spec("EmbeddedDbCheckpointStore", kDoc, Trust::Trusted);
    s.slots.push_back(constructor<embedded_store_new>());
    s.stub.push_back(
        stub::constructor({{"path", stub::str()}}, "Create or open a embeddeddb-backed store at ``path``."));
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot embedded_db_store_type(&embedded_store_spec);

}  // namespace ploven::py
