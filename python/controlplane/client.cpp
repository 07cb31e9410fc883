// `ControlPlaneClient` (the orchestrator's client of the control plane) and `RunEventStream` (a run-event
// subscription as an asynchronous iterator). Data from the control plane is outside data: pickled-value
// markers in it stay plain dicts.

#include "controlplane/client.h"

#include "peer/error.h"
#include "peer/tls.h"
#include "python/bind/asyncio.h"
#include "python/bind/error.h"
#include "python/controlplane/types.h"
#include "python/convert.h"
#include "python/dict_items.h"
#include "python/method_forms.h"
#include "python/modelclient/client.h"
#include "python/modelclient/stream.h"
#include "python/registry.h"

namespace ploven::py {
namespace {

namespace cp = controlplane;
using modelclient::ClientError;
using ClientInstance = Instance<cp::ControlPlaneClient>;

// Sets the Python error first and then throws the C++ exception that stands for it, so the order
// of the two calls matters. Being `[[noreturn]]`, it can end a catch block of a function that must
// return a value, as `parse_run_id` does.
[[noreturn]] void raise_control_plane(const std::string& message) {
  set_error_text(control_plane_exception.get(), message);
  throw_python_error();
}

// Callers run this before they build their future, so a bad id fails the call itself and not a
// later await. A value that is not a string fails in `extract_string` under the caller's name; a
// string that does not parse becomes a control-plane error quoting the text.
codec::Uuid parse_run_id(PyObject* value, const char* function) {
  const std::string text = extract_string(value, {function, "run_id"});
  try {
    return codec::Uuid::parse(text);
  } catch (const codec::UuidError& error) {
    raise_control_plane("invalid run_id `" + text + "`: " + error.what());
  }
}

// None is answered here with a default-built Json and never reaches `py_to_json`. Serves both the
// workflow input and the response to an input request.
codec::Json json_argument(PyObject* value) { return value == Py_None ? codec::Json() : py_to_json(value); }

// Gives a plain reference that is good only while `self` lives. That is enough for the subscribe
// methods, which copy the client before they return; work that outlives the call takes
// `shared_client` instead.
const cp::ControlPlaneClient& client_of(PyObject* self) { return *reinterpret_cast<ClientInstance*>(self)->value; }
// The client an operation runs on, kept alive by the operation itself.
std::shared_ptr<cp::ControlPlaneClient> shared_client(PyObject* self) { return reinterpret_cast<ClientInstance*>(self)->value; }

// An empty optional becomes None, so the dict builders can set the key in either case and Python
// code can index it without first testing for it.
Ref optional_u64(const std::optional<std::uint64_t>& v) { return v ? to_python(*v) : none(); }
Ref optional_text(const std::optional<std::string>& v) { return v ? to_python(*v) : none(); }

// Shared result converter of submit, describe and cancel, so all three resolve to a dict with the
// same eight keys. Fields the snapshot lacks are present as None.
Ref run_state_dict(const cp::RunStateSnapshot& s) {
  // Indexed by the numeric value of the status, so the order here must follow the enum: value 2
  // gives "Completed". A new enumerator needs its text at the matching place, as the lookup has no
  // bounds check.
  static constexpr const char* kStatus[] = {"Pending", "Running", "Completed", "Failed", "Cancelled"};
  Ref dict = checked(PyDict_New());
  set_item(dict.get(), "run_id", to_python(s.run_id.to_string()));
  set_item(dict.get(), "status", to_python(kStatus[static_cast<int>(s.status)]));
  set_item(dict.get(), "started_at_ms", to_python(s.started_at_ms));
  set_item(dict.get(), "completed_at_ms", optional_u64(s.completed_at_ms));
  set_item(dict.get(), "assigned_to", optional_text(s.assigned_to));
  set_item(dict.get(), "last_event_at_ms", optional_u64(s.last_event_at_ms));
  set_item(dict.get(), "output", s.output ? json_to_py(*s.output, Trust::Untrusted) : none());
  set_item(dict.get(), "error", optional_text(s.error));
  return dict;
}

Ref worker_dict(const cp::WorkerInfo& w) {
  Ref dict = checked(PyDict_New());
  set_item(dict.get(), "node_id", to_python(w.node_id));
  // `PyList_Append` takes its own reference, so each `entry` can drop its one at the end of the
  // loop body. If an append fails, the throw unwinds the Refs and the half-built list is released.
  Ref caps = checked(PyList_New(0));
  for (const cp::WorkerCapability& cap : w.capabilities) {
    Ref entry = checked(PyDict_New());
    set_item(entry.get(), "kind", to_python(cap.kind));
    // The braces widen the version to 64 bits and would refuse to compile if the field ever became
    // a type that could lose value in the conversion.
    set_item(entry.get(), "version", to_python(std::uint64_t{cap.version}));
    if (PyList_Append(caps.get(), entry.get()) < 0) throw_python_error();
  }
  set_item(dict.get(), "capabilities", std::move(caps));
  Ref tags = checked(PyDict_New());
  for (const auto& [key, value] : w.tags) set_item(tags.get(), key.c_str(), to_python(value));
  set_item(dict.get(), "tags", std::move(tags));
  set_item(dict.get(), "admission", wrap_admission_mode(w.admission));
  set_item(dict.get(), "in_flight", to_python(std::uint64_t{w.in_flight}));
  // The snapshot is optional as a whole, and its free VRAM is optional again inside it. Without a
  // snapshot the key is still set, to None, so readers test the value and not the key.
  if (w.admission_snapshot) {
    const cp::AdmissionSnapshot& snap = *w.admission_snapshot;
    Ref entry = checked(PyDict_New());
    set_item(entry.get(), "capacity_score", to_python(static_cast<double>(snap.capacity_score)));
    set_item(entry.get(), "model_residency", to_python_list(snap.model_residency));
    set_item(entry.get(), "vram_free_mb", optional_u64(snap.vram_free_mb));
    set_item(entry.get(), "in_flight_vram_mb", to_python(snap.in_flight_vram_mb));
    set_item(dict.get(), "admission_snapshot", std::move(entry));
  } else {
    set_item(dict.get(), "admission_snapshot", none());
  }
  set_item(dict.get(), "connected_at_ms", to_python(w.connected_at_ms));
  return dict;
}

// ---- connect ----

rt::Task<cp::ControlPlaneClient> connect_task(std::string endpoint, std::optional<std::array<std::string, 3>> mtls,
                                              std::optional<std::string> token, bool use_peer_token, int max_receive) {
  // The parameters of this coroutine are taken by value because its frame must own them: the
  // locals of `connect` are gone by the time it resumes. Without `mtls` the settings stay empty
  // and are passed on that way.
  std::optional<net::ClientTlsSettings> tls;
  if (mtls) {
    // The files are loaded inside the coroutine, so a failure reaches whoever awaits the
    // connection. It is turned into a `ClientError` here so that the caller does not meet the peer
    // layer's own exception type.
    try {
      tls = peer::load_client_tls((*mtls)[0], (*mtls)[1], (*mtls)[2]);
    } catch (const peer::PeerError& error) {
      throw ClientError::tls(error.what());
    }
  }
  co_return co_await cp::ControlPlaneClient::connect(std::move(endpoint), std::move(tls), std::move(token),
                                                     use_peer_token, max_receive);
}

// The position in this table is the index `connect` uses on `bound`: 0 is the endpoint, 4 the
// message limit. Moving an entry means changing those indexes too, and adding one means changing
// the 5 in `Bound<5>` and `bind<5>`.
constexpr Param kConnectParams[] = {{"endpoint"},
                                    {"mtls", false, true},
                                    {"bearer_token", false, true},
                                    {"use_peer_token", false, true},
                                    {"max_receive_message_bytes", false, true}};
constexpr Signature kConnectSignature("connect", kConnectParams);

// Declared early because the definitions form a circle: `connect` needs `wrap_client`, which needs
// `client_type`, whose spec lists `connect` as a method.
Ref wrap_client(cp::ControlPlaneClient client);

// Every Python argument is turned into a C++ value before the task is created, so the coroutine
// holds no `PyObject` pointers and wrong types are reported by the call itself.
Ref connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<5> bound = bind<5>(kConnectSignature, args, nargs, kwnames);
  std::string endpoint = extract_string(bound[0], {"connect", "endpoint"});
  std::optional<std::array<std::string, 3>> mtls;
  // A null slot is an omitted argument. Omitting `mtls` and passing None both leave the optional
  // empty.
  if (bound[1] != nullptr && bound[1] != Py_None) {
    // Tuples and their subclasses pass; a list of three paths is refused as the wrong type.
    if (!PyTuple_Check(bound[1])) throw_wrong_type({"connect", "mtls"}, "tuple", bound[1]);
    const Py_ssize_t n = PyTuple_GET_SIZE(bound[1]);
    // The length must be settled before the loop, since `PyTuple_GET_ITEM` does no bounds check. A
    // pair of paths raises ValueError with "expected tuple of length 3, but got tuple of length
    // 2".
    if (n != 3) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 3, but got tuple of length %zd", n);
      throw_python_error();
    }
    mtls.emplace();
    for (int i = 0; i < 3; ++i) (*mtls)[i] = extract_string(PyTuple_GET_ITEM(bound[1], i), {"connect", "mtls"});
  }
  std::optional<std::string> token =
      extract_optional(bound[2], [](PyObject* v) { return extract_string(v, {"connect", "bearer_token"}); });
  // Omission means false. Unlike `mtls`, an explicit None is not treated as omitted but handed to
  // `extract_bool`.
  const bool use_peer_token = bound[3] != nullptr && extract_bool(bound[3], {"connect", "use_peer_token"});
  const int max_receive = max_receive_bytes_argument(bound[4], "connect");
  return into_future(connect_task(std::move(endpoint), std::move(mtls), std::move(token), use_peer_token, max_receive),
                     &wrap_client);
}

