// Middleware: the built-in retry and cache layers, Python layers (objects with an async `apply`), and
// the stack that applies them to a model, the first layer added outermost. A Python layer sits in the
// engine chain as an adapter that hands each completion to the object's `apply` coroutine on the
// caller's loop; streams pass it by.

#include <mutex>
#include <variant>

#include "llm/cache/cached_model.h"
#include "llm/retry/retry_model.h"
#include "python/abstract_base.h"
#include "python/add_classes.h"
#include "python/config/retry_config.h"
#include "python/method_forms.h"
#include "python/model/bridge.h"
#include "python/model/decorators.h"
#include "python/model/model.h"
#include "python/model/options.h"
#include "python/config/cache_config.h"
#include "python/registry.h"
#include "python/types/classes.h"

namespace ploven::py {

namespace {

// ---- the Python layer in the engine chain ----

/// `layer.apply(model, messages[, options])` on the caller's loop.
class ApplyCall final : public ResponseCall {
 public:
  // Nothing touches Python at construction; the Python objects are built in `make_call`, from the
  // copies of the layer and inner model and the moved request kept here.
  ApplyCall(std::shared_ptr<const Ref> layer, llm::CompletionModelPtr inner, llm::ModelRequest request)
      : ResponseCall({"middleware", "Middleware.apply()"}),
        layer_(std::move(layer)),
        inner_(std::move(inner)),
        request_(std::move(request)) {}

  // Turns the stored request into Python arguments and returns whatever `apply` returned, for an
  // `async def` override a coroutine that has not yet run. A failure to find or call `apply`
  // leaves a Python exception pending, which `throw_python_error` carries out as a C++ exception.
  Ref make_call() override {
    // The model handed over is the rest of the chain below this layer, not the whole wrapped
    // model. When `apply` awaits `model.complete(...)`, the call therefore moves inward and does
    // not come back to this layer. It may do so once, several times or not at all.
    Ref model = model_into_py(inner_);
    Ref messages = chat_messages_to_pylist(request_.messages);
    const bool has_options = request_.temperature || request_.max_tokens || request_.top_p || request_.model ||
                             !request_.tools.empty() || request_.response_format;
    Ref options = has_options ? model_options_from_request(request_) : none();
    // The attribute is looked up on the instance for each completion, so an `apply` replaced after
    // the layer was added takes effect. The lookup gives a bound method, which is why the argument
    // array has no place for the layer itself.
    Ref apply = Ref::steal(PyObject_GetAttrString(layer_->get(), "apply"));
    if (!apply) throw_python_error();
    PyObject* args[] = {model.get(), messages.get(), options.get()};
    Ref result = Ref::steal(PyObject_Vectorcall(apply.get(), args, has_options ? 3 : 2, nullptr));
    if (!result) throw_python_error();
    return result;
  }

 private:
  // Sharing a `Ref` through a `shared_ptr` means that copies of this pointer count in C++ and
  // leave the Python reference count alone.
  std::shared_ptr<const Ref> layer_;
  llm::CompletionModelPtr inner_;
  llm::ModelRequest request_;
};

/// The engine face of a Python layer: completions go through the object's `apply`, streams straight to
/// the rest of the chain. Thread-safe.
class PyMiddlewareAdapter final : public llm::CompletionModel {
 public:
  // The layer is not checked here for an `apply`; `stack_layer` did that when the object was
  // added, and `ApplyCall` reports one that has gone since.
  PyMiddlewareAdapter(std::shared_ptr<const Ref> layer, llm::CompletionModelPtr inner)
      : layer_(std::move(layer)), inner_(std::move(inner)) {}

  // The id comes from the innermost model through the chain of adapters, so putting a Python layer
  // over a model does not change the id it reports.
  std::string model_id() const override { return inner_->model_id(); }
  // Each completion gets its own `ApplyCall` with its own request and its own shares of `layer_`
  // and `inner_`. Concurrent completions thus share no mutable state in the adapter, and the call
  // keeps both objects alive if the adapter goes away first.
  rt::Task<llm::ModelResponse> complete(llm::ModelRequest request) override {
    return call_for_response({"middleware", "Middleware.apply()"},
                             std::make_unique<ApplyCall>(layer_, inner_, std::move(request)));
  }
  // Only this layer is skipped: the stream request still goes through whatever retry or cache
  // layers lie further in.
  rt::Task<llm::ChunkStreamPtr> stream(llm::ModelRequest request) override { return inner_->stream(std::move(request)); }

