#include "python/workflow/context.h"

#include <chrono>
#include <memory>
#include <new>

#include "engine/events/events.h"
#include "platform/core/forced_unwind.h"
#include "python/add_classes.h"
#include "python/bind/callback.h"
#include "python/registry.h"
#include "python/workflow/context_methods.h"
#include "python/workflow/state.h"

namespace ploven::py {

namespace value_methods {

Ref bytes_result(std::optional<std::vector<std::uint8_t>> found, const std::optional<std::vector<std::uint8_t>>& fallback) {
  const std::vector<std::uint8_t>* bytes = found ? &*found : (fallback ? &*fallback : nullptr);
  if (bytes == nullptr) return none();
  return checked(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()), static_cast<Py_ssize_t>(bytes->size())));
}

}  // namespace value_methods

namespace {

// ---- events ----

// Installed by the workflow API's event class; read and written with the interpreter lock held.
EventAccess event_access;

// The event argument: an instance of `Event` (or a subclass), kept by reference.
PyObject* event_argument(PyObject* value) {
  if (event_access.event_class == nullptr || !PyObject_TypeCheck(value, event_access.event_class())) {
    throw_not_instance("event", "Event", value);
  }
  return value;
}

// Builds the engine event from the Python event's type name and a copy of its data, and queues it for
// routing or publishes it on the stream. Neither waits: the queue is unbounded and the stream drops what
// a slow reader has not taken (the awaited publication waits for room before it comes here).
void dispatch_event(const engine::Context& context, EventFields fields, bool to_stream) {
  if (to_stream) {
    context.write_event_to_stream(std::make_shared<engine::DynamicEvent>(fields.type_name, std::move(fields.data)));
  } else {
    context.send_event(std::make_unique<engine::DynamicEvent>(fields.type_name, std::move(fields.data)));
  }
}

// Both forms read and queue (or publish) the event during the call: neither waits, so the awaitable form
// answers with an already-complete awaitable. The awaited publication is the exception: see below.
template <Form F, const PairSignature& P, bool ToStream>
Ref event_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// ---- the awaited publication: waiting for room ----
//
// The stream keeps the last 256 events for each reader; a reader further behind loses the oldest. The
// blocking form publishes at once, whatever a reader has missed. The awaited form, when publishing now
// would make a reader lose an event, waits for room instead, looking again at every turn of the loop: a
// reader on the same loop then reads in those turns and loses nothing, however fast the step writes.
// A reader that makes no progress for `kNoProgress` (gone, or never started) is not waited for: the
// event is published, and later writes do not wait until some reader reads again.

constexpr std::chrono::milliseconds kNoProgress{50};
// Looks again at every turn for this long, then every `kLookInterval` (a reader on another thread
// needs time, not turns).
constexpr std::chrono::microseconds kLookEveryTurn{500};
constexpr double kLookInterval = 0.0005;

struct WaitForRoom {
  engine::Context context;
  EventFields fields;
  Ref future;
  Ref loop;
  Ref callback;  // itself, to schedule the next look; released when done
  std::uint64_t progress;
  std::chrono::steady_clock::time_point began;
  std::chrono::steady_clock::time_point progressed;

  void look() {
    if (future_done(future.get())) return finish();  // cancelled meanwhile: nothing is published
    const auto room = context.event_stream().room();
    const auto now = std::chrono::steady_clock::now();
    if (room.progress != progress) {
      progress = room.progress;
      progressed = now;
    }
    if (room.full && !room.stalled) {
      if (now - progressed < kNoProgress) return schedule(now - began < kLookEveryTurn);
      context.event_stream().give_up_waiting();
    }
    dispatch_event(context, std::move(fields), true);
    future_set_result(future.get(), none());
    finish();
  }

  void finish() { callback.reset(); }

