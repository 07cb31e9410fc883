// The provider-defaults records and `LlmProviderDefaults` with its builders and `extract`.

#include "python/model/defaults.h"

#include "llm/types/compute_codec.h"
#include "platform/codec/json_reader.h"
#include "python/add_classes.h"
#include "python/bind/asyncio.h"
#include "python/convert.h"
#include "python/error.h"
#include "python/model/model.h"
#include "python/registry.h"
#include "python/types/classes.h"

namespace ploven::py {

namespace {

using Hook = std::optional<HeldObject>;

// Omitted and None both become an empty hook. Nothing checks that the value can be called, which
// lets the same helper hold a response-format dict as well as a function. The object is kept
// through a shared pointer, so bags copied from one another refer to the same Python object.
Hook hook_argument(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return HeldObject{std::make_shared<const Ref>(Ref::borrow(value))};
}

// An empty hook reads back as None, the counterpart of `hook_argument`, which turns None into an
// empty hook.
Ref hook_value(const Hook& hook) { return hook ? hook->object->clone() : none(); }

// Lower case on purpose of the repr format: a set hook shows as `has_before_request=true`, not as
// Python's `True`.
const char* flag(bool set) { return set ? "true" : "false"; }

// ---- BaseProviderDefaults ----

struct BaseValue {
  Hook before_request;
};

// The cast is unchecked, so `self` must be of a class built with `instance_spec<BaseValue>`. The
// reference is mutable because the setters write straight into the object's value.
BaseValue& base_of(PyObject* self) { return *reinterpret_cast<Instance<BaseValue>*>(self)->value; }

constexpr Param kBaseParams[] = {{"before_request", false}};
constexpr Signature kBaseSignature("BaseProviderDefaults", kBaseParams);

Ref base_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(kBaseSignature, args, kwargs);
  return wrap(type, std::make_shared<BaseValue>(BaseValue{hook_argument(bound[0])}));
}

Ref base_before_request(PyObject* self) { return hook_value(base_of(self).before_request); }
// Assigning None clears the hook. Bags that took the old hook from this object earlier hold their
// own copy of it and are not changed.
void set_base_before_request(PyObject* self, PyObject* value) { base_of(self).before_request = hook_argument(value); }
Ref base_repr(PyObject* self) {
  return to_python(std::string_view(std::string("BaseProviderDefaults(has_before_request=") +
                                    flag(base_of(self).before_request.has_value()) + ")"));
}

const ClassSpec& base_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<BaseValue>(
        "BaseProviderDefaults",
        "BaseProviderDefaults(before_request=None)\n--\n\n"
        "Universal provider defaults applicable to any provider role.\n\n"
        "``before_request`` is a coroutine function receiving the engine method name (such as\n"
        "\"complete\" or \"text_to_speech\") and a mutable dict view of the request, which it may change\n"
        "in place.\n\n"
        "Example:\n```text\n >>> async def stamp(method, request):\n ...     request.setdefault(\"metadata\", {})"
        "[\"trace_id\"] = \"abc\"\n >>> defaults = BaseProviderDefaults(before_request=stamp)\n```");
    // Python code may subclass the class. That is why the constructor passes the `type` it was
    // given on to `wrap` and does not name `base_type`: a subclass call has to produce an instance
    // of the subclass.
    s.flags = Py_TPFLAGS_BASETYPE;
    s.slots.push_back(constructor<base_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<base_repr>)});
    s.properties = {property<base_before_request, set_base_before_request>(
        "before_request", "The configured ``before_request`` hook, if any.")};
    using namespace stub;
    s.stub = {constructor({{"before_request", object()}}), attr("before_request", any())};
    return s;
  }();
  return spec;
}

TypeSlot base_type(&base_spec);

/// The hook of a `BaseProviderDefaults` argument (None: `none_means_empty`, else refused).
Hook base_argument(PyObject* value, ArgName where, bool none_means_empty) {
  // A null pointer is empty in both modes. The constructors pass true, so `base=None` equals
  // leaving it out; the setters pass false, so assigning None is a type error.
  if (value == nullptr || (none_means_empty && value == Py_None)) return std::nullopt;
  // What is taken is the hook, not the bag. After `r = VideoProviderDefaults(base=b)`, setting
  // `b.before_request` to another function leaves `r` with the hook that `b` had at construction.
  return expect_instance<BaseValue>(value, base_type.get(), where).value->before_request;
}

// Since the holders store just the hook, reading their `base` builds a new plain
// `BaseProviderDefaults` each time. Setting `r.base.before_request = f` therefore changes a
// temporary; to change `r`, assign a whole bag to `r.base`. For the same reason a subclass
// instance passed as `base` does not come back.
Ref new_base(const Hook& hook) { return wrap(base_type.get(), std::make_shared<BaseValue>(BaseValue{hook})); }

// ---- the role bags and the embedding bag ----

struct RoleValue {
  // The hook taken out of the `base` bag; empty both when no bag was given and when the bag had no
  // hook.
  Hook base;
  // The role's own hook, kept apart from the one in `base` so that `role_hooks` can report both.
  Hook before;
};

RoleValue& role_of(PyObject* self) { return *reinterpret_cast<Instance<RoleValue>*>(self)->value; }

