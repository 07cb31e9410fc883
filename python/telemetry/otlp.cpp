/*
 * Keeps span export settings in a Python object that can be edited and builds an OTLP exporter
 * from a copy of them. Settings enter through the constructor or the setters, which share the
 * helpers for headers and protocol, and leave through getters that build new Python values.
 * `init_otlp` takes its copy under the interpreter lock, registers the exit flush, and builds the
 * exporter with the lock released. The builder reports failure as returned text, which is raised
 * only after the lock is held again.
 */
#include "python/telemetry/otlp.h"

#include <memory>
#include <string>

#include "python/argument_checks.h"
#include "python/bind/gil.h"
#include "python/error.h"
#include "python/registry.h"
#include "python/telemetry/exit_flush.h"
#include "exporters/otlp.h"

namespace ploven::py {

namespace {

using telemetry::OtlpConfig;
using telemetry::OtlpProtocol;
using Headers = std::vector<std::pair<std::string, std::string>>;

const EnumSpec& otlp_protocol_spec() {
  static const EnumSpec spec{"OtlpProtocol",
                             "How spans travel to the collector: Grpc (the OTLP trace service over cleartext\n"
                             "HTTP/2) or HttpProto (OTLP over HTTP with binary protobuf bodies, the default).",
                             {{"Grpc", static_cast<std::int64_t>(OtlpProtocol::Grpc)},
                              {"HttpProto", static_cast<std::int64_t>(OtlpProtocol::HttpProto)}},
                             /*equals_int=*/true};
  return spec;
}

// Does not check the type, so callers must hold a real `OtlpConfig`; `init_otlp` tests its
// argument first for that reason.
OtlpConfig& config_of(PyObject* self) { return *reinterpret_cast<Instance<OtlpConfig>*>(self)->value; }

// A dict of str to str, copied in iteration order.
Headers headers_argument(PyObject* value) {
  if (!PyDict_Check(value)) throw_not_instance("headers", "dict", value);
  Headers headers;
  // `PyDict_Next` lends `key` and `item` without giving ownership, so they are not released here,
  // and it needs `position` to start at 0. A key or value that is refused is reported under the
  // parameter name "headers" in both cases. An empty dict gives an empty list, which is not the
  // same as no headers.
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(value, &position, &key, &item)) headers.emplace_back(text_argument(key, "headers"), text_argument(item, "headers"));
  return headers;
}

OtlpProtocol protocol_argument(PyObject* value) {
  // `value_of` yields the member's number; the pair names the class and parameter and is the same
  // for the constructor and the setter.
  return static_cast<OtlpProtocol>(otlp_protocol_type.value_of(value, {"OtlpConfig", "protocol"}));
}

// The second value means required and the third keyword-only. All four are keyword-only, which is
// what the `*` in the doc signature states.
constexpr Param kParams[] = {{"endpoint", true, true}, {"service_name", true, true}, {"protocol", false, true},
                             {"headers", false, true}};
constexpr Signature kSignature("OtlpConfig", kParams);

Ref config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<4> bound = bind_tuple<4>(kSignature, args, kwargs);
  auto config = std::make_shared<OtlpConfig>();
  config->endpoint = text_argument(bound[0], "endpoint");
  config->service_name = text_argument(bound[1], "service_name");
  // None counts as omitted here and leaves the default protocol in place. The setter makes no such
  // exception and passes None on to `protocol_argument`.
  if (bound[2] != nullptr && bound[2] != Py_None) config->protocol = protocol_argument(bound[2]);
  // `bound[3]` is null when the argument was left out, and `extract_optional` is relied on to
  // handle that.
  config->headers = extract_optional(bound[3], headers_argument);
  return wrap(type, std::move(config));
}

Ref endpoint_getter(PyObject* self) { return to_python(std::string_view(config_of(self).endpoint)); }
void endpoint_setter(PyObject* self, PyObject* value) { config_of(self).endpoint = text_argument(value, "endpoint"); }
Ref service_name_getter(PyObject* self) { return to_python(std::string_view(config_of(self).service_name)); }
void service_name_setter(PyObject* self, PyObject* value) {
  config_of(self).service_name = text_argument(value, "service_name");
}
// Looks up the enumeration member for the stored number, so Python receives an `OtlpProtocol`
// member and not a plain integer.
Ref protocol_getter(PyObject* self) { return otlp_protocol_type.member(static_cast<std::int64_t>(config_of(self).protocol)); }
void protocol_setter(PyObject* self, PyObject* value) { config_of(self).protocol = protocol_argument(value); }
Ref headers_getter(PyObject* self) {
  const auto& headers = config_of(self).headers;
  // None means that no headers were set, while an empty list comes back as `{}`, so setting `{}`
  // and reading it again does not turn it into None.
  if (!headers) return none();
  // Built anew on each read. Writing `config.headers["x"] = "1"` changes only this temporary dict;
  // to change the config, assign a whole dict to `headers`.
  Ref dict = checked(PyDict_New());
  for (const auto& [name, value] : *headers) {
    const Ref key = to_python(std::string_view(name));
    const Ref item = to_python(std::string_view(value));
    // `PyDict_SetItem` takes its own references, so `key` and `item` are released by their `Ref`s
    // at the end of each pass.
    if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) throw_python_error();
  }
  return dict;
}
void headers_setter(PyObject* self, PyObject* value) {
  // The new list is converted in full before the assignment, so a bad entry leaves the earlier
  // headers untouched.
  config_of(self).headers = value == Py_None ? std::nullopt : std::optional<Headers>(headers_argument(value));
}

