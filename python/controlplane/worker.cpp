// The worker classes: `ControlPlaneWorkerConfig` (an immutable configuration built by chaining builders),
// `ControlPlaneWorker` (the handle whose `run` drives the engine worker), `AssignmentHandler` (the base class
// of the user's handler) and `AssignmentContext` (what a running assignment's handler holds), and the
// adapter that lets the engine worker call the Python handler through the one road. Every handler method
// runs on a Python thread of the road (a coroutine it returns runs on the loop captured by `run`), never on
// a runtime thread, so busy handlers do not hold back the session or its heartbeats.

#include "controlplane/worker.h"

#include "controlplane/client.h"
#include "peer/error.h"
#include "peer/tls.h"
#include "platform/codec/text.h"
#include "platform/tracing/tracing.h"
#include "python/abstract_base.h"
#include "python/add_classes.h"
#include "python/bind/asyncio.h"
#include "python/bind/error.h"
#include "python/controlplane/types.h"
#include "python/convert.h"
#include "python/dict_items.h"
#include "python/method_forms.h"
#include "python/modelclient/client.h"
#include "python/registry.h"

namespace ploven::py {
namespace {

namespace cp = controlplane;
using modelclient::ClientError;

// Tracing target shared by the warnings PyAssignmentHandler writes when a Python hook raises.
constexpr char kBridgeTarget[] = "ploven::controlplane::worker";

// ---- DeviceMemorySource ----

using DeviceMemoryInstance = Instance<cp::DeviceMemorySource>;
// Declared ahead of its definition because with_device_memory_source and config_class_attributes
// need the slot, and the definition in turn needs the spec. The other extern slots in this part
// follow the same pattern.
extern TypeSlot device_memory_type;

Ref device_memory_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Signature signature("DeviceMemorySource", {});
  // The result is dropped on purpose: binding against an empty signature is what makes
  // DeviceMemorySource(1) or an unknown keyword raise a TypeError.
  bind_tuple<0>(signature, args, kwargs);
  return wrap(type, std::make_shared<cp::DeviceMemorySource>());
}

constexpr Param kPublishParams[] = {{"free_mb"}};
constexpr Signature kPublishSignature("publish", kPublishParams);
// Converts the whole sequence before it publishes anything. If the second entry of [1024, "x"]
// fails to convert, the exception leaves before publish is called and the figures published
// earlier stay as they were.
Ref device_memory_publish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kPublishSignature, args, nargs, kwnames);
  std::vector<std::optional<std::uint64_t>> devices;
  for (const Ref& item : extract_sequence(bound[0], {"publish", "free_mb"})) {
    // None becomes an empty entry and still takes its place in the list, so positions keep
    // matching devices: [1024, None] publishes two devices, the second without a figure.
    devices.push_back(extract_optional(item.get(), [](PyObject* v) { return extract_u64(v, {"publish", "free_mb"}); }));
  }
  reinterpret_cast<DeviceMemoryInstance*>(self)->value->publish(std::move(devices));
  return none();
}

Ref device_memory_free_mb(PyObject* self) {
  // The list is built from this local vector, so its length and its items come from one reading of
  // the source even if new figures are published meanwhile.
  const std::vector<std::optional<std::uint64_t>> devices =
      reinterpret_cast<DeviceMemoryInstance*>(self)->value->devices();
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(devices.size())));
  for (std::size_t i = 0; i < devices.size(); ++i) {
    Ref item = devices[i] ? to_python(*devices[i]) : none();
    // PyList_SET_ITEM takes over the reference, hence release(); without it the item would be
    // freed twice. If a conversion throws halfway, the slots not yet filled are null, which the
    // list's own destruction copes with.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

Ref device_memory_repr(PyObject* self) {
  return to_python("DeviceMemorySource(devices=" +
                   std::to_string(reinterpret_cast<DeviceMemoryInstance*>(self)->value->devices().size()) + ")");
}

const ClassSpec& device_memory_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<cp::DeviceMemorySource>(
        "ploven.DeviceMemorySource",
        "DeviceMemorySource()\n--\n\n"
        "The devices' free memory as last published, read by every heartbeat of the workers configured with\n"
        "it (``ControlPlaneWorkerConfig.with_device_memory_source``). A heartbeat reports ``vram_free_mb``,\n"
        "the sum of the figures, when at least one device is published and every device has a figure.");
    s.slots.push_back(constructor<device_memory_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<device_memory_repr>)});
    s.slots.push_back({Py_tp_str, reinterpret_cast<void*>(&unary_entry<device_memory_repr>)});
    s.properties = {property<device_memory_free_mb>(
        "free_mb", "The figures last published, one per device (None for a device without one).")};
    s.methods = {method<device_memory_publish>(
        "publish",
        "publish($self, free_mb)\n--\n\n"
        "Replace the devices' figures: one entry per device, its free memory in MiB or None when the\n"
        "device reports none. Takes effect at the next heartbeat.")};
    using namespace stub;
    s.stub = {constructor({}),
              attr("free_mb", list(optional(integer()))),
              method("publish", {{"free_mb", sequence(optional(integer()))}}, none_type()),
              method("__repr__", {}, str()),
              method("__str__", {}, str())};
    return s;
  }();
  return spec;
}

TypeSlot device_memory_type(&device_memory_spec);

// ---- ControlPlaneWorkerConfig ----

using ConfigInstance = Instance<cp::WorkerConfig>;
extern TypeSlot config_type;

// Unchecked access to the configuration behind self, for methods and properties whose self CPython
// has already checked. The builders copy from this const reference and never write through it,
// which is what keeps a configuration object immutable.
const cp::WorkerConfig& config_of(PyObject* self) { return *reinterpret_cast<ConfigInstance*>(self)->value; }

// Puts a finished configuration into a new Python object. The type comes from config_type, not
// from the object the builder was called on.
Ref wrap_config(cp::WorkerConfig config) {
  return wrap(config_type.get(), std::make_shared<cp::WorkerConfig>(std::move(config)));
}

constexpr Param kConfigParams[] = {{"endpoint"}, {"node_id"}};
constexpr Signature kConfigSignature("ControlPlaneWorkerConfig", kConfigParams);

// Stores the two required texts as given; neither is parsed or checked for content here. The other
// fields keep the defaults of WorkerConfig until a builder changes a copy.
Ref config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<2> bound = bind_tuple<2>(kConfigSignature, args, kwargs);
  cp::WorkerConfig config;
  config.endpoint = extract_string(bound[0], {"ControlPlaneWorkerConfig", "endpoint"});
  config.node_id = extract_string(bound[1], {"ControlPlaneWorkerConfig", "node_id"});
  return wrap(type, std::make_shared<cp::WorkerConfig>(std::move(config)));
}

