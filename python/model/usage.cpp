// Usage recording from Python: the `UsageEmitter` sink a program subclasses, `NoopUsageEmitter`, and
// `UsageRecordingModel`, which wraps a `Model` in the engine's usage-recording wrapper and routes its
// events to the Python sink through the road. An `emit` written as `async def` is awaited on the loop
// of the call that recorded the event, before that call returns.

#include "llm/pricing/pricing.h"
#include "llm/usage/usage_recording.h"
#include "python/abstract_base.h"
#include "python/add_classes.h"
#include "python/argument_checks.h"
#include "python/bind/asyncio.h"
#include "python/events/usage_event.h"
#include "python/model/model.h"
#include "python/model/options.h"
#include "python/model/usage.h"
#include "python/registry.h"
#include "python/types/embedding.h"
#include "platform/tracing/tracing.h"

namespace ploven::py {

namespace {

constexpr std::string_view kTarget = "ploven::types::usage_recording";

// Failures that must not reach the caller end here, as warnings under the one target above.
void warn(const std::string& message) { PLOVEN_EVENT(tracing::Level::Warn, kTarget, message); }

// ---- UsageEmitter and NoopUsageEmitter ----

constexpr Param kEmitParams[] = {{"_event"}};
// Shared by the base and the no-op `emit`, so both accept one argument, by position or as
// `_event=`. The engine side passes the event by position, so an override may name its parameter
// as it likes.
constexpr Signature kEmitSignature("emit", kEmitParams);

// The arguments are bound before the override error is raised, so a call with the wrong arguments
// reports those first. It is reached when a subclass leaves `emit` out or calls it through
// `super()`.
Ref base_emit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind<1>(kEmitSignature, args, nargs, kwnames);
  throw_not_overridden("subclass must override emit()");
}

// The bound event is discarded, but binding still runs so that a wrong call fails here just as it
// does on the base class.
Ref noop_emit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind<1>(kEmitSignature, args, nargs, kwnames);
  return none();
}

Ref noop_repr(PyObject*) { return to_python(std::string_view("NoopUsageEmitter()")); }

// The spec is a function-local static: it is built on the first call, once even if threads race,
// and the returned reference stays valid for later callers. The other spec functions here follow
// the same pattern.
const ClassSpec& usage_emitter_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = subclassable_base_spec(
        "UsageEmitter",
        "UsageEmitter()\n--\n\n"
        "A sink of usage events: subclass it and override ``emit(self, event)``.\n\n"
        "``emit`` is called once per successful model call with a ``UsageEvent``; it may be a plain\n"
        "method or an ``async def`` (awaited on the caller's event loop before the call returns).",
        &argumentless_base_new);
    s.methods = {method<base_emit>("emit", "emit($self, _event)\n--\n\nReceive one usage event.")};
    using namespace stub;
    // The stub gives `emit` two return types because an override may be a plain method, returning
    // None, or an `async def`, returning an awaitable of None.
    s.stub = {constructor({}), method("emit", {{"_event", own("UsageEvent")}}, union_of({none_type(), awaitable(none_type())}))};
    return s;
  }();
  return spec;
}

TypeSlot usage_emitter_type(&usage_emitter_spec);

// Passed as a function pointer in the no-op spec, so the base type is fetched when the pointer is
// called, not while that spec is being filled in.
PyObject* usage_emitter_base() { return reinterpret_cast<PyObject*>(usage_emitter_type.get()); }

const ClassSpec& noop_usage_emitter_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s;
    s.name = "NoopUsageEmitter";
    s.doc = "NoopUsageEmitter()\n--\n\nA usage sink that drops every event.";
    // Makes the no-op class a real subclass of `UsageEmitter`, so it passes `isinstance` checks
    // for it. `resolve_emitter` depends on this relation for the order of its tests.
    s.base = &usage_emitter_base;
    s.slots = {{Py_tp_new, reinterpret_cast<void*>(&argumentless_base_new)},
               {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<noop_repr>)}};
    s.methods = {method<noop_emit>("emit", "emit($self, _event)\n--\n\nDrop the event.")};
    using namespace stub;
    s.stub = {constructor({}), method("emit", {{"_event", object()}}, none_type())};
    return s;
  }();
  return spec;
}

TypeSlot noop_usage_emitter_type(&noop_usage_emitter_spec);

// ---- the host emitter ----

