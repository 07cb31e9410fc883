#pragma once
// The read-only Python faces of a pipeline's records: `PipelineSnapshot` (with its JSON text both
// ways), `PipelineResult`, `StageResult` and `ActiveWorkflowSnapshot`. Each instance owns a copy of its
// engine record; every attribute read builds new Python objects. Interpreter lock held throughout.

#include "pipeline/records.h"
#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot pipeline_snapshot_type;
extern TypeSlot pipeline_result_type;
extern TypeSlot stage_result_type;
extern TypeSlot active_workflow_snapshot_type;

/// A new `PipelineSnapshot` owning `snapshot`.
Ref wrap_pipeline_snapshot(pipeline::PipelineSnapshot snapshot);
/// A new `PipelineResult` owning `result`.
Ref wrap_pipeline_result(pipeline::PipelineResult result);
/// A copy of the snapshot a `PipelineSnapshot` holds; TypeError naming `where` for any other object.
pipeline::PipelineSnapshot extract_pipeline_snapshot(PyObject* object, ArgName where);

/// Adds `PipelineSnapshot`, `PipelineResult`, `StageResult` and `ActiveWorkflowSnapshot`, in that order.
void add_record_classes(PyObject* module);

}  // namespace ploven::py