Ref config_endpoint(PyObject* self) { return to_python(config_of(self).endpoint); }
Ref config_node_id(PyObject* self) { return to_python(config_of(self).node_id); }
// Shows the number of capabilities and tags, not their contents, and leaves out the bearer token,
// so printing or logging a configuration does not reveal it. Keep it that way when fields are
// added.
Ref config_repr(PyObject* self) {
  const cp::WorkerConfig& c = config_of(self);
  return to_python("ControlPlaneWorkerConfig(endpoint=" + codec::debug_quoted(c.endpoint) +
                   ", node_id=" + codec::debug_quoted(c.node_id) + ", capabilities=" +
                   std::to_string(c.capabilities.size()) + ", tags=" + std::to_string(c.tags.size()) + ")");
}

// Shared argument binding for the with_ builders. The signature is made on each call from the
// name, which appears in error messages, and N must be the number of rows in params, since callers
// index the result from 0 to N-1.
template <std::size_t N>
Bound<N> bind_builder(const char* name, std::span<const Param> params, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  const Signature signature(name, params);
  return bind<N>(signature, args, nargs, kwnames);
}

constexpr Param kCapParams[] = {{"cap"}};
Ref with_capability(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind_builder<1>("with_capability", kCapParams, args, nargs, kwnames);
  // The builders share this shape: copy the whole configuration, change the copy, wrap it in a new
  // object. Code that drops the return value has changed nothing: c.with_tag("a", "b") on its own
  // line leaves c without the tag.
  cp::WorkerConfig config = config_of(self);
  // Capabilities are appended without a check for duplicates, so adding the same one twice
  // advertises it twice. Tags and labels behave differently, as a repeated key replaces the
  // earlier value.
  config.capabilities.push_back(worker_capability_of(bound[0], {"with_capability", "cap"}));
  return wrap_config(std::move(config));
}

constexpr Param kTagParams[] = {{"key"}, {"value"}};
Ref with_tag(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind_builder<2>("with_tag", kTagParams, args, nargs, kwnames);
  std::string key = extract_string(bound[0], {"with_tag", "key"});
  std::string value = extract_string(bound[1], {"with_tag", "value"});
  cp::WorkerConfig config = config_of(self);
  // A later value wins: with_tag("zone", "a") followed by with_tag("zone", "b") leaves one entry,
  // "b". Plain insert would have kept "a" and ignored the second call without an error.
  config.tags.insert_or_assign(std::move(key), std::move(value));
  return wrap_config(std::move(config));
}

constexpr Param kTokenParams[] = {{"token"}};
Ref with_bearer_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind_builder<1>("with_bearer_token", kTokenParams, args, nargs, kwnames);
  cp::WorkerConfig config = config_of(self);
  config.bearer_token = extract_string(bound[0], {"with_bearer_token", "token"});
  return wrap_config(std::move(config));
}

Ref with_peer_token(PyObject* self) {
  cp::WorkerConfig config = config_of(self);
  // Only sets a flag; the environment is not read here. The flag is independent of bearer_token,
  // so the two builders can be called in either order and both settings are kept in the copy.
  config.use_peer_token = true;
  return wrap_config(std::move(config));
}

constexpr Param kAdmissionParams[] = {{"admission"}};
Ref with_admission(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind_builder<1>("with_admission", kAdmissionParams, args, nargs, kwnames);
  cp::WorkerConfig config = config_of(self);
  config.admission = admission_mode_of(bound[0], {"with_admission", "admission"});
  return wrap_config(std::move(config));
}

constexpr Param kIntervalParams[] = {{"ms"}};
Ref with_heartbeat_interval_ms(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind_builder<1>("with_heartbeat_interval_ms", kIntervalParams, args, nargs, kwnames);
  const std::uint64_t ms = extract_u64(bound[0], {"with_heartbeat_interval_ms", "ms"});
  // Zero is refused here, before the cap below, because that cap is only an upper limit and would
  // let it through.
  if (ms == 0) {
    PyErr_SetString(PyExc_ValueError, "the heartbeat interval must be at least 1 ms");
    throw_python_error();
  }
  cp::WorkerConfig config = config_of(self);
  config.heartbeat_interval = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(ms, 946'080'000'000ull)));
  return wrap_config(std::move(config));
}

constexpr Param kMaxReceiveParams[] = {{"max_bytes"}};
Ref with_max_receive_message_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind_builder<1>("with_max_receive_message_bytes", kMaxReceiveParams, args, nargs, kwnames);
  // None is turned away before the shared reader sees it, so this builder accepts nothing but a
  // number. To keep the default limit, a caller leaves the builder out.
  if (bound[0] == Py_None) throw_wrong_type({"with_max_receive_message_bytes", "max_bytes"}, "int", bound[0]);
  const int max_bytes = max_receive_bytes_argument(bound[0], "with_max_receive_message_bytes");
  cp::WorkerConfig config = config_of(self);
  config.max_receive_bytes = max_bytes;
  return wrap_config(std::move(config));
}

constexpr Param kVersionsParams[] = {{"versions"}};
Ref with_supported_envelope_versions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind_builder<1>("with_supported_envelope_versions", kVersionsParams, args, nargs, kwnames);
  // The versions are collected first and then replace the configured list as a whole; they are not
  // added to it. After with_supported_envelope_versions([2]) the default 3 is no longer listed.
  // Order and duplicates stay as given.
  std::vector<std::uint32_t> versions;
  for (const Ref& item : extract_sequence(bound[0], {"with_supported_envelope_versions", "versions"})) {
    versions.push_back(extract_u32_value(item.get(), {"with_supported_envelope_versions", "versions"}));
  }
  cp::WorkerConfig config = config_of(self);
  config.supported_envelope_versions = std::move(versions);
  return wrap_config(std::move(config));
}

constexpr Param kLabelParams[] = {{"key"}, {"value"}};
Ref with_label(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind_builder<2>("with_label", kLabelParams, args, nargs, kwnames);
  std::string key = extract_string(bound[0], {"with_label", "key"});
  std::string value = extract_string(bound[1], {"with_label", "value"});
  cp::WorkerConfig config = config_of(self);
  config.labels.insert_or_assign(std::move(key), std::move(value));
  return wrap_config(std::move(config));
}

// "NoSchedule" (0) or "PreferNoSchedule" (1).
std::uint32_t taint_effect_of(PyObject* value, ArgName where) {
  const std::string_view text = extract_string_view(value, where);
  if (text == "NoSchedule") return 0;
  if (text == "PreferNoSchedule") return 1;
  // The value is shown as its repr, of its text cut as every caller's value is.
  const std::string shown = codec::caller_text(text);
  // When nothing was cut, the caller's own object is shown. Otherwise a new string is made from
  // the shortened text, which keeps a very long argument from filling the error message. Creating
  // that string can fail, so the result is checked before it is formatted.
  const Ref cut = shown.size() == text.size() ? Ref::borrow(value)
                                              : Ref::steal(PyUnicode_FromStringAndSize(shown.data(), shown.size()));
  if (!cut) throw_python_error();
  PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be \"NoSchedule\" or \"PreferNoSchedule\", not %R",
               where.function, where.name, cut.get());
  throw_python_error();
}