// ---- calls ----

constexpr Param kSubmitParams[] = {{"workflow_name"},
                                   {"input"},
                                   {"workflow_version", false, true},
                                   {"required_tags", false, true},
                                   {"idempotency_key", false, true},
                                   {"deadline_ms", false, true},
                                   {"wait_for_worker", false, true},
                                   {"resource_hint", false, true}};
// Slots 0 and 1 are the workflow name and input, 2 to 7 the keyword options. `submit_workflow`
// reads them by number, so an entry put in the middle shifts every index after it.
constexpr Signature kSubmitSignature("submit_workflow", kSubmitParams);

// Fills a `Submission` field by field. Tags, the wait flag and the resource hint are assigned only
// when given, so for those the defaults of the struct decide what an omitted argument means.
Ref submit_workflow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<8> bound = bind<8>(kSubmitSignature, args, nargs, kwnames);
  const char* f = "submit_workflow";
  cp::Submission s;
  s.workflow_name = extract_string(bound[0], {f, "workflow_name"});
  s.workflow_version = extract_optional(bound[2], [f](PyObject* v) { return extract_u32_value(v, {f, "workflow_version"}); });
  if (bound[3] != nullptr && bound[3] != Py_None) s.required_tags = extract_string_list(bound[3], {f, "required_tags"});
  s.idempotency_key = extract_optional(bound[4], [f](PyObject* v) { return extract_string(v, {f, "idempotency_key"}); });
  s.deadline_ms = extract_optional(bound[5], [f](PyObject* v) { return extract_u64(v, {f, "deadline_ms"}); });
  // Only a real bool is accepted: 1 and None both raise a type error. Comparing with `Py_True` is
  // enough after that check, because Python has just two bool objects.
  if (bound[6] != nullptr) {
    if (!PyBool_Check(bound[6])) throw_wrong_type({f, "wait_for_worker"}, "bool", bound[6]);
    s.wait_for_worker = bound[6] == Py_True;
  }
  if (bound[7] != nullptr && bound[7] != Py_None) s.resource_hint = resource_hint_of(bound[7], {f, "resource_hint"});
  // The input is converted last, so a mistake in another argument is reported before a possibly
  // large value is walked.
  s.input = json_argument(bound[1]);
  // The operation gets its own share of the client, so it can finish after Python has dropped the
  // client object. `client` is passed to `holding` without a move because the order of evaluating
  // the two arguments is not fixed and the second still reads it.
  auto client = shared_client(self);
  return into_future(holding(client, client->submit_workflow(std::move(s))), &run_state_dict);
}

