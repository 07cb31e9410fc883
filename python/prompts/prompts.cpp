/*
 * Binds the prompt template, registry and file types to Python, together with the role enumeration
 * and the prompt exception. Each Python object holds its C++ value in a shared pointer beside a
 * borrow flag; methods that read an existing object take the flag shared, and those that change
 * one take it exclusively. Templates cross between containers and Python by copy, so a template
 * obtained from a registry or file is independent of its source. Rendering collects the keyword
 * arguments into variables first, then lets the C++ template or registry produce a chat message.
 */
#include "python/prompts/prompts.h"

#include <string>

#include "prompts/error.h"
#include "prompts/prompt_file.h"
#include "prompts/registry.h"
#include "python/add_classes.h"
#include "python/method_forms.h"
#include "python/prompts/prompt_values.h"
#include "python/registry.h"
#include "python/types/classes.h"

namespace ploven::py {

// One slot serves both the exception added to the module and the conversion of C++ prompt errors,
// so an `except` on the module's class catches the converted errors. The module attribute is
// called `PromptError`, which differs from the name given here.
ExceptionSlot prompt_exception = subsystem_exception("ploven.PromptException");

namespace {

using prompts::PromptTemplate;
using prompts::TemplateRole;

// ---- TemplateRole ----

const EnumSpec& template_role_spec() {
  // The numbers must match the C++ `TemplateRole` enumerators: `template_new` casts a member's
  // number to the enumerator, and `template_role` casts the enumerator back to find the member.
  static const EnumSpec spec{"TemplateRole",
                             "The role for a prompt template.\n\n"
                             "Maps to the chat ``Role`` produced when the template is rendered.",
                             {{"System", 0}, {"User", 1}, {"Assistant", 2}},
                             /*equals_int=*/true};
  return spec;
}

// ---- PromptTemplate ----

Instance<PromptTemplate>& template_instance(PyObject* self) {
  return *reinterpret_cast<Instance<PromptTemplate>*>(self);
}

// The first flag marks a parameter as required and the second as keyword-only, matching the `*` in
// the docstring: `PromptTemplate("Hi", role=r)` binds, while a second positional argument does
// not. The order fixes the `bound` indices in `template_new`.
constexpr Param kTemplateParams[] = {{"template"},
                                     {"role", false, true},
                                     {"name", false, true},
                                     {"description", false, true},
                                     {"version", false, true}};
constexpr Signature kTemplateSignature("PromptTemplate", kTemplateParams);

// `name` is the parameter's name for the error message, not the template's name.
std::optional<std::string> optional_string(PyObject* value, const char* name) {
  return extract_optional(value, [&](PyObject* v) { return extract_string(v, {"PromptTemplate", name}); });
}

Ref template_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<5> bound = bind_tuple<5>(kTemplateSignature, args, kwargs);
  std::string text = extract_string(bound[0], {"PromptTemplate", "template"});
  // Stays in force both when `role` is left out and when it is passed as None.
  TemplateRole role = TemplateRole::User;
  if (bound[1] != nullptr && bound[1] != Py_None) {
    role = static_cast<TemplateRole>(template_role_type.value_of(bound[1], {"PromptTemplate", "role"}));
  }
  auto name = optional_string(bound[2], "name");
  auto description = optional_string(bound[3], "description");
  auto version = optional_string(bound[4], "version");
  // A missing name or version is handed on as nullopt and settled by the template itself, whose
  // `name` and `version` are plain strings afterwards. Only the description can remain absent,
  // which is why its getter alone tests for a value.
  return wrap(type, std::make_shared<PromptTemplate>(std::move(text), role, std::move(name), std::move(description),
                                                     std::move(version)));
}

// Runs `read` on the template under a shared borrow. The guard is released only after `read` has
// returned, so the callback must hand back a finished Python object and not a reference into the
// template.
template <class Read>
Ref read_template(PyObject* self, Read read) {
  Instance<PromptTemplate>& instance = template_instance(self);
  BorrowFlag::Guard reading(instance.borrow, false);
  return read(*instance.value);
}

Ref template_text(PyObject* self) {
  return read_template(self, [](const PromptTemplate& t) { return to_python(t.text); });
}
Ref template_role(PyObject* self) {
  return read_template(self, [](const PromptTemplate& t) { return template_role_type.member(static_cast<int>(t.role)); });
}
Ref template_name(PyObject* self) {
  return read_template(self, [](const PromptTemplate& t) { return to_python(t.name); });
}
Ref template_description(PyObject* self) {
  return read_template(self, [](const PromptTemplate& t) { return t.description ? to_python(*t.description) : none(); });
}
Ref template_version(PyObject* self) {
  return read_template(self, [](const PromptTemplate& t) { return to_python(t.version); });
}

// Returns a new list made from the names stored in the template; the text is not scanned again
// here.
Ref template_variables(PyObject* self) {
  return read_template(self, [](const PromptTemplate& t) { return to_python_list(t.variables); });
}

// With no named parameters, each keyword becomes a variable: `render(user="Ann", template="x")`
// gives the two variables `user` and `template`.
constexpr Signature kRenderSignature("render", {}, /*var_keywords=*/true);

Ref template_render(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<0> bound = bind<0>(kRenderSignature, args, nargs, kwnames);
  // Converted before the borrow is taken, so a value that is not a str fails without touching the
  // template. A call without keywords may leave `extra_keywords` null, which gives an empty set of
  // variables.
  const prompts::Variables variables = variables_from_keywords(bound.extra_keywords.get());
  return read_template(self, [&](const PromptTemplate& t) { return PyConv<llm::ChatMessage>::to_py(t.render(variables)); });
}

Ref template_repr(PyObject* self) {
  return read_template(self, [](const PromptTemplate& t) {
    return to_python("PromptTemplate(name='" + t.name + "', role='" + std::string(prompts::role_text(t.role)) +
                     "', version='" + t.version + "')");
  });
}

const ClassSpec& template_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<PromptTemplate>(
        "PromptTemplate",
        "PromptTemplate(template, *, role=None, name=None, description=None, version=None)\n--\n\n"
        "A reusable prompt template with ``{{variable}}`` placeholders.");
    s.slots.push_back(constructor<template_new>());
    // `template_repr` returns a `Ref`, which does not fit the C signature of the slot, so it is
    // installed through the `unary_entry` wrapper.
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<template_repr>)});
    s.methods = {method<template_render>(
        "render", "render($self, **variables)\n--\n\nRender the template with the given keyword arguments.")};
    s.properties = {
        property<template_text>("template", "The raw template string."),
        property<template_role>("role", "The chat role."),
        property<template_name>("name", "The template name."),
        property<template_description>("description", "The optional description."),
        property<template_version>("version", "The version string."),
        property<template_variables>("variables", "The sorted list of variable names in this template."),
    };
    using namespace stub;
    s.stub = {constructor({{"template", str()},
                           {"role", optional(own("TemplateRole"))},
                           {"name", optional(str())},
                           {"description", optional(str())},
                           {"version", optional(str())}}),
              method("render", {{"variables", str()}}, own("ChatMessage")),
              attr("template", str()),
              attr("role", own("TemplateRole")),
              attr("name", str()),
              attr("description", optional(str())),
              attr("version", str()),
              attr("variables", list(str()))};
    return s;
  }();
  return spec;
}