constexpr Param kTaintParams[] = {{"key"}, {"value", false}, {"effect", false}};
Ref with_taint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<3> bound = bind_builder<3>("with_taint", kTaintParams, args, nargs, kwnames);
  cp::Toleration taint;
  taint.key = extract_string(bound[0], {"with_taint", "key"});
  taint.value = extract_optional(bound[1], [](PyObject* v) { return extract_string(v, {"with_taint", "value"}); });
  // An omitted effect leaves the default of Toleration in place. The signature text of this
  // builder promises 'NoSchedule', so that default and the text have to agree.
  if (bound[2] != nullptr) taint.effect = taint_effect_of(bound[2], {"with_taint", "effect"});
  cp::WorkerConfig config = config_of(self);
  config.taints.push_back(std::move(taint));
  return wrap_config(std::move(config));
}

constexpr Param kHelloRecordParams[] = {{"name"},
                                        {"capability"},
                                        {"text_a", false, true},
                                        {"text_b", false, true},
                                        {"resource_hint", false, true},
                                        {"required", false, true},
                                        {"forbidden", false, true},
                                        {"preferred", false, true},
                                        {"number", false, true},
                                        {"text_c", false, true},
                                        {"options", false, true}};
// The first two arguments may be positional; the third field of the other Param rows makes them
// keyword-only. An omitted argument leaves the record's default, so the defaults of HelloRecord
// must match the ones named in the signature text. The bound indexes follow the order of the rows,
// so a new row in the middle shifts the ones after it.
Ref with_hello_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const char* f = "with_hello_record";
  const Bound<11> bound = bind_builder<11>(f, kHelloRecordParams, args, nargs, kwnames);
  cp::HelloRecord record;
  record.name = extract_string(bound[0], {f, "name"});
  record.capability = worker_capability_of(bound[1], {f, "capability"});
  if (bound[2] != nullptr) record.text_a = extract_string(bound[2], {f, "text_a"});
  if (bound[3] != nullptr) record.text_b = extract_string(bound[3], {f, "text_b"});
  // None is handled explicitly because resource_hint_of accepts only a ResourceHint instance. Both
  // None and an omitted argument leave the record without a hint.
  if (bound[4] != nullptr && bound[4] != Py_None) {
    record.resource_hint = resource_hint_of(bound[4], {f, "resource_hint"});
  }
  if (bound[5] != nullptr) record.selector.required = extract_string_list(bound[5], {f, "required"});
  if (bound[6] != nullptr) record.selector.forbidden = extract_string_list(bound[6], {f, "forbidden"});
  if (bound[7] != nullptr) record.selector.preferred = extract_string_list(bound[7], {f, "preferred"});
  if (bound[8] != nullptr) record.number = extract_u32_value(bound[8], {f, "number"});
  if (bound[9] != nullptr) record.text_c = extract_string(bound[9], {f, "text_c"});
  if (bound[10] != nullptr) {
    std::vector<Ref> options = extract_sequence(bound[10], {f, "options"});
    // Must come before the loop, which writes into an array of fixed size by index. The 4 in the
    // message is plain text, so it has to be changed together with the size of that array.
    if (options.size() > record.options.size()) {
      PyErr_Format(PyExc_ValueError, "%s() argument 'options' holds at most 4 items, not %zu", f, options.size());
      throw_python_error();
    }
    // Copies by position and leaves the remaining entries empty. For options=("a", None) entry 0
    // is "a", entry 1 is set to empty, and entries 2 and 3 are not touched.
    for (std::size_t i = 0; i < options.size(); ++i) {
      record.options[i] =
          extract_optional(options[i].get(), [&](PyObject* v) { return extract_string(v, {f, "options"}); });
    }
  }
  cp::WorkerConfig config = config_of(self);
  config.hello_records.push_back(std::move(record));
  return wrap_config(std::move(config));
}

constexpr Param kPlaceParams[] = {{"place"}};
Ref with_place(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind_builder<1>("with_place", kPlaceParams, args, nargs, kwnames);
  cp::WorkerConfig config = config_of(self);
  // None clears a place set earlier in the chain, so with_place("x").with_place(None) ends without
  // one.
  config.place = extract_optional(bound[0], [](PyObject* v) { return extract_string(v, {"with_place", "place"}); });
  return wrap_config(std::move(config));
}

constexpr Param kAttemptsParams[] = {{"max_attempts"}};
Ref with_max_reconnect_attempts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind_builder<1>("with_max_reconnect_attempts", kAttemptsParams, args, nargs, kwnames);
  cp::WorkerConfig config = config_of(self);
  // An empty value means no limit, which makes None different from 0. Passing None also removes a
  // limit set earlier in the chain.
  config.reconnect.max_attempts = extract_optional(
      bound[0], [](PyObject* v) { return extract_u32_value(v, {"with_max_reconnect_attempts", "max_attempts"}); });
  return wrap_config(std::move(config));
}

constexpr Param kSourceParams[] = {{"source"}};
Ref with_device_memory_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind_builder<1>("with_device_memory_source", kSourceParams, args, nargs, kwnames);
  cp::WorkerConfig config = config_of(self);
  if (bound[0] == Py_None) {
    config.device_memory.reset();
  } else {
    // Copies the shared pointer, not the figures. The configuration, the copies later builders
    // make of it and the Python source object refer to one DeviceMemorySource, so a publish on the
    // Python side is seen through all of them.
    config.device_memory =
        expect_instance<cp::DeviceMemorySource>(bound[0], device_memory_type.get(),
                                                {"with_device_memory_source", "source"})
            .value;
  }
  return wrap_config(std::move(config));
}

constexpr Param kMtlsParams[] = {{"cert_path"}, {"key_path"}, {"ca_path"}};
Ref with_mtls(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<3> bound = bind_builder<3>("with_mtls", kMtlsParams, args, nargs, kwnames);
  const std::string cert = extract_string(bound[0], {"with_mtls", "cert_path"});
  const std::string key = extract_string(bound[1], {"with_mtls", "key_path"});
  const std::string ca = extract_string(bound[2], {"with_mtls", "ca_path"});
  cp::WorkerConfig config = config_of(self);
  try {
    // The PEM files are loaded when the builder is called, so a missing or malformed file fails
    // here and not at the first connection. Files replaced later have no effect on this
    // configuration until with_mtls is called again.
    config.tls = peer::load_client_tls(cert, key, ca);
  } catch (const peer::PeerError& error) {
    // Turns the transport layer's exception into a ClientError carrying the same message, so TLS
    // failures reach Python as the client error and not as a peer error.
    throw ClientError::tls(error.what());
  }
  return wrap_config(std::move(config));
}