// One body for two methods that differ only in name and in the client call. Both take a run id and
// resolve to a run state, so they share parsing and converter.
template <bool Cancel>
Ref run_state_by_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"run_id"}};
  // Each instantiation has its own static, so the cancel and describe versions keep separate
  // signatures, and binding errors and id errors carry the right method name.
  static const Signature signature(Cancel ? "cancel_workflow" : "describe_workflow", params);
  const Bound<1> bound = bind<1>(signature, args, nargs, kwnames);
  const codec::Uuid run_id = parse_run_id(bound[0], signature.function());
  auto client = shared_client(self);
  // Only the chosen branch is evaluated, so describing a run never starts a cancel. The two calls
  // must keep a common return type for the conditional to compile.
  return into_future(holding(client, Cancel ? client->cancel_workflow(run_id) : client->describe_workflow(run_id)),
                     &run_state_dict);
}

constexpr Param kRespondParams[] = {{"run_id"}, {"request_id"}, {"response"}};
constexpr Signature kRespondSignature("respond_to_input", kRespondParams);

// The request id is extracted before the run id is parsed, so when both are bad the caller sees
// the error for `request_id`.
Ref respond_to_input(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<3> bound = bind<3>(kRespondSignature, args, nargs, kwnames);
  std::string request_id = extract_string(bound[1], {"respond_to_input", "request_id"});
  const codec::Uuid run_id = parse_run_id(bound[0], "respond_to_input");
  codec::Json response = json_argument(bound[2]);
  auto client = shared_client(self);
  // The operation yields no value, so the converter takes no argument and supplies the None that
  // the await returns.
  return into_future(holding(client, client->respond_to_input(run_id, std::move(request_id), std::move(response))),
                     [] { return none(); });
}

