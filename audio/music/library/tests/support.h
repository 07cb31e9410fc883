#pragma once
// Tiny models written at test time by tests/support/music_models.py, and their reference outputs.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "audio/music/library/weights.h"
#include "platform/testing/run_fixture.h"

namespace ploven::audio::music::testing {

/// Runs the writer script for `what` into `dir`.
inline void write_models(const std::string& what, const std::filesystem::path& dir) {
  test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/music_models.py", {what, dir.string()});
}

/// A tensor of a reference file, in its stored type.
inline at::Tensor reference(const std::filesystem::path& file, const std::string& name) {
  std::shared_ptr<const TensorStore> store = open_safetensors_store(file);
  std::optional<at::Tensor> tensor = store->find(name);
  if (!tensor) throw std::runtime_error("no reference " + name);
  return tensor->clone();
}

inline void expect_close(const at::Tensor& actual, const at::Tensor& expected, double tolerance = 1e-4) {
  ASSERT_EQ(actual.sizes(), expected.sizes());
  const double diff = (actual - expected).abs().max().item<double>();
  EXPECT_LT(diff, tolerance);
}

}  // namespace ploven::audio::music::testing
