/*
 * Keeps exporter settings in a Python object that can be edited and installs a Langfuse exporter
 * from a snapshot of them. The constructor and the setters use the same argument checks, so a
 * value is checked whichever way it arrives. `init_langfuse` copies the settings under the
 * interpreter lock, registers the exit flush, and then installs the exporter with the lock
 * released. A failure is carried out of the unlocked part as text and raised once the lock is held
 * again.
 */
#include "python/telemetry/langfuse.h"

#include <memory>
#include <string>

#include "platform/codec/text.h"
#include "python/argument_checks.h"
#include "python/bind/gil.h"
#include "python/error.h"
#include "python/registry.h"
#include "python/telemetry/exit_flush.h"
#include "exporters/langfuse.h"

namespace ploven::py {

namespace {

using telemetry::LangfuseConfig;

// An unchecked cast that returns a mutable reference. There is no borrow flag as on the history
// class, so access is serialised by the interpreter lock alone.
LangfuseConfig& config_of(PyObject* self) { return *reinterpret_cast<Instance<LangfuseConfig>*>(self)->value; }

std::optional<std::string> host_argument(PyObject* value) {
  // `config_new` passes `bound[2]` without a null test, so `extract_optional` has to cope with
  // null for an omitted host as well as with None.
  return extract_optional(value, [](PyObject* v) { return text_argument(v, "host"); });
}

// The second value says whether the parameter is required; it defaults to true. Defaults for
// omitted numbers are not set here but come from the initialisers of `LangfuseConfig`, so the
// signature in the doc text has to follow those.
constexpr Param kParams[] = {{"public_key"}, {"secret_key"}, {"host", false}, {"batch_size", false},
                             {"flush_interval_ms", false}};
constexpr Signature kSignature("LangfuseConfig", kParams);

Ref config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<5> bound = bind_tuple<5>(kSignature, args, kwargs);
  // Filled completely before `wrap`, so an argument error leaves no half-set Python object behind.
  auto config = std::make_shared<LangfuseConfig>();
  config->public_key = text_argument(bound[0], "public_key");
  config->secret_key = text_argument(bound[1], "secret_key");
  config->host = host_argument(bound[2]);
  // Only an omitted argument keeps the default. An explicit None is handed to `u64_argument`,
  // unlike for `host`, where None is a value of its own.
  if (bound[3] != nullptr) config->batch_size = u64_argument(bound[3], "batch_size");
  if (bound[4] != nullptr) config->flush_interval_ms = u64_argument(bound[4], "flush_interval_ms");
  return wrap(type, std::move(config));
}

Ref public_key_getter(PyObject* self) { return to_python(std::string_view(config_of(self).public_key)); }
// `text_argument` throws before the assignment takes place, so a rejected value leaves the old one
// in the config. The other setters work the same way.
void public_key_setter(PyObject* self, PyObject* value) { config_of(self).public_key = text_argument(value, "public_key"); }
Ref secret_key_getter(PyObject* self) { return to_python(std::string_view(config_of(self).secret_key)); }
void secret_key_setter(PyObject* self, PyObject* value) { config_of(self).secret_key = text_argument(value, "secret_key"); }
Ref host_getter(PyObject* self) {
  const auto& host = config_of(self).host;
  return host ? to_python(std::string_view(*host)) : none();
}
void host_setter(PyObject* self, PyObject* value) { config_of(self).host = host_argument(value); }
Ref batch_size_getter(PyObject* self) { return to_python(config_of(self).batch_size); }
void batch_size_setter(PyObject* self, PyObject* value) { config_of(self).batch_size = u64_argument(value, "batch_size"); }
Ref interval_getter(PyObject* self) { return to_python(config_of(self).flush_interval_ms); }
void interval_setter(PyObject* self, PyObject* value) {
  config_of(self).flush_interval_ms = u64_argument(value, "flush_interval_ms");
}

// The secret key never appears.
Ref config_repr(PyObject* self) {
  const LangfuseConfig& config = config_of(self);
  std::string text = "LangfuseConfig(public_key=" + config.public_key + ", host=";
  if (config.host) {
    text += "Some(";
    // The host is quoted and wrapped, so a host of None and a host whose text is "None" look
    // different: `host=None` against `host=Some("None")`. The public key is written as it stands.
    codec::append_debug_quoted(text, *config.host);
    text += ")";
  } else {
    text += "None";
  }
  text += ", batch_size=" + std::to_string(config.batch_size) +
          ", flush_interval_ms=" + std::to_string(config.flush_interval_ms) + ")";
  return to_python(std::string_view(text));
}

const ClassSpec& langfuse_config_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<LangfuseConfig>(
        "LangfuseConfig",
        "LangfuseConfig(public_key, secret_key, host=None, batch_size=100, flush_interval_ms=5000)\n--\n\n"
        "Configuration for the Langfuse LLM observability exporter.");
    s.slots.push_back(constructor<config_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<config_repr>)});
    s.properties = {
        property<public_key_getter, public_key_setter>("public_key", "The Langfuse public API key."),
        property<secret_key_getter, secret_key_setter>("secret_key", "The Langfuse secret API key."),
        property<host_getter, host_setter>("host", "The Langfuse server's base URL; None for the Langfuse cloud."),
        property<batch_size_getter, batch_size_setter>("batch_size", "Buffered events that trigger a send."),
        property<interval_getter, interval_setter>("flush_interval_ms", "Period of the background send, in ms."),
    };
    using namespace stub;
    // The parameters repeat the names and order of `kParams`, and the attributes repeat
    // `s.properties`; change them together.
    s.stub = {constructor({{"public_key", str()},
                           {"secret_key", str()},
                           {"host", optional(str())},
                           {"batch_size", integer()},
                           {"flush_interval_ms", integer()}}),
              attr("public_key", str()), attr("secret_key", str()), attr("host", optional(str())),
              attr("batch_size", integer()), attr("flush_interval_ms", integer())};
    return s;
  }();
  return spec;
}