 private:
  std::shared_ptr<const Ref> layer_;
  llm::CompletionModelPtr inner_;
};

// ---- Middleware ----

constexpr Param kApplyParams[] = {{"model"}, {"messages"}, {"options", false}};
constexpr Signature kApplySignature("apply", kApplyParams);

// Reached when a subclass does not define `apply`, or calls the base one through `super()`. The
// arguments are bound first and the result dropped, so a call with wrong arguments reports those
// rather than the missing override. The error is raised by the call itself, before there is
// anything to await.
Ref middleware_apply(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind<3>(kApplySignature, args, nargs, kwnames);
  throw_not_overridden("Middleware subclass must override apply(model, messages, options)");
}

// The function-local static is built on the first call and shared afterwards; C++ makes that
// initialization happen once even when threads race. The type slot below takes this function's
// address rather than a finished spec.
const ClassSpec& middleware_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = subclassable_base_spec(
        "Middleware",
        "Middleware()\n--\n\n"
        "Abstract base class for Python-implemented LLM middleware.\n\n"
        "Subclass and override `apply(model, messages, options)` (async) to\n"
        "add custom behaviour around a `Model`. The `model`\n"
        "argument is the inner `Model` produced by the rest of the\n"
        "middleware chain; call `await model.complete(messages, options)` to\n"
        "forward the request, optionally inspecting or modifying the result\n"
        "before returning it.\n\n"
        "Example:\n```text\n"
        " >>> class LoggingMiddleware(Middleware):\n"
        " ...     async def apply(self, model, messages, options):\n"
        " ...         print(f\"calling {model.model_id}\")\n"
        " ...         response = await model.complete(messages, options)\n"
        " ...         print(f\"got {len(response.content or '')} chars\")\n"
        " ...         return response\n"
        " >>>\n"
        " >>> stack = MiddlewareStack().layer(LoggingMiddleware())\n"
        " >>> wrapped = stack.apply(Model.openai())\n```",
        &argumentless_base_new);
    s.methods = {method<middleware_apply>(
        "apply",
        "apply($self, model, messages, options=None)\n--\n\n"
        "Wrap a `complete()` invocation with custom behaviour.\n\n"
        "Subclasses must override this method. The default implementation\nraises `NotImplementedError`.\n\n"
        "Args:\n    model: The inner `Model` to forward to.\n"
        "    messages: The list of `ChatMessage` objects from the request.\n"
        "    options: Optional `ModelOptions` (sampling parameters,\n        tools, response format).\n\n"
        "Returns:\n    A `ModelResponse`.")};
    using namespace stub;
    // The return type is a union because an override written with `async def` returns an
    // awaitable, which a type checker would reject against plain `ModelResponse`.
    s.stub = {constructor({}),
              method("apply",
                     {{"model", own("Model")},
                      {"messages", list(own("ChatMessage"))},
                      {"options", optional(own("ModelOptions"))}},
                     union_of({own("ModelResponse"), awaitable(object())}))};
    return s;
  }();
  return spec;
}

TypeSlot middleware_type(&middleware_spec);

// ---- RetryMiddleware and CacheMiddleware ----

struct RetryLayer {
  engine::RetryConfig config;
};
struct CacheLayer {
  llm::CacheConfig config;
};

constexpr Param kConfigParams[] = {{"config", false}};
constexpr Signature kRetryMiddlewareSignature("RetryMiddleware", kConfigParams);
constexpr Signature kCacheMiddlewareSignature("CacheMiddleware", kConfigParams);

