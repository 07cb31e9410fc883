// `RetryModel`, `CachedModel` and `FallbackModel`: each holds one engine decorator, built once in its
// constructor, and offers the `Model` call surface over it.

#include "python/model/decorators.h"

#include "llm/cache/cached_model.h"
#include "llm/retry/fallback_model.h"
#include "llm/retry/retry_model.h"
#include "python/add_classes.h"
#include "python/config/retry_config.h"
#include "python/method_forms.h"
#include "python/model/completion_stream.h"
#include "python/model/model.h"
#include "python/model/options.h"
#include "python/config/cache_config.h"
#include "python/registry.h"

namespace ploven::py {

namespace {

/// What each decorator object holds: the engine decorator, and whether its completions begin with a call
/// into Python (the model it calls first does; see `complete_with_model`).
struct DecoratorValue {
  // `complete`, `stream`, `as_model` and `model_id` all work on this one pointer, so the engine
  // decorator is made once per Python object and not once per call. A `Model` obtained through
  // `as_model` is built from the same pointer.
  llm::CompletionModelPtr model;
  // Worked out once in the constructor from the Python model that the decorator calls first.
  // `complete` and `as_model` pass it on; `stream` has no use for it.
  bool begins_in_python = false;
};

// The cast is unchecked: `self` must be an instance of a class built by `decorator_spec`, which
// lays its objects out as `Instance<DecoratorValue>`. Because the three decorator classes share
// that layout, one set of member functions serves them all. The reference points into the object
// and must not outlive it.
const DecoratorValue& value_of(PyObject* self) { return *reinterpret_cast<Instance<DecoratorValue>*>(self)->value; }

const llm::CompletionModelPtr& decorator_of(PyObject* self) { return value_of(self).model; }

// The position in this table is the index into `Bound`, and `false` marks a parameter that may be
// left out.
constexpr Param kCompleteParams[] = {{"messages"}, {"options", false}};
constexpr Signature kCompleteSignature("complete", kCompleteParams);

Ref decorator_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kCompleteSignature, args, nargs, kwnames);
  // The request is built before the engine is involved, so messages or options that cannot be
  // converted raise at the call itself, not when the result is awaited.
  return complete_with_model(decorator_of(self), build_model_request(bound[0], bound[1]),
                             value_of(self).begins_in_python);
}

constexpr Param kStreamParams[] = {{"messages"}, {"on_chunk", false}, {"options", false}};
constexpr Signature kStreamSignature("stream", kStreamParams);

Ref decorator_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<3> bound = bind<3>(kStreamSignature, args, nargs, kwnames);
  // Here `options` is the third parameter, not the second as in `complete`: in `stream(msgs, cb,
  // opts)`, `bound[1]` is `cb` and `bound[2]` is `opts`. A missing `on_chunk` is passed on as it
  // is and selects iterator mode.
  return start_completion_stream(decorator_of(self), build_model_request(bound[0], bound[2]), bound[1]);
}

Ref decorator_as_model(PyObject* self) {
  // The flag goes along with the pointer, so the resulting `Model` is told the same about its
  // first step as this decorator's own `complete`.
  return model_into_py(decorator_of(self), nullptr, value_of(self).begins_in_python);
}

Ref decorator_model_id(PyObject* self) { return to_python(std::string_view(decorator_of(self)->model_id())); }

// `Name` is a template argument, so each class gets its own function although the slot signature
// has no room for a name. With the name `RetryModel` and a model id of `abc` the text is
// `RetryModel(model_id='abc')`; the id is inserted without escaping.
template <const char* Name>
Ref decorator_repr(PyObject* self) {
  return to_python(std::string_view(std::string(Name) + "(model_id='" + decorator_of(self)->model_id() + "')"));
}

// ---- constructors ----

constexpr Param kRetryParams[] = {{"model"}, {"config", false}};
constexpr Signature kRetrySignature("RetryModel", kRetryParams);