constexpr Param kRoleParams[] = {{"base", false}, {"before", false}};

template <const char* Name>
Ref role_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // One signature per instantiation, so that an argument error names the class being constructed
  // though all role classes share the parameter table.
  static constexpr Signature signature(Name, kRoleParams);
  const Bound<2> bound = bind_tuple<2>(signature, args, kwargs);
  // Braced initialisation runs from left to right: `base` is checked before `before` is taken.
  RoleValue value{base_argument(bound[0], {nullptr, "base"}, true), hook_argument(bound[1])};
  return wrap(type, std::make_shared<RoleValue>(std::move(value)));
}

Ref role_base(PyObject* self) { return new_base(role_of(self).base); }
// None is refused here although the constructor accepts it. Assigning `BaseProviderDefaults()` is
// the way to empty the base hook.
void set_role_base(PyObject* self, PyObject* value) { role_of(self).base = base_argument(value, {nullptr, "value"}, false); }
Ref role_before(PyObject* self) { return hook_value(role_of(self).before); }
void set_role_before(PyObject* self, PyObject* value) { role_of(self).before = hook_argument(value); }

// Reports the role's own hook and says nothing of the base one: a `VideoProviderDefaults` with
// just a base hook shows as `VideoProviderDefaults(has_before=false)`.
template <const char* Name>
Ref role_repr(PyObject* self) {
  return to_python(std::string_view(std::string(Name) + "(has_before=" + flag(role_of(self).before.has_value()) + ")"));
}

// Each pair of name and doc has its own static spec, hence its own Python type, while the stored
// value is `RoleValue` for all of them. `role_hooks` relies on that common layout.
template <const char* Name, const char* Doc>
const ClassSpec& role_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<RoleValue>(Name, Doc);
    s.flags = Py_TPFLAGS_BASETYPE;
    s.slots.push_back(constructor<role_new<Name>>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<role_repr<Name>>)});
    s.properties = {property<role_base, set_role_base>("base"), property<role_before, set_role_before>("before")};
    using namespace stub;
    s.stub = {constructor({{"base", optional(own("BaseProviderDefaults"))}, {"before", object()}}),
              attr("base", own("BaseProviderDefaults")), attr("before", any())};
    return s;
  }();
  return spec;
}

// One class per compute role, alike but for the name; the docstring is the text signature alone.
#define PLOVEN_ROLE(Ident)                                                    \
  constexpr char k##Ident##Name[] = #Ident;                                   \
  constexpr char k##Ident##Doc[] = #Ident "(base=None, before=None)\n--\n\n"; \
  TypeSlot Ident##_type(&role_spec<k##Ident##Name, k##Ident##Doc>);

// Each line defines the name, the docstring and a type slot called after the class with `_type`
// appended. A new role also has to be added to the list in `role_hooks`, or its bags are refused
// there, and to `add_provider_defaults_entries`, or Python cannot see the class.
PLOVEN_ROLE(AudioSpeechProviderDefaults)
PLOVEN_ROLE(AudioMusicProviderDefaults)
PLOVEN_ROLE(VoiceCloningProviderDefaults)
PLOVEN_ROLE(ImageGenerationProviderDefaults)
PLOVEN_ROLE(ImageUpscaleProviderDefaults)
PLOVEN_ROLE(VideoProviderDefaults)
PLOVEN_ROLE(TranscriptionProviderDefaults)
PLOVEN_ROLE(ThreeDProviderDefaults)
PLOVEN_ROLE(BackgroundRemovalProviderDefaults)
#undef PLOVEN_ROLE

struct EmbeddingValue {
  Hook base;
};

EmbeddingValue& embedding_of(PyObject* self) { return *reinterpret_cast<Instance<EmbeddingValue>*>(self)->value; }

constexpr Param kEmbeddingParams[] = {{"base", false}};
constexpr Signature kEmbeddingSignature("EmbeddingProviderDefaults", kEmbeddingParams);

Ref embedding_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(kEmbeddingSignature, args, kwargs);
  return wrap(type, std::make_shared<EmbeddingValue>(EmbeddingValue{base_argument(bound[0], {nullptr, "base"}, true)}));
}
Ref embedding_base(PyObject* self) { return new_base(embedding_of(self).base); }
void set_embedding_base(PyObject* self, PyObject* value) {
  // Like the role bags, this keeps the hook of the given bag and refuses None.
  embedding_of(self).base = base_argument(value, {nullptr, "value"}, false);
}
Ref embedding_repr(PyObject*) { return to_python(std::string_view("EmbeddingProviderDefaults()")); }

const ClassSpec& embedding_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<EmbeddingValue>(
        "EmbeddingProviderDefaults",
        "EmbeddingProviderDefaults(base=None)\n--\n\n"
        "Embedding-role defaults. It only carries the universal base bag; the embedding role has no\n"
        "hook of its own.");
    s.flags = Py_TPFLAGS_BASETYPE;
    s.slots.push_back(constructor<embedding_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<embedding_repr>)});
    s.properties = {property<embedding_base, set_embedding_base>("base")};
    using namespace stub;
    s.stub = {constructor({{"base", optional(own("BaseProviderDefaults"))}}), attr("base", own("BaseProviderDefaults"))};
    return s;
  }();
  return spec;
}