// An omitted argument arrives as a null pointer and is treated like an explicit `None`: both give
// a default-constructed configuration. Another value must convert, and a failure names `config`.
engine::RetryConfig retry_config_argument(PyObject* value) {
  return value && value != Py_None ? extract_retry_config(value, {nullptr, "config"}) : engine::RetryConfig{};
}
llm::CacheConfig cache_config_argument(PyObject* value) {
  return value && value != Py_None ? PyConv<llm::CacheConfig>::from_py(value, {nullptr, "config"}) : llm::CacheConfig{};
}

// The constructor of a middleware over `Layer`: its one argument, the configuration, read by `Config`.
template <class Layer, const Signature& Sig, auto Config>
Ref middleware_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(Sig, args, kwargs);
  // The configuration is converted before `wrap` is entered, so a bad one throws without an
  // instance having been made. Passing on `type` rather than a fixed class lets the instance take
  // the type Python asked for.
  return wrap(type, std::make_shared<Layer>(Layer{Config(bound[0])}));
}

constexpr Param kModelParams[] = {{"model"}};
constexpr Signature kWrapSignature("wrap", kModelParams);

// The shared part of both `wrap` methods. `config` has lost its type on the way in, so `layer`
// must be the function that casts it back to the same configuration type; the compiler cannot
// check that pairing.
Ref wrapped_model(PyObject* model, llm::CompletionModelPtr (*layer)(llm::CompletionModelPtr, const void*),
                  const void* config) {
  // The argument is checked here, before the conversion below relies on it. `value` refers into
  // the `Model` object, so it holds only while the caller's argument is alive.
  const ModelValue& value = expect_model(model, {nullptr, "model"});
  // The new `Model` takes over `local_model` and the begins-in-Python mark from the one given,
  // since these built-in layers change neither.
  return model_into_py(layer(model_as_completion_model(model), config), value.local_model,
                       model_begins_in_python(model));
}

llm::CompletionModelPtr retry_layer(llm::CompletionModelPtr inner, const void* config) {
  return std::make_shared<llm::RetryModel>(std::move(inner), *static_cast<const engine::RetryConfig*>(config));
}
// The engine middleware is a temporary that exists for this one `wrap`; what lives on is the model
// it returns.
llm::CompletionModelPtr cache_layer(llm::CompletionModelPtr inner, const void* config) {
  return llm::CacheMiddleware(*static_cast<const llm::CacheConfig*>(config)).wrap(std::move(inner));
}

// `wrap(model)` of a middleware over `Layer`: the model with `Apply`'s layer over it.
template <class Layer, llm::CompletionModelPtr (*Apply)(llm::CompletionModelPtr, const void*)>
Ref middleware_wrap(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kWrapSignature, args, nargs, kwnames);
  // The address is that of the configuration inside `self`, and its real type follows from
  // `Layer`. `Layer` and `Apply` must therefore be chosen together, `RetryLayer` with
  // `retry_layer` and `CacheLayer` with `cache_layer`; a crossed pair would compile and misread
  // memory.
  return wrapped_model(bound[0], Apply, &value_of<Layer>(self).config);
}

Ref retry_middleware_repr(PyObject* self) {
  const engine::RetryConfig& c = value_of<RetryLayer>(self).config;
  // The view points into a temporary string that lives until the end of this full expression, long
  // enough for `to_python` to read it. Do not split the view off into a variable of its own. The
  // numbers shown are those in effect, including the defaults when no configuration was given.
  return to_python(std::string_view("RetryMiddleware(max_retries=" + std::to_string(c.max_retries) +
                                    ", initial_delay_ms=" + std::to_string(c.initial_delay_ms) +
                                    ", max_delay_ms=" + std::to_string(c.max_delay_ms) + ")"));
}
Ref cache_middleware_repr(PyObject* self) {
  const llm::CacheConfig& c = value_of<CacheLayer>(self).config;
  return to_python(std::string_view("CacheMiddleware(ttl_seconds=" + std::to_string(c.ttl_seconds) +
                                    ", max_entries=" + std::to_string(c.max_entries) + ")"));
}

