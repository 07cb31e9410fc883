// The Python classes of the local catalogue embedding models and of image diffusion:
// `OnnxEmbedModel` (ONNX Runtime), `OnnxInterpEmbedModel` with its `OnnxInterpResponse` (the ONNX
// interpreter), `DiffusionProvider` (options only: no diffusion engine is linked), and the factory
// `EmbeddingModel.local`. Each model object holds one shared reference to its engine model and never
// changes; `embed` clones it into a task on the shared runtime.

#include "python/providers/local_embed.h"

#include "local/diffusion/options.h"
#include "local/onnx/embed_model.h"
#include "local/ort/embed_model.h"
#include "platform/codec/text.h"
#include "python/add_classes.h"
#include "python/bind/asyncio.h"
#include "python/providers/embed_model_members.h"
#include "python/providers/local.h"
#include "python/providers/options.h"
#include "python/registry.h"
#include "python/types/classes.h"
#include "python/types/compute.h"
#include "python/types/embedding.h"

namespace ploven::py {
namespace {

using local::onnx::OnnxInterpEmbedModel;
using local::onnx::OnnxInterpResponse;
using local::ort::OnnxEmbedModel;

// Wraps engine values in Python instances and unwraps them again: constructors convert the
// options, build the value and store a shared pointer, which later calls copy out through an
// unchecked cast that relies on `self` holding a `T`. The embedding calls extract their texts
// first, then run a coroutine and convert its result in the callback given to `into_future`. The
// ONNX Runtime class and the `EmbeddingModel.local` factory build the same engine model but accept
// different options classes and raise different exceptions. The interpreter class has its own
// response type. The diffusion class keeps validated options only, from which it answers its
// properties and words its refusal to generate.
template <class T>
std::shared_ptr<T> held(PyObject* self) {
  return reinterpret_cast<Instance<T>*>(self)->value;
}

// Several Python options classes hold the same C++ value, `llm::EmbedOptions`, so the cast below
// could not tell them apart; the type check against `slot` does. The caller must pass a slot whose
// instances really hold that value, and `name` serves only the error text.
llm::EmbedOptions embed_options(PyObject* options, TypeSlot& slot, const char* name) {
  if (options == nullptr || options == Py_None) return {};
  // The check accepts subclasses too. It has to come before the cast, which would otherwise read
  // an unrelated object's memory as an options value.
  if (PyObject_TypeCheck(options, slot.get()) == 0) {
    // Passing a string where `OnnxEmbedOptions` is expected gives: argument 'options': 'str'
    // object cannot be converted to 'OnnxEmbedOptions'.
    PyErr_Format(PyExc_TypeError, "argument 'options': '%s' object cannot be converted to '%s'", Py_TYPE(options)->tp_name,
                 name);
    throw_python_error();
  }
  // Returns a copy, so the engine's options are independent of the Python object from here on.
  return *reinterpret_cast<Instance<llm::EmbedOptions>*>(options)->value;
}

// ---- OnnxEmbedModel ----

std::shared_ptr<OnnxEmbedModel> build_onnx_embed(const llm::EmbedOptions& options, ExceptionSlot& raised_as,
                                                 local::ort::OnnxEmbedSettings settings = {}) {
  // Only the engine's own `OnnxEmbedError` is translated; any other exception keeps its type. The
  // default `settings` serve the Python constructor, while `onnx_embed_model_with_encoder`
  // supplies its own.
  try {
    return OnnxEmbedModel::from_options(options, std::move(settings));
  } catch (const local::ort::OnnxEmbedError& error) {
    throw LocalProviderError(raised_as, std::string(error_message(error)));
  }
}

// One optional, keyword-only argument. This table serves four signatures, the three constructors
// and `EmbeddingModel.local`, so a change here alters all of them.
constexpr Param kNewParams[] = {{"options", false, true}};
constexpr Signature kOnnxEmbedNewSignature("OnnxEmbedModel", kNewParams);

// The options are checked before the engine is involved, so a wrong type is a `TypeError` and only
// a failed build is an `OnnxEmbedError`.
Ref onnx_embed_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(kOnnxEmbedNewSignature, args, kwargs);
  const llm::EmbedOptions options = embed_options(bound[0], onnx_embed_options_type, "OnnxEmbedOptions");
  return wrap(type, build_onnx_embed(options, exc::OnnxEmbedError));
}

// Shared by the `embed` methods of both model classes.
constexpr Param kEmbedParams[] = {{"texts"}};
constexpr Signature kEmbedSignature("embed", kEmbedParams);

Ref onnx_embed_embed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kEmbedSignature, args, nargs, kwnames);
  // The texts become C++ strings before the task is made, so the coroutine handles no Python
  // objects and a bad argument raises at the call.
  std::vector<std::string> texts = extract_string_list(bound[0], {nullptr, "texts"});
  // `embed_raising_as` catches model-layer failures, so the engine model is first given its
  // general embedding face. The face is made from a shared reference, which the coroutine takes
  // over.
  return into_future(
      embed_raising_as(local::ort::embedding_model(held<OnnxEmbedModel>(self)), std::move(texts), exc::OnnxEmbedError),
      [](llm::EmbeddingResponse response) { return embedding_response_into_py(std::move(response)); });
}

