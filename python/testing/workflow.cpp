// The workflow API's hooks: what a test cannot see through the API itself.

#include "engine/core/error.h"
#include "platform/testing/forked_child.h"
#include "python/bind/error.h"
#include "python/bind/fastcall_args.h"
#include "python/testing/hooks.h"
#include "python/workflow/handler.h"

namespace ploven::py {
namespace {

// stream_reader_waiting(stream): whether a read of `stream` waits on the runtime (it holds the receiver).
Ref stream_reader_waiting(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"stream"}};
  static constexpr Signature signature("stream_reader_waiting", params);
  const Bound<1> bound = bind<1>(signature, args, nargs, kwnames);
  const std::shared_ptr<EventStreamState> stream = event_stream_state(bound[0]);
  if (!stream) throw_wrong_type({"stream_reader_waiting", "stream"}, "_EventStream", bound[0]);
  return to_python_bool(!stream->receiver.try_lock());
}

// raise_workflow_error_with_no_heap_left(message): raises what a WorkflowError with `message` becomes
// in Python when the heap gives nothing more as it is converted (under a limit on address space).
Ref raise_workflow_error_with_no_heap_left(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"message"}};
  static constexpr Signature signature("raise_workflow_error_with_no_heap_left", params);
  const Bound<1> bound = bind<1>(signature, args, nargs, kwnames);
  const std::exception_ptr error =
      std::make_exception_ptr(engine::WorkflowError::context(extract_string(bound[0], {"raise_workflow_error_with_no_heap_left", "message"})));
  set_python_error(error);  // once with room: what the conversion first takes on this thread is taken
  (void)PythonError::fetch();
  {
    const test_support::HeldHeap held(16);
    set_python_error(error);
  }
  return {};
}

}  // namespace

std::vector<PyMethodDef> workflow_testing_functions() {
  return {
      method<stream_reader_waiting>("stream_reader_waiting", "stream_reader_waiting($module, stream)\n--\n\n"),
      method<raise_workflow_error_with_no_heap_left>("raise_workflow_error_with_no_heap_left",
                                                     "raise_workflow_error_with_no_heap_left($module, message)\n--\n\n"),
  };
}

}  // namespace ploven::py
