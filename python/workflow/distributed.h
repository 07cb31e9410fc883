#pragma once
// The distributed request types: `RemoteWorkflowRequest` (run a named workflow on a peer),
// `RemoteWorkflowResponse` (its outcome) and `PeerClient`, the base class of a transport written in
// Python. Plain immutable values for Python code that builds invocations itself or stands in for a peer;
// nothing in the module sends them. Interpreter lock held throughout.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/state/session_ref.h"
#include "platform/codec/json.h"
#include "platform/codec/uuid.h"
#include "python/bind/class.h"

namespace ploven::py {

/// A request to run a workflow on a peer. A plain value.
struct RemoteWorkflowRequest {
  std::string workflow_name;
  std::vector<std::string> step_ids;
  codec::Json input = codec::Json(codec::Json::Object{});
  std::optional<std::uint64_t> timeout_secs;  // none: the serving peer's default deadline
};

/// A peer's answer to a RemoteWorkflowRequest. A plain value.
struct RemoteWorkflowResponse {
  std::optional<codec::Json> result;
  std::unordered_map<codec::Uuid, engine::RemoteRefDescriptor> remote_refs;  // objects that stay on the peer
  std::optional<std::string> error;  // set when the remote run failed
};

extern TypeSlot remote_workflow_request_type;
extern TypeSlot remote_workflow_response_type;
extern TypeSlot peer_client_type;

/// Adds `RemoteWorkflowRequest`, `RemoteWorkflowResponse` and `PeerClient` to the module, in that order.
void add_distributed_classes(PyObject* module);

}  // namespace ploven::py
