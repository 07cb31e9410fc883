// The Python `EmbeddingModel` and `EmbeddingResponse`. An `EmbeddingModel` wraps an engine embedding
// model (made by a factory or a provider) or is a Python subclass whose `embed` coroutine does the work;
// engine code reaches a subclass through `PyEmbeddingModelAdapter`, which calls `embed` on the caller's
// event loop through the road and decodes what it returns.

#include "python/types/embedding.h"

#include "llm/types/response_codec.h"
#include "platform/error/error.h"
#include "python/abstract_base.h"
#include "python/argument_checks.h"
#include "python/bind/asyncio.h"
#include "python/convert.h"
#include "python/error.h"
#include "python/method_forms.h"
#include "python/registry.h"
#include "python/types/classes.h"
#include "python/types/record_reader.h"

namespace ploven::py {

namespace {

// A function-local static exists as soon as anyone asks for it, whatever order the static objects
// of the program are initialised in. The reference is mutable on purpose: set_embedding_factories
// assigns through it, and the openai and preset factories read it at call time, so hooks installed
// after the class was created still take effect.
EmbeddingFactories& factories() {
  static EmbeddingFactories installed;
  return installed;
}

using LocalFactory = Ref (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Kept apart from EmbeddingFactories so that the local backend can be installed on its own. Null
// means not installed, and factory_local turns that into a RuntimeError.
LocalFactory& local_factory() {
  static LocalFactory installed = nullptr;
  return installed;
}

// ---- EmbeddingResponse ----

using R = llm::EmbeddingResponse;

// The vectors hold 32-bit floats and Python floats are 64-bit, so values are widened, not rounded:
// a component stored as 0.1f reads as 0.10000000149011612 in Python. Tests should compare with a
// tolerance.
Ref response_embeddings(const R& r) { return PyConv<std::vector<std::vector<float>>>::to_py(r.embeddings); }
Ref response_model(const R& r) { return to_python(std::string_view(r.model)); }
Ref response_usage(const R& r) {
  // No usage at all gives None. Once usage is reported, all seven counters are in the dict,
  // including those that are zero, so callers can index the keys without a membership test.
  if (!r.usage) return none();
  Ref dict = checked(PyDict_New());
  const llm::TokenUsage& u = *r.usage;
  const std::pair<const char*, std::uint64_t> items[] = {
      {"prompt_tokens", u.prompt_tokens},         {"completion_tokens", u.completion_tokens},
      {"total_tokens", u.total_tokens},           {"reasoning_tokens", u.reasoning_tokens},
      {"cached_input_tokens", u.cached_input_tokens}, {"audio_input_tokens", u.audio_input_tokens},
      {"audio_output_tokens", u.audio_output_tokens}};
  for (const auto& [key, value] : items) {
    Ref number = to_python(value);
    // PyDict_SetItemString takes its own reference to the value and doesn't steal ours, so
    // `number` still has to drop its reference at the end of each turn. If the insert fails, the
    // throw releases both the number and the unfinished dict.
    if (PyDict_SetItemString(dict.get(), key, number.get()) != 0) throw_python_error();
  }
  return dict;
}
// Tests whether a cost is present, not its size: a cost of zero gives 0.0, and None is left for an
// unknown cost.
Ref response_cost(const R& r) { return r.cost ? to_python(*r.cost) : none(); }
Ref response_timing(const R& r) { return PyConv<std::optional<llm::RequestTiming>>::to_py(r.timing); }
Ref response_metadata(const R& r) { return json_to_py(r.metadata, Trust::Untrusted); }

// Prints the number of vectors and none of their components. Two vectors from model "m" give
// EmbeddingResponse(model='m', embeddings=2).
std::string response_repr(const R& r) {
  return "EmbeddingResponse(model='" + r.model + "', embeddings=" + std::to_string(r.embeddings.size()) + ")";
}

const RecordClass<R>& response_class() {
  using namespace stub;
  // No Python constructor is declared; instances come from embedding_response_into_py. A subclass
  // that computes its own vectors can return a dict instead, which SubclassEmbedCall::convert
  // decodes.
  static const RecordClass<R> c{
      .name = "EmbeddingResponse",
      .doc = "Response from an embedding operation.",
      .construct = Construct::None,
      .fields = {computed<R>("embeddings", &response_embeddings, list(list(floating())), "One vector per input text."),
                 computed<R>("model", &response_model, str(), "The model that produced the vectors."),
                 computed<R>("usage", &response_usage, optional(dict(str(), any())), "Token usage, when reported."),
                 computed<R>("cost", &response_cost, optional(floating()), "Cost in US dollars, when known."),
                 computed<R>("timing", &response_timing, optional(own("RequestTiming")), "Request timing, when known."),
                 computed<R>("metadata", &response_metadata, any(), "Provider-specific metadata.")},
      .repr_text = &response_repr,
  };
  return c;
}

// ---- the adapter over a Python subclass ----

/// Raised by the decoding step when `embed` returned something that is not awaitable.
struct NotAwaitable {
  // The finished text, made while the Python object is still at hand, so whoever catches this
  // needs no access to that object. The struct has no base class, so a handler for std::exception
  // doesn't catch it; the adapter's embed names it explicitly.
  std::string rendered;
};

// One call of a subclass's `embed`, split into steps: call() starts it, awaits() says whether the
// returned object must be awaited, and convert() decodes the final value. awaits() leaves its
// verdict in not_awaitable_ for convert() to act on, so an object of this class carries the state
// of a single call and isn't to be reused.
class SubclassEmbedCall final : public PythonCall<llm::EmbeddingResponse> {
 public:
  SubclassEmbedCall(std::shared_ptr<const Ref> object, std::vector<std::string> texts)
      : object_(std::move(object)), texts_(std::move(texts)) {}
  Ref call() override {
    // The subclass gets a new Python list, so changing it in place doesn't affect texts_.
    Ref texts = to_python_list(texts_);
    // The lookup goes through the instance and so finds the override. If the subclass has none, it
    // finds embedding_embed, which raises "subclass must override embed()" because such an object
    // has no inner model.
    Ref method = Ref::steal(PyObject_GetAttrString(object_->get(), "embed"));
    if (!method) throw_python_error();
    PyObject* args[] = {texts.get()};
    // The count is passed without PY_VECTORCALL_ARGUMENTS_OFFSET, since `args` has no spare slot
    // in front that the callee could overwrite.
    Ref result = Ref::steal(PyObject_Vectorcall(method.get(), args, 1, nullptr));
    if (!result) throw_python_error();
    return result;
  }
  bool awaits(PyObject* returned) override {
    // A coroutine from an `async def` takes the short way. The slot test below accepts other
    // objects whose type implements __await__, such as an asyncio.Future, so `embed` may also be a
    // plain function that returns one of those.
    if (PyCoro_CheckExact(returned)) return true;
    PyAsyncMethods* async = Py_TYPE(returned)->tp_as_async;
    if (async != nullptr && async->am_await != nullptr) return true;
    // Recorded and not thrown here: returning false lets the object go on to convert(), which
    // raises the error.
    not_awaitable_ = true;
    return false;
  }
  llm::EmbeddingResponse convert(PyObject* value) override {
    // This test has to come first. A plain `def embed` that returns a valid dict would otherwise
    // decode without complaint, although the contract asks for a coroutine. With it, such a dict
    // gives "TypeError: object dict can't be used in 'await' expression".
    if (not_awaitable_) {
      throw NotAwaitable{std::string("TypeError: object ") + Py_TYPE(value)->tp_name + " can't be used in 'await' expression"};
    }
    if (PyObject_TypeCheck(value, embedding_response_type.get())) {
      // The type check above is what makes this cast valid. The response is copied out and not
      // moved, because the subclass may still hold the Python object, for instance in a cache.
      return *reinterpret_cast<Instance<R>*>(value)->value;
    }
    try {
      return read_from_py<R>(value);
    } catch (const codec::JsonError& error) {
      // The codec's C++ exception becomes a Python ValueError, so that a result of the wrong shape
      // takes the same route as any error raised by Python code and carries a hint about the
      // expected type. PyErr_SetString copies the text, so the temporary string may go away
      // afterwards.
      PyErr_SetString(PyExc_ValueError,
                      (std::string("subclass embed() must return EmbeddingResponse or a compatible dict: ") + error.what())
                          .c_str());
      throw_python_error();
    }
  }

 private:
  // Shared with the adapter through a shared_ptr to the Ref. Copying that pointer for a new call
  // changes only the C++ count and not the Python reference count, so the copy doesn't need the
  // GIL.
  std::shared_ptr<const Ref> object_;
  std::vector<std::string> texts_;
  bool not_awaitable_ = false;
};

// Failures of a subclass are reported as provider errors under the name "subclass", so engine code
// that handles ServiceError from a real provider handles these in the same way.
ServiceError subclass_error(std::string message) { return ServiceError::provider("subclass", std::move(message)); }

class PyEmbeddingModelAdapter final : public llm::EmbeddingModel {
 public:
  // The id and the dimensions are fixed when the adapter is made. Calling `__init__` again on the
  // Python object later doesn't change what an existing adapter reports.
  PyEmbeddingModelAdapter(std::string model_id, Ref object, std::uint32_t dimensions)
      : model_id_(std::move(model_id)), object_(std::make_shared<const Ref>(std::move(object))), dimensions_(dimensions) {}

  std::string model_id() const override { return model_id_; }
  std::uint32_t dimensions() const override { return dimensions_; }
  rt::Task<llm::EmbeddingResponse> embed(std::vector<std::string> texts) override {
    // Fetched before anything else, because the subclass's coroutine has to run on the caller's
    // event loop. Without a running loop the call ends here, before any Python method has been
    // looked up.
    Locals locals = current_locals();
    if (!locals) throw subclass_error("dispatch setup failed: RuntimeError: no running event loop");
    try {
      co_return co_await call_python<llm::EmbeddingResponse>(std::move(locals), CallOn::Loop,
                                                             std::make_unique<SubclassEmbedCall>(object_, std::move(texts)));
    } catch (const NotAwaitable& error) {
      // The rendered text goes at the end, so a subclass whose plain `def embed` returns a dict
      // sees both the rule it broke and the cause: the message ends in "returning a coroutine:
      // TypeError: object dict can't be used in 'await' expression".
      throw subclass_error("dispatch setup failed: TypeError: subclass embed() must be an async def returning a coroutine: " +
                           error.rendered);
    } catch (const PythonCallError& error) {
      // The stage tells how far the call got and picks the wording. Call means that `embed` failed
      // before handing back anything to await; Schedule and Await share one message, since by then
      // the awaitable existed; Convert covers a result that couldn't be decoded.
      switch (error.stage()) {
        case PythonCallError::Stage::Call:
          throw subclass_error(
              std::string("dispatch setup failed: RuntimeError: subclass embed() raised before yielding a coroutine: ") +
              error.what());
        case PythonCallError::Stage::Schedule:
        case PythonCallError::Stage::Await:
          throw subclass_error(std::string("subclass embed() raised: ") + error.what());
        case PythonCallError::Stage::Convert:
          throw subclass_error(std::string("failed to decode subclass embed() result: ") + error.what());
      }
      // Reached only if the stage matches none of the cases. Rethrowing passes the error on
      // unchanged and keeps the coroutine from ending without a result.
      throw;
    } catch (const BridgeError& error) {
      throw subclass_error(std::string("dispatch setup failed: ") + error.what());
    }
  }

 private:
  std::string model_id_;
  std::shared_ptr<const Ref> object_;
  std::uint32_t dimensions_;
};

// ---- EmbeddingModel ----

EmbeddingModelValue& value_of(PyObject* self) { return *reinterpret_cast<Instance<EmbeddingModelValue>*>(self)->value; }

// An instance is in one of two states: made here it has a config and no inner model, and made by
// embedding_model_into_py it has an inner model and no config. The arguments are ignored, so a
// subclass may give its own `__init__` any parameters. If it never calls super().__init__, the
// object still works, with an empty model id and 0 dimensions.
Ref embedding_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto value = std::make_shared<EmbeddingModelValue>();
  value->config.emplace();
  return wrap(type, std::move(value));
}

// The order of these entries fixes the indexes that init_embedding uses, from bound[0] for
// model_id to bound[4] for memory_estimate_bytes. A new parameter also changes the 5 in Bound,
// bind and bind_tuple, as well as the signature text and the stub.
constexpr Param kInitParams[] = {{"model_id", false, true},
                                 {"dimensions", false, true},
                                 {"base_url", false, true},
                                 {"pricing", false, true},
                                 {"memory_estimate_bytes", false, true}};
constexpr Signature kInitSignature("EmbeddingModel.__init__", kInitParams);

void init_embedding(PyObject* self, const Bound<5>& bound) {
  // Everything is converted into locals first, so a wrong argument raises and leaves the object as
  // it was. A second call replaces the description as a whole: after `__init__(model_id="a",
  // dimensions=8)`, a call with only model_id="b" leaves the dimensions unset. Arguments are
  // checked even for a wrapped engine model, which then ignores them.
  llm::ProviderConfig config;
  config.model_id = PyConv<std::optional<std::string>>::from_py(bound[0], {nullptr, "model_id"});
  const auto dimensions = PyConv<std::optional<std::uint64_t>>::from_py(bound[1], {nullptr, "dimensions"});
  config.base_url = PyConv<std::optional<std::string>>::from_py(bound[2], {nullptr, "base_url"});
  config.pricing = PyConv<std::optional<ModelPricingValue>>::from_py(bound[3], {nullptr, "pricing"});
  config.memory_estimate_bytes = PyConv<std::optional<std::uint64_t>>::from_py(bound[4], {nullptr, "memory_estimate_bytes"});
  EmbeddingModelValue& value = value_of(self);
  if (value.inner) return;  // a wrapped engine model keeps what it is
  value.dimensions = dimensions;
  value.config = std::move(config);
}

int embedding_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  // CPython calls this slot as a C function, so no C++ exception may leave it. guarded stops
  // exceptions here and returns -1, the value by which tp_init reports failure.
  return guarded(
      [&] {
        init_embedding(self, bind_tuple<5>(kInitSignature, args, kwargs));
        return 0;
      },
      -1);
}

// The same work as embedding_init, reached when `__init__` is looked up by name, as in
// super().__init__(model_id="a"). Creating a plain instance goes through the slot instead. Both
// lead to init_embedding so that the two routes can't drift apart.
Ref embedding_init_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  init_embedding(self, bind<5>(kInitSignature, args, nargs, kwnames));
  return none();
}

