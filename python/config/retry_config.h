#pragma once
// The Python `RetryConfig`: one retry policy (attempts, backoff delays, retry-after, jitter), with
// read-write attributes. Other classes take a copy of its current values. Interpreter lock held.

#include "engine/run/retry.h"
#include "python/bind/class.h"
#include "python/types/record.h"

namespace ploven::py {

extern TypeSlot retry_config_type;

template <>
struct PyConv<engine::RetryConfig> : InstanceConv<engine::RetryConfig, retry_config_type, "RetryConfig"> {};

/// A copy of the policy `object` holds; TypeError "argument '<name>': '<type>' object is not an instance
/// of 'RetryConfig'" (the name from `where`) when it is not one.
engine::RetryConfig extract_retry_config(PyObject* object, ArgName where);

/// A new `RetryConfig` holding `config`.
Ref wrap_retry_config(const engine::RetryConfig& config);

void add_retry_config_class(PyObject* module);

}  // namespace ploven::py