Ref list_workers(PyObject* self) {
  auto client = shared_client(self);
  // The converter owns the vector and builds one dict per worker from it. No workers gives an
  // empty list, not None.
  return into_future(holding(client, client->list_workers()), [](std::vector<cp::WorkerInfo> workers) {
    Ref list = checked(PyList_New(0));
    for (const cp::WorkerInfo& w : workers) {
      Ref entry = worker_dict(w);
      if (PyList_Append(list.get(), entry.get()) < 0) throw_python_error();
    }
    return list;
  });
}

constexpr Param kDrainParams[] = {{"node_id"}, {"immediate"}};
constexpr Signature kDrainSignature("drain_worker", kDrainParams);

Ref drain_worker(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kDrainSignature, args, nargs, kwnames);
  std::string node_id = extract_string(bound[0], {"drain_worker", "node_id"});
  // The check is strict so that a truthy value such as 1 or the string "false" is refused and not
  // read as a request to drain at once.
  if (!PyBool_Check(bound[1])) throw_wrong_type({"drain_worker", "immediate"}, "bool", bound[1]);
  const bool immediate = bound[1] == Py_True;
  auto client = shared_client(self);
  return into_future(holding(client, client->drain_worker(std::move(node_id), immediate)), [] { return none(); });
}

// ---- RunEventStream ----