// An inner model has the last word, then the config, then the empty string.
// embedding_model_as_engine doesn't use this function: there an absent id becomes "subclass", so
// engine errors and records have a name to show.
std::string model_id_of(const EmbeddingModelValue& value) {
  if (value.inner) return value.inner->model_id();
  if (!value.config) return {};
  return value.config->model_id.value_or("");
}

// 0 stands for unset, so it shouldn't be taken for a real vector length.
std::uint64_t dimensions_of(const EmbeddingModelValue& value) {
  if (value.inner) return value.inner->dimensions();
  return value.dimensions.value_or(0);
}

// model_id_of returns a temporary string. It lives until the end of the full expression, long
// enough for to_python to read it through the view.
Ref model_id_getter(PyObject* self) { return to_python(std::string_view(model_id_of(value_of(self)))); }
Ref dimensions_getter(PyObject* self) { return to_python(dimensions_of(value_of(self))); }
Ref embedding_repr(PyObject* self) {
  const EmbeddingModelValue& value = value_of(self);
  // The class name is fixed text, so a subclass prints as EmbeddingModel too. One that never
  // called super().__init__ prints EmbeddingModel(model_id='', dimensions=0).
  return to_python(std::string_view("EmbeddingModel(model_id='" + model_id_of(value) +
                                    "', dimensions=" + std::to_string(dimensions_of(value)) + ")"));
}