// What tells one middleware class from the other: its name, the decorator class its `wrap` applies, the
// behaviour that gives (for the docstring) and its configuration class.
struct LayerNames {
  // Used for the Python class name, the constructor line of the docstring and the engine name it
  // mentions.
  const char* name;
  const char* decorator;
  const char* behaviour;
  // Goes into the type stub only, as the optional type of `config`; the conversion itself is fixed
  // by the `Config` function given to `middleware_new`.
  const char* config_class;
};

template <class Layer, NewBody New, FastBody Wrap, NoArgsBody Repr>
ClassSpec layer_spec(const LayerNames& names) {
  const std::string name = names.name;
  // The docstring is put together at run time, so it goes through `kept_text`, unlike the class
  // name, which is a literal.
  ClassSpec s = instance_spec<Layer>(
      names.name, kept_text(name + "(config=None)\n--\n\nMiddleware that wraps a model with `" + names.decorator +
                            "`.\n\nThis is the standalone Python-facing equivalent of\nthe engine's `" + name + "`."));
  s.slots.push_back(constructor<New>());
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<Repr>)});
  // For the cache class, whose behaviour is "caching", the sentence ends in "a new `Model` with
  // caching behaviour."
  const std::string wrap_text =
      std::string("Apply this middleware directly to a `Model`, returning\na new `Model` with ") + names.behaviour +
      " behaviour.";
  s.methods = {method<Wrap>("wrap", method_doc("wrap", "model", wrap_text.c_str()))};
  using namespace stub;
  s.stub = {constructor({{"config", optional(own(names.config_class))}}),
            method("wrap", {{"model", own("Model")}}, own("Model"))};
  return s;
}

const ClassSpec& retry_middleware_spec() {
  // The constructor, `wrap` and the repr must all name the same `Layer`, because each reads or
  // creates the instance's value as that type.
  static const ClassSpec spec =
      layer_spec<RetryLayer, middleware_new<RetryLayer, kRetryMiddlewareSignature, retry_config_argument>,
                 middleware_wrap<RetryLayer, retry_layer>, retry_middleware_repr>(
          {"RetryMiddleware", "RetryModel", "retry", "RetryConfig"});
  return spec;
}

const ClassSpec& cache_middleware_spec() {
  static const ClassSpec spec =
      layer_spec<CacheLayer, middleware_new<CacheLayer, kCacheMiddlewareSignature, cache_config_argument>,
                 middleware_wrap<CacheLayer, cache_layer>, cache_middleware_repr>(
          {"CacheMiddleware", "CachedModel", "caching", "CacheConfig"});
  return spec;
}

TypeSlot retry_middleware_type(&retry_middleware_spec);
TypeSlot cache_middleware_type(&cache_middleware_spec);

// ---- MiddlewareStack ----

/// One layer: a retry or cache configuration (copied when added), or a Python object with `apply`.
using StackLayer = std::variant<engine::RetryConfig, llm::CacheConfig, std::shared_ptr<const Ref>>;

/// The layers in the order they were added. The lock is held only for a list access, never while
/// Python runs.
struct StackValue {
  // A mutex can be neither copied nor moved, and so neither can this struct; `stack_new` creates
  // it in place for that reason.
  mutable std::mutex lock;
  // Index 0 is the outermost layer. Nothing removes duplicates: a layer added twice wraps the
  // model twice.
  std::vector<StackLayer> layers;
};

// The cast is unchecked, so `self` must be a `MiddlewareStack` instance. Call this only from the
// methods and slots of that type.
StackValue& stack_of(PyObject* self) { return *reinterpret_cast<Instance<StackValue>*>(self)->value; }

// Callers finish converting their argument before they get here. A bad configuration thus leaves
// the list unchanged, and no Python code runs under the lock.
void push_layer(PyObject* self, StackLayer layer) {
  StackValue& stack = stack_of(self);
  std::lock_guard guard(stack.lock);
  stack.layers.push_back(std::move(layer));
}

Ref stack_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Binding to an empty signature has the sole purpose of rejecting arguments; there is no result
  // to use.
  bind_tuple<0>(Signature("MiddlewareStack", {}), args, kwargs);
  return wrap(type, std::make_shared<StackValue>());
}

