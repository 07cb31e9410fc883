#pragma once
// `ModelClient`, the Python client of a model server, and `ControlPlaneError`, the exception of its
// failures (shared with the control plane). Interpreter lock held.

#include "python/bind/class.h"
#include "python/error.h"

namespace ploven::py {

/// "ploven.ControlPlaneException", a direct subclass of `PlovenError`, added as `ControlPlaneError`.
extern ExceptionSlot control_plane_exception;
extern TypeSlot model_client_type;

/// The `max_receive_message_bytes` argument of a connect method: None (or not given) is gRPC's default of
/// 4 MiB; otherwise an int from 1 to 2147483647 (TypeError, ValueError otherwise).
int max_receive_bytes_argument(PyObject* value, const char* function);

/// Makes every model-client and control-plane error that reaches Python a `ControlPlaneError` with its display
/// text.
void register_model_client_error_conversion();

/// Adds `ModelClient`.
void add_model_client_entries(PyObject* module);
/// Adds `ControlPlaneError`.
void add_control_plane_error(PyObject* module);

}  // namespace ploven::py