constexpr Param kEmbedParams[] = {{"texts"}};
constexpr Signature kEmbedSignature("embed", kEmbedParams);

Ref embedding_embed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kEmbedSignature, args, nargs, kwnames);
  std::vector<std::string> texts = extract_string_list(bound[0], {nullptr, "texts"});
  // Copies the shared pointer, so the model stays alive for the whole operation even if the Python
  // object is dropped before the future finishes. A subclass reaches this point only when it
  // didn't override `embed` or called super().embed; it then gets the error at the call itself and
  // not when awaiting.
  llm::EmbeddingModelPtr inner = value_of(self).inner;
  if (!inner) throw_not_overridden("subclass must override embed()");
  return embed_with_model(std::move(inner), std::move(texts));
}

Ref factory_openai(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (factories().openai == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the OpenAI embedding factory is not available");
    throw_python_error();
  }
  // The arguments are handed on as received. Parsing them is up to the installed hook, which
  // therefore has to accept the parameters that the signature text and the stub in
  // embedding_model_spec promise.
  return factories().openai(args, nargs, kwnames);
}

// The name is a template argument, so each preset becomes a function of its own with the signature
// that static_method expects, with no need to pass the name at run time. C++ allows only objects
// with static storage here and no string literals, which is why the three names below are arrays.
template <const char* Name>
Ref factory_preset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (factories().preset == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the embedding presets are not available");
    throw_python_error();
  }
  return factories().preset(Name, args, nargs, kwnames);
}

