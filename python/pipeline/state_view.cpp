/*
 * Gives Python callbacks a view of a pipeline run's state that can be cut off from outside. A
 * scope object and the Python view share one heap-allocated target, and the view's methods and
 * properties reach the engine state through the pointer in it. The scope sets that pointer when it
 * is built and clears it when it ends, so a callback that stores the view keeps a live Python
 * object with no path to the state. Results are converted to Python on each access.
 */
#include "python/pipeline/state_view.h"

#include "python/bind/gil.h"
#include "python/convert.h"
#include "python/registry.h"
#include "python/types/token_usage.h"

namespace ploven::py {

namespace {

using Target = std::shared_ptr<StateViewTarget>;

// The returned reference is good only while the scope is alive, so callers convert what they need
// at once and do not store it. Going through this check is what turns a late access into a
// RuntimeError instead of a read of a finished run.
const pipeline::PipelineState& state_of(PyObject* self) {
  const Target& target = reinterpret_cast<Instance<StateViewTarget>*>(self)->value;
  if (target->state == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "PipelineState is only valid during the callback that received it");
    throw_python_error();
  }
  return *target->state;
}

// The run's own data: pickled values in it were made by this process.
Ref to_py(const codec::Json& value) { return json_to_py(value, Trust::Trusted); }

// A null pointer means nothing is stored under that name, which Python sees as None rather than as
// a KeyError.
Ref optional_to_py(const codec::Json* value) { return value != nullptr ? to_py(*value) : none(); }

using Lookup = const codec::Json* (pipeline::PipelineState::*)(std::string_view) const noexcept;

/// A method of one text argument (`get(key)`, `stage_result(name)`): what `Find` gives for it, None
/// where it holds nothing.
template <const Signature& S, Lookup Find>
Ref lookup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Binding and text extraction run before `state_of`, so a bad argument is reported even on an
  // expired view. The string_view owns no characters, so `bound` has to stay in scope until the
  // lookup is done.
  Bound<1> bound = bind<1>(S, args, nargs, kwnames);
  const std::string_view text = extract_string_view(bound[0], {S.function(), S.params()[0].name});
  return optional_to_py((state_of(self).*Find)(text));
}

constexpr Param kKeyParams[] = {{"key"}};
constexpr Signature kGetSignature("get", kKeyParams);
constexpr Param kNameParams[] = {{"name"}};
constexpr Signature kStageResultSignature("stage_result", kNameParams);

Ref last_result(PyObject* self) { return to_py(state_of(self).last_result()); }
Ref input(PyObject* self) { return to_py(state_of(self).input()); }
Ref usage_total(PyObject* self) { return wrap_token_usage(state_of(self).usage()); }
Ref cost_total_usd(PyObject* self) { return to_python(state_of(self).cost_usd()); }

// Does not go through `state_of`, so printing a view still works after its callback has ended.
PyObject* state_repr(PyObject*) { return PyUnicode_FromString("PipelineState(...)"); }

const ClassSpec& state_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<StateViewTarget>(
        "PipelineState",
        "Read-only view of pipeline state.\n\n"
        "Handed to a stage's `input_mapper` and `condition` and to a loop stage's `until`. The view is\n"
        "valid only during the callback call; kept beyond it, its members raise RuntimeError.");
    // Python code cannot call `PipelineState()`. `state_of` reads the target without asking
    // whether there is one, so instances must come from `wrap` with a target attached.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&state_repr)});
    s.methods = {
        method<lookup<kGetSignature, &pipeline::PipelineState::get>>(
            "get", "get($self, key)\n--\n\nGet a value from the shared key/value store. Returns `None` if not set."),
        method<lookup<kStageResultSignature, &pipeline::PipelineState::stage_result>>(
            "stage_result", "stage_result($self, name)\n--\n\nGet the output of a specific completed stage by name."),
        noargs_method<last_result>("last_result",
                                   "last_result($self)\n--\n\n"
                                   "The output of the most recently completed stage, or the original\n"
                                   "pipeline input if no stage has completed yet."),
    };
    s.properties = {
        property<input>("input", "The original pipeline input."),
        property<usage_total>("usage_total", "Token-usage rollup for the pipeline run so far."),
        property<cost_total_usd>("cost_total_usd", "USD cost rollup for the pipeline run so far."),
    };
    using namespace stub;
    s.stub = {method("get", {{"key", str()}}, any()), method("stage_result", {{"name", str()}}, any()),
              method("last_result", {}, any()), attr("input", any()), attr("usage_total", own("TokenUsage")),
              attr("cost_total_usd", floating())};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot pipeline_state_type(&state_spec);

// `target_` is declared before `view_` and so is initialised first; `wrap` needs it ready to share
// it with the Python object.
StateViewScope::StateViewScope(const pipeline::PipelineState& state)
    : target_(std::make_shared<StateViewTarget>(StateViewTarget{&state})),
      view_(wrap(pipeline_state_type.get(), target_)) {}

// The guard comes first because the pointer and the reference may be touched only under the
// interpreter lock. The explicit reset matters: members are destroyed after the body, when `gil`
// is already gone, and by then `view_` must have no reference left to drop.
StateViewScope::~StateViewScope() {
  GilGuard gil;
  target_->state = nullptr;
  view_.reset();
}

void add_pipeline_state_class(PyObject* module) { module_add_class(module, pipeline_state_type); }

}  // namespace ploven::py
