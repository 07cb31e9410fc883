#pragma once
// Batch completion's Python face: `BatchConfig`, `BatchResult` and `complete_batch`. Interpreter lock held.

#include <cstdint>

#include "llm/batch/batch.h"
#include "python/bind/class.h"
#include "python/types/record.h"

namespace ploven::py {

/// What a `BatchConfig` holds.
struct BatchConfigValue {
  std::uint64_t concurrency = 0;
  friend bool operator==(const BatchConfigValue&, const BatchConfigValue&) = default;
};

extern TypeSlot batch_config_type;
extern TypeSlot batch_result_type;

template <>
struct PyConv<BatchConfigValue> : InstanceConv<BatchConfigValue, batch_config_type, "BatchConfig"> {};

/// A new `BatchResult` owning `outcome`.
Ref batch_result_into_py(llm::batch::BatchOutcome outcome);

/// Adds `BatchConfig` and `BatchResult`.
void add_batch_value_entries(PyObject* module);
/// Adds `complete_batch`.
void add_complete_batch_entry(PyObject* module);

}  // namespace ploven::py