Ref factory_local(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (local_factory() == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the local embedding factory is not available");
    throw_python_error();
  }
  return local_factory()(args, nargs, kwnames);
}

constexpr char kTogether[] = "together";
constexpr char kCohere[] = "cohere";
constexpr char kFireworks[] = "fireworks";

const ClassSpec& embedding_model_spec() {
  // The lambda runs once, when the static is initialised. It is there because the spec starts from
  // instance_spec and is then extended step by step, while the finished object is const.
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<EmbeddingModelValue>(
        "EmbeddingModel",
        "EmbeddingModel(*_args, **_kwargs)\n--\n\n"
        "A text embedding model.\n\n"
        "Create a custom embedding model by subclassing: override ``async def embed(self, texts)`` returning\n"
        "an ``EmbeddingResponse`` or a dict with its fields, and call ``super().__init__(model_id=...,\n"
        "dimensions=...)`` to describe the model.");
    // Without this flag CPython refuses `class Mine(EmbeddingModel)` with a TypeError, and custom
    // models depend on such subclasses.
    s.flags = Py_TPFLAGS_BASETYPE;
    s.slots.push_back(constructor<embedding_new>());
    s.slots.push_back({Py_tp_init, reinterpret_cast<void*>(&embedding_init)});
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<embedding_repr>)});
    s.properties = {property<model_id_getter>("model_id", "Get the model ID."),
                    property<dimensions_getter>("dimensions", "Get the output dimensionality of the embedding model.")};
    // Py_tp_init already gives the type an `__init__` entry, and CPython skips a method whose name
    // is taken unless the method is marked to coexist. With the mark, embedding_init_method is
    // what super().__init__ finds.
    s.methods = {
        coexisting(method<embedding_init_method>(
            "__init__",
            "__init__($self, /, *, model_id=None, dimensions=None, base_url=None, pricing=None, "
            "memory_estimate_bytes=None)\n--\n\nDescribe a subclass: its model id, dimensionality, endpoint, price "
            "and memory estimate.")),
        method<embedding_embed>("embed", "embed($self, texts)\n--\n\nEmbed one or more texts."),
        static_method<factory_openai>("openai",
                                      "openai(*, options=None, model=None, dimensions=None)\n--\n\n"
                                      "Create an OpenAI embedding model."),
        static_method<factory_preset<kTogether>>("together", "together(*, options=None)\n--\n\n"
                                                             "Create a Together AI embedding model."),
        static_method<factory_preset<kCohere>>("cohere", "cohere(*, options=None)\n--\n\n"
                                                         "Create a Cohere embedding model."),
        static_method<factory_preset<kFireworks>>("fireworks", "fireworks(*, options=None)\n--\n\n"
                                                               "Create a Fireworks AI embedding model."),
        static_method<factory_local>("local", "local(*, options=None)\n--\n\n"
                                              "Create a local embedding model (ONNX Runtime, no API key required)."),
    };
    using namespace stub;
    const std::vector<Parameter> init_params = {{"model_id", optional(str())},
                                                {"dimensions", optional(integer())},
                                                {"base_url", optional(str())},
                                                {"pricing", optional(own("ModelPricing"))},
                                                {"memory_estimate_bytes", optional(integer())}};
    // The constructor is typed as taking anything, matching embedding_new, which ignores its
    // arguments; the real parameters are on `__init__`. `embed` is typed as awaitable and not as a
    // coroutine, because the base method returns a future while an override returns a coroutine.
    // This list has to be kept in step with the properties and methods above.
    s.stub = {constructor({{"_args", object()}, {"_kwargs", object()}}),
              method("__init__", init_params, none_type()),
              attr("model_id", str()),
              attr("dimensions", integer()),
              method("embed", {{"texts", sequence(str())}}, awaitable(own("EmbeddingResponse"))),
              method("openai",
                     {{"options", optional(own("ProviderOptions"))}, {"model", optional(str())},
                      {"dimensions", optional(integer())}},
                     own("EmbeddingModel")),
              method("together", {{"options", optional(own("ProviderOptions"))}}, own("EmbeddingModel")),
              method("cohere", {{"options", optional(own("ProviderOptions"))}}, own("EmbeddingModel")),
              method("fireworks", {{"options", optional(own("ProviderOptions"))}}, own("EmbeddingModel")),
              method("local", {{"options", optional(own("EmbedOptions"))}}, own("EmbeddingModel"))};
    return s;
  }();
  return spec;
}

