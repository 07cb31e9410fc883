/*
 * Starts a new run from snapshot text for two Python static methods that share one template. The
 * call itself checks and converts the arguments while the interpreter lock is held; the engine's
 * resume then runs as a task behind the returned future. The two methods differ only in the table
 * of session-object deserializers handed to the engine, which plain `resume` leaves empty. When
 * the task ends, its handler state is wrapped in a `WorkflowHandler`.
 */
#include "python/workflow/resume.h"

#include <chrono>
#include <optional>
#include <string>

#include "engine/snapshot/snapshot_codec.h"
#include "engine/definition/workflow.h"
#include "python/argument_checks.h"
#include "python/bind/asyncio.h"
#include "python/method_forms.h"
#include "python/session_ref_serializable.h"
#include "python/workflow/compile.h"
#include "python/workflow/handler.h"
#include "python/workflow/workflow.h"

namespace ploven::py {
namespace {

// The metadata entry that holds the serialized session objects: a JSON object from registry key to
// a record, of which only `type_tag` is read here.
constexpr std::string_view kSerializedRefsKey = "__ploven_serialized_session_refs";

// Rebuilds one serialized session object from its frame, with the classes this process has imported.
std::shared_ptr<const engine::SessionRefSerializable> deserialize_python_ref(const std::vector<std::uint8_t>& frame) {
  return rebuild_serialized_ref(frame);
}

// The Python deserializer for every text type tag among the snapshot's serialized session objects.
engine::SessionRefDeserializers python_deserializers(const engine::WorkflowSnapshot& snapshot) {
  engine::SessionRefDeserializers deserializers;
  const auto records = snapshot.metadata.find(std::string(kSerializedRefsKey));
  // A snapshot without such records is normal and gives an empty table. An entry of the wrong JSON
  // type is treated the same way, not as an error.
  if (records == snapshot.metadata.end() || !records->second.is_object()) return deserializers;
  for (const auto& [key, record] : records->second.as_object()) {
    if (!record.is_object()) continue;
    const codec::Json* tag = record.as_object().find("type_tag");
    // All tags map to the same function, so the table only says which tags Python can rebuild. Two
    // records with one tag leave a single entry, as `emplace` keeps the first. A record without a
    // text tag adds nothing.
    if (tag != nullptr && tag->is_string()) deserializers.emplace(tag->as_string(), &deserialize_python_ref);
  }
  return deserializers;
}

// The handler's state owns the run from the start, as for `run_with_handler`.
rt::Task<std::shared_ptr<HandlerState>> resume_run(engine::WorkflowSnapshot snapshot,
                                                  std::vector<engine::StepRegistration> steps,
                                                  std::optional<std::chrono::nanoseconds> timeout,
                                                  engine::SessionRefDeserializers deserializers) {
  engine::WorkflowHandler handler = co_await engine::Workflow::resume_from_snapshot(
      std::move(snapshot), std::move(steps), timeout, std::move(deserializers));
  co_return make_handler_state(std::move(handler));
}

constexpr Param kParams[] = {{"snapshot_json"}, {"steps"}, {"timeout", false}};

// Everything that can fail is done during the call, in order: the arguments, the snapshot text, the
// deserializer table, the caller's loop, the step registrations, the time limit.
template <bool WithSessionRefs>
Ref resume(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kName = WithSessionRefs ? "resume_with_session_refs" : "resume";
  static constexpr Signature kSignature(kName, kParams);
  const Bound<3> bound = bind<3>(kSignature, args, nargs, kwnames);
  const std::string text = text_to_parse(bound[0], {kName, "snapshot_json"});
  const std::vector<Ref> wrappers = extract_step_wrappers(bound[1], {kName, "steps"});
  std::optional<double> seconds;
  // A missing `timeout` and an explicit None both leave `seconds` empty, which means no time
  // limit.
  if (bound[2] != nullptr && bound[2] != Py_None) seconds = extract_seconds(bound[2], {kName, "timeout"});

  engine::WorkflowSnapshot snapshot = engine::snapshot_from_json(text);
  engine::SessionRefDeserializers deserializers;
  if constexpr (WithSessionRefs) deserializers = python_deserializers(snapshot);
  // Captured once, during the call, and shared by all steps, so that they all run on the caller's
  // loop.
  const Locals locals = capture_locals();
  std::vector<engine::StepRegistration> steps;
  steps.reserve(wrappers.size());
  for (const Ref& wrapper : wrappers) steps.push_back(build_step_registrations(wrapper.get(), locals));
  std::optional<std::chrono::nanoseconds> timeout;
  // Converted only after the steps, so a bad step is reported before a time limit out of range.
  // For example, 1.5 seconds becomes 1,500,000,000 nanoseconds.
  if (seconds) timeout = seconds_to_duration(*seconds, "timeout");

  // Two stages, because the handler state is made without the interpreter lock while the Python
  // object around it needs the lock: the task yields the state, and the lambda wraps it.
  return into_future(resume_run(std::move(snapshot), std::move(steps), timeout, std::move(deserializers)),
                     [](std::shared_ptr<HandlerState> state) { return new_workflow_handler(std::move(state)); });
}

}  // namespace

std::vector<PyMethodDef> resume_methods() {
  return {
      static_method<resume<false>>(
          "resume",
          "resume(snapshot_json, steps, timeout=None)\n--\n\n"
          "Resume a workflow from a previously captured snapshot.\n\n"
          "`snapshot_json` is the text `WorkflowHandler.snapshot` returned; `steps` are the step functions\n"
          "to run again (a snapshot holds data, not code). The run keeps the snapshot's name and run id,\n"
          "processes the events that were still queued, and has no time limit unless `timeout` (seconds)\n"
          "is given. Resolves to a `WorkflowHandler`. Serialized session objects are not rebuilt: use\n"
          "`resume_with_session_refs` for that."),
      static_method<resume<true>>(
          "resume_with_session_refs",
          "resume_with_session_refs(snapshot_json, steps, timeout=None)\n--\n\n"
          "Resume a workflow from a snapshot, reconstructing every\n"
          "session object the snapshot carries in serialized form (taken under\n"
          "`SessionPausePolicy.PickleOrSerialize`) through its class's `__ploven_deserialize__`, under\n"
          "the registry key it had before. Otherwise as `resume`."),
  };
}

}  // namespace ploven::py