// ---- PromptRegistry ----

using prompts::PromptRegistry;

Instance<PromptRegistry>& registry_instance(PyObject* self) {
  return *reinterpret_cast<Instance<PromptRegistry>*>(self);
}

constexpr Signature kRegistrySignature("PromptRegistry", {});

Ref registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The bound result has nothing in it; the call is there to reject arguments.
  bind_tuple<0>(kRegistrySignature, args, kwargs);
  return wrap(type, std::make_shared<PromptRegistry>());
}

// Copies the template into a Python object of its own. The result therefore stays valid after the
// caller's borrow ends and does not follow later changes to the container it came from.
Ref wrap_template(const PromptTemplate& prompt) {
  return wrap(prompt_template_type.get(), std::make_shared<PromptTemplate>(prompt));
}

// The reference points into the Python object, so it lasts only as long as `value` does. Both
// users, `registry_register` and `file_new`, copy from it at once.
const PromptTemplate& template_argument(PyObject* value, ArgName where) {
  return *expect_instance<PromptTemplate>(value, prompt_template_type.get(), where).value;
}

constexpr Param kRegisterParams[] = {{"name"}, {"template"}};
constexpr Signature kRegisterSignature("register", kRegisterParams);

// Stores a renamed copy. Registering a template named "a" under "b" puts a template named "b" in
// the registry, while the caller's object is still called "a".
Ref registry_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<2> bound = bind<2>(kRegisterSignature, args, nargs, kwnames);
  Instance<PromptRegistry>& registry = registry_instance(self);
  // Exclusive, because the registry is about to change. The insertion comes last, so an argument
  // of the wrong type leaves the registry as it was.
  BorrowFlag::Guard writing(registry.borrow, true);
  std::string name = extract_string(bound[0], {"register", "name"});
  PromptTemplate copy = template_argument(bound[1], {"register", "template"});
  // `insert` receives the template alone, so the name it is registered under has to be written
  // into the copy beforehand.
  copy.name = std::move(name);
  registry.value->insert(std::move(copy));
  return none();
}

