// Test hooks of the workflow context and the session-reference registry; added to `ploven._testing` with
// PLOVEN_TESTING=1 only. They build an engine context without a run, so the context's behaviour can be
// tested on its own, and look into what it stored.

#include <string>

#include "engine/run/channels.h"
#include "engine/state/context.h"
#include "python/argument_checks.h"
#include "python/bind/asyncio.h"
#include "python/bind/class.h"
#include "python/convert.h"
#include "python/core_types/session_ref.h"
#include "python/session_scope.h"
#include "python/testing/hooks.h"
#include "python/workflow/context.h"

namespace ploven::py {
namespace {

using codec::Json;

// The receiving ends of a test context's event queue and stream.
struct ContextProbe {
  engine::EventQueueReceiver queue;
  engine::EventStreamReceiver stream;
};

const ClassSpec& probe_spec();
TypeSlot probe_type(&probe_spec);

ContextProbe& probe_of(PyObject* object) {
  Instance<ContextProbe>* probe = instance_of<ContextProbe>(object, probe_type.get());
  if (probe == nullptr) throw_not_instance("probe", "ContextProbe", object);
  return *probe->value;
}

Ref event_tuple(const engine::EngineEvent& event) {
  Ref name = to_python(event.event_type());
  Ref data = json_to_py(event.to_json(), Trust::Trusted);
  return checked(PyTuple_Pack(2, name.get(), data.get()));
}

Ref append_or_throw(PyObject* list, Ref item) {
  if (PyList_Append(list, item.get()) < 0) throw_python_error();
  return item;
}

// probe.queued() -> [(type_name, json), ...]: what was queued for routing since the last call.
Ref probe_queued(PyObject* self) {
  Ref list = checked(PyList_New(0));
  while (auto envelope = probe_of(self).queue.try_recv()) append_or_throw(list.get(), event_tuple(*envelope->event));
  return list;
}

// probe.streamed() -> [(type_name, json), ...]: what was published on the stream since the last call.
Ref probe_streamed(PyObject* self) {
  Ref list = checked(PyList_New(0));
  while (auto received = probe_of(self).stream.try_recv()) {
    if (received->has_value()) append_or_throw(list.get(), event_tuple(*received->value()));
  }
  return list;
}

// probe.close_queue(): the run's event loop went away; later events are dropped.
Ref probe_close_queue(PyObject* self) {
  probe_of(self).queue.close();
  return none();
}

const ClassSpec& probe_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<ContextProbe>("ploven._testing.ContextProbe", "The receiving ends of a test context.");
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.methods = {
        noargs_method<&probe_queued>("queued", nullptr),
        noargs_method<&probe_streamed>("streamed", nullptr),
        noargs_method<&probe_close_queue>("close_queue", nullptr),
    };
    return s;
  }();
  return spec;
}

constexpr Param kRunId[] = {{"run_id", false}};
constexpr Signature kNewContext("new_test_context", kRunId);

// new_test_context(run_id=None) -> (Context, ContextProbe): a context on channels of its own, with the run
// id in its metadata when one is given (any JSON value, to test malformed ones).
Ref new_test_context(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(kNewContext, args, nargs, kwnames);
  auto [queue_tx, queue_rx] = rt::mpsc::unbounded<engine::EventEnvelope>();
  auto [stream_tx, stream_rx] = rt::broadcast::channel<engine::SharedEvent>(engine::EVENT_STREAM_CAPACITY);
  engine::Context context(queue_tx, stream_tx);
  if (bound[0] != nullptr && bound[0] != Py_None) {
    Json run_id = py_to_json(bound[0]);
    py::block_on(context.set_metadata("run_id", std::move(run_id)));
  }
  Ref ctx = new_context(context);
  Ref probe = wrap(probe_type.get(), std::make_shared<ContextProbe>(ContextProbe{std::move(queue_rx), std::move(stream_rx)}));
  return checked(PyTuple_Pack(2, ctx.get(), probe.get()));
}

constexpr Param kCtx[] = {{"ctx"}};

