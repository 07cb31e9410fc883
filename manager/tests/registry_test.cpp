// The registry under concurrency: loads reserve their footprint so that the budget is never overshot,
// re-registering a loaded id unloads the old model, a pool given at registration places the model, and a
// cancelled load gives its reservation back. A model without an estimate is charged what it reports
// once loaded, and an evicted model stays charged while a call still uses it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/error/error.h"
#include "manager/registry.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"

namespace ploven::manager {
namespace {

/// Counts how many models of a group are loaded at once, and the most ever seen.
struct LoadedCount {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
};

/// A model whose load waits for `open()` when gated.
class GatedModel final : public llm::LocalModel {
 public:
  GatedModel(LoadedCount& count, bool gated) : count_(count), gated_(gated) {}
  rt::Task<void> load() override {
    started.store(true);
    if (gated_) co_await gate_.notified();
    const int now = ++count_.now;
    int most = count_.most.load();
    while (now > most && !count_.most.compare_exchange_weak(most, now)) {
    }
  }
  rt::Task<void> unload() override {
    --count_.now;
    ++unloads;
    co_return;
  }
  rt::Task<bool> is_loaded() override { co_return false; }
  llm::Device device() const override { return {}; }
  rt::Task<std::optional<std::uint64_t>> memory_bytes() override { co_return reported; }
  rt::Task<llm::MountedAdapter> load_adapter(std::filesystem::path, std::string id, float) override {
    co_return llm::MountedAdapter{std::move(id), 0};
  }
  rt::Task<void> unload_adapter(std::string) override { co_return; }
  rt::Task<std::vector<llm::AdapterInfo>> list_adapters() override { co_return std::vector<llm::AdapterInfo>{}; }

  void open() { gate_.notify_one(); }
  std::atomic<bool> started{false};
  std::atomic<int> unloads{0};
  std::optional<std::uint64_t> reported;  // what `memory_bytes` answers

 private:
  LoadedCount& count_;
  bool gated_;
  rt::Notify gate_;
};

void wait_until(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
}

/// A chat model whose calls wait for `open()`; a stream gives one chunk, then ends.
class GatedChat final : public llm::CompletionModel {
 public:
  std::string model_id() const override { return "gated"; }
  rt::Task<llm::ModelResponse> complete(llm::ModelRequest) override {
    started.store(true);
    co_await gate_.notified();
    co_return llm::ModelResponse{};
  }
  rt::Task<llm::ChunkStreamPtr> stream(llm::ModelRequest) override {
    struct OneChunk final : llm::ChunkStream {
      bool given = false;
      rt::Task<std::optional<llm::StreamChunk>> next() override {
        if (given) co_return std::nullopt;
        given = true;
        co_return llm::StreamChunk{};
      }
    };
    co_return std::make_unique<OneChunk>();
  }
  void open() { gate_.notify_one(); }
  std::atomic<bool> started{false};

 private:
  rt::Notify gate_;
};

template <class T>
T run(rt::Task<T> task) {
  return rt::Runtime::shared().block_on(std::move(task));
}

TEST(Registry, ConcurrentLoadsNeverOvershootTheBudget) {
  auto manager = std::make_shared<ModelManager>(Budgets{{Pool::cpu(), 10}});
  LoadedCount count;
  std::vector<std::shared_ptr<GatedModel>> models;
  for (int i = 0; i < 4; ++i) {
    models.push_back(std::make_shared<GatedModel>(count, true));
    run(manager->register_local("m" + std::to_string(i), models.back(), 4));
  }
  std::vector<rt::JoinHandle<void>> loads;
  for (int i = 0; i < 4; ++i) loads.push_back(rt::Runtime::shared().spawn(manager->load("m" + std::to_string(i))));
  // Two loads hold the budget; the others wait for them rather than fail or overshoot.
  int started = 0;
  while (started < 2) {
    started = 0;
    for (const auto& model : models) started += model->started.load() ? 1 : 0;
    std::this_thread::yield();
  }
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 8u);
  for (const auto& model : models) model->open();
  for (auto& load : loads) run([](rt::JoinHandle<void> h) -> rt::Task<void> { co_await h; }(std::move(load)));
  EXPECT_LE(count.most.load(), 2);
  EXPECT_EQ(count.now.load(), 2);
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 8u);
}

TEST(Registry, RegisteringALoadedIdUnloadsTheOldModelFirst) {
  auto manager = std::make_shared<ModelManager>(Budgets{{Pool::cpu(), 10}});
  LoadedCount count;
  auto old_model = std::make_shared<GatedModel>(count, false);
  run(manager->register_local("m", old_model, 6));
  run(manager->load("m"));
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 6u);
  run(manager->register_local("m", std::make_shared<GatedModel>(count, false), 3));
  EXPECT_EQ(old_model->unloads.load(), 1);
  EXPECT_EQ(count.now.load(), 0);
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 0u);
  EXPECT_FALSE(run(manager->is_loaded("m")));
}

TEST(Registry, APoolGivenAtRegistrationPlacesTheModel) {
  auto manager = std::make_shared<ModelManager>(Budgets{{Pool::cpu(), 10}, {Pool::gpu(1), 10}});
  LoadedCount count;
  run(manager->register_local("m", std::make_shared<GatedModel>(count, false), 6, Pool::gpu(1)));  // a CPU model
  run(manager->load("m"));
  EXPECT_EQ(run(manager->used_bytes(Pool::gpu(1))), 6u);
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 0u);
  EXPECT_EQ(run(manager->status()).at(0).pool, Pool::gpu(1));
}