/// `sink.emit(event)` on a Python thread; a coroutine it returns is awaited on the caller's loop.
class EmitCall final : public PythonCall<std::monostate> {
 public:
  // The event is owned by this call object, while the sink is shared with the emitter that created
  // it.
  EmitCall(std::shared_ptr<const Ref> sink, telemetry::UsageEvent event) : sink_(std::move(sink)), event_(std::move(event)) {}
  Ref call() override {
    // The event is moved out here, so one EmitCall serves one call: a second `call()` would wrap a
    // moved-from event.
    Ref event = wrap_usage_event(std::move(event_));
    // `emit` is looked up on the object for each event, by the normal Python attribute rules, so a
    // subclass override is found, and so is an attribute set on the instance later.
    Ref emit = Ref::steal(PyObject_GetAttrString(sink_->get(), "emit"));
    if (!emit) throw_python_error();
    PyObject* args[] = {event.get()};
    Ref result = Ref::steal(PyObject_Vectorcall(emit.get(), args, 1, nullptr));
    if (!result) throw_python_error();
    return result;
  }
  // The decision is made on the returned object, not on how `emit` was declared. A plain method
  // that returns an awaitable is therefore awaited too, and one that returns None finishes at
  // once.
  bool awaits(PyObject* returned) override { return is_awaitable(returned); }
  // Whatever `emit` returned or its coroutine produced is ignored; only an exception carries
  // meaning.
  std::monostate convert(PyObject*) override { return {}; }

 private:
  std::shared_ptr<const Ref> sink_;
  telemetry::UsageEvent event_;
};

/// The engine emitter over a Python `UsageEmitter`. Its failures are logged and dropped.
class PyHostUsageEmitter final : public llm::UsageEmitter {
 public:
  // The reference sits behind a shared pointer so that handing the sink to each EmitCall changes
  // the pointer's own count and not the Python reference count, which may only be changed with the
  // interpreter lock held.
  explicit PyHostUsageEmitter(Ref sink) : sink_(std::make_shared<const Ref>(std::move(sink))) {}
  std::string debug() const override { return "PyHostUsageEmitter { py_obj: <Python UsageEmitter> }"; }
  rt::Task<void> emit(telemetry::UsageEvent event) override {
    try {
      // The locals are read for each event instead of being stored at construction, so one emitter
      // can serve calls made from different event loops. Awaiting the call here is what holds the
      // model call back until the sink has finished.
      co_await call_python<std::monostate>(current_locals(), CallOn::Thread,
                                           std::make_unique<EmitCall>(sink_, std::move(event)));
    } catch (const PythonCallError& error) {
      warn(std::string("PyHostUsageEmitter: subclass emit() raised: ") + error.what());
    } catch (const std::exception& error) {
      // This handler takes failures of the delivery itself, as opposed to exceptions from the
      // sink. Something thrown that does not derive from std::exception matches neither handler
      // and leaves this coroutine.
      warn(std::string("PyHostUsageEmitter: could not deliver the event: ") + error.what());
    }
  }

 private:
  std::shared_ptr<const Ref> sink_;
};

// Turns the Python argument into an engine emitter. The no-op test has to come first: a
// `NoopUsageEmitter` is also a `UsageEmitter`, so with the tests swapped it would get the Python
// host and cost a call into Python per event, where the engine's own no-op needs none.
llm::UsageEmitterPtr resolve_emitter(PyObject* emitter) {
  if (PyObject_TypeCheck(emitter, noop_usage_emitter_type.get())) return std::make_shared<llm::NoopUsageEmitter>();
  if (PyObject_TypeCheck(emitter, usage_emitter_type.get())) {
    // The emitter keeps its own reference, so the sink outlives the caller's variable.
    return std::make_shared<PyHostUsageEmitter>(Ref::borrow(emitter));
  }
  PyErr_SetString(PyExc_TypeError, "expected NoopUsageEmitter or UsageEmitter subclass");
  throw_python_error();
}

// Only an absent value gets a random UUID. An empty string counts as given and goes through the
// parser like other text, and a parse failure surfaces as ValueError with the parser's reason
// appended.
codec::Uuid resolve_run_id(const std::optional<std::string>& text) {
  if (!text) return codec::Uuid::new_v4();
  try {
    return codec::Uuid::parse(*text);
  } catch (const codec::UuidError& error) {
    set_error_text(PyExc_ValueError, (std::string("invalid run_id UUID: ") + error.what()));
    throw_python_error();
  }
}

// ---- UsageRecordingModel ----

struct RecordingValue {
  std::shared_ptr<llm::UsageRecordingModel> model;
};

// The cast is unchecked: `self` must be an instance made by this class's constructor. The returned
// reference points into that instance, so it is valid only while `self` is alive.
const std::shared_ptr<llm::UsageRecordingModel>& recording_of(PyObject* self) {
  return reinterpret_cast<Instance<RecordingValue>*>(self)->value->model;
}

