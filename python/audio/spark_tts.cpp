// The Python faces of the Spark text-to-speech backend: `SparkTtsConfig` (immutable) and
// `SparkTtsBackend`, whose `to_handle` wraps a backend object sharing this backend's one engine cell in
// a `TtsBackendHandle`. Nothing here loads anything: the engine is built by the first synthesis.

#include <memory>
#include <optional>
#include <string>

#include "audio/tts/spark/spark.h"
#include "platform/codec/text.h"
#include "python/audio/audio.h"
#include "python/convert.h"
#include "python/registry.h"
#include "python/types/record.h"

namespace ploven::py {

namespace {

using audio::spark::SparkEngineSlot;
using audio::spark::SparkTtsConfig;

// Returns a reference into the value the Python object holds, so use it only while that object is
// alive. The cast checks nothing: `self` must already be known to be a `SparkTtsConfig`.
SparkTtsConfig& spark_config_of(PyObject* self) {
  return *reinterpret_cast<Instance<SparkTtsConfig>*>(self)->value;
}

// The `false` marks each parameter as one that may be left out, which matches the `=None` defaults
// in the class's text signature.
constexpr Param kConfigParams[] = {{"model_id", false}, {"model_dir", false}, {"revision", false}};
constexpr Signature kConfigSignature("SparkTtsConfig", kConfigParams);

// Each argument is read as an optional string, and a wrong type fails before anything is wrapped.
// `SparkTtsConfig(revision="main")` keeps the built-in model id, leaves `model_dir` empty and
// stores "main".
Ref spark_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<3> bound = bind_tuple<3>(kConfigSignature, args, kwargs);
  auto config = std::make_shared<SparkTtsConfig>();
  // Assigned only when a value is given. `model_id` is a plain string with a default, and None
  // must leave that default in place; the two fields below are optionals and can take the empty
  // result directly.
  if (auto id = PyConv<std::optional<std::string>>::from_py(bound[0], {nullptr, "model_id"})) config->model_id = *id;
  config->model_dir = PyConv<std::optional<std::string>>::from_py(bound[1], {nullptr, "model_dir"});
  config->revision = PyConv<std::optional<std::string>>::from_py(bound[2], {nullptr, "revision"});
  return wrap(type, std::move(config));
}

Ref spark_config_model_id(PyObject* self) { return to_python(std::string_view(spark_config_of(self).model_id)); }
Ref spark_config_model_dir(PyObject* self) {
  return PyConv<std::optional<std::string>>::to_py(spark_config_of(self).model_dir);
}
Ref spark_config_revision(PyObject* self) {
  return PyConv<std::optional<std::string>>::to_py(spark_config_of(self).revision);
}
// Shows the model id alone, even when `model_dir` or `revision` is set, so two configs with equal
// reprs can still differ.
Ref spark_config_repr(PyObject* self) {
  return to_python(std::string_view("SparkTtsConfig(model_id=" + codec::debug_quoted(spark_config_of(self).model_id) + ")"));
}

// The spec is a static local: it is built on the first call, and later calls return a reference to
// the same object, which lives until the program ends.
const ClassSpec& spark_config_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<SparkTtsConfig>(
        "SparkTtsConfig",
        "SparkTtsConfig(model_id=None, model_dir=None, revision=None)\n--\n\n"
        "Configuration for :class:`SparkTtsBackend`.\n\n"
        "`model_id` is the hub repository of the Spark bundle (default \"SparkAudio/Spark-TTS-0.5B\");\n"
        "`model_dir` reads a local bundle directory instead (nothing is downloaded); `revision` pins the\n"
        "repository revision.");
    s.slots.push_back(constructor<spark_config_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<spark_config_repr>)});
    s.properties = {property<spark_config_model_id>("model_id", "Repository id of the Spark bundle on the hub."),
                    property<spark_config_model_dir>("model_dir", "Local bundle directory, if set."),
                    property<spark_config_revision>("revision", "Repository revision, if set.")};
    // The same stub serves `FasterWhisperConfig`, whose constructor takes the same three
    // arguments. A parameter added to only one of the two classes needs a stub of its own.
    s.stub = bundle_config_stub();
    return s;
  }();
  return spec;
}

TypeSlot spark_tts_config_type(&spark_config_spec);

/// What a `SparkTtsBackend` holds: its config and its engine slot, shared by all its handles.
struct SparkBackendState {
  SparkTtsConfig config;
  std::shared_ptr<SparkEngineSlot> slot;
};

SparkBackendState& spark_backend_of(PyObject* self) {
  return *reinterpret_cast<Instance<SparkBackendState>*>(self)->value;
}

constexpr Param kBackendParams[] = {{"config", false}};
constexpr Signature kBackendSignature("SparkTtsBackend", kBackendParams);

// The config is copied out of its Python object, so the backend does not depend on that object
// afterwards. None and a missing argument both keep the default-constructed config.
Ref spark_backend_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(kBackendSignature, args, kwargs);
  auto state = std::make_shared<SparkBackendState>();
  if (bound[0] != nullptr && bound[0] != Py_None) {
    state->config = *expect_instance<SparkTtsConfig>(bound[0], spark_tts_config_type.get(), {nullptr, "config"}).value;
  }
  // The slot is made once per backend, here and not in `to_handle`. Were it made there, each
  // handle would have its own engine and load the weights again.
  state->slot = std::make_shared<SparkEngineSlot>(rt::UnloadPolicy::Release);
  return wrap(type, std::move(state));
}

Ref spark_backend_repr(PyObject*) { return to_python(std::string_view("SparkTtsBackend()")); }

// Each call makes a new backend object over the same slot. Two handles from one `SparkTtsBackend`
// therefore share an engine, while handles from two separate `SparkTtsBackend` objects do not,
// even with equal configs.
Ref spark_backend_to_handle(PyObject* self) {
  const SparkBackendState& state = spark_backend_of(self);
  return tts_backend_handle_over(std::make_shared<audio::spark::SparkTtsBackend>(state.config, state.slot));
}

const ClassSpec& spark_backend_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = engine_instance_spec<SparkBackendState>(
        "SparkTtsBackend",
        "SparkTtsBackend(config=None)\n--\n\n"
        "Spark-TTS text-to-speech backend.\n\n"
        "Built from the given config (the default config when `config` is omitted). Nothing is loaded\n"
        "until the first ``synthesize`` of one of its handles, which fetches the bundle (unless\n"
        "`model_dir` is set) and builds the pipeline once; every handle of this backend shares it.\n"
        "Speech comes out as 16 kHz mono WAV. The weights are published under CC-BY-NC-SA-4.0.");
    s.slots.push_back(constructor<spark_backend_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<spark_backend_repr>)});
    s.methods = {noargs_method<spark_backend_to_handle>(
        "to_handle", "to_handle($self)\n--\n\nWrap this backend in a type-erased :class:`TtsBackendHandle`.")};
    using namespace stub;
    // The stub is written by hand beside the slots and methods above, so a change to either must
    // be repeated here.
    s.stub = {constructor({{"config", optional(own("SparkTtsConfig"))}}),
              method("to_handle", {}, own("TtsBackendHandle")),
              method("__repr__", {}, str())};
    return s;
  }();
  return spec;
}

TypeSlot spark_tts_backend_type(&spark_backend_spec);

}  // namespace

// The two type slots have internal linkage, so this function is how the classes reach a module.
void add_spark_tts_entries(PyObject* module) {
  module_add_class(module, spark_tts_backend_type);
  module_add_class(module, spark_tts_config_type);
}

}  // namespace ploven::py
