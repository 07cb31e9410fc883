#pragma once
// The Python face of OTLP trace export: `OtlpProtocol`, `OtlpConfig` and `init_otlp`. Interpreter lock
// held.

#include "python/bind/class.h"

namespace ploven::py {

extern EnumSlot otlp_protocol_type;
extern TypeSlot otlp_config_type;

/// Adds `OtlpProtocol`, `OtlpConfig` and `init_otlp`.
void add_otlp_entries(PyObject* module);

}  // namespace ploven::py