struct StreamSlots {
  // A stream starts with `start` filled and `receiver` empty. The first step empties the one and
  // fills the other, and neither goes back, so a stream subscribes at most once.
  explicit StreamSlots(std::pair<cp::ControlPlaneClient, cp::SubscriptionFilter> unopened)
      : start(std::in_place, std::move(unopened)) {}
  // The client copy and filter needed to open the subscription, held until the first step takes
  // them.
  rt::Mutex<std::optional<std::pair<cp::ControlPlaneClient, cp::SubscriptionFilter>>> start;
  // Empty until the subscription is opened. Its lock also puts the steps of one stream in order.
  rt::Mutex<std::optional<cp::PumpQueue::Receiver>> receiver;
};
using StreamInstance = Instance<StreamSlots>;

// Takes the shared pointer by value, so the slots outlive the Python iterator if that is dropped
// while a step is waiting.
rt::Task<cp::RunEvent> stream_step(std::shared_ptr<StreamSlots> slots) {
  // Held until the step ends, including the wait for an event. Overlapping `__anext__` calls
  // therefore queue up, each gets its own item, and only the first finds no receiver and opens the
  // subscription.
  auto guard = co_await slots->receiver.lock();
  if (!*guard) {
    std::optional<std::pair<cp::ControlPlaneClient, cp::SubscriptionFilter>> start;
    {
      auto start_guard = co_await slots->start.lock();
      // `std::exchange` leaves the slot truly empty. A plain move would leave the optional engaged
      // around moved-from values, and the test below could not tell that the start had been used.
      start = std::exchange(*start_guard, std::nullopt);
    }
    // No receiver and no start means an earlier step took the start without getting as far as
    // storing a receiver. The stream then counts as exhausted and is not opened a second time.
    if (!start) throw ModelStreamExhausted();
    auto [tx, rx] = cp::PumpQueue::channel(32);
    // The pump gets the sending end and runs as a task of its own, so it goes on between steps.
    // The receiving end stays in the slots for later steps.
    rt::spawn(cp::pump_subscription(std::move(start->first), std::move(start->second), std::move(tx)));
    guard->emplace(std::move(rx));
  }
  std::optional<cp::PumpItem> item = co_await (*guard)->recv();
  // An empty result from the channel is reported with the same exhaustion exception. The receiver
  // stays in place, so a further call asks it again and does not resubscribe.
  if (!item) throw ModelStreamExhausted();
  // A queue item carries either an error or an event, so failures arrive in order with the events:
  // those queued before the failure are delivered first.
  if (auto* failure = std::get_if<cp::RunControlError>(&*item)) throw *failure;
  co_return std::move(std::get<cp::RunEvent>(*item));
}

Ref event_dict(cp::RunEvent event) {
  Ref dict = checked(PyDict_New());
  set_item(dict.get(), "run_id", to_python(event.run_id.to_string()));
  set_item(dict.get(), "event_type", to_python(event.event_type));
  // The payload stays nested under its own key, so names inside it cannot overwrite "run_id" or
  // "event_type".
  set_item(dict.get(), "data", json_to_py(event.data, Trust::Untrusted));
  set_item(dict.get(), "timestamp_ms", to_python(event.timestamp_ms));
  return dict;
}

// Each call makes a new awaitable for one event. Nothing is decided here: opening, waiting,
// failure and exhaustion all happen in `stream_step`.
Ref stream_anext(PyObject* self) {
  auto slots = reinterpret_cast<StreamInstance*>(self)->value;
  return into_future(stream_step(std::move(slots)), &event_dict);
}
// The stream is its own iterator, returned with a new reference. A second `async for` over it
// carries on where the first stopped and does not start over.
Ref stream_aiter(PyObject* self) { return Ref::borrow(self); }

