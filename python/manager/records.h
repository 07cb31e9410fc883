#pragma once
// The model manager's small Python classes: the enumeration `BackendHint`, the listing rows
// `ModelStatus` and `AdapterStatus`, and the options of `load_from_hf`, `HfLoadOptions`.

#include "manager/hub_loader.h"
#include "manager/registry.h"
#include "python/types/record.h"

namespace ploven::py {

extern EnumSlot backend_hint_type;
extern TypeSlot model_status_type;
extern TypeSlot adapter_status_type;
extern TypeSlot hf_load_options_type;

/// The pool a label names, or ValueError "invalid pool label ...". Interpreter lock held.
manager::Pool pool_argument(PyObject* label, ArgName where);

/// A pool as its label.
template <>
struct PyConv<manager::Pool> {
  static manager::Pool from_py(PyObject* value, ArgName where) { return pool_argument(value, where); }
  static Ref to_py(const manager::Pool& pool) { return to_python(pool.label()); }
  static stub::Type stub_argument() { return stub::str(); }
  static stub::Type stub_value() { return stub::str(); }
};

template <>
struct PyConv<manager::BackendHint> : EnumConv<manager::BackendHint, backend_hint_type, "BackendHint"> {};
template <>
struct PyConv<manager::HubLoadOptions>
    : InstanceConv<manager::HubLoadOptions, hf_load_options_type, "HfLoadOptions"> {};

/// A new `ModelStatus` of the row (its adapters left out) and a new `AdapterStatus` of the record.
Ref model_status_to_py(const manager::EntryStatus& row);
Ref adapter_status_to_py(const manager::AdapterRecord& record);


/// Adds ModelStatus, AdapterStatus, BackendHint and HfLoadOptions.
void add_manager_records(PyObject* module);

}  // namespace ploven::py