constexpr Param kNameParam[] = {{"name"}};
constexpr Signature kGetSignature("get", kNameParam);

Ref registry_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound = bind<1>(kGetSignature, args, nargs, kwnames);
  Instance<PromptRegistry>& registry = registry_instance(self);
  BorrowFlag::Guard reading(registry.borrow, false);
  // Points into the registry, or is null when it has no template of that name. The copy in the
  // return expression is made before `reading` is released, so the pointer is not used after the
  // borrow.
  const PromptTemplate* latest = registry.value->latest(extract_string_view(bound[0], {"get", "name"}));
  return latest ? wrap_template(*latest) : none();
}

constexpr Param kRenderParams[] = {{"name"}};
// Here `name` is taken by the registry's own parameter, so a template variable called `name`
// cannot be supplied through this method. `PromptTemplate.render` has no named parameters and does
// accept one.
constexpr Signature kRegistryRenderSignature("render", kRenderParams, /*var_keywords=*/true);

Ref registry_render(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound = bind<1>(kRegistryRenderSignature, args, nargs, kwnames);
  // A view that owns no characters; `bound` keeps the argument for the rest of the call, and the
  // view is used until the render at the end.
  const std::string_view name = extract_string_view(bound[0], {"render", "name"});
  const prompts::Variables variables = variables_from_keywords(bound.extra_keywords.get());
  Instance<PromptRegistry>& registry = registry_instance(self);
  BorrowFlag::Guard reading(registry.borrow, false);
  return PyConv<llm::ChatMessage>::to_py(registry.value->render(name, variables));
}

Ref registry_list(PyObject* self) {
  Instance<PromptRegistry>& registry = registry_instance(self);
  BorrowFlag::Guard reading(registry.borrow, false);
  return to_python_list(registry.value->names());
}

constexpr Param kPathParam[] = {{"path"}};
constexpr Signature kFromFileSignature("from_file", kPathParam);
constexpr Signature kFromDirSignature("from_dir", kPathParam);
constexpr Signature kToFileSignature("to_file", kPathParam);

// A static method, so the first argument is unused and the result is a plain `PromptRegistry` even
// when called through a subclass. No borrow is needed, since Python cannot see the new registry
// before `wrap` returns it.
Ref registry_from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound = bind<1>(kFromFileSignature, args, nargs, kwnames);
  const auto path = extract_path(bound[0], {"from_file", "path"});
  return wrap(prompt_registry_type.get(), std::make_shared<PromptRegistry>(PromptRegistry::from_file(path)));
}

Ref registry_from_dir(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound = bind<1>(kFromDirSignature, args, nargs, kwnames);
  const auto path = extract_path(bound[0], {"from_dir", "path"});
  return wrap(prompt_registry_type.get(), std::make_shared<PromptRegistry>(PromptRegistry::from_dir(path)));
}

Ref registry_to_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound = bind<1>(kToFileSignature, args, nargs, kwnames);
  Instance<PromptRegistry>& registry = registry_instance(self);
  // Held across the path's __fspath__, which may call back into this registry.
  BorrowFlag::Guard reading(registry.borrow, false);
  // The path is converted before `to_file` is entered, so an argument of the wrong type raises
  // without any writing having begun.
  registry.value->to_file(extract_path(bound[0], {"to_file", "path"}));
  return none();
}

Ref registry_repr(PyObject* self) {
  Instance<PromptRegistry>& registry = registry_instance(self);
  BorrowFlag::Guard reading(registry.borrow, false);
  return to_python("PromptRegistry(templates=" + std::to_string(registry.value->size()) + ")");
}

const ClassSpec& registry_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<PromptRegistry>("PromptRegistry",
                                                "PromptRegistry()\n--\n\n"
                                                "A versioned registry for prompt templates.");
    s.slots.push_back(constructor<registry_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<registry_repr>)});
    s.methods = {
        method<registry_register>("register",
                                  "register($self, name, template)\n--\n\nRegister a template under the given name."),
        method<registry_get>("get", "get($self, name)\n--\n\nGet the latest version of a template by name."),
        method<registry_render>("render",
                                "render($self, name, **variables)\n--\n\nRender the latest version of the named template."),
        noargs_method<registry_list>("list", "list($self)\n--\n\nList all registered template names (sorted)."),
        static_method<registry_from_file>("from_file",
                                          "from_file(path)\n--\n\nLoad a registry from a YAML or JSON file."),
        static_method<registry_from_dir>("from_dir", "from_dir(path)\n--\n\nLoad all prompt files from a directory."),
        method<registry_to_file>("to_file",
                                 "to_file($self, path)\n--\n\nSave all registered prompts to a YAML or JSON file."),
    };
    using namespace stub;
    // Mirrors what `extract_path` accepts: a str, or a path-like object that yields a str. Bytes
    // paths are left out because they raise TypeError at run time.
    const Type path = union_of({str(), Type{"os.PathLike[builtins.str]", {"os"}}});
    s.stub = {constructor({}),
              method("register", {{"name", str()}, {"template", own("PromptTemplate")}}, none_type()),
              method("get", {{"name", str()}}, optional(own("PromptTemplate"))),
              method("render", {{"name", str()}, {"variables", str()}}, own("ChatMessage")),
              method("list", {}, list(str())),
              method("from_file", {{"path", path}}, own("PromptRegistry")),
              method("from_dir", {{"path", path}}, own("PromptRegistry")),
              method("to_file", {{"path", path}}, none_type())};
    return s;
  }();
  return spec;
}