const ClassSpec& stream_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<StreamSlots>(
        "ploven.RunEventStream",
        "Asynchronous iterator over the events of a control-plane subscription, one dict per event.\n\n"
        "On the first ``__anext__`` a task is started that owns a clone of the underlying client, opens the\n"
        "subscribe call and forwards each decoded event through a channel; that task holds its own clone\n"
        "for as long as the stream is alive.");
    // Python code cannot construct a stream, since it would have no client or filter to start
    // from. Instances come from `new_stream`.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_am_aiter, reinterpret_cast<void*>(&unary_entry<stream_aiter>)});
    s.slots.push_back({Py_am_anext, reinterpret_cast<void*>(&unary_entry<stream_anext>)});
    using namespace stub;
    s.stub = {method("__aiter__", {}, own("RunEventStream")), method("__anext__", {}, awaitable(dict(str(), any())))};
    return s;
  }();
  return spec;
}

// Both `new_stream` and the module registration go through this one slot, so the streams handed
// out are instances of the class the module exposes.
TypeSlot run_event_stream_type(&stream_spec);

// Copies the client into the slots, so the stream does not depend on the Python client object
// staying alive. No subscribe call is made here; a stream that is never iterated never opens one.
Ref new_stream(const cp::ControlPlaneClient& client, cp::SubscriptionFilter filter) {
  auto slots = std::make_shared<StreamSlots>(std::make_pair(client, std::move(filter)));
  return wrap(run_event_stream_type.get(), std::move(slots));
}

// Returns the stream itself, not an awaitable, so a malformed run id raises here while a failure
// to subscribe shows up only on iteration. The parsed id converts implicitly to the filter.
Ref subscribe_run_events(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"run_id"}};
  static const Signature signature("subscribe_run_events", params);
  const Bound<1> bound = bind<1>(signature, args, nargs, kwnames);
  return new_stream(client_of(self), parse_run_id(bound[0], "subscribe_run_events"));
}

Ref subscribe_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"required_tags", false}};
  static const Signature signature("subscribe_all", params);
  const Bound<1> bound = bind<1>(signature, args, nargs, kwnames);
  std::vector<std::string> tags;
  // Omitted and None both leave the tag list empty, which is still passed on as the filter.
  if (bound[0] != nullptr && bound[0] != Py_None) tags = extract_string_list(bound[0], {"subscribe_all", "required_tags"});
  return new_stream(client_of(self), std::move(tags));
}

// The text is fixed, so printing or logging a client reveals neither its endpoint nor its bearer
// token.
Ref client_repr(PyObject*) { return to_python("ControlPlaneClient(...)"); }