const engine::Context& context_argument(PyObject* object) {
  if (!PyObject_TypeCheck(object, context_type().get())) throw_not_instance("ctx", "Context", object);
  return context_handle(object);
}

// context_registry(ctx) -> SessionRefRegistry: the run's registry.
Ref context_registry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature signature("context_registry", kCtx);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  return wrap_session_ref_registry(context_argument(bound[0]).session_refs());
}

Ref state_value_tuple(const engine::StateValue& value) {
  Ref kind = to_python(value.kind_text());
  Ref payload;
  if (const Json* json = value.as_json()) {
    payload = to_python(std::string_view(codec::to_json_string(*json)));
  } else {
    const auto& bytes = value.byte_payload()->bytes();
    payload = checked(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
  }
  return checked(PyTuple_Pack(2, kind.get(), payload.get()));
}

// context_state(ctx) -> {key: ("json", text) | ("bytes", b) | ("native", b)}: the run's persistable state.
Ref context_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature signature("context_state", kCtx);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  auto state = py::block_on(context_argument(bound[0]).state_snapshot());
  Ref dict = checked(PyDict_New());
  for (const auto& [key, value] : state) {
    Ref entry = state_value_tuple(value);
    if (PyDict_SetItemString(dict.get(), key.c_str(), entry.get()) < 0) throw_python_error();
  }
  return dict;
}

constexpr Param kInsertParams[] = {{"registry"}, {"value"}, {"lifetime", false}, {"remote", false}};
constexpr Signature kInsert("insert_registry_entry", kInsertParams);

// insert_registry_entry(registry, value, lifetime=0, remote=None) -> RegistryKey: an entry holding `value`
// (None: no live object) with that lifetime, and the descriptor `remote` when given.
Ref insert_registry_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<4>(kInsert, args, nargs, kwnames);
  auto registry = registry_of(bound[0]);
  if (!registry) throw_not_instance("registry", "SessionRefRegistry", bound[0]);
  engine::SessionValue value;
  if (bound[1] != Py_None) value = engine::SessionValue::of(std::make_shared<PyObjectHolder>(Ref::borrow(bound[1])));
  const auto lifetime = static_cast<engine::RefLifetime>(
      bound[2] != nullptr ? extract_i64(bound[2], {"insert_registry_entry", "lifetime"}) : 0);
  engine::RegistryKey key;
  if (bound[3] != nullptr && bound[3] != Py_None) {
    engine::RemoteRefDescriptor descriptor = extract_remote_ref_descriptor(bound[3], "remote");
    key = py::block_on(registry->insert_remote(std::move(descriptor), lifetime, std::move(value)));
  } else {
    key = py::block_on(registry->insert(std::move(value), lifetime));
  }
  return wrap_registry_key(key);
}

Ref step_helper(PyObject*) { return run_step_helper(); }

// current_session_registry() -> SessionRefRegistry | None: the registry that conversions would use here.
Ref current_registry(PyObject*) {
  auto registry = current_session_registry();
  return registry ? wrap_session_ref_registry(std::move(registry)) : none();
}

constexpr Param kHandle[] = {{"handle"}};
constexpr Signature kHandleRegistry("handle_registry", kHandle);

// handle_registry(handle) -> SessionRefRegistry: the registry a `_SessionRegistryHandle` holds.
Ref handle_registry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<1>(kHandleRegistry, args, nargs, kwnames);
  return wrap_session_ref_registry(extract_session_registry_handle(bound[0], "handle"));
}

}  // namespace

std::vector<PyMethodDef> context_testing_functions() {
  return {
      method<&new_test_context>("new_test_context", nullptr),
      method<&context_registry>("context_registry", nullptr),
      method<&context_state>("context_state", nullptr),
      method<&insert_registry_entry>("insert_registry_entry", nullptr),
      noargs_method<&step_helper>("run_step_helper", nullptr),
      noargs_method<&current_registry>("current_session_registry", nullptr),
      method<&handle_registry>("handle_registry", nullptr),
  };
}

}  // namespace ploven::py
