#pragma once
// The Python `ProgressSnapshot`: a point-in-time reading of a pipeline's progress (stage position,
// stage count, percentage, stage name), returned by `PipelineHandler.progress`. A frozen value with no
// Python constructor. Interpreter lock held.

#include <cstdint>
#include <optional>
#include <string>

#include "python/bind/class.h"

namespace ploven::py {

/// What a `ProgressSnapshot` holds. A plain value.
struct ProgressReading {
  std::uint32_t current_stage_index = 0;
  std::uint32_t total_stages = 0;
  float percent = 0.0f;
  std::optional<std::string> current_stage_name;
};

extern TypeSlot progress_snapshot_type;

/// A new `ProgressSnapshot` holding `reading`.
Ref wrap_progress_snapshot(ProgressReading reading);

void add_progress_snapshot_class(PyObject* module);

}  // namespace ploven::py