const ClassSpec& client_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<cp::ControlPlaneClient>(
        "ploven.ControlPlaneClient",
        "Client of a control plane: submit, describe and cancel workflow runs, answer their input requests,\n"
        "list and drain workers, and subscribe to run events. Made by ``await ControlPlaneClient.connect(...)``;\n"
        "calls of one client reach the control plane one at a time; failures raise ``ControlPlaneError``.");
    // As no constructor exists, a client object in Python always wraps a value produced by
    // `connect`, and the methods need no check for an unconnected one.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<client_repr>)});
    // CPython splits each docstring at the "--" line: the part before it becomes
    // `__text_signature__`, the rest the help text. That part is plain text, so it has to be
    // changed by hand together with the parameter table. `connect` has no `$self` because it is
    // static.
    s.methods = {
        static_method<connect>(
            "connect",
            "connect(endpoint, *, mtls=None, bearer_token=None, use_peer_token=False, max_receive_message_bytes=None)"
            "\n--\n\n"
            "Open a connection to the control plane at ``endpoint``.\n\n"
            "``mtls`` is an optional triple of paths (client certificate, client key, CA certificate) loaded as\n"
            "PEM. ``bearer_token`` is sent as \"Bearer <token>\" with every call; without one,\n"
            "``use_peer_token=True`` sends ``PLOVEN_PEER_TOKEN`` instead (never by default). Raises\n"
            "``ControlPlaneError`` for an invalid endpoint URI, unloadable TLS material or a failed handshake.\n"
            "A reply longer than ``max_receive_message_bytes`` (default 4 MiB) fails its call."),
        method<submit_workflow>(
            "submit_workflow",
            "submit_workflow($self, workflow_name, input, *, workflow_version=None, required_tags=None,"
            " idempotency_key=None, deadline_ms=None, wait_for_worker=True, resource_hint=None)\n--\n\n"
            "Submit a new workflow run. Resolves to the run-state dict."),
        method<run_state_by_id<true>>("cancel_workflow",
                                      "cancel_workflow($self, run_id)\n--\n\nCancel an in-flight run."),
        method<respond_to_input>(
            "respond_to_input",
            "respond_to_input($self, run_id, request_id, response)\n--\n\n"
            "Answer a pending input request raised by a running assignment through\n"
            "``AssignmentContext.request_input``; ``response`` may be None."),
        method<run_state_by_id<false>>("describe_workflow",
                                       "describe_workflow($self, run_id)\n--\n\nLook up the current state of a run."),
        noargs_method<list_workers>("list_workers", "list_workers($self)\n--\n\nList currently-connected workers."),
        method<drain_worker>("drain_worker",
                             "drain_worker($self, node_id, immediate)\n--\n\nSend a drain instruction to the named worker."),
        method<subscribe_run_events>("subscribe_run_events",
                                     "subscribe_run_events($self, run_id)\n--\n\nSubscribe to events for a single run."),
        method<subscribe_all>(
            "subscribe_all",
            "subscribe_all($self, required_tags=None)\n--\n\n"
            "Subscribe to events across all runs, optionally filtered by an AND-list of tag predicates;\n"
            "returns an async iterator yielding a dict per event."),
    };
    using namespace stub;
    // A third statement of the signatures, next to the parameter tables and docstrings. Nothing
    // here ties them together, so a changed argument must be carried into all three.
    s.stub = {method("connect", {{"endpoint", str()}, {"mtls", optional(tuple({str(), str(), str()}))},
                                 {"bearer_token", optional(str())}, {"use_peer_token", boolean()},
                                 {"max_receive_message_bytes", optional(integer())}},
                     awaitable(own("ControlPlaneClient"))),
              method("submit_workflow",
                     {{"workflow_name", str()}, {"input", any()}, {"workflow_version", optional(integer())},
                      {"required_tags", optional(sequence(str()))}, {"idempotency_key", optional(str())},
                      {"deadline_ms", optional(integer())}, {"wait_for_worker", boolean()},
                      {"resource_hint", optional(own("ResourceHint"))}},
                     awaitable(dict(str(), any()))),
              method("cancel_workflow", {{"run_id", str()}}, awaitable(dict(str(), any()))),
              method("describe_workflow", {{"run_id", str()}}, awaitable(dict(str(), any()))),
              method("respond_to_input", {{"run_id", str()}, {"request_id", str()}, {"response", any()}},
                     awaitable(none_type())),
              method("list_workers", {}, awaitable(list(dict(str(), any())))),
              method("drain_worker", {{"node_id", str()}, {"immediate", boolean()}}, awaitable(none_type())),
              method("subscribe_run_events", {{"run_id", str()}}, own("RunEventStream")),
              method("subscribe_all", {{"required_tags", optional(sequence(str()))}}, own("RunEventStream")),
              method("__repr__", {}, str())};
    return s;
  }();
  return spec;
}

TypeSlot client_type(&client_spec);

// Moves the connected client into a shared pointer, which is what lets `shared_client` give every
// running operation a share of it.
Ref wrap_client(cp::ControlPlaneClient client) {
  return wrap(client_type.get(), std::make_shared<cp::ControlPlaneClient>(std::move(client)));
}

}  // namespace

// The only function here with external linkage. Both classes are added although Python cannot
// instantiate them: `connect` is reached through the client class, and the stream class is then
// available for annotations and `isinstance`.
void add_control_plane_client_entries(PyObject* module) {
  module_add_class(module, client_type);
  module_add_class(module, run_event_stream_type);
}

}  // namespace ploven::py