constexpr const char* kEmbedDoc =
    "embed($self, texts)\n--\n\nEmbed one or more texts.\n\n"
    "Args:\n    texts: A list of strings to embed.\n\n"
    "Returns:\n    An :class:`EmbeddingResponse` with embeddings, model, and usage.";

const ClassSpec& onnx_embed_spec() {
  // Built on the first call and then reused, so the returned reference stays valid.
  static const ClassSpec spec = [] {
    ClassSpec s = engine_instance_spec<OnnxEmbedModel>(
        "OnnxEmbedModel",
        "OnnxEmbedModel(*, options=None)\n--\n\n"
        "A local onnxembed (ONNX Runtime) embedding model.\n\n"
        "Loads the same onnxembed model catalog that backs\n:class:`EmbeddingModel.local`, but exposes the typed "
        "standalone class\nfor callers that want explicit feature gating or per-instance options.\n\n"
        "Example:\n```text\n"
        " >>> model = OnnxEmbedModel(options=OnnxEmbedOptions(model_name=\"BGESmallENV15\"))\n"
        " >>> response = await model.embed([\"hello\", \"world\"])\n```");
    s.slots.push_back(constructor<onnx_embed_new>());
    // The repr, `model_id` and `dimensions` come from templates shared with the interpreter class;
    // the class name is passed as a template argument because the engine type does not supply it.
    s.slots.push_back(
        {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<embed_model_repr<OnnxEmbedModel, "OnnxEmbedModel">>)});
    s.properties = {
        property<embed_model_id<OnnxEmbedModel>>("model_id", "Get the model identifier (HuggingFace repo id)."),
        property<embed_model_dimensions<OnnxEmbedModel>>("dimensions",
                                                         "Get the dimensionality of the produced embedding vectors.")};
    s.methods = {method<onnx_embed_embed>("embed", kEmbedDoc)};
    using namespace stub;
    // The stub records are written by hand beside the slots, properties and methods above, and
    // have to be kept in step with them.
    s.stub = {constructor({{"options", optional(own("OnnxEmbedOptions"))}}),
              attr("model_id", str()),
              attr("dimensions", integer()),
              method("embed", {{"texts", sequence(str())}}, awaitable(own("EmbeddingResponse"))),
              method("__repr__", {}, str())};
    return s;
  }();
  return spec;
}

// ---- OnnxInterpEmbedModel and OnnxInterpResponse ----

TypeSlot& interp_response_type();

constexpr Signature kInterpNewSignature("OnnxInterpEmbedModel", kNewParams);

