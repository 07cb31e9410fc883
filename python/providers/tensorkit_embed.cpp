// `TensorkitEmbedModel`. The object holds one shared reference to its engine model and never changes;
// every method clones it into a task on the shared runtime. The constructor waits for the whole load
// with the interpreter lock released; `aopen` awaits the same load. Failures are raised as
// `TensorkitEmbedError`: construction and `load` with the engine error's display text, `embed` with the
// model layer's ("tensorkit-embed error: ...").

#include "python/providers/tensorkit_embed.h"

#include "python/bind/asyncio.h"
#include "python/class_methods.h"
#include "python/lifecycle_methods.h"
#include "python/providers/embed_model_members.h"
#include "python/providers/local.h"
#include "python/providers/options.h"
#include "python/registry.h"
#include "python/types/embedding.h"

namespace ploven::py {
namespace {

using local::bert::TensorkitEmbedError;
using local::bert::TensorkitEmbedModel;
using local::bert::TensorkitEmbedModelPtr;
using local::bert::TensorkitEmbedSettings;

// Returns a copy of the shared pointer, so a task that receives it keeps the model alive even if
// the Python object is freed meanwhile. The cast is unchecked: self must be an instance of this
// class.
TensorkitEmbedModelPtr held(PyObject* self) { return reinterpret_cast<Instance<TensorkitEmbedModel>*>(self)->value; }

// An omitted argument arrives as a null pointer and is treated like None: both give default
// options. This reads a Python object, so callers run it before they hand the work to a task.
llm::TensorkitEmbedOptions options_of(PyObject* options) {
  if (options == nullptr || options == Py_None) return {};
  return PyConv<llm::TensorkitEmbedOptions>::from_py(options, {nullptr, "options"});
}

// The parameters are taken by value so that the coroutine frame owns them; the caller's
// temporaries may be gone by the time the load runs.
rt::Task<TensorkitEmbedModelPtr> build(llm::TensorkitEmbedOptions options, TensorkitEmbedSettings settings) {
  try {
    // Awaiting inside the try block is what lets the handler see a failed load. Exceptions of
    // other types pass through unchanged.
    co_return co_await TensorkitEmbedModel::from_options(std::move(options), std::move(settings));
  } catch (const TensorkitEmbedError& error) {
    // Two types share this name: the engine's C++ exception is caught, and the Python exception
    // under exc is what the caller gets.
    throw LocalProviderError(exc::TensorkitEmbedError, std::string(error_message(error)));
  }
}

// The blocking path, shared by the Python constructor and the settings variant at the end. A
// failed load throws before wrap, so no half-built Python object exists.
Ref construct(PyTypeObject* type, llm::TensorkitEmbedOptions options, TensorkitEmbedSettings settings) {
  TensorkitEmbedModelPtr model = py::block_on(build(std::move(options), std::move(settings)));
  return wrap(type, std::move(model));
}

// The constructor and aopen share one parameter list, so they accept the same arguments; the
// signatures differ only in the function name.
constexpr Param kNewParams[] = {{"options", false, true}};
constexpr Signature kNewSignature("TensorkitEmbedModel", kNewParams);
constexpr Signature kOpenSignature("aopen", kNewParams);

Ref model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(kNewSignature, args, kwargs);
  return construct(type, options_of(bound[0]), {});
}

// Options are converted before the future is made, so a bad argument raises at the call itself and
// not at the await.
Ref model_aopen(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kOpenSignature, args, nargs, kwnames);
  // The class must outlive this call, because the callback wraps the model only once the load is
  // done. Copies of the callback share this one reference, and using cls rather than the fixed
  // type lets a subclass get its own instances.
  auto type = std::make_shared<Ref>(Ref::borrow(cls));
  return into_future(build(options_of(bound[0]), {}), [type](TensorkitEmbedModelPtr built) {
    return wrap(reinterpret_cast<PyTypeObject*>(type->get()), std::move(built));
  });
}

constexpr Param kEmbedParams[] = {{"texts"}};
constexpr Signature kEmbedSignature("embed", kEmbedParams);