// The headers never appear: they may carry credentials.
Ref config_repr(PyObject* self) {
  const OtlpConfig& config = config_of(self);
  return to_python(std::string_view("OtlpConfig(endpoint=" + config.endpoint + ", service_name=" + config.service_name +
                                    ", protocol=" + std::string(telemetry::otlp_protocol_name(config.protocol)) + ")"));
}

const ClassSpec& otlp_config_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<OtlpConfig>(
        "OtlpConfig",
        "OtlpConfig(*, endpoint, service_name, protocol=None, headers=None)\n--\n\n"
        "Where and how `init_otlp` sends spans: the collector's endpoint (for HttpProto the full URL of its\n"
        "traces resource, usually ending in /v1/traces; for Grpc its http:// URI), the service name, the\n"
        "transport, and extra HTTP headers (for example authorization; never shown in the repr).");
    s.slots.push_back(constructor<config_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<config_repr>)});
    // Each property has a setter, so the config can be edited until it is passed to `init_otlp`;
    // edits after that do not reach the exporter.
    s.properties = {
        property<endpoint_getter, endpoint_setter>("endpoint", "Where spans are sent."),
        property<service_name_getter, service_name_setter>("service_name", "The resource's service.name."),
        property<protocol_getter, protocol_setter>("protocol", "The transport."),
        property<headers_getter, headers_setter>("headers", "Extra HTTP request headers (a copy), or None."),
    };
    using namespace stub;
    // Has to follow `kParams` and `s.properties` by hand. `protocol` is optional as a parameter
    // but not as an attribute, because the getter returns a member in every case.
    s.stub = {constructor({{"endpoint", str()},
                           {"service_name", str()},
                           {"protocol", optional(own("OtlpProtocol"))},
                           {"headers", optional(dict(str(), str()))}}),
              attr("endpoint", str()), attr("service_name", str()), attr("protocol", own("OtlpProtocol")),
              attr("headers", optional(dict(str(), str())))};
    return s;
  }();
  return spec;
}

constexpr Param kInitParams[] = {{"config"}};
constexpr Signature kInitSignature("init_otlp", kInitParams);

Ref init_otlp(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kInitSignature, args, nargs, kwnames);
  if (!PyObject_TypeCheck(bound[0], otlp_config_type.get())) throw_not_instance("config", "OtlpConfig", bound[0]);
  // Copied while the lock is held, because another thread could run a setter once it is released.
  // It is not const, so that it can be moved into the builder.
  OtlpConfig config = config_of(bound[0]);
  // Comes before the build so that a new exporter never lacks its exit flush, and before
  // `GilRelease` because registering needs the lock.
  register_telemetry_exit_flush();
  std::optional<std::string> failure;
  {
    const GilRelease unlocked;  // replacing an exporter sends what it still holds
    // Failure comes back as a value, so there is no `try` here as there is for Langfuse; an empty
    // optional means success. `config` has been moved from and must not be used after this line.
    failure = telemetry::build_otlp_exporter(std::move(config));
  }
  if (failure) throw BindingError(BindingError::Kind::Workflow, "init_otlp failed: " + *failure);
  return none();
}

// Must live as long as the function object, since CPython keeps a pointer to the definition; hence
// a variable at namespace scope.
PyMethodDef init_otlp_definition = method<init_otlp>(
    "init_otlp",
    "init_otlp(config)\n--\n\n"
    "Export the process's tracing spans over OTLP as `config` says. Call once, at start-up, before any\n"
    "traced work. Spans are exported only at the levels the PLOVEN_LOG filter enables (info for the\n"
    "workflow, pipeline and model-call spans). Replaces the exporter installed before, if any.");

}  // namespace

EnumSlot otlp_protocol_type(&otlp_protocol_spec);
TypeSlot otlp_config_type(&otlp_config_spec);

void add_otlp_entries(PyObject* module) {
  module_add_enum(module, otlp_protocol_type);
  module_add_class(module, otlp_config_type);
  module_add_function(module, init_otlp_definition,
                      {stub::function({{"config", stub::own("OtlpConfig")}}, stub::none_type())});
}

}  // namespace ploven::py