// Method table of the configuration class. Each entry has to agree with the builder's Param table,
// which decides what is accepted, and with config_stubs, which tells type checkers about it;
// nothing here compares the three.
std::vector<PyMethodDef> config_methods() {
  return {
      method<with_capability>("with_capability",
                              "with_capability($self, cap)\n--\n\nAppend a capability the worker advertises at handshake."),
      method<with_tag>("with_tag", "with_tag($self, key, value)\n--\n\nSet a tag the worker advertises at handshake."),
      method<with_bearer_token>(
          "with_bearer_token",
          "with_bearer_token($self, token)\n--\n\nSend \"Bearer <token>\" as the session's authorization."),
      noargs_method<with_peer_token>(
          "with_peer_token",
          "with_peer_token($self)\n--\n\n"
          "Send ``PLOVEN_PEER_TOKEN`` as the session's bearer token when no token is set (never by default)."),
      method<with_admission>("with_admission", "with_admission($self, admission)\n--\n\nOverride the admission mode."),
      method<with_heartbeat_interval_ms>(
          "with_heartbeat_interval_ms",
          "with_heartbeat_interval_ms($self, ms)\n--\n\nOverride the heartbeat cadence in milliseconds (at least 1)."),
      method<with_supported_envelope_versions>(
          "with_supported_envelope_versions",
          "with_supported_envelope_versions($self, versions)\n--\n\n"
          "Replace the envelope versions the worker says it supports at handshake (default [3])."),
      method<with_label>("with_label",
                         "with_label($self, key, value)\n--\n\nSet a label the worker advertises at handshake."),
      method<with_taint>(
          "with_taint",
          "with_taint($self, key, value=None, effect='NoSchedule')\n--\n\n"
          "Append a taint the worker advertises at handshake; ``effect`` is \"NoSchedule\" or\n"
          "\"PreferNoSchedule\"."),
      method<with_hello_record>(
          "with_hello_record",
          "with_hello_record($self, name, capability, *, text_a='', text_b='', resource_hint=None, required=(),\n"
          "                  forbidden=(), preferred=(), number=0, text_c='', options=())\n--\n\n"
          "Append a record the worker sends at handshake as it is given; its meaning is the control\n"
          "plane's. ``options`` holds up to four str or None (missing ones are None)."),
      method<with_place>("with_place",
                         "with_place($self, place)\n--\n\n"
                         "Set the place the worker advertises at handshake (None: no place)."),
      method<with_max_reconnect_attempts>(
          "with_max_reconnect_attempts",
          "with_max_reconnect_attempts($self, max_attempts)\n--\n\n"
          "Give up after ``max_attempts`` sessions in a row that ended without a drain or a shutdown (None:\n"
          "never, the default); a session that reached Welcome starts the count again, as its first. ``run``\n"
          "then fails with the last session's error, or with \"reconnect exhausted after N attempts\" when\n"
          "the last session was disconnected."),
      method<with_device_memory_source>(
          "with_device_memory_source",
          "with_device_memory_source($self, source)\n--\n\n"
          "Report the free memory of the devices in ``source`` (a\n"
          "``ControlPlaneWorkerConfig.DeviceMemorySource``, or None for none) with every heartbeat."),
      method<with_mtls>("with_mtls",
                        "with_mtls($self, cert_path, key_path, ca_path)\n--\n\n"
                        "Enable mTLS by loading a client identity + CA from PEM files."),
      method<with_max_receive_message_bytes>(
          "with_max_receive_message_bytes",
          "with_max_receive_message_bytes($self, max_bytes)\n--\n\n"
          "Accept frames from the control plane of up to ``max_bytes`` bytes (1 to 2147483647; default\n"
          "4 MiB). A longer frame ends the session, which is then tried again."),
  };
}

stub::Records config_stubs() {
  using namespace stub;
  // Builders are typed as returning the configuration class, which is what lets a type checker
  // follow a chain such as ControlPlaneWorkerConfig(...).with_tag(...).with_place(...).
  const Type self_type = own("ControlPlaneWorkerConfig");
  return {constructor({{"endpoint", str()}, {"node_id", str()}}),
          attr("endpoint", str()),
          attr("node_id", str()),
          method("with_capability", {{"cap", own("WorkerCapability")}}, self_type),
          method("with_tag", {{"key", str()}, {"value", str()}}, self_type),
          method("with_bearer_token", {{"token", str()}}, self_type),
          method("with_peer_token", {}, self_type),
          method("with_admission", {{"admission", own("AdmissionMode")}}, self_type),
          method("with_heartbeat_interval_ms", {{"ms", integer()}}, self_type),
          method("with_supported_envelope_versions", {{"versions", sequence(integer())}}, self_type),
          method("with_label", {{"key", str()}, {"value", str()}}, self_type),
          method("with_taint",
                 {{"key", str()},
                  {"value", optional(str())},
                  {"effect", literal({"NoSchedule", "PreferNoSchedule"})}},
                 self_type),
          method("with_hello_record",
                 {{"name", str()},
                  {"capability", own("WorkerCapability")},
                  {"text_a", str()},
                  {"text_b", str()},
                  {"resource_hint", optional(own("ResourceHint"))},
                  {"required", sequence(str())},
                  {"forbidden", sequence(str())},
                  {"preferred", sequence(str())},
                  {"number", integer()},
                  {"text_c", str()},
                  {"options", sequence(optional(str()))}},
                 self_type),
          method("with_place", {{"place", optional(str())}}, self_type),
          method("with_max_reconnect_attempts", {{"max_attempts", optional(integer())}}, self_type),
          // The source's class is not a name of the module, so the stubs know it by its attribute only.
          attr("DeviceMemorySource", builtin("type")),
          method("with_device_memory_source", {{"source", optional(any())}}, self_type),
          method("with_mtls", {{"cert_path", str()}, {"key_path", str()}, {"ca_path", str()}}, self_type),
          method("with_max_receive_message_bytes", {{"max_bytes", integer()}}, self_type),
          method("__repr__", {}, str()),
          method("__str__", {}, str())};
}

// The devices' memory source is reached through the configuration that takes it
// (`ControlPlaneWorkerConfig.DeviceMemorySource`), not as a name of the module.
void config_class_attributes(PyObject* type) {
  PyObject* source = reinterpret_cast<PyObject*>(device_memory_type.get());
  Ref qualified = to_python(std::string_view("ControlPlaneWorkerConfig.DeviceMemorySource"));
  // Makes the type's repr and error messages show the path by which users reach it. The name in
  // its spec is "ploven.DeviceMemorySource", which would point to a module attribute that does not
  // exist.
  if (PyObject_SetAttrString(source, "__qualname__", qualified.get()) < 0) throw_python_error();
  if (PyObject_SetAttrString(type, "DeviceMemorySource", source) < 0) throw_python_error();
}

