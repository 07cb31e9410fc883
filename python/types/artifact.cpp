// The Python `Artifact`: one typed artifact (SVG, code block, markdown, mermaid, HTML, LaTeX, JSON or a
// custom payload), built by static factories and read through attributes.

#include "platform/codec/text.h"
#include "python/method_forms.h"
#include "python/types/classes.h"

namespace ploven::py {

namespace {

using llm::Artifact;
namespace artifact = llm::artifact;

// The same name feeds the repr, so both show one spelling.
Ref artifact_kind(const Artifact& value) { return to_python(value.kind_name()); }

// The one text every variant but json carries.
Ref artifact_content(const Artifact& value) {
  // Json is taken out before the visit because its content is a value tree, which becomes a Python
  // object instead of a string.
  if (const auto* json = value.get_if<artifact::Json>()) return json_to_py(json->content, Trust::Untrusted);
  return std::visit(
      [](const auto& variant) -> Ref {
        // Checked at compile time for each alternative. One whose content cannot be viewed as text
        // still compiles and reads as None, so a new variant of that sort gives no build error
        // here. The explicit Ref return type lets the two branches agree.
        if constexpr (requires { std::string_view(variant.content); }) {
          return to_python(std::string_view(variant.content));
        } else {
          // The visit is instantiated for Json as well, although that kind has already returned,
          // so this branch must compile for it.
          return none();
        }
      },
      value.value);
}

// Makes a getter for one optional text of one variant. The member pointer is a template argument,
// so the result is a plain function that computed can take by address. The member has to be a
// std::optional<std::string>.
template <class Variant, auto Member>
Ref optional_text(const Artifact& value) {
  const auto* variant = value.get_if<Variant>();
  // A different variant yields None: title read from a code block finds no Svg and stops here.
  return variant ? PyConv<std::optional<std::string>>::to_py(variant->*Member) : none();
}

// Kinds other than custom get a new empty dict on each read, not None, so callers can look up keys
// without testing the kind, and changing that dict does not touch the artifact.
Ref artifact_metadata(const Artifact& value) {
  const auto* custom = value.get_if<artifact::Custom>();
  return custom ? json_to_py(custom->metadata, Trust::Untrusted) : Ref::steal(PyDict_New());
}

// An artifact made with custom("chart", ...) has kind "custom" and custom_kind "chart"; for the
// other kinds this is None.
Ref artifact_custom_kind(const Artifact& value) {
  const auto* custom = value.get_if<artifact::Custom>();
  return custom ? to_python(std::string_view(custom->name)) : none();
}

// Shows the kind alone, so the length of the repr does not grow with the payload.
std::string artifact_repr(const Artifact& value) {
  return "Artifact(kind=" + codec::debug_quoted(value.kind_name()) + ")";
}

// The factories are static methods, so the first argument goes unused. They share one course:
// bind, convert each argument, move the values into a variant and wrap that in a new Python
// Artifact.
Ref svg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The false marks title as optional. The array is static because the constexpr signature refers
  // to it, and a constant expression may not point at an automatic variable.
  static constexpr Param params[] = {{"content"}, {"title", false}};
  static constexpr Signature signature("svg", params);
  auto bound = bind<2>(signature, args, nargs, kwnames);
  // Arguments are converted in signature order, so when several are wrong the error names the
  // first.
  std::string content = extract_string(bound[0], {"svg", "content"});
  auto title = PyConv<std::optional<std::string>>::from_py(bound[1], {"svg", "title"});
  // The inner braces fill the variant and the outer ones the Artifact around it.
  return PyConv<Artifact>::to_py({artifact::Svg{std::move(content), std::move(title)}});
}

Ref code_block(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"content"}, {"language", false}, {"filename", false}};
  static constexpr Signature signature("code_block", params);
  auto bound = bind<3>(signature, args, nargs, kwnames);
  std::string content = extract_string(bound[0], {"code_block", "content"});
  auto language = PyConv<std::optional<std::string>>::from_py(bound[1], {"code_block", "language"});
  auto filename = PyConv<std::optional<std::string>>::from_py(bound[2], {"code_block", "filename"});
  // CodeBlock takes language ahead of content, unlike the Python signature. Language and filename
  // have the same type, so swapping them would compile and silently exchange the two attributes.
  return PyConv<Artifact>::to_py({artifact::CodeBlock{std::move(language), std::move(content), std::move(filename)}});
}

// markdown, mermaid, html and latex: one text.
template <class Variant, const char* Name>
Ref text_artifact(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Each instantiation has its own array and signature, so the signature carries the name of the
  // factory that was called.
  static constexpr Param params[] = {{"content"}};
  static constexpr Signature signature(Name, params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  return PyConv<Artifact>::to_py({Variant{extract_string(bound[0], {Name, "content"})}});
}

// A string literal cannot be a template argument, but a named array with static storage can. These
// names go into the signature and the argument errors; the method table spells them out again and
// must match.
constexpr char kMarkdown[] = "markdown";
constexpr char kMermaid[] = "mermaid";
constexpr char kHtml[] = "html";
constexpr char kLatex[] = "latex";

// The value is converted here, so one that cannot become JSON fails in the factory and not when
// content is read. The artifact holds the converted value, not the Python object, so later changes
// to a passed dict do not reach it.
Ref json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"content"}};
  static constexpr Signature signature("json", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  return PyConv<Artifact>::to_py({artifact::Json{py_to_json(bound[0])}});
}

