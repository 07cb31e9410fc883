// The tool-input schema builders: JSON Schema fragments that declare an argument to be a reference to
// stored content of a given kind, as plain dicts (keys sorted, as the module's JSON objects hold them).
// Pure functions.

#include "llm/types/tool.h"
#include "python/add_classes.h"
#include "python/content/content.h"
#include "python/convert.h"
#include "python/registry.h"

namespace ploven::py {

namespace {

using llm::ContentKind;

// Turns Python arguments into JSON Schema dicts. Each builder binds its arguments, converts them
// to engine types, lets the engine compose the JSON and passes the result through one converter
// back to Python. The general object builder and the six shorthands meet in required_object; a
// shorthand fixes the kind as a template argument and passes no extra properties. Registration
// picks the first two entries of the function table by index and treats the rest as one group, so
// the order of the table matters.
Ref schema_to_py(const codec::Json& schema) { return json_to_py(schema, Trust::Untrusted); }

constexpr Param kPropertyParams[] = {{"kind"}, {"description"}};
constexpr Signature kPropertySignature("content_ref_property", kPropertyParams);

Ref content_ref_property(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<2>(kPropertySignature, args, nargs, kwnames);
  // The kind is converted before the description, so when both are wrong the error names the kind.
  const ContentKind kind = PyConv<ContentKind>::from_py(bound[0], {nullptr, "kind"});
  const std::string description = extract_string(bound[1], {nullptr, "description"});
  return schema_to_py(llm::content_ref_property(kind, description));
}

// Expects callers to have checked the name already, since it is converted last here. The extra
// argument may be null or None, and both mean no companion fields.
Ref required_object(PyObject* name_value, ContentKind kind, PyObject* description_value, PyObject* extra) {
  const std::string description = extract_string(description_value, {nullptr, "description"});
  codec::JsonObject properties;
  if (extra != nullptr && extra != Py_None) {
    // Subclasses of dict pass this check too; any other mapping is refused with an error that
    // names extra_properties.
    if (!PyDict_Check(extra)) throw_wrong_type({nullptr, "extra_properties"}, "dict", extra);
    // The converted object is a temporary, so its members are moved out instead of copied.
    properties = std::move(py_dict_to_json_object(extra).as_object());
  }
  const std::string name = extract_string(name_value, {nullptr, "name"});
  // Hands the properties over to the engine, which adds the content reference to them; the local
  // object must not be used afterwards.
  return schema_to_py(llm::content_ref_required_object(name, kind, description, std::move(properties)));
}

// The two flags make extra_properties optional and keyword-only; the three parameters before it
// are required and may be positional.
constexpr Param kObjectParams[] = {{"name"}, {"kind"}, {"description"}, {"extra_properties", false, true}};
constexpr Signature kObjectSignature("content_ref_required_object", kObjectParams);

Ref content_ref_required_object(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<4>(kObjectSignature, args, nargs, kwnames);
  // The result is dropped, as the call only checks the type. It makes errors come up in parameter
  // order: name, kind, description, then extra_properties. Without it a wrong name would be
  // reported after all the others, because required_object converts it last.
  extract_string(bound[0], {nullptr, "name"});
  const ContentKind kind = PyConv<ContentKind>::from_py(bound[1], {nullptr, "kind"});
  extract_string(bound[2], {nullptr, "description"});
  return required_object(bound[0], kind, bound[2], bound[3]);
}

constexpr Param kSugarParams[] = {{"name"}, {"description"}};

// The kind is fixed at compile time, while the signature comes in as an argument because it
// carries the name of the Python function being called.
template <ContentKind Kind>
Ref sugar(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<2>(signature, args, nargs, kwnames);
  // Checks the name ahead of the description, which required_object converts first.
  extract_string(bound[0], {nullptr, "name"});
  return required_object(bound[0], Kind, bound[1], nullptr);
}

// The shorthands share one parameter table, so their signatures differ in the function name alone.
constexpr Signature kImageSignature("image_input", kSugarParams);
constexpr Signature kAudioSignature("audio_input", kSugarParams);
constexpr Signature kVideoSignature("video_input", kSugarParams);
constexpr Signature kFileSignature("file_input", kSugarParams);
constexpr Signature kThreeDSignature("three_d_input", kSugarParams);
constexpr Signature kCadSignature("cad_input", kSugarParams);

Ref image_input(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) { return sugar<ContentKind::Image>(kImageSignature, a, n, k); }
Ref audio_input(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) { return sugar<ContentKind::Audio>(kAudioSignature, a, n, k); }
Ref video_input(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) { return sugar<ContentKind::Video>(kVideoSignature, a, n, k); }
// The generic file input declares the Document kind, not Other.
Ref file_input(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) { return sugar<ContentKind::Document>(kFileSignature, a, n, k); }
Ref three_d_input(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return sugar<ContentKind::ThreeDModel>(kThreeDSignature, a, n, k);
}
Ref cad_input(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) { return sugar<ContentKind::Cad>(kCadSignature, a, n, k); }

PyMethodDef kFunctions[] = {
    method<content_ref_property>(
        "content_ref_property",
        "content_ref_property(kind, description)\n--\n\n"
        "Build a JSON Schema property fragment for a content-reference input.\n\n"
        "Returns a dict of the form\n"
        "``{\"description\": description, \"type\": \"string\", \"x-ploven-content-ref\": {\"kind\": <wire name>}}``,\n"
        "ready to be embedded inside an object-typed schema's `properties` map."),
    method<content_ref_required_object>(
        "content_ref_required_object",
        "content_ref_required_object(name, kind, description, *, extra_properties=None)\n--\n\n"
        "Build a complete object-typed JSON Schema declaring a single required\n"
        "content-reference input ``name`` plus optional companion fields.\n\n"
        "``extra_properties`` is an optional dict of additional schema properties\n"
        "(already JSON-Schema-shaped) to merge alongside the content reference.\n"
        "Extra properties are never required."),
    method<image_input>("image_input",
                        "image_input(name, description)\n--\n\n"
                        "Schema declaring a single required image input. Sugar over\n"
                        "``content_ref_required_object`` with ``kind=ContentKind.Image``."),
    method<audio_input>("audio_input", "audio_input(name, description)\n--\n\nSchema declaring a single required audio input."),
    method<video_input>("video_input", "video_input(name, description)\n--\n\nSchema declaring a single required video input."),
    method<file_input>("file_input",
                       "file_input(name, description)\n--\n\nSchema declaring a single required generic-file / document input."),
    method<three_d_input>("three_d_input",
                          "three_d_input(name, description)\n--\n\nSchema declaring a single required 3D-model input."),
    method<cad_input>("cad_input", "cad_input(name, description)\n--\n\nSchema declaring a single required CAD-file input."),
};

}  // namespace

void add_content_store_entries(PyObject* module) {
  // Registers the classes of the content area along with the functions, including the store and
  // the byte iterator, which the schema builders themselves do not use.
  module_add_classes(module, {&content_kind_type, &content_handle_type, &content_store_type, &async_byte_iter_type});
  using namespace stub;
  const Type schema = dict(str(), any());
  const Type kind = own("ContentKind");
  // The index has to match the position in kFunctions, as the stub given here describes the entry
  // at that place.
  module_add_function(module, kFunctions[0], {function({{"kind", kind}, {"description", str()}}, schema)});
  module_add_function(module, kFunctions[1],
                      {function({{"name", str()},
                                 {"kind", kind},
                                 {"description", str()},
                                 {"extra_properties", optional(dict(str(), any()))}},
                                schema)});
  // Covers the shorthands, which all take a name and a description. With eight entries in the
  // table, i runs from 2 to 7, from image_input to cad_input. An entry with other parameters would
  // get a wrong stub if it were added to this range.
  for (std::size_t i = 2; i < std::size(kFunctions); ++i) {
    module_add_function(module, kFunctions[i], {function({{"name", str()}, {"description", str()}}, schema)});
  }
}

}  // namespace ploven::py
