// The workflow API's hooks: what a test cannot see through the API itself.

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

}  // namespace

std::vector<PyMethodDef> workflow_testing_functions() {
  return {method<stream_reader_waiting>("stream_reader_waiting", "stream_reader_waiting($module, stream)\n--\n\n")};
}

}  // namespace ploven::py