// Checks the model first, then reads the config, then builds the engine decorator. An error in
// either argument therefore leaves before an object exists.
Ref retry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<2> bound = bind_tuple<2>(kRetrySignature, args, kwargs);
  expect_model(bound[0], {nullptr, "model"});
  // An omitted config (null) and an explicit None mean the same: the engine's default
  // `RetryConfig`.
  const engine::RetryConfig config =
      bound[1] && bound[1] != Py_None ? extract_retry_config(bound[1], {nullptr, "config"}) : engine::RetryConfig{};
  auto engine_model = std::make_shared<llm::RetryModel>(model_as_completion_model(bound[0]), config);
  // The flag is asked of the Python object that was passed in, because the new engine decorator
  // wraps it and is not a Python object itself.
  return wrap(type,
              std::make_shared<DecoratorValue>(DecoratorValue{std::move(engine_model), model_begins_in_python(bound[0])}));
}

// Shares the parameter table of `RetryModel`, since both take `model` and an optional `config`.
// Changing that table changes both constructors, while the signature's own name keeps them apart.
constexpr Signature kCacheSignature("CachedModel", kRetryParams);

Ref cache_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<2> bound = bind_tuple<2>(kCacheSignature, args, kwargs);
  expect_model(bound[0], {nullptr, "model"});
  const llm::CacheConfig config = bound[1] && bound[1] != Py_None
                                      ? PyConv<llm::CacheConfig>::from_py(bound[1], {nullptr, "config"})
                                      : llm::CacheConfig{};
  auto engine_model = std::make_shared<llm::CachedModel>(model_as_completion_model(bound[0]), config);
  return wrap(type,
              std::make_shared<DecoratorValue>(DecoratorValue{std::move(engine_model), model_begins_in_python(bound[0])}));
}

constexpr Param kFallbackParams[] = {{"primary"}, {"fallback"}};
constexpr Signature kFallbackSignature("FallbackModel", kFallbackParams);

// Both arguments are checked before either is converted, each under its own parameter name, so an
// error tells which of the two was wrong.
Ref fallback_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<2> bound = bind_tuple<2>(kFallbackSignature, args, kwargs);
  expect_model(bound[0], {nullptr, "primary"});
  expect_model(bound[1], {nullptr, "fallback"});
  // The order of the vector is the order of preference: primary first, then fallback.
  auto engine_model = std::make_shared<llm::FallbackModel>(std::vector<llm::CompletionModelPtr>{
      model_as_completion_model(bound[0]), model_as_completion_model(bound[1])});
  // The primary alone decides the flag, as it is the model called first. If the primary gives
  // false and the fallback gives true, the decorator holds false.
  return wrap(type,
              std::make_shared<DecoratorValue>(DecoratorValue{std::move(engine_model), model_begins_in_python(bound[0])}));
}

// ---- class tables ----

// The docs of a decorator's members: its property's, and what each method's docstring says after its text
// signature (which every decorator shares).
struct DecoratorDocs {
  const char* model_id;
  const char* complete;
  const char* stream;
  const char* as_model;
};

// Named arrays, because a string literal cannot be a template argument while the address of a
// constexpr array at namespace scope can.
constexpr char kRetryName[] = "RetryModel";
constexpr char kCachedName[] = "CachedModel";
constexpr char kFallbackName[] = "FallbackModel";

template <const char* Name, NewBody New>
ClassSpec decorator_spec(const char* doc, const DecoratorDocs& docs, stub::Record constructor) {
  ClassSpec s = instance_spec<DecoratorValue>(Name, doc);
  // The `py::` is needed: the parameter named `constructor` hides the function template of the
  // same name.
  s.slots.push_back(py::constructor<New>());
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<decorator_repr<Name>>)});
  s.properties = {property<decorator_model_id>("model_id", docs.model_id)};
  s.methods = {
      method<decorator_complete>("complete", method_doc("complete", "messages, options=None", docs.complete)),
      method<decorator_stream>("stream", method_doc("stream", "messages, on_chunk=None, options=None", docs.stream)),
      noargs_method<decorator_as_model>("as_model", method_doc("as_model", "", docs.as_model))};
  using namespace stub;
  // These records are written separately from the property and method tables above. A member added
  // or changed there needs the same change here, or the stub no longer describes the class.
  s.stub = {std::move(constructor), attr("model_id", str()),
            complete_stub_record(),
            stream_stub_record(optional(object()), any()),
            method("as_model", {}, own("Model"))};
  return s;
}

