#pragma once
// The control plane's value classes (`AdmissionMode`, `ResourceHint`, `WorkerCapability`, `RunStatus`)
// and the module entries of the control plane's classes. Interpreter lock held.

#include "controlplane/wire.h"
#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot admission_mode_type;
extern TypeSlot resource_hint_type;
extern TypeSlot worker_capability_type;
extern EnumSlot run_status_type;

/// A new `AdmissionMode` holding `mode`.
Ref wrap_admission_mode(const controlplane::AdmissionMode& mode);
/// The value of an `AdmissionMode`, `ResourceHint` or `WorkerCapability` argument, or a TypeError naming it.
const controlplane::AdmissionMode& admission_mode_of(PyObject* object, ArgName where);
const controlplane::ResourceHint& resource_hint_of(PyObject* object, ArgName where);
const controlplane::WorkerCapability& worker_capability_of(PyObject* object, ArgName where);

/// An unsigned 32-bit argument: TypeError naming it for a non-integer, OverflowError "out of range integral
/// type conversion attempted" outside 0..4294967295.
std::uint32_t extract_u32_value(PyObject* value, ArgName where);

/// A copy of the `ControlPlaneWorkerConfig` `config` whose sessions wait at most `ms` for Welcome (the test
/// hooks' way to a short handshake deadline).
Ref worker_config_with_handshake_timeout(PyObject* config, std::uint64_t ms);
/// A copy of the `ControlPlaneWorkerConfig` `config` whose assignments first fetch these providers' keys
/// from the control plane.
Ref worker_config_with_key_providers(PyObject* config, std::vector<std::string> providers);

/// Adds the control plane's classes: the client and its stream, the value classes, the worker classes.
void add_control_plane_entries(PyObject* module);
void add_control_plane_client_entries(PyObject* module);
void add_control_plane_worker_entries(PyObject* module);

}  // namespace ploven::py
