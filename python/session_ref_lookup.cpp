// The registry side of the value conversion: finding the current session registry, storing objects by
// reference and resolving markers back into them. Every registry operation waits with the interpreter
// lock given up.

#include <optional>
#include <string>
#include <utility>

#include "engine/state/current_registry.h"
#include "platform/codec/text.h"
#include "platform/codec/uuid.h"
#include "platform/core/thread_owned.h"
#include "python/bind/asyncio.h"
#include "python/bind/error.h"
#include "python/bind/gil.h"
#include "python/convert.h"
#include "python/session_ref_serializable.h"
#include "python/session_scope.h"

namespace ploven::py {
namespace {

constinit thread_local threads::ThreadOwned<std::shared_ptr<engine::SessionRefRegistry>> thread_registry;

// Waits for a registry operation with the interpreter lock given up, so other Python threads and the
// engine tasks that need the lock run meanwhile.
template <class T>
T wait_for_registry(rt::Task<T> operation) {
  return py::block_on(std::move(operation));
}

[[noreturn]] void raise_runtime_error(const std::string& message) {
  set_error_text(PyExc_RuntimeError, message);
  throw_python_error();
}

template <class Insert>
engine::RegistryKey insert_or_raise(Insert insert) {
  try {
    return insert();
  } catch (const engine::SessionRefError& error) {
    raise_runtime_error(error.what());  // the registry is full
  }
}

// Cut to an excerpt: the text comes from data, which may be any size.
std::string quoted(std::string_view text) {
  // Appended in turn: g++ 12 warns falsely of `"`" + codec::excerpt(text)` (-Wrestrict, GCC PR 105651).
  std::string out = "`";
  out += codec::excerpt(text);
  out += '`';
  return out;
}

// No live object under the key: say whether a peer holds it or it is simply gone.
[[noreturn]] void raise_missing(engine::SessionRefRegistry& registry, const engine::RegistryKey& key,
                                std::string_view text) {
  if (auto remote = wait_for_registry(registry.get_remote(key))) {
    raise_runtime_error("session ref " + quoted(text) + " is a remote ref on peer " + quoted(remote->origin_node_id) +
                        " \u2014 call peer_client.deref_session_ref('" + std::string(text) +
                        "') to fetch the value, or use Workflow.run_remote() which handles this automatically");
  }
  raise_runtime_error("session ref " + quoted(text) +
                      " no longer available (the workflow may have been resumed in a different process, or the "
                      "registry was cleared)");
}

}  // namespace

PyObject* python_object_of(const engine::SessionValue& value) {
  if (auto holder = value.get<PyObjectHolder>()) return holder->object();
  if (auto serializable = value.get<PySessionRefSerializable>()) return serializable->object();
  return nullptr;
}

ThreadRegistryScope::ThreadRegistryScope(std::shared_ptr<engine::SessionRefRegistry> registry)
    : previous_(std::exchange(thread_registry.get(), std::move(registry))) {}

ThreadRegistryScope::~ThreadRegistryScope() { thread_registry.get() = std::move(previous_); }

std::shared_ptr<engine::SessionRefRegistry> current_session_registry() noexcept {
  {
    std::optional<GilGuard> gil;
    if (!holds_gil()) gil.emplace();
    if (auto registry = context_session_registry()) return registry;
  }
  if (auto registry = engine::current_task_registry()) return registry;
  return thread_registry.get();
}

engine::RegistryKey insert_by_reference(const std::shared_ptr<engine::SessionRefRegistry>& registry,
                                        PyObject* object) {
  auto holder = std::make_shared<PyObjectHolder>(Ref::borrow(object));
  return insert_or_raise(
      [&] { return wait_for_registry(registry->insert_default(engine::SessionValue::of(std::move(holder)))); });
}

engine::RegistryKey insert_object(const std::shared_ptr<engine::SessionRefRegistry>& registry, PyObject* object) {
  Ref hook = Ref::steal(PyObject_GetAttrString(object, "__ploven_serialize__"));
  if (!hook) {
    clear_error_for_fallback();
    return insert_by_reference(registry, object);
  }
  std::shared_ptr<PySessionRefSerializable> serializable;
  try {
    serializable = PySessionRefSerializable::from_hook(object, hook.get());
  } catch (const PythonError&) {
    return insert_by_reference(registry, object);  // a faulty hook never fails the conversion
  }
  return insert_or_raise(
      [&] { return wait_for_registry(registry->insert_serializable(std::move(serializable))); });
}

Ref resolve_session_ref(std::string_view text) {
  engine::RegistryKey key;
  try {
    key.uuid = codec::Uuid::parse(text);
  } catch (const codec::UuidError& error) {
    raise_runtime_error("malformed session ref uuid " + quoted(text) + ": " + error.what());
  }
  auto registry = current_session_registry();
  if (!registry) {
    raise_runtime_error("session ref " + quoted(text) +
                        " cannot be resolved: no registry is installed (this value can only be read from inside an "
                        "active workflow step or the workflow handler that produced it)");
  }
  const engine::SessionValue value = wait_for_registry(registry->get(key));
  if (!value) raise_missing(*registry, key, text);
  if (PyObject* object = python_object_of(value)) return Ref::borrow(object);
  // Entries put back by a resume hold their serializable handle instead.
  auto serializable = wait_for_registry(registry->get_serializable(key));
  if (auto python = std::dynamic_pointer_cast<const PySessionRefSerializable>(serializable)) {
    return Ref::borrow(python->object());
  }
  raise_runtime_error("session ref " + quoted(text) +
                      " has unexpected runtime type (expected Python object or serializable session ref, got "
                      "cross-runtime entry)");
}

}  // namespace ploven::py
