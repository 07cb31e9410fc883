/*
 * Builds Python base classes whose methods raise until a subclass overrides them. A constant
 * description of each method (name, parameter, docstring) is a template argument, so
 * not_overridden and base_method turn it into an entry point and a method table entry. The spec
 * functions gather those entries with matching stub records into a ClassSpec, through base_spec.
 * The type slots hold the addresses of the spec functions, and add_abstract_model_bases hands the
 * slots to the module.
 */
#include "python/types/abc.h"

#include <string>

#include "python/abstract_base.h"
#include "python/add_classes.h"
#include "python/registry.h"

namespace ploven::py {

namespace {

// One method of a base: its name, its one parameter (nullptr for none) and its docstring (with the text
// signature).
struct BaseMethod {
  // Used for the method table, the signature that binds the arguments and the error text, so the
  // three agree.
  const char* name;
  // One pointer allows at most one parameter; a method with two would need a wider struct and
  // another branch in not_overridden.
  const char* param;
  // CPython takes the part before the "--" line as __text_signature__ and shows the rest as
  // __doc__, so the first line must keep that form.
  const char* doc;
};

// A PyMethodDef carries a bare function pointer with no data of its own, so each description gets
// its own instantiation, which knows its name at compile time. M is bound by reference, which
// requires an object with static storage.
template <const BaseMethod& M>
Ref not_overridden(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The bound values are dropped: binding runs for its errors alone, so a call with the wrong
  // arguments reports that before the missing override.
  if (M.param != nullptr) {
    const Param params[] = {{M.param}};
    bind<1>(Signature(M.name, params), args, nargs, kwnames);
  } else {
    bind<0>(Signature(M.name, {}), args, nargs, kwnames);
  }
  // For kGetModel the text is "subclass must override get_model()". The temporary string dies as
  // the exception unwinds, so the pointer must not be kept. Nothing is returned after this call,
  // which has to throw.
  throw_not_overridden((std::string("subclass must override ") + M.name + "()").c_str());
}

// Takes the name and docstring from the same description as the function, so an entry cannot be
// paired with another method's text.
template <const BaseMethod& M>
PyMethodDef base_method() {
  return method<not_overridden<M>>(M.name, M.doc);
}

// These descriptions are template arguments, so they must stay named constants at namespace scope;
// a temporary could not be passed in their place.
constexpr BaseMethod kLoad{"load", nullptr, "load($self)\n--\n\nLoad the model into memory / VRAM. Idempotent."};
constexpr BaseMethod kUnload{"unload", nullptr, "unload($self)\n--\n\nDrop the loaded model. Idempotent."};
constexpr BaseMethod kIsLoaded{"is_loaded", nullptr, "is_loaded($self)\n--\n\nWhether the model is currently loaded."};
constexpr BaseMethod kMemoryBytes{"memory_bytes", nullptr,
                                  "memory_bytes($self)\n--\n\n"
                                  "Approximate memory footprint in bytes (host RAM if `device()` is\n"
                                  "`'cpu'`, GPU VRAM otherwise)."};
constexpr BaseMethod kDevice{"device", nullptr,
                             "device($self)\n--\n\n"
                             "Return the device this model targets as a string: `'cpu'`, `'cuda:0'`,\n"
                             "`'metal'`, etc."};
constexpr BaseMethod kListModels{"list_models", nullptr,
                                 "list_models($self)\n--\n\n"
                                 "List all models. Should return a coroutine resolving to\n``list[ModelInfo]``."};
// The parameter name is written three times: here as param, in the docstring's signature and in
// the stub record of model_registry_spec. Nothing checks that they match, so rename them together.
constexpr BaseMethod kGetModel{"get_model", "_model_id",
                               "get_model($self, _model_id)\n--\n\n"
                               "Look up a model by id. Should return a coroutine resolving to an\n"
                               "optional ``ModelInfo``."};
constexpr BaseMethod kGenerateImage{"generate_image", "_request",
                                    "generate_image($self, _request)\n--\n\n"
                                    "Generate one or more images from a text prompt. Should return a\n"
                                    "coroutine resolving to an :class:`ImageResult`."};
constexpr BaseMethod kUpscaleImage{"upscale_image", "_request",
                                   "upscale_image($self, _request)\n--\n\n"
                                   "Upscale an existing image. Should return a coroutine resolving\n"
                                   "to an :class:`ImageResult`."};
constexpr BaseMethod kDefinition{"definition", nullptr,
                                 "definition($self)\n--\n\n"
                                 "Return the tool's [`ToolDefinition`] (name, description, JSON schema)."};
constexpr BaseMethod kExecute{"execute", "_arguments",
                              "execute($self, _arguments)\n--\n\n"
                              "Execute the tool with a JSON-serializable arguments object. Should\n"
                              "return a [`ToolOutput`] (or a value coercible into one)."};
constexpr BaseMethod kExtract{"extract", "_messages",
                              "extract($self, _messages)\n--\n\n"
                              "Extract a structured value, returning a [`StructuredResponse`]."};

// The steps shared by the bases: a subclassable class whose constructor takes no arguments. Both
// vectors are taken by value and moved into the spec.
ClassSpec base_spec(const char* name, const char* doc, std::vector<PyMethodDef> methods, stub::Records records) {
  ClassSpec s = subclassable_base_spec(name, doc, &argumentless_base_new);
  s.stub = std::move(records);
  // The constructor record goes in front, so callers list just their methods: LocalModel passes
  // five records and ends up with six. This has to follow the move above, which replaces the whole
  // list.
  s.stub.insert(s.stub.begin(), stub::constructor({}));
  s.methods = std::move(methods);
  return s;
}

// The spec is built on the first call and lives until the program ends, so the returned reference
// stays valid. The other spec functions work the same way.
const ClassSpec& local_model_spec() {
  // The method entries and the stub records are two separate lists; a method added to one needs
  // its counterpart in the other.
  static const ClassSpec spec = base_spec(
      "LocalModel",
      "LocalModel()\n--\n\n"
      "Base class for a model held in this process that can be loaded and unloaded.\n\n"
      "Subclass and override ``load`` and ``unload`` (and, optionally, ``is_loaded``,\n"
      "``memory_bytes`` and ``device``); the model manager drives such objects.",
      {base_method<kLoad>(), base_method<kUnload>(), base_method<kIsLoaded>(), base_method<kMemoryBytes>(),
       base_method<kDevice>()},
      {stub::method("load", {}, stub::any()), stub::method("unload", {}, stub::any()),
       stub::method("is_loaded", {}, stub::boolean()), stub::method("memory_bytes", {}, stub::optional(stub::integer())),
       stub::method("device", {}, stub::str())});
  return spec;
}

// The str type of _model_id appears in the stub alone: the base method binds the argument without
// converting it.
const ClassSpec& model_registry_spec() {
  static const ClassSpec spec = base_spec("ModelRegistry",
                                          "ModelRegistry()\n--\n\n"
                                          "Base class for a model-listing capability.",
                                          {base_method<kListModels>(), base_method<kGetModel>()},
                                          {stub::method("list_models", {}, stub::any()),
                                           stub::method("get_model", {{"_model_id", stub::str()}}, stub::any())});
  return spec;
}

// Both methods are typed as returning any value in the stub, while their docstrings ask for a
// coroutine.
const ClassSpec& image_model_spec() {
  static const ClassSpec spec = base_spec("ImageModel",
                                          "ImageModel()\n--\n\n"
                                          "Base class for image generation and upscaling.",
                                          {base_method<kGenerateImage>(), base_method<kUpscaleImage>()},
                                          {stub::method("generate_image", {{"_request", stub::object()}}, stub::any()),
                                           stub::method("upscale_image", {{"_request", stub::object()}}, stub::any())});
  return spec;
}

// Python sees this class as Tool, while its slot is named tool_base_type.
const ClassSpec& tool_spec() {
  static const ClassSpec spec = base_spec("Tool",
                                          "Tool()\n--\n\n"
                                          "Base class for a tool declared ahead of registration.",
                                          {base_method<kDefinition>(), base_method<kExecute>()},
                                          {stub::method("definition", {}, stub::own("ToolDefinition")),
                                           stub::method("execute", {{"_arguments", stub::object()}}, stub::any())});
  return spec;
}

// Other classes are named in the stub by their Python names, as strings, so renaming ChatMessage
// or StructuredResponse means changing them here too.
const ClassSpec& structured_output_spec() {
  static const ClassSpec spec = base_spec("StructuredOutput",
                                          "StructuredOutput()\n--\n\n"
                                          "Base class for typed extraction from messages.",
                                          {base_method<kExtract>()},
                                          {stub::method("extract",
                                                        {{"_messages", stub::sequence(stub::own("ChatMessage"))}},
                                                        stub::own("StructuredResponse"))});
  return spec;
}

}  // namespace

// The slots sit outside the unnamed namespace because abc.h declares them extern. Each takes a
// function's address, so naming a spec here does not build it.
TypeSlot local_model_type(&local_model_spec);
TypeSlot model_registry_type(&model_registry_spec);
TypeSlot image_model_type(&image_model_spec);
TypeSlot tool_base_type(&tool_spec);
TypeSlot structured_output_type(&structured_output_spec);

// StructuredResponse is added along with the bases because StructuredOutput.extract is declared to
// return it.
void add_abstract_model_bases(PyObject* module) {
  module_add_classes(module, {&tool_base_type, &local_model_type, &structured_output_type, &structured_response_type,
                              &model_registry_type, &image_model_type});
}

}  // namespace ploven::py
