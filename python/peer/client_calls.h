#pragma once
// What the two peer client classes (gRPC and HTTP/JSON) share: `invoke_sub_workflow`, which reads the
// request the same way and awaits the same answer whatever the transport. Interpreter lock held.

#include <memory>

#include "python/bind/asyncio.h"
#include "python/peer/types.h"

namespace ploven::py {

/// Each call holds its own share of the client, so dropping the Python object does not end it.
template <class Client>
rt::Task<peer::SubWorkflowResponse> invoke_sub_workflow_task(std::shared_ptr<Client> client,
                                                             peer::SubWorkflowRequest request) {
  co_return co_await client->invoke_sub_workflow(std::move(request));
}

/// `invoke_sub_workflow(request)` of a client class whose instances hold a `Client`: a future of the
/// `SubWorkflowResponse`.
template <class Client>
Ref invoke_sub_workflow_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"request"}};
  static constexpr Signature kSignature("invoke_sub_workflow", kParams);
  const Bound<1> bound = bind<1>(kSignature, args, nargs, kwnames);
  peer::SubWorkflowRequest request = copy_sub_workflow_request(bound[0], {"invoke_sub_workflow", "request"});
  std::shared_ptr<Client> client = reinterpret_cast<Instance<Client>*>(self)->value;
  return into_future(invoke_sub_workflow_task(std::move(client), std::move(request)), &wrap_sub_workflow_response);
}

/// The stub record of that method.
inline stub::Record invoke_sub_workflow_record() {
  using namespace stub;
  return method("invoke_sub_workflow", {{"request", own("SubWorkflowRequest")}}, awaitable(own("SubWorkflowResponse")));
}

}  // namespace ploven::py