// Common path of the Python constructor and of `onnx_interp_model_with_encoder`, which differ only
// in the class to wrap with and in the settings. The options check stays outside the `try`, as it
// reports its error through Python directly.
Ref build_interp(PyTypeObject* type, PyObject* options_object, local::onnx::OnnxInterpSettings settings) {
  const llm::EmbedOptions options = embed_options(options_object, onnx_interp_options_type, "OnnxInterpOptions");
  try {
    return wrap(type, OnnxInterpEmbedModel::from_options(options, std::move(settings)));
  } catch (const local::onnx::OnnxInterpError& error) {
    throw LocalProviderError(exc::OnnxInterpError, std::string(error_message(error)));
  }
}

Ref interp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(kInterpNewSignature, args, kwargs);
  // Empty braces give default settings, and `type` is passed on so that a subclass creates its own
  // instances.
  return build_interp(type, bound[0], {});
}

// This engine returns its own response type and reports failures as `OnnxInterpError`, so it
// cannot go through `embed_raising_as`, which works on the general embedding model. The `co_await`
// has to stay inside the `try` for failures during the run to be translated.
rt::Task<OnnxInterpResponse> run_interp_embed(std::shared_ptr<const OnnxInterpEmbedModel> model,
                                              std::vector<std::string> texts) {
  try {
    co_return co_await model->embed(std::move(texts));
  } catch (const local::onnx::OnnxInterpError& error) {
    throw LocalProviderError(exc::OnnxInterpError, std::string(error_message(error)));
  }
}

Ref interp_embed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kEmbedSignature, args, nargs, kwnames);
  std::vector<std::string> texts = extract_string_list(bound[0], {nullptr, "texts"});
  // The response is moved into a shared object and wrapped without converting the vectors; that
  // work waits until `embeddings` is read.
  return into_future(run_interp_embed(held<OnnxInterpEmbedModel>(self), std::move(texts)), [](OnnxInterpResponse response) {
    return wrap(interp_response_type().get(), std::make_shared<OnnxInterpResponse>(std::move(response)));
  });
}

const ClassSpec& interp_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = engine_instance_spec<OnnxInterpEmbedModel>(
        "OnnxInterpEmbedModel",
        "OnnxInterpEmbedModel(*, options=None)\n--\n\n"
        "A local embedding model on the pure-software ONNX interpreter.\n\n"
        "Runs the catalogue's ONNX sentence-embedding models without ONNX Runtime. The model is\n"
        "downloaded (if not cached) and prepared when the object is constructed.");
    s.slots.push_back(constructor<interp_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(
                                       &unary_entry<embed_model_repr<OnnxInterpEmbedModel, "OnnxInterpEmbedModel">>)});
    s.properties = {
        property<embed_model_id<OnnxInterpEmbedModel>>("model_id", "Get the model identifier (Hugging Face repo id)."),
        property<embed_model_dimensions<OnnxInterpEmbedModel>>(
            "dimensions", "Get the dimensionality of the produced embedding vectors.")};
    // The text is separate from `kEmbedDoc` because this method returns an `OnnxInterpResponse`,
    // not an `EmbeddingResponse`.
    s.methods = {method<interp_embed>("embed",
                                      "embed($self, texts)\n--\n\nEmbed one or more texts.\n\n"
                                      "Args:\n    texts: A list of strings to embed.\n\n"
                                      "Returns:\n    A :class:`OnnxInterpResponse` with embeddings and model id.")};
    using namespace stub;
    s.stub = {constructor({{"options", optional(own("OnnxInterpOptions"))}}),
              attr("model_id", str()),
              attr("dimensions", integer()),
              method("embed", {{"texts", sequence(str())}}, awaitable(own("OnnxInterpResponse"))),
              method("__repr__", {}, str())};
    return s;
  }();
  return spec;
}

