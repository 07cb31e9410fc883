/*
 * Gives a checkpoint store written in C++ its awaitable Python methods `save`, `load`, `list` and
 * `delete`. Each call converts its arguments first, takes a share of the store, starts the
 * operation and returns a future whose result is converted to Python at the end. Whether loaded
 * checkpoints count as trusted is fixed per class, when `engine_store_spec` picks one of two
 * method tables. A concrete store class starts from that spec, adds its own constructor and wraps
 * its store with `wrap_engine_store`.
 */
#include "python/persist/engine_store.h"

#include <optional>
#include <string>

#include "python/argument_checks.h"
#include "python/bind/asyncio.h"
#include "python/method_forms.h"
#include "python/persist/checkpoint.h"
#include "python/record_values.h"

namespace ploven::py {
namespace {

using StoreRef = std::shared_ptr<const persist::CheckpointStore>;

// Each operation holds its own share of the store until it ends, so the store (and its file or
// connection) outlives a Python object released meanwhile.
StoreRef store_of(PyObject* self) { return reinterpret_cast<EngineStoreInstance*>(self)->value; }

// The result converter for operations that yield no value, so that awaiting them gives None.
Ref to_none() { return none(); }

constexpr Param kCheckpointParam[] = {{"checkpoint"}};
constexpr Signature kSaveSignature("save", kCheckpointParam);
constexpr Param kRunIdParam[] = {{"run_id"}};
constexpr Signature kLoadSignature("load", kRunIdParam);
constexpr Signature kDeleteSignature("delete", kRunIdParam);

// `load` and `delete` share this; the signature supplies the function name for error messages. A
// malformed id fails in the call itself, before any future exists.
codec::Uuid run_id_argument(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(signature, args, nargs, kwnames);
  return parse_run_id(text_to_parse(bound[0], {signature.function(), "run_id"}));
}

Ref save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kSaveSignature, args, nargs, kwnames);
  // Works on a copy of the record, which is then moved into the operation, so the pending save
  // does not depend on the Python object.
  persist::WorkflowCheckpoint checkpoint = checkpoint_argument(bound[0], {"save", "checkpoint"});
  const StoreRef store = store_of(self);
  return into_future(holding(store, store->save(std::move(checkpoint))), &to_none);
}

// The trust is a template parameter because a method table entry is a plain function pointer with
// no room for extra state.
template <Trust LoadedTrust>
Ref load(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const codec::Uuid run_id = run_id_argument(kLoadSignature, args, nargs, kwnames);
  const StoreRef store = store_of(self);
  // An empty result becomes None, so an unknown id is not an error for the awaiting code.
  return into_future(holding(store, store->load(run_id)), [](std::optional<persist::WorkflowCheckpoint> checkpoint) {
    return checkpoint ? wrap_checkpoint(std::move(*checkpoint), LoadedTrust) : none();
  });
}

template <Trust LoadedTrust>
Ref list(PyObject* self) {
  const StoreRef store = store_of(self);
  return into_future(holding(store, store->list()), [](std::vector<persist::WorkflowCheckpoint> checkpoints) {
    return checkpoints_to_list(std::move(checkpoints), LoadedTrust);
  });
}

// Exposed to Python as `delete`, which is a reserved word in C++.
Ref remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const codec::Uuid run_id = run_id_argument(kDeleteSignature, args, nargs, kwnames);
  const StoreRef store = store_of(self);
  return into_future(holding(store, store->remove(run_id)), &to_none);
}

template <Trust LoadedTrust>
std::vector<PyMethodDef> store_methods() {
  return {
      method<save>("save",
                   "save($self, checkpoint)\n--\n\n"
                   "Persist a checkpoint, overwriting any existing entry with the same ``run_id``."),
      method<load<LoadedTrust>>("load", "load($self, run_id)\n--\n\nLoad a checkpoint by its ``run_id`` (UUID string)."),
      noargs_method<list<LoadedTrust>>("list",
                                       "list($self)\n--\n\nList all stored checkpoints, ordered by timestamp descending."),
      method<remove>("delete",
                     "delete($self, run_id)\n--\n\nDelete the checkpoint for the given ``run_id`` (UUID string)."),
  };
}

}  // namespace

ClassSpec engine_store_spec(const char* name, const char* doc, Trust loaded_trust) {
  ClassSpec spec = instance_spec<persist::CheckpointStore>(name, doc);
  // Turns the runtime value into one of the two compiled tables; anything other than `Trusted`
  // gets the untrusted one.
  spec.methods = loaded_trust == Trust::Trusted ? store_methods<Trust::Trusted>() : store_methods<Trust::Untrusted>();
  // The representation names the class only: a path or URL (which may hold a password) stays out.
  spec.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(+[](PyObject* self) -> PyObject* {
                          // The unary plus on the lambda makes it a function pointer, which the
                          // cast needs. A null result already carries Python's exception and is
                          // passed on as it is.
                          return PyUnicode_FromFormat("%s(...)", Py_TYPE(self)->tp_name);
                        })});
  using namespace stub;
  const Type checkpoint = own("WorkflowCheckpoint");
  spec.stub = {method("save", {{"checkpoint", checkpoint}}, awaitable(none_type())),
               method("load", {{"run_id", str()}}, awaitable(optional(checkpoint))),
               method("list", {}, awaitable(list(checkpoint))),
               method("delete", {{"run_id", str()}}, awaitable(none_type()))};
  return spec;
}

Ref wrap_engine_store(PyTypeObject* type, std::shared_ptr<persist::CheckpointStore> store) {
  return wrap(type, std::move(store));
}

}  // namespace ploven::py