TypeSlot embedding_type(&embedding_spec);

// ---- ProviderDefaults ----

PyCompletionDefaults& completion_of(PyObject* self) {
  return *reinterpret_cast<Instance<PyCompletionDefaults>*>(self)->value;
}

std::vector<llm::ToolDefinition> tools_argument(PyObject* value, ArgName where) {
  return PyConv<std::vector<llm::ToolDefinition>>::from_py(value, where);
}

constexpr Param kCompletionParams[] = {
    {"base", false}, {"system_prompt", false}, {"tools", false}, {"response_format", false}, {"before_model", false}};
constexpr Signature kCompletionSignature("ProviderDefaults", kCompletionParams);

// Fills the bag field by field in parameter order and wraps it last. If a conversion throws
// midway, the shared pointer frees the partly filled bag and Python never sees it.
Ref completion_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<5> bound = bind_tuple<5>(kCompletionSignature, args, kwargs);
  auto bag = std::make_shared<PyCompletionDefaults>();
  bag->before_request = base_argument(bound[0], {nullptr, "base"}, true);
  bag->system_prompt = PyConv<std::optional<std::string>>::from_py(bound[1], {nullptr, "system_prompt"});
  // Omitted or None leaves the list empty, so there is no difference between no default tools and
  // an empty list: both show `tools_len=0`.
  if (bound[2] != nullptr && bound[2] != Py_None) bag->tools = tools_argument(bound[2], {nullptr, "tools"});
  // Kept as the Python object it is, without a check. The conversion to JSON happens in
  // `engine_provider_defaults`, so a value that has no JSON form is accepted here and raises
  // there.
  bag->response_format = hook_argument(bound[3]);
  bag->before_model = hook_argument(bound[4]);
  return wrap(type, std::move(bag));
}

// The `base` property is backed by `before_request`, the one thing a base bag carries. The
// returned object is new, so changes to it do not reach this bag.
Ref completion_base(PyObject* self) { return new_base(completion_of(self).before_request); }
void set_completion_base(PyObject* self, PyObject* value) {
  completion_of(self).before_request = base_argument(value, {nullptr, "value"}, false);
}
Ref completion_system_prompt(PyObject* self) { return PyConv<std::optional<std::string>>::to_py(completion_of(self).system_prompt); }
void set_completion_system_prompt(PyObject* self, PyObject* value) {
  completion_of(self).system_prompt = PyConv<std::optional<std::string>>::from_py(value, {nullptr, "value"});
}
// The list is converted from the stored definitions on each read. Appending to `defaults.tools`
// alters that list and not the bag; assign a complete list to change the tools.
Ref completion_tools(PyObject* self) { return PyConv<std::vector<llm::ToolDefinition>>::to_py(completion_of(self).tools); }
void set_completion_tools(PyObject* self, PyObject* value) { completion_of(self).tools = tools_argument(value, {nullptr, "value"}); }
Ref completion_response_format(PyObject* self) { return hook_value(completion_of(self).response_format); }
void set_completion_response_format(PyObject* self, PyObject* value) {
  completion_of(self).response_format = hook_argument(value);
}
Ref completion_before_model(PyObject* self) { return hook_value(completion_of(self).before_model); }
void set_completion_before_completion(PyObject* self, PyObject* value) {
  completion_of(self).before_model = hook_argument(value);
}

// A bag with a prompt and two tools reads `ProviderDefaults(has_system_prompt=true, tools_len=2,
// has_response_format=false, has_before_model=false)`. The prompt's text stays out of it, and the
// base hook is not mentioned.
std::string completion_repr_text(const PyCompletionDefaults& bag) {
  return std::string("ProviderDefaults(has_system_prompt=") + flag(bag.system_prompt.has_value()) +
         ", tools_len=" + std::to_string(bag.tools.size()) + ", has_response_format=" +
         flag(bag.response_format.has_value()) + ", has_before_model=" + flag(bag.before_model.has_value()) + ")";
}
Ref completion_repr(PyObject* self) { return to_python(std::string_view(completion_repr_text(completion_of(self)))); }