constexpr Param kLayerParams[] = {{"middleware"}};
constexpr Signature kLayerSignature("layer", kLayerParams);

Ref stack_layer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* middleware = bind<1>(kLayerSignature, args, nargs, kwnames)[0];
  // The built-in classes are tested first because they offer `wrap` and no `apply`, so the lookup
  // in the last branch would turn them away. Their configuration is copied out, and the Python
  // object itself is not kept.
  if (auto* retry = instance_of<RetryLayer>(middleware, retry_middleware_type.get())) {
    push_layer(self, retry->value->config);
  } else if (auto* cache = instance_of<CacheLayer>(middleware, cache_middleware_type.get())) {
    push_layer(self, cache->value->config);
  } else {
    // Looked up only to see that it exists; the result is dropped and `ApplyCall` fetches it again
    // per completion. An object with an `apply` is accepted without deriving from `Middleware`.
    Ref apply = Ref::steal(PyObject_GetAttrString(middleware, "apply"));
    if (!apply) {
      // Only a missing attribute becomes the TypeError below. If a property or `__getattr__`
      // raises something else, that exception goes out unchanged.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
      clear_error_for_fallback();
      PyErr_SetString(PyExc_TypeError,
                      "layer() expects a RetryMiddleware, CacheMiddleware, or Middleware subclass with an `apply` method");
      throw_python_error();
    }
    push_layer(self, std::make_shared<const Ref>(Ref::borrow(middleware)));
  }
  // The same object comes back, not a copy, so chaining changes the stack in place. Models that
  // `apply` returned earlier do not gain the new layer.
  return Ref::borrow(self);
}

constexpr Signature kStackRetrySignature("with_retry", kConfigParams);
constexpr Signature kStackCacheSignature("with_cache", kConfigParams);

Ref stack_with_retry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Stores the same kind of entry as `layer(RetryMiddleware(config))`; with no argument it still
  // adds a layer, one with the default configuration.
  push_layer(self, retry_config_argument(bind<1>(kStackRetrySignature, args, nargs, kwnames)[0]));
  return Ref::borrow(self);
}
Ref stack_with_cache(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  push_layer(self, cache_config_argument(bind<1>(kStackCacheSignature, args, nargs, kwnames)[0]));
  return Ref::borrow(self);
}

constexpr Signature kStackApplySignature("apply", kModelParams);

// Builds the chain from the inside out. With A added first and B second, the loop wraps the model
// in B and then wraps that in A, so a completion meets A, B and the model in that order. An empty
// stack gives a new `Model` over the unchanged engine model.
Ref stack_apply(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* model = bind<1>(kStackApplySignature, args, nargs, kwnames)[0];
  const ModelValue& value = expect_model(model, {nullptr, "model"});
  llm::CompletionModelPtr current = model_as_completion_model(model);
  // Starts from the model's own mark and can only go from false to true: one Python layer anywhere
  // in the stack sets it, even beneath a retry or cache layer.
  bool begins_in_python = model_begins_in_python(model);
  {
    StackValue& stack = stack_of(self);
    // The walk creates engine objects and copies shared pointers without calling Python. A thread
    // that waited for the interpreter while holding this lock could deadlock with one that holds
    // the interpreter and wants the list.
    std::lock_guard guard(stack.lock);
    for (auto layer = stack.layers.rbegin(); layer != stack.layers.rend(); ++layer) {
      if (const auto* retry = std::get_if<engine::RetryConfig>(&*layer)) {
        current = std::make_shared<llm::RetryModel>(std::move(current), *retry);
      } else if (const auto* cache = std::get_if<llm::CacheConfig>(&*layer)) {
        current = llm::CacheMiddleware(*cache).wrap(std::move(current));
      } else {
        // With the other two alternatives ruled out, `std::get` finds the Python object here. The
        // adapter shares it with the stack, so the wrapped model stays usable after the stack is
        // gone.
        current = std::make_shared<PyMiddlewareAdapter>(std::get<std::shared_ptr<const Ref>>(*layer), std::move(current));
        begins_in_python = true;
      }
    }
  }
  // Creating the Python object waits until the block above has released the lock.
  return model_into_py(std::move(current), value.local_model, begins_in_python);
}