constexpr Param kInitParams[] = {{"config"}};
constexpr Signature kInitSignature("init_langfuse", kInitParams);

Ref init_langfuse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kInitSignature, args, nargs, kwnames);
  // Needed before `config_of`, whose cast would accept an object of any type.
  if (!PyObject_TypeCheck(bound[0], langfuse_config_type.get())) {
    throw_not_instance("config", "LangfuseConfig", bound[0]);
  }
  // The copy is made while the lock is still held; once it is released below, another Python
  // thread may run a setter on the same object.
  const LangfuseConfig config = config_of(bound[0]);  // later changes to the Python object do not count
  // Done before the install, so no exporter is ever in place without its exit flush, and done here
  // because it needs the lock. If the install fails, the registration simply remains.
  register_telemetry_exit_flush();
  // Declared outside the block so that the text outlives both the caught exception and the
  // unlocked scope; `BindingError` is then thrown with the lock held.
  std::optional<std::string> failure;
  {
    const GilRelease unlocked;  // replacing an exporter lets the old one send what it holds
    try {
      telemetry::install_langfuse(config);
    } catch (const tracing::TelemetryError& e) {
      failure = e.what();
    }
  }
  if (failure) throw BindingError(BindingError::Kind::Workflow, "init_langfuse failed: " + *failure);
  return none();
}

// Has static storage because CPython keeps a pointer to the method definition for as long as the
// function object exists.
PyMethodDef init_langfuse_definition = method<init_langfuse>(
    "init_langfuse",
    "init_langfuse(config)\n--\n\n"
    "Export workflow, pipeline, step, stage and model-call spans to Langfuse as `config` says: events are\n"
    "batched and sent to the ingestion API in the background, from any thread. Replaces the exporter\n"
    "installed before, if any. A plain http:// host is refused unless it is a loopback address, so the\n"
    "secret key never travels in clear text.");

}  // namespace

TypeSlot langfuse_config_type(&langfuse_config_spec);

void add_langfuse_entries(PyObject* module) {
  module_add_class(module, langfuse_config_type);
  module_add_function(module, init_langfuse_definition,
                      {stub::function({{"config", stub::own("LangfuseConfig")}}, stub::none_type())});
}

}  // namespace ploven::py