const ClassSpec& completion_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<PyCompletionDefaults>(
        "ProviderDefaults",
        "ProviderDefaults(base=None, system_prompt=None, tools=None, response_format=None, before_model=None)\n--\n\n"
        "Completion-role defaults.\n\n"
        "Carries the universal base bag plus the completion fields: a default system prompt (prepended\n"
        "when the request has none), default tools (appended to the request's tools; the request's own\n"
        "entries win on a name clash), a default response format (used when the request has none) and the\n"
        "typed completion hook. All fields are read/write after construction.\n\n"
        "Example:\n```text\n >>> async def tag(request):\n ...     request.setdefault(\"metadata\", {})[\"origin\"] = "
        "\"ploven-py\"\n >>> defaults = ProviderDefaults(system_prompt=\"Be brief.\", before_model=tag)\n```");
    s.flags = Py_TPFLAGS_BASETYPE;
    s.slots.push_back(constructor<completion_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<completion_repr>)});
    s.properties = {
        property<completion_base, set_completion_base>("base", "The universal base defaults bag."),
        property<completion_system_prompt, set_completion_system_prompt>("system_prompt", "Default system prompt, if set."),
        property<completion_tools, set_completion_tools>("tools", "Default tool definitions."),
        property<completion_response_format, set_completion_response_format>("response_format",
                                                                             "Default response-format dict, if set."),
        property<completion_before_model>("before_model", "Typed completion-level ``before_model`` hook, if set."),
        PyGetSetDef{"before_completion", nullptr, &setter_entry<set_completion_before_completion>, nullptr, nullptr},
    };
    using namespace stub;
    s.stub = {constructor({{"base", optional(own("BaseProviderDefaults"))},
                           {"system_prompt", optional(str())},
                           {"tools", optional(sequence(own("ToolDefinition")))},
                           {"response_format", object()},
                           {"before_model", object()}}),
              attr("base", own("BaseProviderDefaults")),
              attr("system_prompt", optional(str())),
              attr("tools", list(own("ToolDefinition"))),
              attr("response_format", any()),
              attr("before_model", any()),
              attr("before_completion", any())};
    return s;
  }();
  return spec;
}

TypeSlot completion_type(&completion_spec);

// ---- LlmProviderDefaults ----

LlmDefaultsValue& llm_of(PyObject* self) { return *reinterpret_cast<Instance<LlmDefaultsValue>*>(self)->value; }

// Returns the bag by value. The wrapper thus owns a copy, and later assignments to the
// `ProviderDefaults` that was passed in do not affect it. Null counts as an empty bag in both
// modes, None just where the caller allows it.
PyCompletionDefaults defaults_argument(PyObject* value, ArgName where, bool none_means_empty) {
  if (value == nullptr || (none_means_empty && value == Py_None)) return {};
  return *expect_instance<PyCompletionDefaults>(value, completion_type.get(), where).value;
}

constexpr Param kLlmParams[] = {{"inner"}, {"defaults", false}};
constexpr Signature kLlmSignature("LlmProviderDefaults", kLlmParams);

Ref llm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<2> bound = bind_tuple<2>(kLlmSignature, args, kwargs);
  expect_model(bound[0], {nullptr, "inner"});
  auto value = std::make_shared<LlmDefaultsValue>();
  // Takes a reference of its own, since the bound argument is borrowed from the caller. The model
  // is kept as a Python object because `model_id`, `provider_id` and `inner` read it as such;
  // `extract` asks for its engine form when it needs one.
  value->inner = std::make_shared<const Ref>(Ref::borrow(bound[0]));
  value->defaults = defaults_argument(bound[1], {nullptr, "defaults"}, true);
  return wrap(type, std::move(value));
}

// Declared ahead of its definition to break a circle: the spec's table names the builder methods,
// the builders use `llm_clone`, and `llm_clone` needs `llm_type`.
const ClassSpec& llm_spec();
TypeSlot llm_type(&llm_spec);

/// A new plain `LlmProviderDefaults` over the receiver's model with `change` applied to a copy of its bag.
template <class Change>
Ref llm_clone(PyObject* self, Change change) {
  // The inner model is shared between receiver and clone, while the bag is copied. `change` runs
  // once, on the copy and before it is wrapped, so the receiver stays as it was and builder calls
  // can be chained or branched from a common start.
  const LlmDefaultsValue& held = llm_of(self);
  auto value = std::make_shared<LlmDefaultsValue>(LlmDefaultsValue{held.inner, held.defaults});
  change(value->defaults);
  return wrap(llm_type.get(), std::move(value));
}

// Binds the single required parameter of a builder. The returned pointer is borrowed from the
// caller's arguments: it is good for the duration of the method call, and whoever wants to keep
// the object has to take a reference, as `hook_argument` does.
template <const char* Name>
PyObject* one_argument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* param) {
  const Param params[] = {{param}};
  return bind<1>(Signature(Name, params), args, nargs, kwnames)[0];
}

// Named arrays so that they can serve as the template argument of `one_argument`, which puts the
// method's name into its signature.
constexpr char kWithSystemPrompt[] = "with_system_prompt";
constexpr char kWithTools[] = "with_tools";
constexpr char kWithResponseFormat[] = "with_response_format";
constexpr char kWithBeforeRequest[] = "with_before_request";
constexpr char kWithBeforeModel[] = "with_before_model";
constexpr char kWithDefaults[] = "with_defaults";

