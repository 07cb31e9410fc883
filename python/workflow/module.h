#pragma once
// The workflow API's runs of the registration table. Interpreter lock held; each throws PythonError.

#include "python/bind/python.h"

namespace ploven::py {

/// Run 4: `Event` .. `InputResponseEvent`, then the four event-type functions.
void add_workflow_event_entries(PyObject* module);
/// Run 6: `step`, `_StepWrapper`, `Workflow`, `SessionPausePolicy`, `WorkflowBuilder`, `SubWorkflowStep`,
/// `ParallelSubWorkflowsStep`, `WorkflowHandler`, `_EventStream`.
void add_workflow_entries(PyObject* module);
/// Run 9: `StepDeserializerRegistry`, `StepOutput`, `StepRegistration`, `WorkflowSnapshot`,
/// `WorkflowResult`, `SubExecutable`, the three step-registry functions, `RemoteWorkflowRequest`,
/// `RemoteWorkflowResponse`, `PeerClient`.
void add_workflow_value_entries(PyObject* module);

}  // namespace ploven::py