Ref model_embed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kEmbedSignature, args, nargs, kwnames);
  // The texts are copied into C++ strings up front, so the task does not depend on the caller's
  // list, which Python code may change while the embedding runs.
  std::vector<std::string> texts = extract_string_list(bound[0], {nullptr, "texts"});
  return into_future(
      embed_raising_as(local::bert::embedding_model(held(self)), std::move(texts), exc::TensorkitEmbedError),
      [](llm::EmbeddingResponse response) { return embedding_response_into_py(std::move(response)); });
}

/// A failed load raises TensorkitEmbedError with the engine error's text; an unload's error goes on.
void lifecycle_failure(bool loading) {
  if (!loading) return;
  try {
    // Rethrows the exception now being handled in order to test its type. This function must
    // therefore be called from within a catch handler; with no active exception, a bare throw ends
    // the process.
    throw;
  } catch (const TensorkitEmbedError& error) {
    throw LocalProviderError(exc::TensorkitEmbedError, std::string(error_message(error)));
  }
}

using Lifecycle = LifecycleMethods<&held, &lifecycle_failure>;

// Built once by a lambda that is called on the spot, then reused by later calls.
const ClassSpec& model_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = engine_instance_spec<TensorkitEmbedModel>(
        "TensorkitEmbedModel",
        "TensorkitEmbedModel(*, options=None)\n--\n\n"
        "A local tensorkit text embedding model.\n\n"
        "Runs embedding inference fully on-device using the tensorkit (HuggingFace)\n"
        "engine. No API key is required.\n\n"
        "Example:\n```text\n"
        " >>> model = TensorkitEmbedModel(options=TensorkitEmbedOptions(model_id=\"BAAI/bge-small-en-v1.5\"))\n"
        " >>> response = await model.embed([\"Hello\", \"world\"])\n```");
    s.slots.push_back(constructor<model_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(
                                       &unary_entry<embed_model_repr<TensorkitEmbedModel, "TensorkitEmbedModel">>)});
    s.properties = {
        property<embed_model_id<TensorkitEmbedModel>>("model_id", "Get the model identifier (HuggingFace repo id)."),
        property<embed_model_dimensions<TensorkitEmbedModel>>(
            "dimensions", "Get the dimensionality of the produced embedding vectors.")};
    PyMethodDef aopen =
        class_method<model_aopen>("aopen",
                                  "aopen($cls, *, options=None)\n--\n\nCreate a new tensorkit embedding model.\n\n"
                                  "Args:\n    options: Optional :class:`TensorkitEmbedOptions` for model id,\n"
                                  "        device, revision, and cache directory.");
    s.methods = {
        aopen,
        method<model_embed>("embed",
                            "embed($self, texts)\n--\n\nEmbed one or more texts.\n\n"
                            "Args:\n    texts: A list of strings to embed.\n\n"
                            "Returns:\n    An :class:`EmbeddingResponse` with embeddings, model, and usage."),
    };
    using namespace stub;
    // The stub entries are written by hand beside the runtime signatures, so a changed parameter
    // must be changed in both places.
    s.stub = {
        constructor({{"options", optional(own("TensorkitEmbedOptions"))}}),
        method("aopen", {{"options", optional(own("TensorkitEmbedOptions"))}}, awaitable(own("TensorkitEmbedModel"))),
        attr("model_id", str()),
        attr("dimensions", integer()),
        method("embed", {{"texts", sequence(str())}}, awaitable(own("EmbeddingResponse")))};
    // This has to follow the assignments to methods and stub above: they replace the whole list,
    // and would discard lifecycle entries added earlier.
    Lifecycle::add_to(s, {.load = "load($self)\n--\n\nLoad the model weights into memory / VRAM. Idempotent.",
                          .unload = "unload($self)\n--\n\nDrop the loaded model and free its memory / VRAM.",
                          .is_loaded = "is_loaded($self)\n--\n\nWhether the model is currently loaded."});
    s.stub.push_back(method("__repr__", {}, str()));
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot tensorkit_embed_model_type(&model_spec);

// Always creates the exact registered class, since no Python type is passed in, and hands on the
// caller's settings where the constructor and aopen use default ones.
Ref tensorkit_embed_model_with_settings(PyObject* options, TensorkitEmbedSettings settings) {
  return construct(tensorkit_embed_model_type.get(), options_of(options), std::move(settings));
}

}  // namespace ploven::py