// ---- PromptFile ----

using prompts::PromptFile;

Instance<PromptFile>& file_instance(PyObject* self) { return *reinterpret_cast<Instance<PromptFile>*>(self); }

constexpr Param kFileParams[] = {{"prompts", false}};
constexpr Signature kFileSignature("PromptFile", kFileParams);

Ref file_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<1> bound = bind_tuple<1>(kFileSignature, args, kwargs);
  auto file = std::make_shared<PromptFile>();
  // Leaving out `prompts` and passing None both give an empty file object.
  if (bound[0] != nullptr && bound[0] != Py_None) {
    for (const Ref& item : extract_sequence(bound[0], {"PromptFile", "prompts"})) {
      // Copies the template, so the same object listed twice becomes two separate entries. A wrong
      // item throws here, before the Python object exists, so no partly filled `PromptFile` can be
      // seen.
      file->prompts.push_back(template_argument(item.get(), {"PromptFile", "prompts"}));
    }
  }
  return wrap(type, std::move(file));
}

// Makes a new list of copies at each access. `file.prompts.append(t)` therefore changes only that
// temporary list and leaves the file's own templates alone.
Ref file_prompts(PyObject* self) {
  Instance<PromptFile>& file = file_instance(self);
  BorrowFlag::Guard reading(file.borrow, false);
  Ref list = checked(PyList_New(static_cast<Py_ssize_t>(file.value->prompts.size())));
  for (std::size_t i = 0; i < file.value->prompts.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence `release()`. The list was created at its
    // full size with empty slots, and the borrow keeps the vector from changing, so each slot is
    // filled exactly once. If a copy throws midway, the list can still be destroyed, because
    // Python accepts empty slots there.
    PyList_SET_ITEM(list.get(), i, wrap_template(file.value->prompts[i]).release());
  }
  return list;
}

Ref file_init(PyObject* self) {
  Instance<PromptFile>& file = file_instance(self);
  // Exclusive, because the templates are updated in place while other methods of this object read
  // them.
  BorrowFlag::Guard writing(file.borrow, true);
  file.value->init();
  return none();
}

Ref file_repr(PyObject* self) {
  Instance<PromptFile>& file = file_instance(self);
  BorrowFlag::Guard reading(file.borrow, false);
  return to_python("PromptFile(prompts=" + std::to_string(file.value->prompts.size()) + ")");
}

const ClassSpec& file_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<PromptFile>("PromptFile",
                                            "PromptFile(prompts=None)\n--\n\n"
                                            "A serializable collection of prompt templates.");
    s.slots.push_back(constructor<file_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<file_repr>)});
    s.methods = {noargs_method<file_init>(
        "init", "init($self)\n--\n\nRe-extract cached variable lists on every contained template.")};
    s.properties = {property<file_prompts>("prompts", "The prompt templates contained in this file.")};
    using namespace stub;
    s.stub = {constructor({{"prompts", optional(sequence(own("PromptTemplate")))}}),
              attr("prompts", list(own("PromptTemplate"))),
              method("init", {}, none_type())};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot prompt_template_type(&template_spec);
TypeSlot prompt_registry_type(&registry_spec);
TypeSlot prompt_file_type(&file_spec);
EnumSlot template_role_type(&template_role_spec);

// Adds the Python names only. Converting C++ prompt errors is set up separately by
// `register_prompt_error_conversion`, which uses the same exception slot.
void add_prompt_entries(PyObject* module) {
  module_add_enum(module, template_role_type);
  module_add_classes(module, {&prompt_template_type, &prompt_file_type, &prompt_registry_type});
  module_add_exception(module, "PromptError", prompt_exception);
}

void register_prompt_error_conversion() { register_subsystem_error<prompts::PromptError>(prompt_exception); }

}  // namespace ploven::py
