#pragma once
// What the memory tests share: a fresh directory, entries, the trace capture, and the backend kinds
// the behaviour table runs against.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "memory/backend.h"
#include "platform/testing/temp_dir.h"
#include "platform/tracing/testing.h"

namespace ploven::memory::testing {

using test_support::TempDir;

StoredEntry entry(std::string id, std::vector<std::string> bands = {}, codec::Json metadata = nullptr);

/// The capture of this test binary, emptied as each test starts.
tracing::Capture& trace();

using test_support::read_file;
using test_support::write_file;

/// Metadata nested `depth` arrays deep.
codec::Json nested(int depth);

}  // namespace ploven::memory::testing