Ref with_system_prompt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The argument is converted before the clone is made, so a wrong type raises without a new
  // object. The other builders keep the same order.
  std::string prompt =
      extract_string(one_argument<kWithSystemPrompt>(args, nargs, kwnames, "system_prompt"), {nullptr, "system_prompt"});
  // Moving out of a captured local is fine because `llm_clone` calls the function exactly once,
  // before this frame ends.
  return llm_clone(self, [&](PyCompletionDefaults& bag) { bag.system_prompt = std::move(prompt); });
}
Ref with_tools(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The new list takes the place of the old one and is not added to it: after
  // `.with_tools([a]).with_tools([b])` the bag holds `b` alone.
  auto tools = tools_argument(one_argument<kWithTools>(args, nargs, kwnames, "tools"), {nullptr, "tools"});
  return llm_clone(self, [&](PyCompletionDefaults& bag) { bag.tools = std::move(tools); });
}
Ref with_response_format(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Passing None gives a clone without a default format. The argument itself cannot be left out.
  Hook format = hook_argument(one_argument<kWithResponseFormat>(args, nargs, kwnames, "response_format"));
  return llm_clone(self, [&](PyCompletionDefaults& bag) { bag.response_format = std::move(format); });
}
Ref with_before_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Hook hook = hook_argument(one_argument<kWithBeforeRequest>(args, nargs, kwnames, "hook"));
  return llm_clone(self, [&](PyCompletionDefaults& bag) { bag.before_request = std::move(hook); });
}
Ref with_before_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Hook hook = hook_argument(one_argument<kWithBeforeModel>(args, nargs, kwnames, "hook"));
  return llm_clone(self, [&](PyCompletionDefaults& bag) { bag.before_model = std::move(hook); });
}
Ref with_defaults(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // None is refused, unlike in the constructor; `with_defaults(ProviderDefaults())` is how to get
  // a clone with an empty bag.
  PyCompletionDefaults replacement =
      defaults_argument(one_argument<kWithDefaults>(args, nargs, kwnames, "defaults"), {nullptr, "defaults"}, false);
  // Replaces everything at once, the base hook included, so settings from earlier builder calls
  // are lost unless the new bag carries them too.
  return llm_clone(self, [&](PyCompletionDefaults& bag) { bag = std::move(replacement); });
}

/// The str value of `name` on `object`, or nothing (a failed lookup or another type is passed over).
std::optional<std::string> string_attribute(PyObject* object, const char* name) {
  Ref value = Ref::steal(PyObject_GetAttrString(object, name));
  if (!value) {
    // The failed lookup has left an exception pending. It has to be dealt with here, because
    // returning normally to Python with one still set is an error in the C API.
    clear_error_for_fallback();
    return std::nullopt;
  }
  if (!PyUnicode_Check(value.get())) return std::nullopt;
  Py_ssize_t size = 0;
  // The text belongs to the str object and dies with it, so it is copied before `value` is
  // released. Passing the size keeps text with embedded null characters whole. The call fails for
  // a str that has no UTF-8 form, such as one with a lone surrogate, and that counts as no value.
  const char* text = PyUnicode_AsUTF8AndSize(value.get(), &size);
  if (text == nullptr) {
    clear_error_for_fallback();
    return std::nullopt;
  }
  return std::string(text, static_cast<std::size_t>(size));
}

// The model need not have a usable `model_id`: a missing one, or one that is not a str, becomes
// empty text. `llm_provider_id` differs and answers None in that case.
std::string llm_model_id_text(PyObject* self) { return string_attribute(llm_of(self).inner->get(), "model_id").value_or(""); }

Ref llm_defaults(PyObject* self) {
  // Hands out a copy of the bag. `w.defaults.system_prompt = "x"` changes the copy and leaves `w`
  // alone; the `with_...` builders are the way to other defaults.
  return wrap(completion_type.get(), std::make_shared<PyCompletionDefaults>(llm_of(self).defaults));
}
Ref llm_model_id(PyObject* self) { return to_python(std::string_view(llm_model_id_text(self))); }
Ref llm_provider_id(PyObject* self) {
  std::optional<std::string> id = string_attribute(llm_of(self).inner->get(), "provider_id");
  return id ? to_python(std::string_view(*id)) : none();
}
Ref llm_inner(PyObject* self) { return llm_of(self).inner->clone(); }
Ref llm_repr(PyObject* self) {
  return to_python(std::string_view("LlmProviderDefaults(model_id=" + llm_model_id_text(self) + ")"));
}

// ---- extract ----

constexpr Param kExtractParams[] = {{"schema"}, {"messages"}};
constexpr Signature kExtractSignature("extract", kExtractParams);

// Raises `type` with `prefix` and the text of the pending exception, which stays its cause.
[[noreturn]] void raise_with_error_text(PyObject* type, const std::string& prefix) {
  // An exception must be pending on entry. Fetching it clears Python's error state, which makes
  // room for the new exception set below.
  PythonError error = PythonError::fetch();
  // Exceptions that `stops_the_program` singles out go on unchanged. Turning them into a
  // `TypeError` or `ValueError` would let ordinary error handling swallow them.
  if (stops_the_program(reinterpret_cast<PyObject*>(Py_TYPE(error.value())))) throw error;
  set_error_text(type, (prefix + exception_display(error.value())));
  // Has to follow `set_error_text`, because the cause is attached to the new exception, which must
  // exist by then.
  attach_cause(error);
  throw_python_error();
}

