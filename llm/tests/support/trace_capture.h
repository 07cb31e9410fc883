#pragma once
// The one trace capture of the model layer's test binary: warnings of the content routines, the retry
// wrappers, the providers (with their spans) and the pricing fetcher, emptied as each test starts.

#include <string>
#include <vector>

#include "platform/tracing/testing.h"

namespace ploven::llm::testing {

tracing::Capture& trace_capture();

/// The events captured so far, one "target: message" line each.
std::vector<std::string> captured_lines();

}  // namespace ploven::llm::testing