// The argument called kind is the inner tag, read back as custom_kind; the artifact's own kind
// stays "custom".
Ref custom(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"kind"}, {"content"}, {"metadata", false}};
  static constexpr Signature signature("custom", params);
  auto bound = bind<3>(signature, args, nargs, kwnames);
  std::string kind = extract_string(bound[0], {"custom", "kind"});
  std::string content = extract_string(bound[1], {"custom", "content"});
  // Without metadata a custom artifact carries an empty object.
  codec::Json metadata = bound[2] && bound[2] != Py_None ? py_to_json(bound[2]) : codec::Json(codec::JsonObject{});
  // The braces fill Custom by position. Kind and content are both strings, so exchanging them
  // would still compile.
  return PyConv<Artifact>::to_py({artifact::Custom{std::move(kind), std::move(content), std::move(metadata)}});
}

// Stub records for the factories alone; the attributes carry their stub types in the computed
// entries of artifact_class. A new factory needs a record here as well as an entry in the method
// table.
stub::Records artifact_stubs() {
  using namespace stub;
  const Type artifact = own("Artifact");
  Records records = {
      method("svg", {{"content", str()}, {"title", optional(str())}}, artifact),
      method("code_block", {{"content", str()}, {"language", optional(str())}, {"filename", optional(str())}}, artifact),
      method("json", {{"content", object()}}, artifact),
      method("custom", {{"kind", str()}, {"content", str()}, {"metadata", object()}}, artifact)};
  // The four factories built from text_artifact share one signature, so a loop over their names is
  // enough.
  for (const char* name : {"markdown", "mermaid", "html", "latex"}) records.push_back(method(name, {{"content", str()}}, artifact));
  return records;
}

// Attributes are computed by getters instead of mapped to members, because which members exist
// depends on the variant held.
const RecordClass<Artifact>& artifact_class() {
  // Designated initializers must follow the order in which RecordClass declares its members, so
  // new entries cannot go just anywhere.
  static const RecordClass<Artifact> c{
      .name = "Artifact",
      .doc = "A typed artifact extracted from or returned by a model.\n\n"
             "Models return SVG images, code blocks, markdown, mermaid diagrams, HTML, LaTeX, JSON values\n"
             "and custom payloads inline as text. This class lifts them into typed values, so that code can\n"
             "dispatch on them without parsing the assistant's text again.\n\n"
             "Read ``kind`` first, then the fields of that variant; fields that do not apply to the\n"
             "variant return None.\n\n"
             "Example::\n\n"
             "    for artifact in response.artifacts:\n"
             "        if artifact.kind == \"svg\":\n"
             "            render(artifact.content)\n"
             "        elif artifact.kind == \"code_block\":\n"
             "            print(artifact.language, artifact.content)",
      .fields = {computed<Artifact>("kind", &artifact_kind, stub::str(),
                                    "Discriminator string. One of:\n``\"svg\"``, ``\"code_block\"``, ``\"markdown\"``, "
                                    "``\"mermaid\"``, ``\"html\"``, ``\"latex\"``, ``\"json\"``, ``\"custom\"``."),
                 computed<Artifact>("content", &artifact_content, stub::any(),
                                    "The artifact's primary payload.\n\nA string for every kind but ``json``, whose "
                                    "content is a parsed Python value (dict / list / scalar)."),
                 computed<Artifact>("title", &optional_text<artifact::Svg, &artifact::Svg::title>, stub::optional(stub::str()),
                                    "Optional title for ``svg`` artifacts."),
                 computed<Artifact>("language", &optional_text<artifact::CodeBlock, &artifact::CodeBlock::language>,
                                    stub::optional(stub::str()),
                                    "Language hint for ``code_block`` artifacts."),
                 computed<Artifact>("filename", &optional_text<artifact::CodeBlock, &artifact::CodeBlock::filename>,
                                    stub::optional(stub::str()),
                                    "Filename hint for ``code_block`` artifacts."),
                 computed<Artifact>("metadata", &artifact_metadata, stub::any(),
                                    "Provider-specific metadata for ``custom`` artifacts. Empty for other variants."),
                 computed<Artifact>("custom_kind", &artifact_custom_kind, stub::optional(stub::str()),
                                    "The inner kind tag of ``custom`` artifacts.\nDistinct from ``kind``, which reads "
                                    "``\"custom\"`` for this variant.")},
      .repr_text = &artifact_repr,
      .methods = {static_method<svg>("svg", "svg(content, title=None)\n--\n\nBuild an SVG artifact."),
                  static_method<code_block>(
                      "code_block", "code_block(content, language=None, filename=None)\n--\n\nBuild a code block artifact."),
                  static_method<text_artifact<artifact::Markdown, kMarkdown>>(
                      "markdown", "markdown(content)\n--\n\nBuild a markdown artifact."),
                  static_method<text_artifact<artifact::Mermaid, kMermaid>>(
                      "mermaid", "mermaid(content)\n--\n\nBuild a mermaid diagram artifact."),
                  static_method<text_artifact<artifact::Html, kHtml>>("html", "html(content)\n--\n\nBuild an HTML artifact."),
                  static_method<text_artifact<artifact::Latex, kLatex>>("latex",
                                                                       "latex(content)\n--\n\nBuild a LaTeX artifact."),
                  static_method<json>("json", "json(content)\n--\n\nBuild a JSON artifact from a Python dict/list/value."),
                  static_method<custom>("custom", "custom(kind, content, metadata=None)\n--\n\nBuild a custom artifact "
                                                  "with an inner kind tag.")},
      .stub = artifact_stubs(),
  };
  return c;
}

}  // namespace

// Declared in classes.h, where PyConv<Artifact> names it: the factories above create their results
// through this slot.
TypeSlot artifact_type(&record_class_spec<Artifact, artifact_class>);

// An empty vector gives an empty list.
Ref artifacts_to_pylist(const std::vector<llm::Artifact>& artifacts) { return PyConv<std::vector<Artifact>>::to_py(artifacts); }

}  // namespace ploven::py