// The spec is built on the first call and lives until the process ends, so the returned reference
// stays valid. The type slot below is given this function, not a finished spec.
const ClassSpec& retry_model_spec() {
  static const ClassSpec spec = decorator_spec<kRetryName, retry_new>(
      "RetryModel(model, config=None)\n--\n\n"
      "A `Model` decorator that retries transient failures with\nexponential backoff.\n\n"
      "This is the standalone equivalent of\n`Model.with_retry(config)` and exposes the same\n"
      "`complete()` / `stream()` surface.\n\n"
      "Example:\n```text\n >>> base = Model.openai()\n >>> model = RetryModel(base, RetryConfig(max_retries=5))\n"
      " >>> response = await model.complete([ChatMessage.user(\"Hi\")])\n```",
      {"The model id reported by the underlying provider.",
       "Perform a chat completion, retrying transient failures.",
       "Stream a chat completion, retrying the initial "
       "connection on\ntransient failures.",
       "Convert this decorator into a `Model` so it can be passed\nto APIs that expect a "
       "`Model` (`run_agent`,\n`complete_batch`, further decorators, etc.)."},
      stub::constructor({{"model", stub::own("Model")}, {"config", stub::optional(stub::own("RetryConfig"))}}));
  return spec;
}

const ClassSpec& cached_model_spec() {
  static const ClassSpec spec = decorator_spec<kCachedName, cache_new>(
      "CachedModel(model, config=None)\n--\n\n"
      "A `Model` decorator that caches non-streaming responses.\n\n"
      "Standalone equivalent of `Model.with_cache(config)`.\nStreaming requests are never cached and always pass "
      "through.\n\n"
      "Example:\n```text\n >>> base = Model.openai()\n >>> model = CachedModel(base, CacheConfig(ttl_seconds=600))\n"
      " >>> response = await model.complete([ChatMessage.user(\"Hi\")])\n```",
      {"The model id reported by the underlying provider.",
       "Perform a chat completion, served from cache when possible.",
       "Stream a chat completion (always passes "
       "through; never cached).",
       "Convert this decorator into a `Model`."},
      stub::constructor({{"model", stub::own("Model")}, {"config", stub::optional(stub::own("CacheConfig"))}}));
  return spec;
}

const ClassSpec& fallback_model_spec() {
  static const ClassSpec spec = decorator_spec<kFallbackName, fallback_new>(
      "FallbackModel(primary, fallback)\n--\n\n"
      "A `Model` that tries a primary provider and falls back to a\nsecondary on retryable failures.\n\n"
      "Standalone equivalent of\n`Model.with_fallback([primary, fallback])` for the common\ntwo-provider case. For "
      "chains of three or more providers use\n`Model.with_fallback(...)`.\n\n"
      "Example:\n```text\n >>> primary = Model.openai()\n >>> backup = Model.anthropic()\n"
      " >>> model = FallbackModel(primary, backup)\n >>> response = await model.complete([ChatMessage.user(\"Hi\")])\n```",
      {"The model id reported by the primary provider.",
       "Perform a chat completion against the primary provider, "
       "falling\nback to the secondary on retryable failures.",
       "Stream a chat completion against the primary "
       "provider, falling\nback to the secondary on retryable failures during the initial\nconnection.",
       "Convert this decorator into a `Model`."},
      stub::constructor({{"primary", stub::own("Model")}, {"fallback", stub::own("Model")}}));
  return spec;
}

}  // namespace

TypeSlot retry_model_type(&retry_model_spec);
TypeSlot cached_model_type(&cached_model_spec);
TypeSlot fallback_model_type(&fallback_model_spec);

void add_model_decorator_entries(PyObject* module) {
  module_add_classes(module, {&retry_model_type, &cached_model_type, &fallback_model_type});
}

}  // namespace ploven::py
