#pragma once
// Helpers of the audio tests: a private temporary directory, file writing and the failure of a task.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/tracing/testing.h"
#include "platform/testing/temp_dir.h"

namespace ploven::audio::testing {

/// The binary's trace capture ("ploven_audio" at WARN, "ploven_audio_stt" at INFO), empty at each test's start.
const std::shared_ptr<tracing::Capture>& capture();

using TempDir = ploven::test_support::TempDir;

inline std::filesystem::path write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

/// The message of the `Error` that `task` ends with, or "no failure".
template <class Error, class T>
std::string failure(rt::Task<T> task) {
  try {
    (void)rt::block_on(std::move(task));
  } catch (const Error& e) {
    return e.what();
  }
  return "no failure";
}

}  // namespace ploven::audio::testing
