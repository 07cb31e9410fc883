/*
 * Computes the learning rate from the step index and fixed settings, keeping no running state, so
 * steps may be asked for in any order.
 */
#include "training/schedule.h"

#include <cmath>
#include <numbers>

namespace ploven::training {

LrSchedule LrSchedule::from_config(const SchedulerSettings& settings, std::uint64_t total_steps, double base_lr) noexcept {
  LrSchedule schedule;
  schedule.kind_ = settings.kind;
  schedule.warmup_steps_ = settings.warmup_steps;
  schedule.total_steps_ = total_steps;
  schedule.base_lr_ = base_lr;
  return schedule;
}

// With 10 warm-up steps, step 0 gives 1/11 of the base rate and step 9 gives 10/11.
double LrSchedule::lr_at(std::uint64_t step) const noexcept {
  const double s = static_cast<double>(step);
  const double w = static_cast<double>(warmup_steps_);
  const double t = static_cast<double>(total_steps_);
  // The ramp ends one step short of the full rate: the first step after it jumps there.
  if (step < warmup_steps_) return base_lr_ * (s + 1.0) / (w + 1.0);
  switch (kind_) {
    case SchedulerKind::Constant: return base_lr_;
    case SchedulerKind::Linear:
      // Returning here also keeps t - w above 0 below, since step is at least w by now.
      if (step >= total_steps_) return 0.0;
      return base_lr_ * (1.0 - (s - w) / (t - w));
    case SchedulerKind::Cosine:
      if (step >= total_steps_) return 0.0;
      return 0.5 * base_lr_ * (1.0 + std::cos(std::numbers::pi * (s - w) / (t - w)));
  }
  return base_lr_;
}

}  // namespace ploven::training