// Used by both recording classes, so the positions read in the two constructors must match this
// order: 0 model, 1 emitter, 2 provider_label, 3 run_id. Only `run_id` may be left out.
constexpr Param kRecordingParams[] = {{"model"}, {"emitter"}, {"provider_label"}, {"run_id", false}};
constexpr Signature kRecordingSignature("UsageRecordingModel", kRecordingParams);

// Arguments are checked in a fixed order: the model's type, the label, the type of `run_id`, then
// the emitter, and last the UUID text. With both a wrong label and a wrong emitter, the caller
// sees the error for the label.
Ref recording_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<4> bound = bind_tuple<4>(kRecordingSignature, args, kwargs);
  expect_model(bound[0], {nullptr, "model"});
  std::string label = extract_string(bound[2], {nullptr, "provider_label"});
  std::optional<std::string> run_id;
  // A null slot means the argument was omitted, and an explicit None is treated the same way.
  if (bound[3] != nullptr && bound[3] != Py_None) run_id = extract_string(bound[3], {nullptr, "run_id"});
  llm::CompletionModelPtr inner = model_as_completion_model(bound[0]);
  llm::UsageRecording recording{.provider_label = std::move(label), .emitter = resolve_emitter(bound[1])};
  // Resolved once per object, so the calls made through one recording model share a run id,
  // including a generated one.
  recording.run_id = resolve_run_id(run_id);
  recording.cost = completion_cost_lookup();
  auto model = std::make_shared<llm::UsageRecordingModel>(std::move(inner), std::move(recording));
  return wrap(type, std::make_shared<RecordingValue>(RecordingValue{std::move(model)}));
}

constexpr Param kCompleteParams[] = {{"messages"}, {"options", false}};
constexpr Signature kCompleteSignature("complete", kCompleteParams);

// The request goes to the recording wrapper and not to the model it wraps; calling the inner model
// directly would produce no event.
Ref recording_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kCompleteSignature, args, nargs, kwnames);
  return complete_with_model(recording_of(self), build_model_request(bound[0], bound[1]));
}

// The returned `Model` shares this object's wrapper, so calls through it report to the same
// emitter with the same label and run id.
Ref recording_as_model(PyObject* self) { return model_into_py(recording_of(self)); }
Ref recording_model_id(PyObject* self) { return to_python(std::string_view(recording_of(self)->model_id())); }
Ref recording_repr(PyObject* self) {
  // The id is inserted as it is, without escaping. The temporary string lives until the end of the
  // full expression, long enough for the view over it to be read.
  return to_python(std::string_view("UsageRecordingModel(model_id='" + recording_of(self)->model_id() + "')"));
}

const ClassSpec& recording_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<RecordingValue>(
        "UsageRecordingModel",
        "UsageRecordingModel(model, emitter, provider_label, run_id=None)\n--\n\n"
        "A `Model` decorator that hands one ``UsageEvent`` to ``emitter`` after each successful call,\n"
        "labelled with ``provider_label`` and ``run_id`` (a new random UUID when omitted).");
    s.slots.push_back(constructor<recording_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<recording_repr>)});
    s.properties = {property<recording_model_id>("model_id", "The wrapped model's id.")};
    s.methods = {method<recording_complete>("complete",
                                            "complete($self, messages, options=None)\n--\n\n"
                                            "Perform a chat completion and record its usage."),
                 noargs_method<recording_as_model>("as_model",
                                                   "as_model($self)\n--\n\n"
                                                   "A `Model` over the same recording wrapper.")};
    using namespace stub;
    // The stub repeats the constructor's parameters by hand. A change to them has to be made here,
    // in the parameter table and in the signature line of the docstring.
    s.stub = {constructor({{"model", own("Model")},
                           {"emitter", own("UsageEmitter")},
                           {"provider_label", str()},
                           {"run_id", optional(str())}}),
              attr("model_id", str()),
              complete_stub_record(),
              method("as_model", {}, own("Model"))};
    return s;
  }();
  return spec;
}

TypeSlot recording_type(&recording_spec);

// ---- UsageRecordingEmbeddingModel ----

struct EmbeddingRecordingValue {
  std::shared_ptr<llm::UsageRecordingEmbeddingModel> model;
};

const std::shared_ptr<llm::UsageRecordingEmbeddingModel>& embedding_recording_of(PyObject* self) {
  return reinterpret_cast<Instance<EmbeddingRecordingValue>*>(self)->value->model;
}

// Same parameters as the completion class, but its own name, so binding errors can name the class
// that was called.
constexpr Signature kEmbeddingRecordingSignature("UsageRecordingEmbeddingModel", kRecordingParams);

