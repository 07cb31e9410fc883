#pragma once
// `ModelClient`, the Python client of a model server, and `ControlPlaneError`, the exception of its
// failures (shared with the control plane). Interpreter lock held.

#include "python/bind/class.h"
#include "python/error.h"

namespace ploven::py {

/// "ploven.ControlPlaneException", a direct subclass of `PlovenError`, added as `ControlPlaneError`.
extern ExceptionSlot control_plane_exception;
extern TypeSlot model_client_type;

/// Makes every model-client and control-plane error that reaches Python a `ControlPlaneError` with its display
/// text.
void register_model_client_error_conversion();

/// Adds `ModelClient`.
void add_model_client_entries(PyObject* module);
/// Adds `ControlPlaneError`.
void add_control_plane_error(PyObject* module);

}  // namespace ploven::py
