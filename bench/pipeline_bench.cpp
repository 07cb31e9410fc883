// The pipeline engine's cost per stage against running the same workflows directly, measured in the
// same run:
//   sequential - 20 stages, each a one-step workflow fed the previous output; the baseline starts the
//                20 workflows one after another and awaits each result;
//   parallel   - one WaitAll stage of 20 branches; the baseline starts the 20 workflows and awaits all.
// Printed: microseconds per stage (per branch), medians of seven repetitions, and the ratio
// pipeline / direct. What the pipeline adds per stage: a progress event, the control-aware stage task,
// the event forwarder and the result bookkeeping.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "engine/definition/workflow.h"
#include "pipeline/pipeline.h"
#include "platform/runtime/runtime.h"

namespace ploven::pipeline {
namespace {

using codec::Json;
using Clock = std::chrono::steady_clock;

constexpr int STAGES = 20;
constexpr int ROUNDS = 50;      // runs per repetition
constexpr int REPETITIONS = 7;

engine::Workflow increment() {
  std::vector<engine::StepKind> steps;
  steps.emplace_back(engine::StepRegistration::make(
      "inc", {"ploven::StartEvent"}, {},
      engine::make_step_handler([](engine::EventPtr event, engine::Context) -> rt::Task<engine::StepOutput> {
        const auto& data = engine::event_cast<engine::StartEvent>(*event)->data;
        co_return engine::StepOutput::single(std::make_unique<engine::StopEvent>(Json(data.as_u64() + 1)));
      })));
  return engine::Workflow::create("inc", std::move(steps));
}

rt::Task<Json> run_pipeline(std::shared_ptr<const Pipeline> pipeline) {
  PipelineHandler handler = pipeline->start(Json(0));
  PipelineResult result = co_await std::move(handler).result();
  co_return std::move(result.final_output);
}

rt::Task<Json> direct_sequence(engine::Workflow workflow) {
  Json value(0);
  for (int i = 0; i < STAGES; ++i) {
    engine::WorkflowHandler handler = co_await workflow.start(value);
    engine::WorkflowResult result = co_await std::move(handler).result();
    value = engine::event_cast<engine::StopEvent>(*result.event)->result;
  }
  co_return value;
}

rt::Task<Json> direct_fan_out(engine::Workflow workflow) {
  std::vector<engine::WorkflowHandler> handlers;
  for (int i = 0; i < STAGES; ++i) handlers.push_back(co_await workflow.start(Json(0)));
  Json::Object outputs;
  for (int i = 0; i < STAGES; ++i) {
    engine::WorkflowResult result = co_await std::move(handlers[i]).result();
    outputs.insert_or_assign(std::to_string(i), engine::event_cast<engine::StopEvent>(*result.event)->result);
  }
  co_return Json(std::move(outputs));
}

/// Median over the repetitions of the microseconds per stage of `make()` run ROUNDS times.
template <class Make>
double per_stage_us(Make make) {
  std::vector<double> samples;
  rt::block_on(make());  // warm-up
  for (int repetition = 0; repetition < REPETITIONS; ++repetition) {
    const auto start = Clock::now();
    for (int round = 0; round < ROUNDS; ++round) rt::block_on(make());
    const std::chrono::duration<double, std::micro> elapsed = Clock::now() - start;
    samples.push_back(elapsed.count() / (ROUNDS * STAGES));
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void report(const char* shape, double direct, double pipeline) {
  std::printf("  %-34s direct %8.2f µs   pipeline %8.2f µs   ratio %.2f\n", shape, direct, pipeline, pipeline / direct);
}

}  // namespace
}  // namespace ploven::pipeline

int main() {
  using namespace ploven::pipeline;
  const ploven::engine::Workflow workflow = increment();
  std::vector<StageKind> sequential;
  std::vector<Stage> branches;
  for (int i = 0; i < STAGES; ++i) {
    // Appended: g++ 12 warns falsely of `"s" + std::to_string(i)` (-Wrestrict, GCC PR 105651).
    sequential.emplace_back(Stage{std::string("s").append(std::to_string(i)), workflow});
    branches.push_back(Stage{std::to_string(i), workflow});
  }
  const auto chain = Pipeline::create("chain", std::move(sequential));
  const auto fan = Pipeline::create("fan", {ParallelStage{"fan", std::move(branches), JoinStrategy::WaitAll}});

  std::printf("µs per stage (per branch), median of %d repetitions of %d runs\n", REPETITIONS, ROUNDS);
  report("sequential (20 stages)", per_stage_us([&] { return direct_sequence(workflow); }),
         per_stage_us([&] { return run_pipeline(chain); }));
  report("parallel WaitAll (20 branches)", per_stage_us([&] { return direct_fan_out(workflow); }),
         per_stage_us([&] { return run_pipeline(fan); }));
  return 0;
}
