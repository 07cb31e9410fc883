// Price lookups and usage recording. Two figures, each against a baseline measured in the same run:
//  1. lookups per second from 16 threads at once through the pricing registry (id canonicalised, shared
//     lock) against a bare unordered_map lookup of the same ids (no lock, no canonical key): goal ratio
//     registry / bare <= 3;
//  2. the cost per call of usage recording (the recording embedding wrapper with a no-op emitter and the
//     registry's cost lookup) against calling the same in-memory embedding model directly.
// Each runs on a quiet machine and again with every core but one kept busy by spinning threads.
//
//   pricing_bench [lookups_per_thread]   (default 2000000)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "llm/pricing/pricing.h"
#include "llm/usage/usage_recording.h"
#include "bench/support/busy_machine.h"
#include "platform/runtime/runtime.h"

namespace {

using namespace ploven;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 16;

// Ids as callers write them: canonical ones, mixed case, dated and provider-prefixed.
const std::vector<std::string>& ids() {
  static const std::vector<std::string> list = {"gpt-4o", "gpt-4o-mini", "openai/gpt-4o-2024-08-06", "Claude-3-5-Sonnet",
                                                "bench-model-a", "bench-model-b", "text-embedding-3-small", "unknown-x"};
  return list;
}

template <class Lookup>
double lookups_per_second(std::size_t per_thread, Lookup lookup) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<std::size_t> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      std::size_t hits = 0;
      const auto& list = ids();
      for (std::size_t i = 0; i < per_thread; ++i) hits += lookup(list[(i + static_cast<std::size_t>(t)) % list.size()]);
      found.fetch_add(hits);
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (found.load() == 0) std::puts("(no hits)");
  return static_cast<double>(per_thread) * kThreads / seconds;
}

class FixedEmbedding final : public llm::EmbeddingModel {
 public:
  std::string model_id() const override { return "text-embedding-3-small"; }
  std::uint32_t dimensions() const override { return 4; }
  rt::Task<llm::EmbeddingResponse> embed(std::vector<std::string> texts) override {
    llm::EmbeddingResponse response;
    response.model = "text-embedding-3-small";
    response.embeddings.assign(texts.size(), std::vector<float>{0.f, 1.f, 2.f, 3.f});
    response.usage = llm::TokenUsage{.prompt_tokens = 10, .total_tokens = 10};
    co_return response;
  }
};

double nanoseconds_per_call(const llm::EmbeddingModelPtr& model, int calls) {
  const auto start = Clock::now();
  rt::block_on([](const llm::EmbeddingModelPtr& m, int n) -> rt::Task<void> {
    const std::string text = "a text";
    for (int i = 0; i < n; ++i) (void)co_await m->embed(std::vector<std::string>(1, text));
  }(model, calls));
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

void run(const char* label, std::size_t per_thread) {
  std::unordered_map<std::string, llm::pricing::PricingEntry> bare;
  for (const std::string& id : ids()) bare.emplace(id, llm::pricing::PricingEntry{1.0, 2.0, {}, {}});
  bare.erase("unknown-x");
  const double registry = lookups_per_second(per_thread, [](const std::string& id) {
    return llm::pricing::lookup_model_price(id).has_value() ? std::size_t{1} : std::size_t{0};
  });
  const double map = lookups_per_second(per_thread, [&bare](const std::string& id) {
    auto it = bare.find(id);
    return it != bare.end() && it->second.input_per_million > 0 ? std::size_t{1} : std::size_t{0};
  });
  std::printf("%s\n  price lookups, %d threads: registry %.2fM/s, bare map %.2fM/s, ratio %.2f (goal <= 3)\n", label,
              kThreads, registry / 1e6, map / 1e6, map / registry);

  auto inner = std::make_shared<FixedEmbedding>();
  llm::UsageRecording recording{.provider_label = "bench",
                                .emitter = std::make_shared<llm::NoopUsageEmitter>(),
                                .run_id = codec::Uuid::new_v4(),
                                .cost = [](std::string_view model_id, const llm::TokenUsage& usage) {
                                  return llm::pricing::completion_cost(model_id, usage.prompt_tokens,
                                                                       usage.completion_tokens);
                                },
                                .clock = {}};
  auto recorded = std::make_shared<llm::UsageRecordingEmbeddingModel>(inner, std::move(recording));
  constexpr int kCalls = 200000;
  const double direct = nanoseconds_per_call(inner, kCalls);
  const double with_recording = nanoseconds_per_call(recorded, kCalls);
  std::printf("  embed per call: direct %.0f ns, with usage recording %.0f ns (recording costs %.0f ns a call)\n",
              direct, with_recording, with_recording - direct);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t per_thread = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  llm::pricing::register_price("bench-model-a", {1.0, 2.0, {}, {}});
  llm::pricing::register_price("bench-model-b", {1.0, 2.0, 0.1, {}});
  run("quiet machine", per_thread);
  {
    bench::BusyMachine busy;
    run("busy machine (all cores but one spinning)", per_thread / 4);
  }
  return 0;
}
