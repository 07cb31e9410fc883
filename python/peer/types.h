#pragma once
// The Python peer records: `PeerRemoteRefDescriptor` and the six request and response classes over the
// peer payload records. All are immutable; each wraps one engine record. Interpreter lock held.

#include "peer/wire.h"
#include "python/bind/fastcall_args.h"
#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot peer_remote_ref_descriptor_type;
extern TypeSlot sub_workflow_request_type;
extern TypeSlot sub_workflow_response_type;
extern TypeSlot deref_request_type;
extern TypeSlot deref_response_type;
extern TypeSlot release_request_type;
extern TypeSlot release_response_type;

/// New response objects around decoded records.
Ref wrap_sub_workflow_response(peer::SubWorkflowResponse response);
Ref wrap_deref_response(peer::DerefResponse response);
Ref wrap_release_response(peer::ReleaseResponse response);

/// The record of a `SubWorkflowRequest` argument (a copy), or the argument error naming it.
peer::SubWorkflowRequest copy_sub_workflow_request(PyObject* object, ArgName where);
/// The key of a `DerefRequest` or `ReleaseRequest` (by `type`), or the argument error naming it.
codec::Uuid ref_request_key(PyObject* object, PyTypeObject* type, ArgName where);
/// A str parsed as a UUID in any of its four text forms; PeerError "invalid UUID: ..." otherwise.
codec::Uuid parse_ref_uuid(PyObject* value, ArgName where);

}  // namespace ploven::py