const ClassSpec& config_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<cp::WorkerConfig>(
        "ploven.ControlPlaneWorkerConfig",
        "ControlPlaneWorkerConfig(endpoint, node_id)\n--\n\n"
        "Configuration of a control-plane worker: the control plane's endpoint URI and the worker's node id,\n"
        "then builders that each return a changed copy (the object itself never changes). Defaults: no\n"
        "capabilities or tags, no bearer token, no TLS, ``AdmissionMode.fixed(1)``, a heartbeat every 5 s,\n"
        "and reconnection without an attempt limit (0.5 s doubling up to 30 s).");
    s.slots.push_back(constructor<config_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<config_repr>)});
    s.slots.push_back({Py_tp_str, reinterpret_cast<void*>(&unary_entry<config_repr>)});
    s.properties = {property<config_endpoint>("endpoint", "The control plane's endpoint URI, as given."),
                    property<config_node_id>("node_id", "The worker's node id, as given.")};
    s.methods = config_methods();
    // Needed because DeviceMemorySource is a type object and fits neither the property nor the
    // method table; the function runs with the finished type and sets the attribute on it.
    s.class_attributes = &config_class_attributes;
    s.stub = config_stubs();
    return s;
  }();
  return spec;
}

TypeSlot config_type(&config_spec);

}  // namespace

Ref worker_config_with_handshake_timeout(PyObject* config, std::uint64_t ms) {
  // Dereferencing the shared value makes a real copy, so the caller's configuration keeps its own
  // timeout. There is no function name to report, hence the null in the ArgName.
  cp::WorkerConfig copy = *expect_instance<cp::WorkerConfig>(config, config_type.get(), {nullptr, "config"}).value;
  // A longer wait is shortened without an error: 100000000 becomes 86400000. The cap also keeps
  // the conversion to a signed count in range.
  const std::uint64_t capped = std::min<std::uint64_t>(ms, 86'400'000);  // a day at most
  copy.handshake_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(capped));
  return wrap_config(std::move(copy));
}

Ref worker_config_with_key_providers(PyObject* config, std::vector<std::string> providers) {
  cp::WorkerConfig copy = *expect_instance<cp::WorkerConfig>(config, config_type.get(), {nullptr, "config"}).value;
  // Replaces the provider list as a whole; names set by an earlier call are not kept.
  copy.key_providers = std::move(providers);
  return wrap_config(std::move(copy));
}

namespace {

// ---- AssignmentContext ----

using ContextInstance = Instance<cp::AssignmentContext>;
extern TypeSlot context_type;

// Returns the shared pointer and not the context itself, because emit_event and request_input need
// a share of the ownership for work that goes on after the method has returned.
const std::shared_ptr<cp::AssignmentContext>& context_of(PyObject* self) {
  return reinterpret_cast<ContextInstance*>(self)->value;
}

Ref context_run_id(PyObject* self) { return to_python(context_of(self)->run_id().to_string()); }
Ref context_repr(PyObject* self) {
  return to_python("AssignmentContext(run_id=" + context_of(self)->run_id().to_string() + ")");
}

// A missing argument and None both give a default Json value, so request_input(prompt) and
// request_input(prompt, None) send the same metadata. Other values are converted by py_to_json,
// whose Python errors pass through to the caller.
codec::Json json_argument(PyObject* value) { return value == nullptr || value == Py_None ? codec::Json() : py_to_json(value); }

constexpr Param kEmitParams[] = {{"event_type"}, {"data"}};
constexpr Signature kEmitSignature("emit_event", kEmitParams);

// Converts both arguments first, so a wrong type or data that does not fit JSON raises from the
// call itself. Once the future exists only C++ values travel, and failures of the sending show up
// when the future is awaited.
Ref emit_event(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kEmitSignature, args, nargs, kwnames);
  std::string event_type = extract_string(bound[0], {"emit_event", "event_type"});
  codec::Json data = json_argument(bound[1]);
  std::shared_ptr<cp::AssignmentContext> ctx = context_of(self);
  // ctx is copied into holding, not moved: the order in which arguments are evaluated is
  // unspecified, and the second argument still dereferences ctx. The copy keeps the context alive
  // even if Python drops its object before the event is sent.
  return into_future(holding(ctx, ctx->emit_event(std::move(event_type), std::move(data))), [] { return none(); });
}

constexpr Param kRequestParams[] = {{"prompt"}, {"metadata", false}, {"timeout_ms", false, true}};
constexpr Signature kRequestSignature("request_input", kRequestParams);

Ref request_input(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<3> bound = bind<3>(kRequestSignature, args, nargs, kwnames);
  std::string prompt = extract_string(bound[0], {"request_input", "prompt"});
  // An empty timeout is passed on as such when timeout_ms is omitted or None. It is not the same
  // as timeout_ms=0, which reaches request_input as an explicit zero.
  std::optional<std::uint64_t> timeout_ms =
      extract_optional(bound[2], [](PyObject* v) { return extract_u64(v, {"request_input", "timeout_ms"}); });
  codec::Json metadata = json_argument(bound[1]);
  std::shared_ptr<cp::AssignmentContext> ctx = context_of(self);
  return into_future(holding(ctx, ctx->request_input(std::move(prompt), std::move(metadata), timeout_ms)),
                     [](codec::Json answer) { return json_to_py(answer, Trust::Untrusted); });
}

const ClassSpec& context_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<cp::AssignmentContext>(
        "ploven.AssignmentContext",
        "What a running assignment's handler holds: ``emit_event`` sends progress events of the run to the\n"
        "control plane, ``request_input`` asks the orchestrator for input and waits for the answer (which the\n"
        "orchestrator gives with ``ControlPlaneClient.respond_to_input``). Made by the worker, one per\n"
        "assignment.");
    // Handlers receive their context from HandleCall, which wraps the engine's own object. A
    // context made from Python would have no running assignment behind it, so calling the class
    // raises a TypeError.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<context_repr>)});
    s.slots.push_back({Py_tp_str, reinterpret_cast<void*>(&unary_entry<context_repr>)});
    s.properties = {property<context_run_id>("run_id", "UUID of the run this context belongs to, as a string.")};
    s.methods = {
        method<emit_event>("emit_event",
                           "emit_event($self, event_type, data)\n--\n\n"
                           "Emit a non-terminal event from the running assignment. ``event_type`` is a free-form\n"
                           "event kind (\"step.start\", \"progress\", \"workflow.error\"); ``data`` converts to JSON."),
        method<request_input>("request_input",
                              "request_input($self, prompt, metadata=None, *, timeout_ms=None)\n--\n\n"
                              "Request input from the orchestrator and await the response."),
    };
    using namespace stub;
    s.stub = {attr("run_id", str()),
              method("emit_event", {{"event_type", str()}, {"data", any()}}, awaitable(none_type())),
              method("request_input", {{"prompt", str()}, {"metadata", any()}, {"timeout_ms", optional(integer())}},
                     awaitable(any())),
              method("__repr__", {}, str()),
              method("__str__", {}, str())};
    return s;
  }();
  return spec;
}

