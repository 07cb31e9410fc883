#pragma once
// Helpers of the libtorch audio tests: reference files written at test time by tests/support/dac_models.py
// (python3-torch code written from the codecs' description), read back as ATen tensors.

#include <unistd.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "local/weights/weights.h"
#include "platform/testing/run_fixture.h"
#include "platform/testing/temp_dir.h"

namespace ploven::audio::library::testing {

using TempDir = ploven::test_support::TempDir;

/// The tiny networks of these tests run on one libtorch thread: a team of spinning threads only slows
/// them down on a busy machine. Install once per program (a gtest environment).
class OneThread : public ::testing::Environment {
 public:
  void SetUp() override { at::set_num_threads(1); }
};

/// Runs tests/support/dac_models.py with `args` under Debian's Python; throws when it fails.
inline void run_dac_models(const std::vector<std::string>& args) {
  test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/dac_models.py", args);
}

/// Every tensor of a safetensors file, as F32 (float types) or I64 tensors of their own memory.
inline std::map<std::string, at::Tensor> read_tensors(const std::filesystem::path& path) {
  const auto file = local::weights::SafetensorsFile::open(path);
  std::map<std::string, at::Tensor> out;
  for (const auto& view : file.tensors()) {
    std::vector<int64_t> shape(view.shape.begin(), view.shape.end());
    if (view.dtype == local::weights::DType::I64) {
      out[view.name] = at::from_blob(const_cast<std::byte*>(view.bytes.data()), shape, at::kLong).clone();
    } else {
      std::vector<float> values = local::weights::to_f32(view);
      out[view.name] = at::from_blob(values.data(), shape, at::kFloat).clone();
    }
  }
  return out;
}

}  // namespace ploven::audio::library::testing
