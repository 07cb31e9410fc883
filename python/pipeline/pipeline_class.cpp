/*
 * Gives Python the pipeline object and its run methods. Each method first works on the caller's
 * thread: it binds arguments, captures the caller's locals and builds an engine pipeline from the
 * stored definition. It then hands a coroutine to `run_future`, which completes an asyncio future
 * on the caller's loop. `run` delivers the final result and hides the handler, while the other
 * methods deliver a handler as soon as the run has started. The definition itself is only read, so
 * one pipeline object can start many runs.
 */
#include "python/pipeline/pipeline_class.h"

#include <memory>
#include <string>
#include <utility>

#include "platform/codec/text.h"
#include "python/bind/asyncio.h"
#include "python/convert.h"
#include "python/pipeline/handler_classes.h"
#include "python/pipeline/record_classes.h"
#include "python/registry.h"

namespace ploven::py {

namespace {

using EnginePipeline = std::shared_ptr<const pipeline::Pipeline>;

// The reference is good only while `self` lives. It is used before the method returns; the
// coroutines receive the engine pipeline instead.
const PipelineDefinition& definition_of(PyObject* self) {
  return *reinterpret_cast<Instance<PipelineDefinition>*>(self)->value;
}

/// What a run method prepares on the caller's thread: argument and definition errors are raised by the
/// call itself, before any run starts.
struct PreparedRun {
  EnginePipeline pipeline;
  codec::Json input;
  // The same locals the pipeline's callbacks were built with, so the callbacks and the returned
  // future share one loop.
  Locals locals;
};

PreparedRun prepare_run(PyObject* self, const char* method_name, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  // No named parameters, so each keyword becomes a field of the input: `run(topic="x", n=2)` gives
  // an object with the fields topic and n. The method name is a parameter because several methods
  // share this function.
  const Signature signature(method_name, {}, /*var_keywords=*/true);
  Bound<0> bound = bind<0>(signature, args, nargs, kwnames);
  // Without keywords the input is an empty JSON object, not null, so the stages see an object in
  // either case.
  codec::Json input = bound.extra_keywords ? py_dict_to_json_object(bound.extra_keywords.get())
                                           : codec::Json(codec::Json::Object{});
  // Must precede the build, which gives these locals to each converted stage and callback.
  Locals locals = capture_locals();
  EnginePipeline pipeline = build_engine_pipeline(definition_of(self), locals);
  return PreparedRun{std::move(pipeline), std::move(input), std::move(locals)};
}

/// Spawns `body` under the run's locals and returns the future on their loop.
template <class T, class ToPython>
Ref run_future(Locals locals, rt::Task<T> body, ToPython to_python) {
  // Reads the locals before the next line moves them away. The future is cloned because the
  // completion needs its own reference while the original goes back to the caller.
  Ref future = create_future(*locals);
  complete_future_with(future.clone(), std::move(locals), std::move(body), std::move(to_python));
  return future;
}

// Parameters are taken by value so that the coroutine's frame owns them; the calling method has
// returned by the time the run ends.
rt::Task<pipeline::PipelineResult> run_to_result(EnginePipeline pipeline, codec::Json input) {
  pipeline::PipelineHandler handler = pipeline->start(std::move(input));
  handler.drop_first_stream();  // `run` shows no events
  // Nobody else can observe this run: cancelling the awaitable aborts it.
  rt::Task<pipeline::PipelineResult> finishing = std::move(handler).result_or_abort();
  co_return co_await std::move(finishing);
}

Ref run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PreparedRun prepared = prepare_run(self, "run", args, nargs, kwnames);
  return run_future(std::move(prepared.locals), run_to_result(std::move(prepared.pipeline), std::move(prepared.input)),
                    [](pipeline::PipelineResult result) { return wrap_pipeline_result(std::move(result)); });
}

// Finishes once the run has started, not when it ends. The shared state is made here in C++, and
// `to_handler` wraps it for Python later. An error thrown by the engine's start reaches the caller
// through the future.
rt::Task<std::shared_ptr<PipelineHandlerState>> start_run(EnginePipeline pipeline, codec::Json input) {
  co_return make_pipeline_handler_state(pipeline->start(std::move(input)));
}

Ref to_handler(std::shared_ptr<PipelineHandlerState> state) { return new_pipeline_handler(std::move(state)); }

// Shared by `start` and its alias; the name is passed along so that binding uses the method the
// caller really invoked.
Ref start_with(const char* name, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PreparedRun prepared = prepare_run(self, name, args, nargs, kwnames);
  return run_future(std::move(prepared.locals), start_run(std::move(prepared.pipeline), std::move(prepared.input)),
                    &to_handler);
}

Ref start(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return start_with("start", self, args, nargs, kwnames);
}

Ref run_with_handler(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return start_with("run_with_handler", self, args, nargs, kwnames);
}

rt::Task<std::shared_ptr<PipelineHandlerState>> resume_run(EnginePipeline pipeline, pipeline::PipelineSnapshot snapshot) {
  // Checks the snapshot against the pipeline first (PipelineError "pipeline validation failed: ...").
  co_return make_pipeline_handler_state(pipeline->resume(std::move(snapshot)));
}

constexpr Param kResumeParams[] = {{"snapshot"}};
constexpr Signature kResumeSignature("resume", kResumeParams);

// Takes no input keywords, as the run continues from the snapshot. A wrong argument type raises
// from the call itself, while a snapshot that does not fit the pipeline fails the future.
// Callbacks are bound to the locals of this call, not to those of the call that began the run.
Ref resume(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Bound<1> bound = bind<1>(kResumeSignature, args, nargs, kwnames);
  pipeline::PipelineSnapshot snapshot = extract_pipeline_snapshot(bound[0], {"resume", "snapshot"});
  Locals locals = capture_locals();
  EnginePipeline pipeline = build_engine_pipeline(definition_of(self), locals);
  return run_future(std::move(locals), resume_run(std::move(pipeline), std::move(snapshot)), &to_handler);
}

PyObject* pipeline_repr(PyObject* self) {
  // The interpreter calls this slot directly and C++ exceptions must not cross into it, so a
  // failure becomes a null return with a Python error set.
  return guarded(
      [&] {
        const PipelineDefinition& definition = definition_of(self);
        std::string text = "Pipeline(name=";
        codec::append_debug_quoted(text, definition.name);
        // Counts top-level entries only: a parallel stage with three branches adds one, not three.
        text += ", stages=" + std::to_string(definition.stages.size()) + ")";
        return to_python(std::string_view(text)).release();
      },
      static_cast<PyObject*>(nullptr));
}

// Instances of heap types own a reference to their type, so the type is visited as well. The value
// may be empty when the collector calls, hence the test before it is dereferenced.
int pipeline_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const auto& value = reinterpret_cast<Instance<PipelineDefinition>*>(self)->value;
  return value ? traverse_definition(*value, visit, arg) : 0;
}