TypeSlot context_type(&context_spec);

// ---- the handler adapter ----

Ref optional_int(const std::optional<std::uint64_t>& v) { return v ? to_python(*v) : none(); }

// The dict `handle` and `evaluate_offer` receive. Input from the control plane is outside data.
Ref assignment_dict(const cp::Assignment& a) {
  codec::Json input;
  try {
    // Parsed before the dict is created, and a failure becomes a Python ValueError. The user's
    // method is then not called: for an assignment the failure ends up in the outcome's error
    // text, for an offer it leads to a decline.
    input = codec::parse_json(a.input_json);
  } catch (const codec::JsonError& error) {
    PyErr_Format(PyExc_ValueError, "assignment.input_json was not valid JSON: %s", error.what());
    throw_python_error();
  }
  Ref dict = checked(PyDict_New());
  set_item(dict.get(), "run_id", to_python(a.run_id.to_string()));
  // Absent optional values are stored as None and their keys are still present, so a handler can
  // index the dict without testing for the key first. The same goes for the fields of a resource
  // hint.
  set_item(dict.get(), "parent_run_id", a.parent_run_id ? to_python(a.parent_run_id->to_string()) : none());
  set_item(dict.get(), "workflow_name", to_python(a.workflow_name));
  set_item(dict.get(), "workflow_version",
           a.workflow_version ? to_python(std::uint64_t{*a.workflow_version}) : none());
  set_item(dict.get(), "input", json_to_py(input, Trust::Untrusted));
  set_item(dict.get(), "deadline_ms", optional_int(a.deadline_ms));
  set_item(dict.get(), "attempt", to_python(std::uint64_t{a.attempt}));
  if (a.resource_hint) {
    // The hint is handed over as a plain nested dict, not as a ResourceHint object, so handlers
    // read assignment["resource_hint"]["vram_mb"]. Without a hint the whole entry is None and must
    // be tested before indexing.
    Ref hint = checked(PyDict_New());
    set_item(hint.get(), "vram_mb", optional_int(a.resource_hint->vram_mb));
    set_item(hint.get(), "cpu_cores",
             a.resource_hint->cpu_cores ? to_python(static_cast<double>(*a.resource_hint->cpu_cores)) : none());
    set_item(hint.get(), "expected_seconds",
             a.resource_hint->expected_seconds ? to_python(std::uint64_t{*a.resource_hint->expected_seconds}) : none());
    set_item(dict.get(), "resource_hint", std::move(hint));
  } else {
    set_item(dict.get(), "resource_hint", none());
  }
  return dict;
}

using Handler = std::shared_ptr<const Ref>;

// One call of the user's handle method. call runs it, awaits tells whether the returned object
// still has to be awaited, and convert turns the final value into the outcome. The object owns its
// arguments because it is run on another thread, after the code that made it has suspended.
class HandleCall final : public PythonCall<cp::HandleOutcome> {
 public:
  HandleCall(Handler handler, cp::Assignment assignment, std::shared_ptr<cp::AssignmentContext> ctx)
      : handler_(std::move(handler)), assignment_(std::move(assignment)), ctx_(std::move(ctx)) {}
  Ref call() override {
    Ref dict = assignment_dict(assignment_);
    // The context is moved into its Python wrapper, so call can run only once per object. From
    // here on the Python object keeps the context alive, including for a handler that stores it
    // somewhere.
    Ref ctx = wrap(context_type.get(), std::move(ctx_));
    return checked(PyObject_CallMethod(handler_->get(), "handle", "OO", dict.get(), ctx.get()));
  }
  bool awaits(PyObject* returned) override { return is_awaitable(returned); }
  cp::HandleOutcome convert(PyObject* value) override {
    // A handler without a return statement succeeds: the outcome holds an empty Json value as
    // output and no error. A failure is told apart by having no output at all, as in the branch
    // below.
    if (value == Py_None) return {codec::Json(), {}};
    try {
      return {py_to_json(value), {}};
    } catch (const PythonError& error) {
      // A result that cannot be expressed in JSON, such as a set, is reported as a failure of the
      // run with its own message, which separates it from an exception raised inside the handler.
      return {std::nullopt, std::string("AssignmentHandler.handle returned a non-JSON-serializable value: ") + error.what()};
    }
  }

 private:
  Handler handler_;
  cp::Assignment assignment_;
  std::shared_ptr<cp::AssignmentContext> ctx_;
};

// Unrecognised is kept apart from Decline only for the reason text sent back; both refuse the
// offer. It is also the starting value in evaluate_offer, so nothing but a real answer can turn
// into a claim.
enum class OfferAnswer : std::uint8_t { Claim, Decline, Unrecognised };

class OfferCall final : public PythonCall<OfferAnswer> {
 public:
  OfferCall(Handler handler, cp::Offer offer) : handler_(std::move(handler)), offer_(std::move(offer)) {}
  Ref call() override {
    Ref dict = checked(PyDict_New());
    // The assignment sits one level down, so a hook reads offer["assignment"]["workflow_name"],
    // whereas handle receives the same dict directly.
    set_item(dict.get(), "assignment", assignment_dict(offer_.assignment));
    return checked(PyObject_CallMethod(handler_->get(), "evaluate_offer", "O", dict.get()));
  }
  bool awaits(PyObject* returned) override { return is_awaitable(returned); }
  OfferAnswer convert(PyObject* value) override {
    // Values that are not strings, such as True or None, count as no decision and do not raise.
    // Strings are compared without regard to ASCII case but are not trimmed: "Claim" takes the
    // offer, "claim " with a trailing space does not.
    if (!PyUnicode_Check(value)) return OfferAnswer::Unrecognised;
    const std::string answer = codec::ascii_lower(extract_string_view(value, {"evaluate_offer", "return"}));
    if (answer == "claim") return OfferAnswer::Claim;
    if (answer == "decline") return OfferAnswer::Decline;
    return OfferAnswer::Unrecognised;
  }

 private:
  Handler handler_;
  cp::Offer offer_;
};

// `on_cancel(run_id)` (a text) or `on_drain(immediate)` (a flag).
class HookCall final : public PythonCall<std::monostate> {
 public:
  HookCall(Handler handler, const char* name, std::variant<std::string, bool> argument)
      : handler_(std::move(handler)), name_(name), argument_(std::move(argument)) {}
  Ref call() override {
    Ref argument = std::holds_alternative<std::string>(argument_) ? to_python(std::get<std::string>(argument_))
                                                                   : to_python_bool(std::get<bool>(argument_));
    return checked(PyObject_CallMethod(handler_->get(), name_, "O", argument.get()));
  }
  bool awaits(PyObject* returned) override { return is_awaitable(returned); }
  std::monostate convert(PyObject*) override { return {}; }