std::size_t stack_size(PyObject* self) {
  StackValue& stack = stack_of(self);
  std::lock_guard guard(stack.lock);
  return stack.layers.size();
}

// CPython calls this slot directly and a C++ exception must not cross into it, so `guarded`
// returns -1, the slot's error value, on failure. Python also uses the length for truth, so an
// empty stack is false in a condition.
Py_ssize_t stack_len(PyObject* self) {
  return guarded([&] { return static_cast<Py_ssize_t>(stack_size(self)); }, Py_ssize_t{-1});
}

Ref stack_repr(PyObject* self) {
  return to_python(std::string_view("MiddlewareStack(layers=" + std::to_string(stack_size(self)) + ")"));
}

const ClassSpec& stack_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<StackValue>(
        "MiddlewareStack",
        "MiddlewareStack()\n--\n\n"
        "A composable stack of `Middleware` layers.\n\n"
        "Layers are added with `layer()` (or the convenience helpers\n`with_retry()` / `with_cache()`); the first "
        "layer added becomes the\noutermost wrapper at `apply()` time. Calling `apply(model)`\nreturns a new `Model` "
        "that runs every layer around the\nsupplied model.\n\n"
        "Example:\n```text\n >>> stack = (MiddlewareStack()\n ...     .with_retry(RetryConfig(max_retries=5))\n"
        " ...     .with_cache(CacheConfig(ttl_seconds=600)))\n >>> wrapped = stack.apply(Model.openai())\n```");
    s.slots.push_back(constructor<stack_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<stack_repr>)});
    // Registered without an entry wrapper, unlike the repr, because `stack_len` already has the
    // slot's signature and does its own guarding.
    s.slots.push_back({Py_sq_length, reinterpret_cast<void*>(&stack_len)});
    s.methods = {
        method<stack_layer>("layer",
                            "layer($self, middleware)\n--\n\nAdd a middleware layer.\n\nAccepts any of:\n"
                            "  * a `RetryMiddleware` instance,\n  * a `CacheMiddleware` instance,\n"
                            "  * a Python `Middleware` subclass instance.\n\n"
                            "The first layer added becomes the **outermost** wrapper; it\nexecutes first on the "
                            "request path and last on the response\npath.\n\nReturns ``self`` so calls can be chained."),
        method<stack_with_retry>("with_retry",
                                 "with_retry($self, config=None)\n--\n\nConvenience: add a `RetryMiddleware` layer."),
        method<stack_with_cache>("with_cache",
                                 "with_cache($self, config=None)\n--\n\nConvenience: add a `CacheMiddleware` layer."),
        method<stack_apply>("apply",
                            "apply($self, model)\n--\n\nApply every registered layer to `model` and return the fully\n"
                            "wrapped `Model`.\n\nThe first layer added becomes the outermost wrapper. Layers are\n"
                            "applied in reverse insertion order so that the first layer added\nruns first on the "
                            "request path."),
    };
    using namespace stub;
    // `middleware` is typed as a plain object because `layer` accepts unrelated classes as long as
    // they have an `apply`.
    s.stub = {constructor({}),
              method("layer", {{"middleware", object()}}, own("MiddlewareStack")),
              method("with_retry", {{"config", optional(own("RetryConfig"))}}, own("MiddlewareStack")),
              method("with_cache", {{"config", optional(own("CacheConfig"))}}, own("MiddlewareStack")),
              method("apply", {{"model", own("Model")}}, own("Model")),
              method("__len__", {}, integer())};
    return s;
  }();
  return spec;
}

TypeSlot stack_type(&stack_spec);

}  // namespace

void add_middleware_entries(PyObject* module) {
  module_add_classes(module, {&middleware_type, &stack_type, &retry_middleware_type, &cache_middleware_type});
}

}  // namespace ploven::py