// Converts the stored vectors at each access and keeps no converted copy here, so code that needs
// them repeatedly should hold on to the result.
Ref response_embeddings(PyObject* self) {
  return PyConv<std::vector<std::vector<float>>>::to_py(held<OnnxInterpResponse>(self)->embeddings);
}
Ref response_model(PyObject* self) { return to_python(std::string_view(held<OnnxInterpResponse>(self)->model)); }
Ref response_repr(PyObject* self) {
  // One shared reference is kept for the whole function, so both reads see the same living
  // response.
  const auto response = held<OnnxInterpResponse>(self);
  // `count` is the number of vectors, not their length: a response holding two vectors of any size
  // shows `count=2`.
  return to_python(std::string_view("OnnxInterpResponse(model=" + codec::debug_quoted(response->model) +
                                    ", count=" + std::to_string(response->embeddings.size()) + ")"));
}

const ClassSpec& response_spec() {
  static const ClassSpec spec = [] {
    // No constructor slot is added and the stub lists none, since instances are made by
    // `interp_embed`.
    ClassSpec s = instance_spec<OnnxInterpResponse>("OnnxInterpResponse",
                                                    "The result of `OnnxInterpEmbedModel.embed`: the vectors and the "
                                                    "model that produced them.");
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<response_repr>)});
    s.properties = {property<response_embeddings>("embeddings", "One L2-normalized embedding vector per input text."),
                    property<response_model>("model", "The model identifier that produced the vectors.")};
    using namespace stub;
    s.stub = {attr("embeddings", list(list(floating()))), attr("model", str()), method("__repr__", {}, str())};
    return s;
  }();
  return spec;
}

TypeSlot interp_response_slot(&response_spec);
// Declared further up and defined here because `interp_embed` needs the slot before
// `response_spec`, on which the slot depends, has been defined.
TypeSlot& interp_response_type() { return interp_response_slot; }

// ---- DiffusionProvider ----

using DiffusionValue = llm::DiffusionOptions;

constexpr Signature kDiffusionNewSignature("DiffusionProvider", kNewParams);

Ref diffusion_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(kDiffusionNewSignature, args, kwargs);
  // A missing argument or None leaves the default options, which still go through validation
  // below.
  llm::DiffusionOptions options;
  if (bound[0] != nullptr && bound[0] != Py_None) {
    options = PyConv<llm::DiffusionOptions>::from_py(bound[0], {nullptr, "options"});
  }
  try {
    // The object holds the options as `validate` returns them. The getters and the repr resolve
    // unset sizes, steps and guidance on reading, so an instance is nothing more than these
    // settings.
    return wrap(type, std::make_shared<DiffusionValue>(local::diffusion::validate(std::move(options))));
  } catch (const local::diffusion::DiffusionError& error) {
    throw LocalProviderError(exc::DiffusionError, std::string(error_message(error)));
  }
}

// Returns a reference although the shared pointer from `held` is a temporary: the instance keeps
// its own pointer, so the reference is good as long as `self` is alive. It must not be carried
// into a task.
const DiffusionValue& diffusion_of(PyObject* self) { return *held<DiffusionValue>(self); }
// Width and height fall back separately to the same default, so setting only one of them leaves
// the other at the default size.
std::uint32_t width_of(const DiffusionValue& v) { return v.width.value_or(local::diffusion::kDefaultSize); }
std::uint32_t height_of(const DiffusionValue& v) { return v.height.value_or(local::diffusion::kDefaultSize); }
// The property, the repr and the refusal text all go through these helpers, so they cannot show
// different numbers for one object.
std::uint32_t steps_of(const DiffusionValue& v) {
  return v.num_inference_steps.value_or(local::diffusion::kDefaultSteps);
}