/// The awaited part: one completion, its text parsed as one JSON value. A failed completion reaches
/// Python as its `PlovenError` family exception (unlike `Model.complete`'s built-in exceptions).
rt::Task<codec::Json> extract_reply(llm::CompletionModelPtr model, llm::ModelRequest request) {
  // Awaited outside the `try`, so a failed completion passes through untouched and just the
  // parsing below is reworded. The coroutine owns model and request by value, as it runs on after
  // `llm_extract` has returned.
  llm::ModelResponse response = co_await model->complete(std::move(request));
  const std::string text = response.content.value_or("");
  try {
    co_return codec::parse_json(text);
  } catch (const codec::JsonError& error) {
    // The raw text goes into the message so that the caller can see what the model answered in
    // place of JSON, for instance prose around the object.
    throw BindingError(BindingError::Kind::InvalidArgument,
                       "extract(): provider response was not valid JSON: " + error.message() + "; raw content: " + text);
  }
}

// Works in two stages. Reading the schema, converting the messages and building the request happen
// during the call, so their errors raise at once. The completion, the parsing and `model_validate`
// belong to the returned future, so their errors appear when it is awaited.
Ref llm_extract(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kExtractSignature, args, nargs, kwnames);
  Ref schema = Ref::borrow(bound[0]);
  std::vector<llm::ChatMessage> messages = extract_chat_messages(bound[1], {nullptr, "messages"});
  // No check for pydantic itself: whatever answers `model_json_schema()` here and
  // `model_validate()` later will do. If the call fails, including for lack of the method, the
  // result is a `TypeError` with the original exception as its cause.
  Ref schema_value = Ref::steal(PyObject_CallMethod(schema.get(), "model_json_schema", nullptr));
  if (!schema_value) {
    raise_with_error_text(PyExc_TypeError, "schema must be a pydantic BaseModel subclass exposing model_json_schema(): ");
  }
  codec::Json schema_json;
  try {
    schema_json = py_to_json(schema_value.get());
  } catch (PythonError& error) {
    // `raise_with_error_text` works on Python's pending exception, but this one arrived as a C++
    // exception. It must be put back first.
    error.restore();
    raise_with_error_text(PyExc_ValueError, "failed to convert pydantic schema to JSON: ");
  }
  // The class name labels the schema; an object without a str `__name__` gets the fixed label
  // instead.
  const std::string name = string_attribute(schema.get(), "__name__").value_or("Extracted");
  // For a class `Person` the two objects together give `{"type": "json_schema", "json_schema":
  // {"name": "Person", "schema": {...}, "strict": true}}`.
  codec::JsonObject json_schema{{"name", codec::Json(name)}, {"schema", std::move(schema_json)}, {"strict", codec::Json(true)}};
  codec::JsonObject format{{"type", codec::Json("json_schema")}, {"json_schema", codec::Json(std::move(json_schema))}};

  const LlmDefaultsValue& held = llm_of(self);
  // Just the first message counts. With the default "Be brief.", `[user]` becomes `[system, user]`
  // and an empty list becomes `[system]`, while `[system, user]` is left alone. A system message
  // further back does not hold the default off.
  if (held.defaults.system_prompt && (messages.empty() || messages.front().role != llm::Role::System)) {
    messages.insert(messages.begin(), llm::ChatMessage::text(llm::Role::System, *held.defaults.system_prompt));
  }
  llm::ModelRequest request;
  request.messages = std::move(messages);
  request.response_format = codec::Json(std::move(format));
  llm::CompletionModelPtr model = model_as_completion_model(held.inner->get());
  // The class is needed again once the reply is there, long after the caller's argument may have
  // gone. The callback's share of this pointer keeps it alive until then.
  auto shared_schema = std::make_shared<const Ref>(std::move(schema));
  return into_future(extract_reply(std::move(model), std::move(request)), [shared_schema](codec::Json reply) {
    Ref value = json_to_py(reply, Trust::Untrusted);
    Ref validated = Ref::steal(PyObject_CallMethod(shared_schema->get(), "model_validate", "O", value.get()));
    // A rejected reply becomes a `ValueError` whose cause is the exception `model_validate()`
    // raised, so its details remain reachable from Python.
    if (!validated) raise_with_error_text(PyExc_ValueError, "schema.model_validate() raised: ");
    return validated;
  });
}