  // loop.call_soon(callback, None), or loop.call_later(interval, callback, None): the callback takes one
  // argument.
  void schedule(bool next_turn) {
    static PyObject* call_soon = PyUnicode_InternFromString("call_soon");
    static PyObject* call_later = PyUnicode_InternFromString("call_later");
    static PyObject* interval = PyFloat_FromDouble(kLookInterval);
    Ref scheduled = checked(
        next_turn ? PyObject_CallMethodObjArgs(loop.get(), call_soon, callback.get(), Py_None, nullptr)
                  : PyObject_CallMethodObjArgs(loop.get(), call_later, interval, callback.get(), Py_None, nullptr));
  }
};

Ref publish_awaited(const engine::Context& context, EventFields fields) {
  const auto room = context.event_stream().room();
  PyObject* loop = room.full && !room.stalled ? running_asyncio_loop_or_null() : nullptr;
  if (loop == nullptr) {
    // Room enough, no reader worth waiting for, or no loop of this thread to wait on.
    dispatch_event(context, std::move(fields), true);
    return detail::ready_from([] { return none(); });
  }
  const auto now = std::chrono::steady_clock::now();
  Ref future = new_future(loop);
  auto wait = std::make_shared<WaitForRoom>(WaitForRoom{context, std::move(fields), future.clone(), Ref::borrow(loop),
                                                        Ref(), room.progress, now, now});
  // The callback owns the state (through `wait`'s own reference below) until it is done.
  wait->callback = make_callback([keep = wait](PyObject*) {
    try {
      keep->look();
    } PLOVEN_CATCH_ALL {
      if (!future_done(keep->future.get())) future_set_error(keep->future.get(), std::current_exception());
      keep->finish();
    }
  });
  wait->schedule(true);
  return future;
}

template <Form F, const PairSignature& P, bool ToStream>
Ref event_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_quick<1>(P.template of<F>(), args, nargs, kwnames);
  PyObject* event = event_argument(bound[0]);
  const engine::Context& context = context_handle(self);
  if constexpr (F == Form::Awaitable && ToStream) {
    require_awaitable_loop();
    std::optional<EventFields> fields;
    try {
      fields.emplace(event_access.read(event));
    } PLOVEN_CATCH_ALL {
      std::exception_ptr failed = std::current_exception();
      return detail::ready_from([&]() -> Ref { std::rethrow_exception(failed); });
    }
    return publish_awaited(context, std::move(*fields));
  } else {
    return run_now_in_form<F>(
        [&]() -> Progress<void> {
          dispatch_event(context, event_access.read(event), ToStream);
          return std::monostate{};
        },
        [] { return none(); });
  }
}

template <Form F>
Ref run_id_method(PyObject* self) {
  return run_in_form<F>(context_handle(self).run_id(), [](codec::Uuid id) { return to_python(id.to_string()); });
}

Ref state_property(PyObject* self) { return new_context_object(state_namespace_type().get(), context_handle(self)); }
Ref session_property(PyObject* self) {
  return new_context_object(session_namespace_type().get(), context_handle(self));
}

// ---- the class ----

constexpr Param kEventParams[] = {{"event"}};

constexpr PairSignature kSet{{"Context.set", kKeyValueParams}, {"Context.aset", kKeyValueParams}};
constexpr PairSignature kGet{{"Context.get", kKeyDefaultParams}, {"Context.aget", kKeyDefaultParams}};
constexpr PairSignature kSendEvent{{"Context.send_event", kEventParams}, {"Context.asend_event", kEventParams}};
constexpr PairSignature kWriteEvent{{"Context.write_event_to_stream", kEventParams},
                                    {"Context.awrite_event_to_stream", kEventParams}};
constexpr PairSignature kSetBytes{{"Context.set_bytes", kKeyDataParams}, {"Context.aset_bytes", kKeyDataParams}};
constexpr PairSignature kGetBytes{{"Context.get_bytes", kKeyDefaultParams}, {"Context.aget_bytes", kKeyDefaultParams}};

constexpr const char* kSetDoc =
    "Store any value under the given key.\n\n"
    "Storage tiers (tried in order):\n"
    "1. `bytes`/`bytearray` \u2192 raw binary (survives snapshots)\n"
    "2. JSON-serializable (dict, list, str, int, float, bool, None) \u2192 JSON (survives snapshots)\n"
    "3. Picklable objects (Pydantic, dataclasses, etc.) \u2192 pickled bytes (survives snapshots)\n"
    "4. Unpicklable objects (DB connections, file handles) \u2192 live reference (same-process only)\n\n"
    "Args:\n"
    "    key: The storage key.\n"
    "    value: Any Python value.";
constexpr const char* kGetDoc =
    "Retrieve a value previously stored under the given key.\n\n"
    "Returns the original Python type: JSON values as their Python\n"
    "equivalents, binary data as `bytes`, pickled objects as their\n"
    "original type, live references as-is. If the key is missing,\n"
    "or the stored value would resolve to Python `None`, the\n"
    "`default` argument is returned instead (default: `None`).\n\n"
    "Args:\n"
    "    key: The storage key.\n"
    "    default: Value to return when the key is missing. Defaults\n"
    "        to `None`.\n\n"
    "Returns:\n"
    "    The stored value in its original type, or `default`.";
constexpr const char* kSendEventDoc =
    "Emit an event into the internal routing queue.\n\n"
    "The event is routed to any step whose `accepts` list includes its event type.";
constexpr const char* kWriteEventDoc =
    "Publish an event to the external broadcast stream.\n\n"
    "Consumers that subscribed via `WorkflowHandler.stream_events()` receive it. Unlike `send_event`, the\n"
    "event is not routed to steps.";
constexpr const char* kSetBytesDoc =
    "Store raw binary data under the given key.\n\n"
    "Convenience method \u2014 equivalent to `ctx.set(key, data)` when `data`\n"
    "is `bytes`. Useful when you want to be explicit about binary storage.\n\n"
    "Args:\n"
    "    key: The storage key.\n"
    "    data: Raw bytes to store.";
