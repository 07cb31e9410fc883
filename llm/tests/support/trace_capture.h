#pragma once
// The one trace capture of the model layer's test binary: warnings of the content routines, the retry
// wrappers and the providers (with their spans), emptied as each test starts.

#include "platform/tracing/testing.h"

namespace ploven::llm::testing {

tracing::Capture& trace_capture();

}  // namespace ploven::llm::testing
