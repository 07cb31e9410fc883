// The workflow engine's cost per step against a plain hand-off baseline measured in the same run.
//
// Two shapes, each run through the engine and through a baseline that passes the same events between
// the same number of tasks over plain runtime channels:
//   chain   - 100 steps one after the other (step i accepts E<i> and emits E<i+1>);
//   fan-out - one step emits 1,000 events, each handled by its own invocation of a trivial step.
// The figures are microseconds per step, and the ratio engine / baseline (goal: at most 2).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/chain_workflow.h"
#include "bench/support/median_reporter.h"
#include "engine/run/handler.h"
#include "engine/definition/workflow.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"

namespace ploven::engine {
namespace {

using codec::Json;

constexpr int CHAIN_STEPS = 100;
constexpr int FAN_OUT_EVENTS = 1000;

Workflow chain_workflow(bool lifecycle) { return bench::chain_workflow(CHAIN_STEPS, lifecycle); }

/// The type name of the fan-out's items, interned once like a step's emitted types.
std::string_view item_type() {
  static const std::string_view name = intern_event_type("Item");
  return name;
}

/// One step emits 1,000 events; each is handled by its own invocation; the last one stops the run.
Workflow fan_out_workflow(bool lifecycle, std::shared_ptr<std::atomic<int>> done) {
  std::vector<StepKind> steps;
  steps.push_back(StepRegistration::make("fan", {"ploven::StartEvent"}, {"Item"},
                                         make_step_handler([](EventPtr, Context) -> rt::Task<StepOutput> {
                                           std::vector<EventPtr> items;
                                           items.reserve(FAN_OUT_EVENTS);
                                           for (int i = 0; i < FAN_OUT_EVENTS; ++i) {
                                             items.push_back(std::make_unique<DynamicEvent>(DynamicEvent::Interned{item_type()}, Json()));
                                           }
                                           co_return StepOutput::multiple(std::move(items));
                                         })));
  steps.push_back(StepRegistration::make(
      "item", {"Item"}, {}, make_step_handler([done](EventPtr, Context) -> rt::Task<StepOutput> {
        if (done->fetch_add(1) + 1 == FAN_OUT_EVENTS) co_return StepOutput::single(std::make_unique<StopEvent>());
        co_return StepOutput::none();
      })));
  WorkflowOptions options;
  options.auto_publish_events = lifecycle;
  return Workflow::create("fan-out", std::move(steps), std::nullopt, options);
}

using bench::run_once;

void BM_EngineChain(benchmark::State& state) {
  const Workflow workflow = chain_workflow(state.range(0) != 0);
  for (auto _ : state) rt::block_on(run_once(workflow));
  state.SetItemsProcessed(state.iterations() * CHAIN_STEPS);
}

void BM_EngineFanOut(benchmark::State& state) {
  auto done = std::make_shared<std::atomic<int>>(0);
  const Workflow workflow = fan_out_workflow(state.range(0) != 0, done);
  for (auto _ : state) {
    done->store(0);
    rt::block_on(run_once(workflow));
  }
  state.SetItemsProcessed(state.iterations() * FAN_OUT_EVENTS);
}

// ---- baselines: the same events between the same number of tasks over plain channels ----

using Message = std::unique_ptr<EngineEvent>;

rt::Task<void> relay(rt::mpsc::Receiver<Message> in, rt::mpsc::Sender<Message> out) {
  if (auto message = co_await in.recv()) out.send(std::make_unique<DynamicEvent>("Relay", Json()));
}

rt::Task<void> baseline_chain() {
  std::vector<rt::JoinHandle<void>> tasks;
  tasks.reserve(CHAIN_STEPS);
  auto [first_tx, next_rx] = rt::mpsc::unbounded<Message>();
  for (int i = 0; i < CHAIN_STEPS; ++i) {
    auto [tx, rx] = rt::mpsc::unbounded<Message>();
    tasks.push_back(rt::spawn(relay(std::move(next_rx), std::move(tx))));
    next_rx = std::move(rx);
  }
  first_tx.send(std::make_unique<StartEvent>());
  co_await next_rx.recv();
}

rt::Task<void> handle_item(Message, rt::mpsc::Sender<Message> done) {
  done.send(std::make_unique<DynamicEvent>("Done", Json()));
  co_return;
}

rt::Task<void> baseline_fan_out() {
  auto [done_tx, done_rx] = rt::mpsc::unbounded<Message>();
  auto [items_tx, items_rx] = rt::mpsc::unbounded<Message>();
  // A producer task emits the events; a dispatcher hands each to a task of its own.
  rt::JoinHandle<void> producer = rt::spawn([](rt::mpsc::Sender<Message> tx) -> rt::Task<void> {
    for (int i = 0; i < FAN_OUT_EVENTS; ++i) tx.send(std::make_unique<DynamicEvent>("Item", Json()));
    co_return;
  }(std::move(items_tx)));
  rt::TaskSet<void> workers;
  for (int i = 0; i < FAN_OUT_EVENTS; ++i) {
    auto item = co_await items_rx.recv();
    workers.spawn(handle_item(std::move(*item), done_tx));
  }
  for (int i = 0; i < FAN_OUT_EVENTS; ++i) co_await done_rx.recv();
  co_await producer;
}

void BM_BaselineChain(benchmark::State& state) {
  for (auto _ : state) rt::block_on(baseline_chain());
  state.SetItemsProcessed(state.iterations() * CHAIN_STEPS);
}

void BM_BaselineFanOut(benchmark::State& state) {
  for (auto _ : state) rt::block_on(baseline_fan_out());
  state.SetItemsProcessed(state.iterations() * FAN_OUT_EVENTS);
}

// Medians of several repetitions, so that a busy machine disturbs the ratios less.
#define ENGINE_BENCH(name) \
  BENCHMARK(name)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true)
ENGINE_BENCH(BM_BaselineChain);
ENGINE_BENCH(BM_EngineChain)->Arg(0)->Arg(1)->ArgName("lifecycle");
ENGINE_BENCH(BM_BaselineFanOut);
ENGINE_BENCH(BM_EngineFanOut)->Arg(0)->Arg(1)->ArgName("lifecycle");

/// Prints the µs per step of each median against its baseline after the run.
class RatioReporter final : public bench::MedianReporter {
 public:
  void print_ratios() const {
    std::printf("\nµs per step (median of 7), and the ratio against the plain hand-off baseline (goal: <= 2.0)\n");
    print("chain (100 steps)", "BM_BaselineChain/real_time", "BM_EngineChain");
    print("fan-out (1,000 events)", "BM_BaselineFanOut/real_time", "BM_EngineFanOut");
  }

 private:
  void print(const char* shape, const std::string& baseline, const std::string& engine) const {
    const double* base = us_per_item(baseline);
    if (base == nullptr) return;
    std::printf("  %-24s baseline %8.3f µs\n", shape, *base);
    for (const char* lifecycle : {"0", "1"}) {
      const double* found = us_per_item(engine + "/lifecycle:" + lifecycle + "/real_time");
      if (found == nullptr) continue;
      std::printf("  %-24s engine   %8.3f µs  (lifecycle events %s)  ratio %.2f\n", "", *found,
                  lifecycle[0] == '1' ? "on " : "off", *found / *base);
    }
  }
};

}  // namespace
}  // namespace ploven::engine

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ploven::engine::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