const ClassSpec& llm_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<LlmDefaultsValue>(
        "LlmProviderDefaults",
        "LlmProviderDefaults(inner, defaults=None)\n--\n\n"
        "Wraps any [`Model`] with instance-level defaults that are applied to every completion and\n"
        "streaming call before delegation. This phase exposes the structural builder surface: the bag is\n"
        "propagated verbatim, and hook dispatch comes in a later phase.\n\n"
        "Example:\n```text\n >>> from ploven import LlmProviderDefaults, Model\n"
        " >>> wrapped = (LlmProviderDefaults(Model.openai())\n ...     .with_system_prompt(\"Be brief.\")\n"
        " ...     .with_response_format({\"type\": \"json_object\"}))\n```");
    s.flags = Py_TPFLAGS_BASETYPE;
    s.slots.push_back(constructor<llm_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<llm_repr>)});
    s.methods = {
        method<with_system_prompt>("with_system_prompt",
                                   "with_system_prompt($self, system_prompt)\n--\n\n"
                                   "Return a clone with ``system_prompt`` set on the completion defaults."),
        method<with_tools>("with_tools", "with_tools($self, tools)\n--\n\nReturn a clone with the default tool list replaced."),
        method<with_response_format>("with_response_format",
                                     "with_response_format($self, response_format)\n--\n\n"
                                     "Return a clone with the default ``response_format`` replaced."),
        method<with_before_request>("with_before_request",
                                    "with_before_request($self, hook)\n--\n\n"
                                    "Return a clone with the universal JSON-level ``before_request`` hook\n"
                                    "set on the embedded base defaults."),
        method<with_before_model>("with_before_model",
                                  "with_before_model($self, hook)\n--\n\nReturn a clone with the typed ``before_model`` hook set."),
        method<with_defaults>("with_defaults",
                              "with_defaults($self, defaults)\n--\n\nReturn a clone with the entire defaults bag replaced."),
        method<llm_extract>("extract",
                            "extract($self, schema, messages)\n--\n\n"
                            "Typed structured extraction: asks the wrapped model for JSON matching the schema of a\n"
                            "pydantic-style class (``model_json_schema()`` / ``model_validate()``) and returns the\n"
                            "validated instance."),
    };
    // All four are given a getter and no setter: a wrapper's settings are fixed once it is built,
    // and a change means a clone.
    s.properties = {property<llm_defaults>("defaults", "The currently configured defaults."),
                    property<llm_model_id>("model_id", "The wrapped completion model's ``model_id``."),
                    property<llm_provider_id>("provider_id",
                                              "The wrapped completion model's ``provider_id``, if it exposes one.\n\n"
                                              "``None`` for built-in providers without such an attribute."),
                    property<llm_inner>("inner", "Return a fresh handle to the wrapped completion model.")};
    using namespace stub;
    // The builders are declared to return the plain class even for subclasses, in line with
    // `llm_clone`, which wraps with `llm_type` and not with the receiver's type.
    const Type self_type = own("LlmProviderDefaults");
    s.stub = {constructor({{"inner", own("Model")}, {"defaults", optional(own("ProviderDefaults"))}}),
              method("with_system_prompt", {{"system_prompt", str()}}, self_type),
              method("with_tools", {{"tools", sequence(own("ToolDefinition"))}}, self_type),
              method("with_response_format", {{"response_format", object()}}, self_type),
              method("with_before_request", {{"hook", object()}}, self_type),
              method("with_before_model", {{"hook", object()}}, self_type),
              method("with_defaults", {{"defaults", own("ProviderDefaults")}}, self_type),
              method("extract", {{"schema", any()}, {"messages", sequence(own("ChatMessage"))}}, awaitable(any())),
              attr("defaults", own("ProviderDefaults")),
              attr("model_id", str()),
              attr("provider_id", optional(str())),
              attr("inner", own("Model"))};
    return s;
  }();
  return spec;
}

// ---- the engine hooks over Python hooks ----

/// `hook(*arguments, request_dict)` on the caller's loop; the dict, as the hook left it, is the outcome.
class DictHookCall final : public PythonCall<codec::Json> {
 public:
  DictHookCall(std::shared_ptr<const Ref> hook, std::optional<std::string> operation, codec::Json request)
      : hook_(std::move(hook)), operation_(std::move(operation)), request_(std::move(request)) {}
  // Runs first of the three steps; `awaits` and `convert` then deal with what it returned. The
  // request becomes a dict here, and that dict is kept in `dict_` because the hook reports its
  // changes through it.
  Ref call() override {
    dict_ = json_to_py(request_, Trust::Untrusted);
    Ref operation = operation_ ? to_python(std::string_view(*operation_)) : Ref();
    // With an operation the hook gets two arguments, `(operation, dict)`. Without one the first
    // slot is null and must not be passed, so the call starts at `args + 1` with a count of 1 and
    // the hook gets `(dict)`.
    PyObject* args[] = {operation.get(), dict_.get()};
    Ref result = operation_ ? Ref::steal(PyObject_Vectorcall(hook_->get(), args, 2, nullptr))
                            : Ref::steal(PyObject_Vectorcall(hook_->get(), args + 1, 1, nullptr));
    if (!result) throw_python_error();
    return result;
  }
  // A hook may be a coroutine function or a plain one: a returned awaitable is to be awaited, and
  // any other result means that the hook is already done.
  bool awaits(PyObject* returned) override { return is_awaitable(returned); }
  // The returned value is ignored and the dict from `call` is read instead. `request["a"] = 1`
  // inside a hook takes effect; `request = {"a": 1}` just rebinds the hook's local name and
  // `return {...}` is dropped. The dict must still be convertible to JSON.
  codec::Json convert(PyObject*) override { return py_to_json(dict_.get()); }

 private:
  std::shared_ptr<const Ref> hook_;
  std::optional<std::string> operation_;
  codec::Json request_;
  // Empty until `call` has run, so `convert` must not come before it.
  Ref dict_;
};

rt::Task<codec::Json> run_dict_hook(std::shared_ptr<const Ref> hook, std::optional<std::string> operation,
                                    codec::Json request) {
  try {
    co_return co_await call_python<codec::Json>(current_locals(), CallOn::Loop,
                                                std::make_unique<DictHookCall>(std::move(hook), std::move(operation),
                                                                               std::move(request)));
  } catch (const PythonCallError& error) {
    // The hook itself raised. The Python exception travels inside the service error, so that it is
    // not reduced to its text on the way through the engine.
    throw ServiceError::caller(std::string("request hook raised: ") + error.what(), std::nullopt,
                                   std::make_exception_ptr(*error.exception()));
  } catch (const BridgeError& error) {
    // The hook could not be called or finished for a reason other than its own exception, so there
    // is just a text and no Python exception to carry.
    throw ServiceError::caller(std::string("request hook could not run: ") + error.what());
  }
}