const ClassSpec& pipeline_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<PipelineDefinition>(
        "Pipeline",
        "A validated, ready-to-run pipeline.\n\n"
        "Made by `PipelineBuilder.build()`. `await pipeline.run(**input)` gives the `PipelineResult`;\n"
        "`await pipeline.start(**input)` a `PipelineHandler` for a run that goes on in the background;\n"
        "`await pipeline.resume(snapshot)` continues a paused run.");
    // The collector flag and the traverse slot below belong together: the definition holds Python
    // stages and callbacks that may refer back to this pipeline.
    s.flags = Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&pipeline_repr)});
    s.slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&pipeline_traverse)});
    s.methods = {
        method<run>("run", "run($self, **kwargs)\n--\n\nExecute the pipeline and await its final result."),
        method<start>("start",
                      "start($self, **kwargs)\n--\n\nExecute the pipeline.\n\n"
                      "Returns a :class:`PipelineHandler` as soon as the run has started."),
        method<run_with_handler>("run_with_handler",
                                 "run_with_handler($self, **kwargs)\n--\n\n"
                                 "Execute the pipeline and return a :class:`PipelineHandler` for\n"
                                 "the running pipeline (an alias of `start`)."),
        method<resume>("resume",
                       "resume($self, snapshot)\n--\n\nResume a pipeline from a previously captured snapshot.\n\n"
                       "The run keeps the snapshot's run id and restarts the stage it names from its beginning."),
    };
    using namespace stub;
    s.stub = {method("run", {{"kwargs", object()}}, awaitable(own("PipelineResult"))),
              method("start", {{"kwargs", object()}}, awaitable(own("PipelineHandler"))),
              method("run_with_handler", {{"kwargs", object()}}, awaitable(own("PipelineHandler"))),
              method("resume", {{"snapshot", own("PipelineSnapshot")}}, awaitable(own("PipelineHandler")))};
    return s;
  }();
  return spec;
}

}  // namespace

TypeSlot pipeline_type(&pipeline_spec);

// Only moves the definition into a new object and checks nothing; the engine's validation runs at
// each start or resume.
Ref new_pipeline(PipelineDefinition definition) {
  return wrap(pipeline_type.get(), std::make_shared<PipelineDefinition>(std::move(definition)));
}

// The result refers to the value inside the Python object, so the caller must keep that object
// alive while using it.
const PipelineDefinition& extract_pipeline_definition(PyObject* object, ArgName where) {
  return *expect_instance<PipelineDefinition>(object, pipeline_type.get(), where).value;
}

void add_pipeline_class(PyObject* module) { module_add_class(module, pipeline_type); }

}  // namespace ploven::py
