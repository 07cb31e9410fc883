/*
 * Checks the learning rate at single steps of the cosine, linear and constant schedules, during
 * warm-up, at the borders and past the end of the run. Every case builds its own schedule, so no
 * step depends on an earlier one.
 */
#include "training/schedule.h"

#include <gtest/gtest.h>

namespace ploven::training {
namespace {

struct Case {
  SchedulerKind kind;
  std::uint64_t warmup;
  std::uint64_t total;
  std::uint64_t step;
  double expected;
};

// Warm-up over W steps gives lr * (step + 1) / (W + 1), so W = 10 starts at lr / 11 and reaches lr
// at step 10. The decay then spans T - W = 90 steps: step 55 is halfway, which gives 1e-4 for both
// decaying kinds.
TEST(LrSchedule, WarmsUpThenFollowsItsShape) {
  const double lr = 2e-4;
  const Case cases[] = {
      {SchedulerKind::Cosine, 10, 100, 0, lr / 11},         {SchedulerKind::Cosine, 10, 100, 9, lr * 10 / 11},
      {SchedulerKind::Cosine, 10, 100, 10, lr},             {SchedulerKind::Cosine, 10, 100, 55, 1e-4},
      {SchedulerKind::Cosine, 10, 100, 100, 0},             {SchedulerKind::Cosine, 10, 100, 5000, 0},
      {SchedulerKind::Linear, 10, 100, 55, 1e-4},           {SchedulerKind::Linear, 10, 100, 99, lr / 90},
      {SchedulerKind::Linear, 10, 100, 100, 0},             {SchedulerKind::Constant, 0, 100, 0, lr},
      {SchedulerKind::Constant, 0, 100, 1000, lr},          {SchedulerKind::Constant, 4, 100, 0, lr / 5},
      // Warm-up longer than the run: the ramp holds below W, and the decaying kinds give 0 from W on.
      {SchedulerKind::Linear, 20, 10, 15, lr * 16 / 21},    {SchedulerKind::Linear, 20, 10, 20, 0},
      {SchedulerKind::Cosine, 20, 10, 25, 0},               {SchedulerKind::Constant, 20, 10, 25, lr},
  };
  for (const Case& c : cases) {
    const LrSchedule schedule = LrSchedule::from_config({c.kind, c.warmup}, c.total, lr);
    EXPECT_NEAR(schedule.lr_at(c.step), c.expected, 1e-15) << static_cast<int>(c.kind) << " W=" << c.warmup
                                                             << " T=" << c.total << " step " << c.step;
  }
}

}  // namespace
}  // namespace ploven::training
