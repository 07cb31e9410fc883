/*
 * Turns a model class and a handler into a tool whose JSON Schema comes from the model and whose
 * handler receives a parsed instance. Both the `TypedTool` constructor and `typed_tool_simple` run
 * the same steps in `make_tool`; the class keeps the result in a Python object and makes a
 * `ToolDef` on request, while the function makes one at once and keeps nothing. `ToolDef` objects
 * come from a maker function that other code registers, so `set_tool_def_maker` has to run before
 * either path can deliver one. The matching reader is optional, and without it `read_tool_def`
 * finds nothing.
 */
#include "python/types/typed_tool.h"

#include <string>

#include "platform/codec/text.h"
#include "python/argument_checks.h"
#include "python/convert.h"
#include "python/registry.h"

namespace ploven::py {

namespace {

// The five fields a tool hands to an agent loop. `handler` is the wrapper built at construction.
struct TypedToolValue {
  std::string name;
  std::string description;
  // The result of the model's `model_json_schema()`, taken once at construction; later changes to
  // the model class do not reach it.
  codec::Json parameters;
  // An owned reference. The model class has no field of its own, because the wrapper's globals
  // keep it and the original handler alive.
  Ref handler;
  bool is_exit = false;
};

// The cast is unchecked, so `self` must be an instance of this class. The reference points into
// the value that the object owns and must not outlive it.
const TypedToolValue& tool_of(PyObject* self) { return *reinterpret_cast<Instance<TypedToolValue>*>(self)->value; }

// Defines `_wrapper(raw_args)` over the namespace's `_args_model` and `_handler`: the raw arguments become
// the model's keyword arguments, the handler gets the parsed instance, and a result with `model_dump` is
// dumped. The async form is chosen once, by what the handler is now.
constexpr const char* kWrapperSource = R"(import inspect
if inspect.iscoroutinefunction(_handler):
    async def _wrapper(raw_args):
        parsed = _args_model(**raw_args) if raw_args else _args_model()
        result = await _handler(parsed)
        if hasattr(result, "model_dump"):
            return result.model_dump()
        return result
else:
    def _wrapper(raw_args):
        parsed = _args_model(**raw_args) if raw_args else _args_model()
        result = _handler(parsed)
        if hasattr(result, "model_dump"):
            return result.model_dump()
        return result
)";

// Runs `kWrapperSource` in a fresh namespace for each tool, so tools do not share `_args_model` or
// `_handler`. With a model of fields `a` and `b`, raw arguments `{"a": 1, "b": 2}` become
// `_args_model(a=1, b=2)`; `None` or an empty dict becomes `_args_model()`, which lets the model's
// defaults apply or its validation fail.
Ref build_wrapper(PyObject* args_model, PyObject* handler) {
  Ref globals = checked(PyDict_New());
  // The two names must match those in the source text. The builtins supply the import machinery
  // and `hasattr`, which the source uses.
  if (PyDict_SetItemString(globals.get(), "_args_model", args_model) < 0 ||
      PyDict_SetItemString(globals.get(), "_handler", handler) < 0 ||
      PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) {
    throw_python_error();
  }
  Ref code = checked(Py_CompileString(kWrapperSource, "<string>", Py_file_input));
  // One dict serves as both globals and locals, so `def _wrapper` lands where the lookup below
  // finds it. The function keeps this dict as its globals, which is how it still reaches
  // `_handler` after this call returns.
  Ref result = checked(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  PyObject* wrapper = PyDict_GetItemString(globals.get(), "_wrapper");  // borrowed
  // A failed `PyDict_GetItemString` leaves no exception set, so one has to be set before
  // `throw_python_error`.
  if (wrapper == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "typed_tool: wrapper missing");
    throw_python_error();
  }
  // `globals` drops its reference on return, so the caller needs one of its own rather than the
  // borrowed pointer.
  return Ref::borrow(wrapper);
}

// The order is a contract with `make_tool`, which reads the bound values by index: 0 is the name,
// 2 the model class, 4 the exit flag. Only `is_exit` may be omitted, and all five are
// keyword-only.
constexpr Param kParams[] = {{"name", true, true},
                             {"description", true, true},
                             {"args_model", true, true},
                             {"handler", true, true},
                             {"is_exit", false, true}};
constexpr Signature kSignature("TypedTool", kParams);
constexpr Signature kSimpleSignature("typed_tool_simple", kParams);

// The construction steps `TypedTool` and `typed_tool_simple` share.
TypedToolValue make_tool(const Bound<5>& bound) {
  // The name, description, model type and flag are checked before any method of the model is
  // called, so a wrong argument is reported without running the schema code. A failure at any step
  // throws and leaves no half-built tool.
  TypedToolValue tool;
  tool.name = extract_string(bound[0], {nullptr, "name"});
  tool.description = extract_string(bound[1], {nullptr, "description"});
  PyObject* args_model = bound[2];
  // Any class passes this test. One without `model_json_schema` fails at the call below with
  // Python's own attribute error.
  if (!PyType_Check(args_model)) throw_wrong_type({nullptr, "args_model"}, "type", args_model);
  // An omitted argument is a null slot, and the field then keeps its `false`.
  if (bound[4] != nullptr) tool.is_exit = bool_argument(bound[4], "is_exit");
  Ref schema = checked(PyObject_CallMethod(args_model, "model_json_schema", nullptr));
  tool.parameters = py_to_json(schema.get());
  tool.handler = build_wrapper(args_model, bound[3]);
  return tool;
}

ToolDefMaker& tool_def_maker() {
  static ToolDefMaker maker = nullptr;  // set once at module set-up, under the interpreter lock
  return maker;
}

ToolDefReader& tool_def_reader() {
  static ToolDefReader reader = nullptr;  // set once at module set-up, under the interpreter lock
  return reader;
}

// Strings and schema are copied into the by-value parameters, and the handler is cloned as another
// reference to the same wrapper. The tool stays intact, so `as_tool_def` can be called repeatedly.
Ref tool_def_of(const TypedToolValue& tool) {
  return make_tool_def(tool.name, tool.description, tool.parameters, tool.handler.clone(), tool.is_exit);
}

Ref typed_tool_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<5> bound = bind_tuple<5>(kSignature, args, kwargs);
  // Wraps with the type Python passed in, not with `typed_tool_type`.
  return wrap(type, std::make_shared<TypedToolValue>(make_tool(bound)));
}