 private:
  Handler handler_;
  // Not copied, so it must point to text that outlives the call. Both users pass string literals.
  const char* name_;
  std::variant<std::string, bool> argument_;
};

// The engine's view of the Python handler. Each method packs its arguments into a call object, has
// call_python run it on a Python thread and suspends until the result is there. Standard
// exceptions are caught in each method, so a failing handler gives a failed outcome, a decline or
// a log line and does not end the session.
class PyAssignmentHandler final : public cp::AssignmentHandler {
 public:
  PyAssignmentHandler(Handler handler, Locals locals) : handler_(std::move(handler)), locals_(std::move(locals)) {}

  // Parameters are taken by value because a coroutine may be suspended long after the caller's own
  // variables are gone. They are then moved into the call object, which owns them while Python
  // runs.
  rt::Task<cp::HandleOutcome> handle(cp::Assignment assignment, std::shared_ptr<cp::AssignmentContext> ctx) override {
    try {
      co_return co_await call_python<cp::HandleOutcome>(
          locals_, CallOn::Thread, std::make_unique<HandleCall>(handler_, std::move(assignment), std::move(ctx)));
    } catch (const PythonCallError& error) {
      // No output plus an error text is how a failed run is expressed. Errors from preparing the
      // call, such as invalid input JSON, arrive here too and carry the same "raised" prefix even
      // though handle itself did not run.
      co_return cp::HandleOutcome{std::nullopt, std::string("AssignmentHandler.handle raised: ") + error.what()};
    } catch (const std::exception& error) {
      co_return cp::HandleOutcome{std::nullopt, std::string("AssignmentHandler.handle raised: ") + error.what()};
    }
  }

  // Only an explicit "claim" takes the offer: a hook that raised or answered something else has not
  // agreed to run it.
  rt::Task<std::optional<cp::DeclineReason>> evaluate_offer(cp::Offer offer) override {
    OfferAnswer answer = OfferAnswer::Unrecognised;
    try {
      answer = co_await call_python<OfferAnswer>(locals_, CallOn::Thread,
                                                 std::make_unique<OfferCall>(handler_, std::move(offer)));
    } catch (const std::exception& error) {
      // The engine receives only the fixed reason below, so the text of the exception is written
      // to the log here and would otherwise be lost.
      PLOVEN_EVENT(tracing::Level::Warn, kBridgeTarget, "AssignmentHandler.evaluate_offer raised; declining",
                   {"error", std::string_view(error.what())});
      co_return cp::DeclineReason{3, "python handler raised"};
    }
    switch (answer) {
      case OfferAnswer::Claim:
        // An empty optional means that the worker takes the offer; a DeclineReason refuses it. The
        // three refusals share the same number and differ only in their text.
        co_return std::nullopt;
      case OfferAnswer::Decline:
        co_return cp::DeclineReason{3, "python handler declined"};
      default:
        co_return cp::DeclineReason{3, "python handler gave no decision"};
    }
  }

  rt::Task<void> on_cancel(codec::Uuid run_id) override {
    // Kept in a local because it is used twice: a copy goes into the hook call, and the original
    // is still needed for the warning if the hook raises.
    const std::string text = run_id.to_string();
    try {
      co_await call_python<std::monostate>(locals_, CallOn::Thread, std::make_unique<HookCall>(handler_, "on_cancel", text));
    } catch (const std::exception& error) {
      // A failing hook is logged and then treated as finished. There is no result to report for a
      // cancellation, and an exception leaving this coroutine would reach the engine instead.
      PLOVEN_EVENT(tracing::Level::Warn, kBridgeTarget, "AssignmentHandler.on_cancel raised",
                   {"error", std::string_view(error.what())}, {"run_id", text});
    }
  }

  rt::Task<void> on_drain(bool immediate) override {
    try {
      co_await call_python<std::monostate>(locals_, CallOn::Thread,
                                           std::make_unique<HookCall>(handler_, "on_drain", immediate));
    } catch (const std::exception& error) {
      PLOVEN_EVENT(tracing::Level::Warn, kBridgeTarget, "AssignmentHandler.on_drain raised",
                   {"error", std::string_view(error.what())}, {"immediate", immediate});
    }
  }

 private:
  Handler handler_;
  Locals locals_;
};

// ---- ControlPlaneWorker ----

struct WorkerSlot {
  explicit WorkerSlot(std::shared_ptr<cp::Worker> worker) : worker(std::in_place, std::move(worker)) {}
  rt::Mutex<std::optional<std::shared_ptr<cp::Worker>>> worker;
};
using WorkerInstance = Instance<WorkerSlot>;
extern TypeSlot worker_type;

constexpr Param kWorkerConnectParams[] = {{"config"}};
constexpr Signature kWorkerConnectSignature("connect", kWorkerConnectParams);

Ref worker_connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kWorkerConnectSignature, args, nargs, kwnames);
  const cp::WorkerConfig& config = *expect_instance<cp::WorkerConfig>(bound[0], config_type.get(), {"connect", "config"}).value;
  // Created during connect, so an exception thrown by the Worker constructor for this
  // configuration reaches the caller of connect and not the later run.
  auto worker = std::make_shared<cp::Worker>(config);
  return wrap(worker_type.get(), std::make_shared<WorkerSlot>(std::move(worker)));
}

// Takes the shared pointers by value so that the slot and the handler stay alive while the
// coroutine is suspended, even if Python has dropped the worker object by then.
rt::Task<void> run_body(std::shared_ptr<WorkerSlot> slot, std::shared_ptr<cp::AssignmentHandler> handler) {
  std::optional<std::shared_ptr<cp::Worker>> worker;
  {
    auto guard = co_await slot->worker.lock();
    worker = std::exchange(*guard, std::nullopt);
  }
  // An empty slot means an earlier call has taken the worker. Nothing puts it back, not even when
  // that run failed, so trying again needs a new handle from connect. The error appears when the
  // future is awaited, as this body is a coroutine.
  if (!worker) throw cp::RunControlError("ControlPlaneWorker.run already called; create a fresh worker");
  co_await (*worker)->run(std::move(handler));
}

constexpr Param kRunParams[] = {{"handler"}};
constexpr Signature kRunSignature("run", kRunParams);