constexpr const char* kGetBytesDoc =
    "Retrieve raw binary data previously stored under the given key.\n\n"
    "Returns `default` (which itself defaults to `None`) if the key\n"
    "does not exist or the stored value is not binary data.\n\n"
    "Args:\n"
    "    key: The storage key.\n"
    "    default: Bytes to return when the key is missing. Defaults\n"
    "        to `None`.\n\n"
    "Returns:\n"
    "    The stored bytes, or `default`.";
constexpr const char* kRunIdDoc =
    "Get the workflow run ID.\n\n"
    "Returns:\n"
    "    The UUID string for this workflow run.";

const ClassSpec& context_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = context_object_spec(
        "Context",
        "Shared workflow context accessible by all steps.\n\n"
        "Provides typed key/value storage, event emission and stream publishing. Any Python value can be\n"
        "stored: JSON-serializable types, raw bytes, picklable objects, or live references for unpicklable\n"
        "objects such as database connections.\n\n"
        "Example::\n\n"
        "    @step\n"
        "    def my_step(ctx, event):\n"
        "        ctx.set(\"conn\", sqlite3.connect(\":memory:\"))\n"
        "        conn = ctx.get(\"conn\")  # returns the same connection\n");
    add_method_pair<&value_set<Form::Blocking, kSet>, &value_set<Form::Awaitable, kSet>>(s.methods, "set",
                                                                                     kKeyValueText, kSetDoc);
    add_method_pair<&value_get<Form::Blocking, kGet>, &value_get<Form::Awaitable, kGet>>(s.methods, "get",
                                                                                     kKeyDefaultText, kGetDoc);
    add_method_pair<&event_method<Form::Blocking, kSendEvent, false>, &event_method<Form::Awaitable, kSendEvent, false>>(
        s.methods, "send_event", "event", kSendEventDoc);
    add_method_pair<&event_method<Form::Blocking, kWriteEvent, true>, &event_method<Form::Awaitable, kWriteEvent, true>>(
        s.methods, "write_event_to_stream", "event", kWriteEventDoc);
    add_method_pair<&value_set_bytes<Form::Blocking, kSetBytes>, &value_set_bytes<Form::Awaitable, kSetBytes>>(
        s.methods, "set_bytes", kKeyDataText, kSetBytesDoc);
    add_method_pair<&value_get_bytes<Form::Blocking, kGetBytes>, &value_get_bytes<Form::Awaitable, kGetBytes>>(
        s.methods, "get_bytes", kKeyDefaultText, kGetBytesDoc);
    add_method_pair<&run_id_method<Form::Blocking>, &run_id_method<Form::Awaitable>>(s.methods, "run_id", kRunIdDoc);
    s.properties = {
        property<&state_property>(
            "state",
            "Persistable workflow state that survives `pause()` / `resume()`, checkpoints and durable storage.\n\n"
            "Example::\n\n"
            "    ctx.state[\"counter\"] = ctx.state.get(\"counter\", 0) + 1\n"),
        property<&session_property>(
            "session",
            "Live in-process references whose identity is preserved within a single run, subject to the\n"
            "workflow's `session_pause_policy` on snapshot.\n\n"
            "Example::\n\n"
            "    ctx.session[\"db\"] = sqlite3.connect(\":memory:\")\n"
            "    conn = ctx.session[\"db\"]  # the same connection\n"),
    };
    using namespace stub;
    s.stub = value_method_records();
    s.stub.insert(s.stub.end(), {method_pair("send_event", {{"event", own("Event")}}, none_type()),
                                 method_pair("write_event_to_stream", {{"event", own("Event")}}, none_type()),
                                 method_pair("run_id", {}, str()), attr("state", own("StateNamespace")),
                                 attr("session", own("SessionNamespace"))});
    return s;
  }();
  return spec;
}
TypeSlot context_slot(&context_spec);

}  // namespace

Ref new_context_object(PyTypeObject* type, const engine::Context& context) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) throw_python_error();
  new (&reinterpret_cast<ContextObject*>(object)->handle) engine::Context(context);
  return Ref::steal(object);
}

namespace {

void context_object_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  reinterpret_cast<ContextObject*>(object)->handle.~Context();
  type->tp_free(object);
  Py_DECREF(type);
}

PyObject* context_object_repr(PyObject* self) { return PyUnicode_FromFormat("%s()", Py_TYPE(self)->tp_name); }

}  // namespace

ClassSpec context_object_spec(const char* name, const char* doc) {
  ClassSpec spec;
  spec.name = name;
  spec.doc = doc;
  spec.basicsize = static_cast<int>(sizeof(ContextObject));
  spec.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
  spec.slots = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&context_object_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(&context_object_repr)},
  };
  return spec;
}

TypeSlot& context_type() { return context_slot; }

Ref new_context(engine::Context context) { return new_context_object(context_slot.get(), context); }

void install_event_access(EventAccess access) { event_access = access; }

void add_context_classes(PyObject* module) {
  module_add_classes(module, {&context_slot, &state_namespace_type(), &session_namespace_type()});
  add_state_classes(module);
}

}  // namespace ploven::py
