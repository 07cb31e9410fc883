#pragma once
// The learning rate per step: a linear warm-up over `warmup_steps`, then constant, linear decay to 0 or
// a half cosine to 0 at `total_steps`.

#include <cstdint>

#include "training/run_config.h"

namespace ploven::training {

class LrSchedule {
 public:
  static LrSchedule from_config(const SchedulerSettings& settings, std::uint64_t total_steps, double base_lr) noexcept;

  /// The rate for the step with this index (0 for the first step).
  double lr_at(std::uint64_t step) const noexcept;

 private:
  SchedulerKind kind_ = SchedulerKind::Constant;
  std::uint64_t warmup_steps_ = 0;
  std::uint64_t total_steps_ = 0;
  double base_lr_ = 0;
};

}  // namespace ploven::training