Ref typed_tool_as_tool_def(PyObject* self) { return tool_def_of(tool_of(self)); }

// Has its own signature object so that binding errors carry this function's name. No `TypedTool`
// object is created: the value lives only until the `ToolDef` is made.
Ref typed_tool_simple(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<5> bound = bind<5>(kSimpleSignature, args, nargs, kwnames);
  return tool_def_of(make_tool(bound));
}

Ref typed_tool_name(PyObject* self) { return to_python(tool_of(self).name); }
Ref typed_tool_description(PyObject* self) { return to_python(tool_of(self).description); }
// Converts the stored JSON on every read instead of handing out a shared dict.
Ref typed_tool_parameters(PyObject* self) { return json_to_py(tool_of(self).parameters, Trust::Untrusted); }
// Returns the wrapper, not the function given as `handler`; it expects raw arguments and parses
// them itself.
Ref typed_tool_handler(PyObject* self) { return tool_of(self).handler.clone(); }
Ref typed_tool_is_exit(PyObject* self) { return to_python_bool(tool_of(self).is_exit); }

constexpr Param kExitParam[] = {{"exit"}};
constexpr Signature kExitSignature("exit_tool", kExitParam);

// Leaves `self` unchanged and returns a new tool, so the caller must use the result. After `t2 =
// t.exit_tool(True)`, `t2.is_exit` is true and `t.is_exit` is as before; passing `False` gives a
// copy that is not an exit tool.
Ref typed_tool_exit_tool(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound = bind<1>(kExitSignature, args, nargs, kwnames);
  const TypedToolValue& tool = tool_of(self);
  // Values are matched to fields by position, so they must follow the declaration order. A field
  // added to the struct has to be added here too, or copies silently get its default.
  auto copy = std::make_shared<TypedToolValue>(
      TypedToolValue{tool.name, tool.description, tool.parameters, tool.handler.clone(), bool_argument(bound[0], "exit")});
  return wrap(typed_tool_type.get(), std::move(copy));
}

Ref typed_tool_repr(PyObject* self) { return to_python("TypedTool(name=" + codec::debug_quoted(tool_of(self).name) + ")"); }

