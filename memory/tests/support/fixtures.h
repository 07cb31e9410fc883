#pragma once
// What the memory tests share: a fresh directory, entries, the trace capture, and the backend kinds
// the behaviour table runs against.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "memory/backend.h"
#include "platform/tracing/testing.h"

namespace ploven::memory::testing {

/// A directory of its own for one test, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

StoredEntry entry(std::string id, std::vector<std::string> bands = {}, codec::Json metadata = nullptr);

/// The capture of this test binary, emptied as each test starts.
tracing::Capture& trace();

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view content);

/// Metadata nested `depth` arrays deep.
codec::Json nested(int depth);

}  // namespace ploven::memory::testing