Ref worker_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kRunSignature, args, nargs, kwnames);
  // Has to happen here, on the thread that calls run and while its event loop is the current one.
  // The runtime threads that later start handler calls have no such loop to find, yet coroutines
  // returned by the handler must run on it.
  Locals locals = capture_locals();
  // Ref::borrow takes a reference of its own, because the argument pointer is valid only during
  // this call while the session goes on using the handler. Its type is not checked here: the
  // methods are looked up by name when they are called.
  auto handler = std::make_shared<PyAssignmentHandler>(std::make_shared<const Ref>(Ref::borrow(bound[0])), std::move(locals));
  auto slot = reinterpret_cast<WorkerInstance*>(self)->value;
  return into_future(run_body(std::move(slot), std::move(handler)), [] { return none(); });
}

Ref worker_shutdown(PyObject* self) {
  auto& slot = *reinterpret_cast<WorkerInstance*>(self)->value;
  if (auto guard = slot.worker.try_lock()) {
    if (**guard) (***guard)->shutdown();
  }
  return none();
}

Ref worker_repr(PyObject*) { return to_python("ControlPlaneWorker(...)"); }

const ClassSpec& worker_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<WorkerSlot>(
        "ploven.ControlPlaneWorker",
        "Worker handle that drives a bidi control-plane session.\n\n"
        "Made by ``ControlPlaneWorker.connect(config)``; ``await worker.run(handler)`` holds the session\n"
        "(reconnecting with backoff) until a drain or ``shutdown`` ends it. A handle runs once.");
    // Instances come from connect alone, which is what guarantees that the slot behind a new
    // handle contains a worker.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<worker_repr>)});
    s.slots.push_back({Py_tp_str, reinterpret_cast<void*>(&unary_entry<worker_repr>)});
    s.methods = {
        static_method<worker_connect>("connect", "connect(config)\n--\n\nValidate the config and prepare a worker handle."),
        method<worker_run>("run",
                           "run($self, handler)\n--\n\n"
                           "Run the worker with ``handler`` (an ``AssignmentHandler``) until a drain or a shutdown\n"
                           "stops it; resolves to None then, or raises ``ControlPlaneError``. Cancel the awaiting\n"
                           "task to stop it at once."),
        noargs_method<worker_shutdown>("shutdown", "shutdown($self)\n--\n\nSignal the worker to stop."),
    };
    using namespace stub;
    s.stub = {method("connect", {{"config", own("ControlPlaneWorkerConfig")}}, own("ControlPlaneWorker")),
              method("run", {{"handler", own("AssignmentHandler")}}, awaitable(none_type())),
              method("shutdown", {}, none_type()),
              method("__repr__", {}, str()),
              method("__str__", {}, str())};
    return s;
  }();
  return spec;
}

TypeSlot worker_type(&worker_spec);

// ---- AssignmentHandler ----

constexpr Param kHandleParams[] = {{"assignment"}, {"ctx"}};
constexpr Signature kHandleSignature("handle", kHandleParams);
Ref base_handle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Bound only for the check, so a call with the wrong arguments reports those first. With correct
  // arguments the method raises in any case, which reminds a subclass that it has not defined
  // handle.
  bind<2>(kHandleSignature, args, nargs, kwnames);
  throw_not_overridden("AssignmentHandler.handle must be overridden by a subclass");
}

constexpr Param kOfferParams[] = {{"offer"}};
constexpr Signature kOfferSignature("evaluate_offer", kOfferParams);
// The default answer goes through the same path as an overridden one: OfferCall receives "claim"
// as a Python string and converts it. A subclass without this method therefore accepts each
// reactive offer.
Ref base_evaluate_offer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind<1>(kOfferSignature, args, nargs, kwnames);
  return to_python("claim");
}

constexpr Param kCancelParams[] = {{"run_id"}};
constexpr Signature kCancelSignature("on_cancel", kCancelParams);
// Does nothing but check its argument and return None, so the adapter can call the hook without
// asking whether a subclass defines it. base_on_drain does the same for drains.
Ref base_on_cancel(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind<1>(kCancelSignature, args, nargs, kwnames);
  return none();
}

constexpr Param kDrainParams[] = {{"immediate"}};
constexpr Signature kDrainSignature("on_drain", kDrainParams);
Ref base_on_drain(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind<1>(kDrainSignature, args, nargs, kwnames);
  return none();
}

const ClassSpec& handler_spec() {
  static const ClassSpec spec = [] {
    // Uses a different base from the other classes here because users derive from this one. It
    // wraps no C++ value, which is why the base methods ignore self.
    ClassSpec s = subclassable_base_spec(
        "ploven.AssignmentHandler",
        "AssignmentHandler()\n--\n\n"
        "Abstract base class for worker assignment handlers.\n\n"
        "Subclasses override ``handle`` (required) and optionally ``evaluate_offer``, ``on_cancel`` and\n"
        "``on_drain``, as plain methods or coroutine functions. Plain methods run on a worker thread, so\n"
        "they may block; a returned coroutine runs on the event loop that awaits ``run``.",
        &argumentless_base_new);
    s.methods = {
        method<base_handle>("handle",
                            "handle($self, assignment, ctx)\n--\n\nRun an assignment to completion.\n\n"
                            "``assignment`` is a dict (run_id, parent_run_id, workflow_name, workflow_version, input,\n"
                            "deadline_ms, attempt, resource_hint); ``ctx`` the ``AssignmentContext``. The value\n"
                            "returned must convert to JSON; it is reported as the run's output."),
        method<base_evaluate_offer>(
            "evaluate_offer",
            "evaluate_offer($self, offer)\n--\n\nDecide whether to claim a reactive offer.\n\n"
            "Return \"claim\" to take the run or \"decline\" to leave it to another worker; any other answer,\n"
            "or an exception, declines. The default claims every offer."),
        method<base_on_cancel>("on_cancel",
                               "on_cancel($self, run_id)\n--\n\nHook fired when the control plane cancels an in-flight run."),
        method<base_on_drain>("on_drain",
                              "on_drain($self, immediate)\n--\n\nHook fired when the control plane sends a drain instruction."),
    };
    using namespace stub;
    // The optional hooks are typed as returning any value, since a subclass may write them as
    // plain methods or as coroutine functions, and a narrower type would make a checker reject one
    // of the two.
    s.stub = {constructor({}),
              method("handle", {{"assignment", dict(str(), any())}, {"ctx", own("AssignmentContext")}}, any()),
              method("evaluate_offer", {{"offer", any()}}, any()),
              method("on_cancel", {{"run_id", str()}}, any()),
              method("on_drain", {{"immediate", boolean()}}, any())};
    return s;
  }();
  return spec;
}

TypeSlot handler_type(&handler_spec);

}  // namespace

void add_control_plane_worker_entries(PyObject* module) {
  // DeviceMemorySource is left out of this list because config_class_attributes attaches it to the
  // configuration class; listing it here as well would also make it a name of the module.
  module_add_classes(module, {&config_type, &worker_type, &handler_type, &context_type});
}

}  // namespace ploven::py