// Takes the model by value so that the coroutine frame owns it across the co_await; an adapter's
// embed reads its own members once it runs. Provider failures, including those made by
// subclass_error, are translated here for every model type.
rt::Task<llm::EmbeddingResponse> run_embed(llm::EmbeddingModelPtr model, std::vector<std::string> texts) {
  try {
    co_return co_await model->embed(std::move(texts));
  } catch (const ServiceError& error) {
    throw model_error_to_binding(error);
  }
}

}  // namespace

TypeSlot embedding_response_type(&record_class_spec<R, response_class>);
TypeSlot embedding_model_type(&embedding_model_spec);

// `inner` must not be null, because an empty inner model is how the other functions recognise a
// Python subclass. The config stays empty, and init_embedding leaves such an object unchanged.
Ref embedding_model_into_py(llm::EmbeddingModelPtr inner) {
  auto value = std::make_shared<EmbeddingModelValue>();
  value->inner = std::move(inner);
  return wrap(embedding_model_type.get(), std::move(value));
}

Ref embedding_response_into_py(llm::EmbeddingResponse response) {
  return wrap(embedding_response_type.get(), std::make_shared<R>(std::move(response)));
}

// True for instances of subclasses as well, so it doesn't tell whether the object has an inner
// model.
bool is_embedding_model(PyObject* object) { return PyObject_TypeCheck(object, embedding_model_type.get()) != 0; }