// The lambda fills the spec once, on the first call. Runtime members and stub entries are separate
// lists, so a new property or method has to be added to both.
const ClassSpec& typed_tool_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<TypedToolValue>(
        "TypedTool",
        "TypedTool(*, name, description, args_model, handler, is_exit=False)\n--\n\n"
        "A typed Python tool whose parameter schema comes from a Pydantic model.\n\n"
        "The handler receives a parsed instance of the model instead of a raw\n"
        "arguments dict.\n\n"
        "Example:\n"
        "```text\n"
        ">>> class AddArgs(BaseModel):\n"
        "...     a: int\n"
        "...     b: int\n"
        ">>> async def add(args: AddArgs) -> int:\n"
        "...     return args.a + args.b\n"
        ">>> tool = TypedTool(name=\"add\", description=\"Add two numbers\",\n"
        "...                  args_model=AddArgs, handler=add)\n"
        ">>> result = await run_agent(model, messages, tools=[tool.as_tool_def()])\n"
        "```");
    s.slots.push_back(constructor<typed_tool_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<typed_tool_repr>)});
    s.properties = {
        property<typed_tool_name>("name", "The tool name offered to the model."),
        property<typed_tool_description>("description", "The human-readable description."),
        property<typed_tool_parameters>("parameters", "The JSON Schema of the tool's arguments."),
        property<typed_tool_handler>("handler", "The handler wrapper that parses the arguments."),
        property<typed_tool_is_exit>("is_exit", "Whether this tool is an exit tool."),
    };
    s.methods = {method<typed_tool_exit_tool>(
                     "exit_tool",
                     "exit_tool($self, exit)\n--\n\n"
                     "Mark this tool as an exit tool.\n\n"
                     "The agent loop returns immediately after the model invokes an exit tool."),
                 noargs_method<typed_tool_as_tool_def>(
                     "as_tool_def",
                     "as_tool_def($self)\n--\n\n"
                     "Return the `ToolDef` of this tool, ready for `run_agent` and other agent loops.")};
    using namespace stub;
    s.stub = {constructor({{"name", str()},
                           {"description", str()},
                           {"args_model", builtin("type")},
                           {"handler", callable_any(any())},
                           {"is_exit", boolean()}}),
              attr("name", str()),
              attr("description", str()),
              attr("parameters", dict(str(), any())),
              attr("handler", callable_any(any())),
              attr("is_exit", boolean()),
              method("exit_tool", {{"exit", boolean()}}, own("TypedTool")),
              method("as_tool_def", {}, own("ToolDef"))};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot typed_tool_type(&typed_tool_spec);

void set_tool_def_maker(ToolDefMaker maker) { tool_def_maker() = maker; }

// Takes everything by value and moves it on, so the maker receives the caller's handler reference.
// With no maker registered it raises `RuntimeError` instead of calling a null pointer.
Ref make_tool_def(std::string name, std::string description, codec::Json parameters, Ref handler, bool is_exit) {
  ToolDefMaker maker = tool_def_maker();
  if (maker == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "ToolDef is not available");
    throw_python_error();
  }
  return maker(std::move(name), std::move(description), std::move(parameters), std::move(handler), is_exit);
}

void set_tool_def_reader(ToolDefReader reader) { tool_def_reader() = reader; }

// A missing reader is not an error here, unlike a missing maker: the caller gets an empty
// optional.
std::optional<llm::ToolDefinition> read_tool_def(PyObject* object) {
  ToolDefReader reader = tool_def_reader();
  return reader == nullptr ? std::nullopt : reader(object);
}

void add_typed_tool_entries(PyObject* module) {
  module_add_class(module, typed_tool_type);
  // Static because the Python function object keeps a pointer to its `PyMethodDef`, which must
  // outlive this call.
  static PyMethodDef simple = method<typed_tool_simple>(
      "typed_tool_simple",
      "typed_tool_simple(*, name, description, args_model, handler, is_exit=False)\n--\n\n"
      "Build a typed tool and return its `ToolDef` directly, so it can be passed straight to `run_agent`.");
  using namespace stub;
  module_add_function(module, simple,
                      {function({{"name", str()},
                                 {"description", str()},
                                 {"args_model", builtin("type")},
                                 {"handler", callable_any(any())},
                                 {"is_exit", boolean()}},
                                own("ToolDef"))});
}

}  // namespace ploven::py