TEST(Registry, ACancelledLoadGivesItsReservationBack) {
  auto manager = std::make_shared<ModelManager>(Budgets{{Pool::cpu(), 10}});
  LoadedCount count;
  auto model = std::make_shared<GatedModel>(count, true);
  run(manager->register_local("m", model, 7));
  rt::JoinHandle<void> load = rt::Runtime::shared().spawn(manager->load("m"));
  wait_until(model->started);
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 7u);
  load.abort();
  while (run(manager->used_bytes(Pool::cpu())) != 0) std::this_thread::yield();
  EXPECT_FALSE(run(manager->is_loaded("m")));
  auto other = std::make_shared<GatedModel>(count, false);
  run(manager->register_local("n", other, 10));
  run(manager->load("n"));  // the whole budget is free again
  EXPECT_TRUE(run(manager->is_loaded("n")));
}

TEST(Registry, AModelWithoutAnEstimateIsChargedWhatItReports) {
  auto manager = std::make_shared<ModelManager>(Budgets{{Pool::cpu(), 10}});
  LoadedCount count;
  auto measured = std::make_shared<GatedModel>(count, false);
  measured->reported = 6;
  run(manager->register_local("measured", measured, 0));
  run(manager->load("measured"));
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 6u);
  EXPECT_EQ(run(manager->status()).at(0).memory_estimate_bytes, 6u);

  // Its charge makes room: a model that needs the budget evicts it, and it evicts that one in turn.
  auto other = std::make_shared<GatedModel>(count, false);
  run(manager->register_local("other", other, 6));
  run(manager->load("other"));
  EXPECT_FALSE(run(manager->is_loaded("measured")));
  EXPECT_EQ(measured->unloads.load(), 1);
  measured->reported = 7;  // measured again after every load
  run(manager->load("measured"));
  EXPECT_FALSE(run(manager->is_loaded("other")));
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 7u);
  EXPECT_EQ(count.now.load(), 1);
}

TEST(Registry, AMeasuredModelBeyondTheBudgetIsUnloadedAgain) {
  auto manager = std::make_shared<ModelManager>(Budgets{{Pool::cpu(), 10}});
  LoadedCount count;
  auto kept = std::make_shared<GatedModel>(count, false);
  run(manager->register_local("kept", kept, 4));
  run(manager->load("kept"));
  auto huge = std::make_shared<GatedModel>(count, false);
  huge->reported = 11;
  run(manager->register_local("huge", huge, 0));
  try {
    run(manager->load("huge"));
    ADD_FAILURE() << "a model larger than its pool loaded";
  } catch (const ServiceError& error) {
    EXPECT_NE(std::string(error.what()).find("model 'huge' requires 11 bytes but pool cpu budget is only 10 bytes"),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(huge->unloads.load(), 1);
  EXPECT_FALSE(run(manager->is_loaded("huge")));
  EXPECT_TRUE(run(manager->is_loaded("kept")));
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 4u);
}

TEST(Registry, AnEvictedModelInUseStaysChargedUntilItsCallEnds) {
  auto manager = std::make_shared<ModelManager>(Budgets{{Pool::cpu(), 10}});
  LoadedCount count;
  auto chat = std::make_shared<GatedChat>();
  auto busy = std::make_shared<GatedModel>(count, false);
  run(manager->register_provider("busy", chat, busy, 6));
  rt::JoinHandle<llm::ModelResponse> call = rt::Runtime::shared().spawn(manager->complete("busy", {}));
  wait_until(chat->started);

  auto next = std::make_shared<GatedModel>(count, false);
  run(manager->register_local("next", next, 6));
  rt::JoinHandle<void> load = rt::Runtime::shared().spawn(manager->load("next"));
  // Evicted, so no longer loaded, but its bytes are still in use: the next model waits for them.
  while (run(manager->is_loaded("busy"))) std::this_thread::yield();
  EXPECT_EQ(busy->unloads.load(), 1);
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 6u);
  EXPECT_FALSE(next->started.load());

  chat->open();
  run([](rt::JoinHandle<llm::ModelResponse> h) -> rt::Task<void> { co_await h; }(std::move(call)));
  run([](rt::JoinHandle<void> h) -> rt::Task<void> { co_await h; }(std::move(load)));
  EXPECT_TRUE(run(manager->is_loaded("next")));
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 6u);
}

TEST(Registry, AStreamHoldsItsModelUntilItEnds) {
  auto manager = std::make_shared<ModelManager>(Budgets{{Pool::cpu(), 10}});
  LoadedCount count;
  auto streaming = std::make_shared<GatedModel>(count, false);
  run(manager->register_provider("streaming", std::make_shared<GatedChat>(), streaming, 6));
  llm::ChunkStreamPtr stream = run(manager->stream("streaming", {}));
  run(manager->unload("streaming"));
  EXPECT_FALSE(run(manager->is_loaded("streaming")));
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 6u);  // the open stream still uses it
  EXPECT_TRUE(run(stream->next()).has_value());
  EXPECT_FALSE(run(stream->next()).has_value());
  EXPECT_EQ(run(manager->used_bytes(Pool::cpu())), 0u);

  // A stream dropped before its end lets go as well.
  llm::ChunkStreamPtr dropped = run(manager->stream("streaming", {}));
  run(manager->unload("streaming"));
  dropped.reset();
  while (run(manager->used_bytes(Pool::cpu())) != 0) std::this_thread::yield();
}

}  // namespace
}  // namespace ploven::manager