Ref embedding_recording_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<4> bound = bind_tuple<4>(kEmbeddingRecordingSignature, args, kwargs);
  llm::EmbeddingModelPtr inner = embedding_model_inner(bound[0], {nullptr, "model"});
  std::string label = extract_string(bound[2], {nullptr, "provider_label"});
  std::optional<std::string> run_id;
  if (bound[3] != nullptr && bound[3] != Py_None) run_id = extract_string(bound[3], {nullptr, "run_id"});
  // A missing provider is reported only after the label and `run_id` have passed their type
  // checks, so their errors come first. It must still precede the recording model, which would
  // otherwise be built over a null pointer.
  if (!inner) {
    PyErr_SetString(PyExc_ValueError, "UsageRecordingEmbeddingModel: source EmbeddingModel has no inner provider");
    throw_python_error();
  }
  llm::UsageRecording recording{.provider_label = std::move(label), .emitter = resolve_emitter(bound[1])};
  recording.run_id = resolve_run_id(run_id);
  recording.cost = completion_cost_lookup();
  auto model = std::make_shared<llm::UsageRecordingEmbeddingModel>(std::move(inner), std::move(recording));
  return wrap(type, std::make_shared<EmbeddingRecordingValue>(EmbeddingRecordingValue{std::move(model)}));
}

constexpr Param kEmbedParams[] = {{"texts"}};
constexpr Signature kEmbedSignature("embed", kEmbedParams);

Ref embedding_recording_embed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kEmbedSignature, args, nargs, kwnames);
  // The texts are converted to C++ strings before the call is started, so a bad element raises
  // from `embed` itself and not from the awaitable.
  return embed_with_model(embedding_recording_of(self), extract_string_list(bound[0], {nullptr, "texts"}));
}

Ref embedding_recording_model_id(PyObject* self) {
  return to_python(std::string_view(embedding_recording_of(self)->model_id()));
}
Ref embedding_recording_dimensions(PyObject* self) {
  return to_python(static_cast<std::uint64_t>(embedding_recording_of(self)->dimensions()));
}
Ref embedding_recording_repr(PyObject* self) {
  const auto& model = embedding_recording_of(self);
  // For an id `m` with 384 dimensions this gives `UsageRecordingEmbeddingModel(model_id='m',
  // dimensions=384)`.
  return to_python(std::string_view("UsageRecordingEmbeddingModel(model_id='" + model->model_id() +
                                    "', dimensions=" + std::to_string(model->dimensions()) + ")"));
}

const ClassSpec& embedding_recording_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<EmbeddingRecordingValue>(
        "UsageRecordingEmbeddingModel",
        "UsageRecordingEmbeddingModel(model, emitter, provider_label, run_id=None)\n--\n\n"
        "An `EmbeddingModel` decorator that hands one ``UsageEvent`` to ``emitter`` after each successful\n"
        "call, labelled with ``provider_label`` and ``run_id`` (a new random UUID when omitted).");
    s.slots.push_back(constructor<embedding_recording_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<embedding_recording_repr>)});
    s.properties = {property<embedding_recording_model_id>("model_id", "The wrapped model's id."),
                    property<embedding_recording_dimensions>("dimensions", "The wrapped model's dimensionality.")};
    s.methods = {method<embedding_recording_embed>("embed",
                                                   "embed($self, texts)\n--\n\nEmbed texts and record the usage.")};
    using namespace stub;
    s.stub = {constructor({{"model", own("EmbeddingModel")},
                           {"emitter", own("UsageEmitter")},
                           {"provider_label", str()},
                           {"run_id", optional(str())}}),
              attr("model_id", str()), attr("dimensions", integer()),
              method("embed", {{"texts", sequence(str())}}, awaitable(own("EmbeddingResponse")))};
    return s;
  }();
  return spec;
}

TypeSlot embedding_recording_type(&embedding_recording_spec);

}  // namespace

// The returned function captures nothing, so it can be copied freely and outlive the object it was
// made for. Prices are looked up on each invocation, not when the recording model is built.
llm::CostLookup completion_cost_lookup() {
  return [](std::string_view model_id, const llm::TokenUsage& usage) {
    return llm::pricing::completion_cost(model_id, usage.prompt_tokens, usage.completion_tokens);
  };
}

// The slots live in the unnamed namespace, so this is the only way other sources can get these
// classes into a module. A new class here needs its slot added to the list.
void add_usage_recording_entries(PyObject* module) {
  module_add_classes(module, {&usage_emitter_type, &noop_usage_emitter_type, &recording_type,
                              &embedding_recording_type});
}

}  // namespace ploven::py