Ref diffusion_width(PyObject* self) { return to_python(static_cast<std::uint64_t>(width_of(diffusion_of(self)))); }
Ref diffusion_height(PyObject* self) { return to_python(static_cast<std::uint64_t>(height_of(diffusion_of(self)))); }
Ref diffusion_steps(PyObject* self) { return to_python(static_cast<std::uint64_t>(steps_of(diffusion_of(self)))); }
// Resolves an unset scale on reading, as the size and step getters do, and widens it to the double
// that a Python float holds.
Ref diffusion_guidance(PyObject* self) {
  return to_python(static_cast<double>(diffusion_of(self).guidance_scale.value_or(
      local::diffusion::kDefaultGuidanceScale)));
}
// The scheduler is handed over as stored, with no fallback at this point.
Ref diffusion_scheduler(PyObject* self) { return PyConv<llm::DiffusionScheduler>::to_py(diffusion_of(self).scheduler); }
Ref diffusion_repr(PyObject* self) {
  const DiffusionValue& v = diffusion_of(self);
  // With the defaults given in the property texts this reads `DiffusionProvider(width=512,
  // height=512, steps=20)`.
  return to_python(std::string_view("DiffusionProvider(width=" + std::to_string(width_of(v)) +
                                    ", height=" + std::to_string(height_of(v)) + ", steps=" + std::to_string(steps_of(v)) +
                                    ")"));
}

// The message is taken by value so that the frame owns it until the task runs.
rt::Task<void> refuse_generation(std::string message) {
  throw LocalProviderError(exc::DiffusionError, std::move(message));
  // Control never gets here, but the `co_return` is what makes the function a coroutine. Without
  // it the `throw` would happen at the call, instead of being stored in the task and raised when
  // the caller awaits.
  co_return;
}

// The leading underscore is part of the public name: a caller using keywords has to write
// `_request`.
constexpr Param kGenerateParams[] = {{"_request"}};
constexpr Signature kGenerateSignature("generate_image", kGenerateParams);

Ref diffusion_generate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The request is converted only to check it, and the result is discarded. A wrong argument
  // therefore raises at the call, while a proper request returns an awaitable that fails with
  // `DiffusionError`.
  const Bound<1> bound = bind<1>(kGenerateSignature, args, nargs, kwnames);
  (void)PyConv<llm::ImageRequest>::from_py(bound[0], {nullptr, "_request"});
  const DiffusionValue& v = diffusion_of(self);
  // The text is finished before the task is made, so the coroutine needs neither `self` nor the
  // reference `v`. With default sizes and steps it contains `512x512 with 20 steps`.
  std::string message = "diffusion-engine image generation is not yet wired to the engine pipeline (would have rendered " +
                        std::to_string(width_of(v)) + "x" + std::to_string(height_of(v)) + " with " +
                        std::to_string(steps_of(v)) + " steps, scheduler=" +
                        std::string(llm::diffusion_scheduler_text(v.scheduler)) + ")";
  // The converter is there because `into_future` takes one; it never runs, since the task always
  // throws.
  return into_future(refuse_generation(std::move(message)), [] { return none(); });
}

const ClassSpec& diffusion_spec() {
  static const ClassSpec spec = [] {
    // The instance value is the options struct itself, which is why `diffusion_of` can read the
    // settings directly.
    ClassSpec s = instance_spec<DiffusionValue>(
        "DiffusionProvider",
        "DiffusionProvider(*, options=None)\n--\n\n"
        "A local diffusion-engine image generation provider.\n\n"
        "Runs Stable Diffusion inference fully on-device; no API key is required.\n"
        "``generate_image`` currently raises ``DiffusionError`` until the pipeline wiring lands.\n\n"
        "Args:\n    options: A ``DiffusionOptions`` with the model id, device, dimensions, inference steps,\n"
        "        guidance scale, scheduler and cache directory.\n\n"
        "Example:\n```text\n"
        " >>> options = DiffusionOptions(model_id=\"stabilityai/stable-diffusion-2-1\")\n"
        " >>> provider = DiffusionProvider(options=options)\n```");
    s.slots.push_back(constructor<diffusion_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<diffusion_repr>)});
    s.properties = {property<diffusion_width>("width", "Resolved output image width (default 512)."),
                    property<diffusion_height>("height", "Resolved output image height (default 512)."),
                    property<diffusion_steps>("num_inference_steps", "Resolved number of inference steps (default 20)."),
                    property<diffusion_guidance>("guidance_scale", "Resolved guidance scale (default 7.5)."),
                    property<diffusion_scheduler>("scheduler", "Configured noise scheduler.")};
    s.methods = {method<diffusion_generate>(
        "generate_image",
        "generate_image($self, _request)\n--\n\nGenerate images from a text prompt.\n\n"
        "Args:\n    _request: An ``ImageRequest`` with the prompt and parameters.\n\n"
        "Returns:\n    An ``ImageResult``.\n\n"
        "Raises:\n    DiffusionError: always, while the upstream engine integration is in progress.")};
    using namespace stub;
    // The stub types the method as returning an `ImageResult`, so type checkers see the declared
    // interface although the awaitable raises.
    s.stub = {constructor({{"options", optional(own("DiffusionOptions"))}}),
              attr("width", integer()),
              attr("height", integer()),
              attr("num_inference_steps", integer()),
              attr("guidance_scale", floating()),
              attr("scheduler", own("DiffusionScheduler")),
              method("generate_image", {{"_request", own("ImageRequest")}}, awaitable(own("ImageResult"))),
              method("__repr__", {}, str())};
    return s;
  }();
  return spec;
}

