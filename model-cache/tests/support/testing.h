#pragma once
// What the model-cache tests share: temporary directories and environment (from the common test
// support) and a progress receiver that records every report.

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "model-cache/progress.h"
#include "platform/testing/temp_dir.h"

namespace ploven::model_cache::testing {

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

/// Records every progress report.
class Recorder final : public ProgressCallback {
 public:
  rt::Task<void> on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) override {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(downloaded, total);
    co_return;
  }
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls_;
};

}  // namespace ploven::model_cache::testing