// Checks the type but returns null for a Python subclass, which has no inner model. Callers that
// want to run whatever they were given use embedding_model_as_engine instead.
llm::EmbeddingModelPtr embedding_model_inner(PyObject* object, ArgName where) {
  return expect_instance<EmbeddingModelValue>(object, embedding_model_type.get(), where).value->inner;
}

llm::EmbeddingModelPtr embedding_model_as_engine(PyObject* object) {
  // value_of casts without checking, so the caller must already know that the object is an
  // EmbeddingModel, for example from is_embedding_model. A wrapped engine model is returned as it
  // is, with no detour through Python.
  const EmbeddingModelValue& value = value_of(object);
  if (value.inner) return value.inner;
  std::string model_id = value.config && value.config->model_id ? *value.config->model_id : "subclass";
  // Python may give any 64-bit number, while the engine interface uses 32 bits. The value is
  // capped and not cut off: 5,000,000,000 becomes 4,294,967,295, where a bare cast would give
  // 705,032,704.
  const auto dimensions = static_cast<std::uint32_t>(std::min<std::uint64_t>(value.dimensions.value_or(0), UINT32_MAX));
  // Ref::borrow and not steal, because the caller keeps its own reference. The adapter's reference
  // keeps the Python object alive for as long as the engine holds the adapter. Each call makes a
  // new adapter, so two results for one object aren't the same pointer.
  return std::make_shared<PyEmbeddingModelAdapter>(std::move(model_id), Ref::borrow(object), dimensions);
}

// The task works purely on C++ values; the lambda turns the response into its Python object only
// once the task has produced it. If the task fails, no EmbeddingResponse is created.
Ref embed_with_model(llm::EmbeddingModelPtr model, std::vector<std::string> texts) {
  return into_future(run_embed(std::move(model), std::move(texts)),
                     [](llm::EmbeddingResponse response) { return embedding_response_into_py(std::move(response)); });
}

// Replaces the whole set and merges nothing: a member left null in `installed` turns off a factory
// that an earlier call had put in place.
void set_embedding_factories(EmbeddingFactories installed) { factories() = installed; }
void install_local_embedding_factory(LocalFactory local) { local_factory() = local; }

void add_embedding_entries(PyObject* module) {
  module_add_class(module, embedding_response_type);
  module_add_class(module, embedding_model_type);
}

}  // namespace ploven::py