// These definitions follow the spec functions whose addresses they take; the response class has
// its slot further up, next to its spec.
TypeSlot diffusion_provider_type(&diffusion_spec);
TypeSlot onnx_embed_model_type(&onnx_embed_spec);
TypeSlot onnx_interp_model_type(&interp_spec);

// ---- EmbeddingModel.local ----

constexpr Signature kLocalSignature("local", kNewParams);

// Takes no `self` or class argument, because it is installed as a plain function pointer. It
// accepts `EmbedOptions`, not the `OnnxEmbedOptions` of the standalone class.
Ref embedding_local(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<1> bound = bind<1>(kLocalSignature, args, nargs, kwnames);
  const llm::EmbedOptions options = embed_options(bound[0], embed_options_type, "EmbedOptions");
  std::shared_ptr<OnnxEmbedModel> model;
  try {
    model = OnnxEmbedModel::from_options(options);
  } catch (const local::ort::OnnxEmbedError& error) {
    // This factory reports a failed build as a `RuntimeError`, which is why it does not use
    // `build_onnx_embed`. The Python error must be set before `throw_python_error` carries it out.
    set_error_text(PyExc_RuntimeError, error_message(error));
    throw_python_error();
  }
  // Returns the general embedding model object, so the caller does not get the members of
  // `OnnxEmbedModel`.
  return embedding_model_into_py(local::ort::embedding_model(std::move(model)));
}

}  // namespace

// Builds the same Python class as the constructor, with a given text encoder loader and thread
// count. The braces fill the settings by position, threads first, so the order of the struct's
// fields matters here.
Ref onnx_embed_model_with_encoder(PyObject* options, local::embed::TextEncoderLoader loader, unsigned threads) {
  const llm::EmbedOptions value = embed_options(options, onnx_embed_options_type, "OnnxEmbedOptions");
  return wrap(onnx_embed_model_type.get(), build_onnx_embed(value, exc::OnnxEmbedError, {threads, std::move(loader)}));
}

// Counterpart for the interpreter model: options check and error translation are those of
// `build_interp`, and the settings are again filled by position.
Ref onnx_interp_model_with_encoder(PyObject* options, local::embed::TextEncoderLoader loader, unsigned threads) {
  return build_interp(onnx_interp_model_type.get(), options, {threads, std::move(loader)});
}

void add_local_embed_entries(PyObject* module) {
  // `EmbeddingModel` is defined elsewhere, so its `local` factory is handed over as a function
  // pointer.
  install_local_embedding_factory(&embedding_local);
  // The response class is added too, though Python code does not construct it, so that it can be
  // imported for type checks and annotations.
  module_add_classes(module, {&diffusion_provider_type, &onnx_embed_model_type, &onnx_interp_model_type,
                              &interp_response_slot});
}

}  // namespace ploven::py
