/*
 * Binds the tracing options and the function that wraps a model with them. A config object holds a
 * `TracingSettings`, which the getter, the setter and the repr reach through `settings_of`.
 * `wrap_with_tracing` reads the flag out once and passes it on as a plain bool, so setting
 * `capture_messages` on a config later does not alter models already wrapped.
 */
#include "python/telemetry/tracing_model.h"

#include <memory>

#include "llm/usage/tracing_model.h"
#include "python/argument_checks.h"
#include "python/model/model.h"
#include "python/registry.h"

namespace ploven::py {

namespace {

// Unchecked cast: `self` must be an instance of the config type. The reference is to the live
// value, so the setter's write shows in the next get or repr.
TracingSettings& settings_of(PyObject* self) { return *reinterpret_cast<Instance<TracingSettings>*>(self)->value; }

constexpr Param kParams[] = {{"capture_messages", false}};
constexpr Signature kSignature("TracingConfig", kParams);

Ref config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(kSignature, args, kwargs);
  // A null slot means the argument was left out, which gives False; testing it first keeps null
  // away from `bool_argument`.
  const bool capture = bound[0] != nullptr && bool_argument(bound[0], "capture_messages");
  return wrap(type, std::make_shared<TracingSettings>(TracingSettings{capture}));
}

Ref capture_getter(PyObject* self) { return to_python_bool(settings_of(self).capture_messages); }
void capture_setter(PyObject* self, PyObject* value) { settings_of(self).capture_messages = bool_argument(value, "capture"); }

constexpr Param kWithParams[] = {{"capture"}};
constexpr Signature kWithSignature("with_message_capture", kWithParams);

Ref with_message_capture(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kWithSignature, args, nargs, kwnames);
  const bool capture = bool_argument(bound[0], "capture");
  // Keeps the type of `self`, so a subclass gives a subclass, and makes new settings: `self`
  // retains its own flag.
  return wrap(Py_TYPE(self), std::make_shared<TracingSettings>(TracingSettings{capture}));
}

Ref config_repr(PyObject* self) {
  return to_python(std::string_view(settings_of(self).capture_messages ? "TracingConfig(capture_messages=True)"
                                                                       : "TracingConfig(capture_messages=False)"));
}

const ClassSpec& tracing_config_spec() {
  // Built at the first call and kept; later calls return the same spec.
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<TracingSettings>(
        "TracingConfig",
        "TracingConfig(capture_messages=False)\n--\n\n"
        "How `wrap_with_tracing` traces model calls: with `capture_messages` the spans also carry the\n"
        "request's messages and the completion text; without it only counts, ids, durations and the\n"
        "finish reason.");
    s.slots.push_back(constructor<config_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<config_repr>)});
    s.methods = {method<with_message_capture>(
        "with_message_capture",
        "with_message_capture($self, capture)\n--\n\nA new config with `capture_messages` set to `capture`.")};
    s.properties = {property<capture_getter, capture_setter>(
        "capture_messages", "Whether the spans record the request messages and the completion text.")};
    using namespace stub;
    // After the using directive, calls without template arguments such as `constructor({...})`
    // describe the type stub, unlike the slots and methods registered above.
    s.stub = {constructor({{"capture_messages", boolean()}}), attr("capture_messages", boolean()),
              method("with_message_capture", {{"capture", boolean()}}, own("TracingConfig"))};
    return s;
  }();
  return spec;
}

}  // namespace

// Outside the unnamed namespace because the header declares it `extern`.
TypeSlot tracing_config_type(&tracing_config_spec);

namespace {

// The order here sets the indices in `bound`: 2 is the flag and 3 the config.
constexpr Param kWrapParams[] = {{"model"}, {"provider_name"}, {"capture_messages", false}, {"config", false}};
constexpr Signature kWrapSignature("wrap_with_tracing", kWrapParams);

Ref wrap_with_tracing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<4> bound = bind<4>(kWrapSignature, args, nargs, kwnames);
  const ModelValue& model = expect_model(bound[0], {nullptr, "model"});
  std::string provider = extract_string(bound[1], {nullptr, "provider_name"});
  // The flag goes through `bool_argument` even where a config then replaces it.
  bool capture = bound[2] != nullptr && bool_argument(bound[2], "capture_messages");
  // None counts as left out. A config wins in both directions: `capture_messages=True` with a
  // config holding False gives no capture.
  if (bound[3] != nullptr && bound[3] != Py_None) {
    capture = expect_instance<TracingSettings>(bound[3], tracing_config_type.get(), {nullptr, "config"})
                  .value->capture_messages;  // the config wins over the flag
  }
  // Copied, since `model` is a const reference to the caller's model; the copy goes into the new
  // `Model` beside the wrapper.
  llm::LocalModelPtr local_model = model.local_model;
  auto traced = std::make_shared<llm::TracingCompletionModel>(model_as_completion_model(bound[0]), std::move(provider),
                                                              capture);
  return model_into_py(std::move(traced), std::move(local_model));
}

PyMethodDef wrap_with_tracing_def = method<wrap_with_tracing>(
    "wrap_with_tracing",
    "wrap_with_tracing(model, provider_name, capture_messages=False, config=None)\n--\n\n"
    "A new `Model` whose calls run inside tracing spans: \"llm.complete\" for a completion and\n"
    "\"llm.stream\" for the opening of a stream, with the provider label, model id, duration and, for a\n"
    "completion, usage and finish reason (under this system's, OpenInference and gen_ai names). With\n"
    "message capture (``config.capture_messages`` when a config is given, else ``capture_messages``) the\n"
    "spans also carry the request messages and the completion text. Use a small, stable set of\n"
    "``provider_name`` labels.");

}  // namespace

void add_tracing_model_entries(PyObject* module) {
  module_add_class(module, tracing_config_type);
  using namespace stub;
  module_add_function(module, wrap_with_tracing_def,
                      {function({{"model", own("Model")},
                                 {"provider_name", str()},
                                 {"capture_messages", boolean()},
                                 {"config", optional(own("TracingConfig"))}},
                                own("Model"))});
}

}  // namespace ploven::py