class PyJsonRequestHook final : public llm::JsonRequestHook {
 public:
  explicit PyJsonRequestHook(std::shared_ptr<const Ref> hook) : hook_(std::move(hook)) {}
  rt::Task<void> run(std::string operation, codec::Json& request) override {
    // The request is moved out for the time of the hook and written back when it has finished. It
    // is a reference into the caller's data, so the caller must keep it alive until the task is
    // done and not read it meanwhile.
    request = co_await run_dict_hook(hook_, std::move(operation), std::move(request));
  }

 private:
  std::shared_ptr<const Ref> hook_;
};

class PyModelRequestHook final : public llm::RequestHook<llm::ModelRequest> {
 public:
  explicit PyModelRequestHook(std::shared_ptr<const Ref> hook) : hook_(std::move(hook)) {}
  rt::Task<void> run(llm::ModelRequest& request) override {
    // The typed request goes to the hook as JSON and without an operation name, so the hook takes
    // a single argument.
    codec::Json changed =
        co_await run_dict_hook(hook_, std::nullopt, llm::defaults::completion_request_json(request));
    // Reads the whole request back from the changed JSON, so what the hook leaves behind must
    // still describe a completion request. This assignment comes last: if the hook fails, it is
    // not reached.
    request = llm::defaults::completion_request_from_json(changed);
  }

 private:
  std::shared_ptr<const Ref> hook_;
};

}  // namespace

TypeSlot& llm_provider_defaults_type() { return llm_type; }

rt::Task<codec::Json> run_python_request_hook(std::shared_ptr<const Ref> hook, std::optional<std::string> operation,
                                              codec::Json request) {
  return run_dict_hook(std::move(hook), std::move(operation), std::move(request));
}

std::shared_ptr<llm::JsonRequestHook> engine_json_hook(std::shared_ptr<const Ref> hook) {
  return std::make_shared<PyJsonRequestHook>(std::move(hook));
}

PyRoleHooks role_hooks(PyObject* bag, ArgName where) {
  // Tries the role classes one by one. The bag's particular role is not compared with anything, so
  // any listed class will do; `EmbeddingProviderDefaults` and `ProviderDefaults` are not in the
  // list and end in the type error below.
  for (TypeSlot* slot : {&AudioSpeechProviderDefaults_type, &AudioMusicProviderDefaults_type,
                         &VoiceCloningProviderDefaults_type, &ImageGenerationProviderDefaults_type,
                         &ImageUpscaleProviderDefaults_type, &VideoProviderDefaults_type,
                         &TranscriptionProviderDefaults_type, &ThreeDProviderDefaults_type,
                         &BackgroundRemovalProviderDefaults_type}) {
    if (auto* instance = instance_of<RoleValue>(bag, slot->get())) {
      const RoleValue& value = *instance->value;
      // Null stands for a hook that is not set; callers have to test each of the two pointers.
      return {value.base ? value.base->object : nullptr, value.before ? value.before->object : nullptr};
    }
  }
  throw_wrong_type(where, "a provider role defaults class", bag);
}

// Takes a snapshot of the bag: later assignments to the Python object do not reach the result,
// though the hooks still refer to the same Python functions. Unset fields stay as the engine's own
// defaults. The interpreter lock must be held, as the response format is read from a Python
// object.
llm::ProviderDefaults engine_provider_defaults(const PyCompletionDefaults& bag) {
  llm::ProviderDefaults out;
  if (bag.before_request) out.base.before_request = std::make_shared<PyJsonRequestHook>(bag.before_request->object);
  out.system_prompt = bag.system_prompt;
  out.tools = bag.tools;
  // The deferred check of `response_format`: a value without a JSON form raises here.
  if (bag.response_format) out.response_format = py_to_json(bag.response_format->object->get());
  if (bag.before_model) out.before_model = std::make_shared<PyModelRequestHook>(bag.before_model->object);
  return out;
}

// The result refers into the Python object. Whoever needs it beyond the life of `value`, or
// unaffected by later assignments to its properties, has to copy it.
const PyCompletionDefaults& provider_defaults_value(PyObject* value, ArgName where) {
  return *expect_instance<PyCompletionDefaults>(value, completion_type.get(), where).value;
}

void add_provider_defaults_entries(PyObject* module) {
  module_add_classes(module, {&base_type, &completion_type, &embedding_type, &AudioSpeechProviderDefaults_type,
                              &AudioMusicProviderDefaults_type, &VoiceCloningProviderDefaults_type,
                              &ImageGenerationProviderDefaults_type, &ImageUpscaleProviderDefaults_type,
                              &VideoProviderDefaults_type, &TranscriptionProviderDefaults_type,
                              &ThreeDProviderDefaults_type, &BackgroundRemovalProviderDefaults_type, &llm_type});
}

}  // namespace ploven::py
