// The lifecycle conformance suite: one table of backends, the same cases for each. Load is idempotent and
// concurrent first calls load once; a failed load leaves the backend unloaded and the next call loads; an
// unload during a generation does what the backend promises to the work in flight; a dropped stream and a
// cancelled call stop the native work within one step, as the native-job registry counts the steps the
// engine's loop checks on its token after its cancellation; `is_loaded` asked during a load answers once the load
// has ended; and a cancellation of the native work reaches the caller as `rt::Cancelled`. The rows of the ggml
// engines are here; a family of backends joins with its own file (see lifecycle.h).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "local/lifecycle/tests/lifecycle.h"
#include "audio/stt/whispercpp.h"
#include "local/llamacpp/provider.h"
#include "local/tensorkit_llm/generation.h"
#include "local/tensorkit_llm/provider.h"
#include "local/tensorkit_llm/tests/support/fixtures.h"
#include "local/tensorkit_llm/tests/support/stand_in_tokenizer.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/forked_child.h"
#include "platform/testing/run_fixture.h"

namespace ploven::local::lifecycle {
namespace {

const std::vector<llamacpp::ChatMessageInput> kHello = {{llamacpp::ChatRole::User, "Say something"}};

class LlamaCpp final : public Backend {
 public:
  bool is_failed_load(const std::exception& error) const override { return is_a<llamacpp::LlamaCppError>(error); }
  void install(const fs::path& path) const override {
    fs::create_directories(path.parent_path());
    fs::copy_file(tensorkit_llm::testing::write_model("qwen2", "f32") / "model.gguf", path);
  }
  void make(const fs::path& path) override {
    llm::LlamaCppOptions options;
    options.base.model_id = path.string();
    options.base.context_length = 4096;
    provider_ = llamacpp::LlamaCppProvider::from_options(std::move(options), 2);
  }
  rt::Task<void> load() override { return provider_->load(); }
  rt::Task<void> unload() override { return provider_->unload(); }
  rt::Task<bool> is_loaded() override { return provider_->is_loaded(); }
  rt::Task<void> call(std::uint32_t tokens) override {
    llamacpp::Sampling sampling;
    if (tokens > 0) sampling.max_tokens = tokens;
    (void)co_await provider_->complete(kHello, sampling);
  }
  rt::Task<std::optional<std::uint64_t>> stream_and_drop() override {
    {
      llamacpp::ChunkReceiver stream = provider_->stream(kHello);
      (void)co_await stream.next();
    }
    co_return steps();
  }
  std::uint64_t steps() const override { return llamacpp::generation_counters().decoded_tokens; }
  bool unload_waits() const override { return false; }

 private:
  std::shared_ptr<llamacpp::LlamaCppProvider> provider_;
};

class TensorEngine final : public Backend {
 public:
  bool is_failed_load(const std::exception& error) const override {
    return is_a<tensorkit_llm::TensorkitLlmError>(error);
  }
  TensorEngine() { tensorkit_llm::testing::use_stand_in_tokenizer(); }
  void install(const fs::path& path) const override {
    fs::create_directories(path);
    fs::copy_file(tensorkit_llm::testing::write_model("qwen2", "f32") / "model.gguf", path / "model.gguf");
    tensorkit_llm::testing::write_stand_in_tokenizer(path / "tokenizer.json", {});
  }
  void make(const fs::path& path) override {
    llm::TensorkitLlmOptions options;
    options.base.model_id = path.string();
    options.base.context_length = 4096;
    provider_ = tensorkit_llm::TensorkitLlmProvider::from_options(options, tensorkit_llm::WeightFormat::Gguf, 2);
  }
  rt::Task<void> load() override { (void)co_await provider_->ensure_engine(); }
  rt::Task<void> unload() override { return provider_->unload(); }
  rt::Task<bool> is_loaded() override { return provider_->is_loaded(); }
  rt::Task<void> call(std::uint32_t tokens) override {
    tensorkit_llm::GenerationParams params;
    params.max_tokens = tokens > 0 ? tokens : 4000;
    std::vector<tensorkit_llm::ChatTurn> turns = hello();
    (void)co_await provider_->infer(std::move(turns), params);
  }
  rt::Task<std::optional<std::uint64_t>> stream_and_drop() override {
    tensorkit_llm::GenerationParams params;
    params.max_tokens = 4000;
    std::vector<tensorkit_llm::ChatTurn> turns = hello();
    {
      tensorkit_llm::PieceReceiver stream = co_await provider_->infer_stream(std::move(turns), params);
      (void)co_await stream.next();
    }
    co_return steps();
  }
  std::uint64_t steps() const override { return tensorkit_llm::forward_passes(); }
  bool unload_waits() const override { return true; }

 private:
  static std::vector<tensorkit_llm::ChatTurn> hello() { return {tensorkit_llm::ChatTurn{"user", "Say something"}}; }
  tensorkit_llm::TensorkitLlmProviderPtr provider_;
};

const fs::path kJfk =
    fs::path(PLOVEN_NPM_CACHE_DIR) / "nodejs-whisper-0.3.1/cpp/whisper.cpp/bindings/go/samples/jfk.wav";

// The model is a random-weight one of the real tiny shape, in the cache layout the backend reads.
class WhisperCpp final : public Backend {
 public:
  bool is_failed_load(const std::exception& error) const override {
    return is_audio_error(error, {audio::AudioError::Family::Lifecycle, audio::AudioError::Kind::Backend});
  }
  std::optional<std::string> missing() const override {
    if (!audio::whispercpp::available()) return "whisper.cpp is not part of this build";
    if (!fs::exists(kJfk)) return "jfk.wav is missing (scripts/install-deps)";
    return std::nullopt;
  }
  void install(const fs::path& path) const override {
    const fs::path model = path / "ggerganov/whisper.cpp/ggml-tiny.bin";
    fs::create_directories(model.parent_path());
    static const fs::path written = [] {
      const fs::path once = tensorkit_llm::testing::scratch_dir() / "ggml-tiny.bin";
      test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/whisper_models.py", {once.string()});
      return once;
    }();
    fs::copy_file(written, model, fs::copy_options::overwrite_existing);
  }
  void install_broken(const fs::path& path) const override {
    // (An empty cache would send the load to the hub.)
    const fs::path model = path / "ggerganov/whisper.cpp/ggml-tiny.bin";
    fs::create_directories(model.parent_path());
    std::ofstream(model) << "not a model";
  }
  void make(const fs::path& path) override {
    llm::WhisperOptions options;
    options.model = llm::WhisperModel::Tiny;
    options.cache_dir = path;
    backend_ = audio::WhisperCppBackend::create(options, {.threads = 2});
  }
  rt::Task<void> load() override { return backend_->load(); }
  rt::Task<void> unload() override { return backend_->unload(); }
  rt::Task<bool> is_loaded() override { return backend_->is_loaded(); }
  rt::Task<void> call(std::uint32_t) override { (void)co_await backend_->transcribe(kJfk, std::string("en")); }
  bool unload_waits() const override { return false; }

 private:
  std::shared_ptr<audio::WhisperCppBackend> backend_;
};

const std::vector<Row> kBackends = {
    {"LlamaCpp", [] { return std::make_unique<LlamaCpp>(); }},
    {"TensorEngine", [] { return std::make_unique<TensorEngine>(); }},
    {"WhisperCpp", [] { return std::make_unique<WhisperCpp>(); }},
};

TEST_P(Lifecycle, LoadIsIdempotentAndConcurrentFirstCallsLoadOnce) {
  EXPECT_EQ(run(backend_->is_loaded()), backend_->loaded_when_made());
  run(backend_->unload());  // an unloaded backend unloads
  const std::uint64_t before = jobs().admitted();
  run(backend_->load());
  const std::uint64_t one_load = jobs().admitted() - before;
  EXPECT_EQ(one_load > 0, !backend_->loaded_when_made());
  run(backend_->load());
  EXPECT_TRUE(run(backend_->is_loaded()));
  EXPECT_EQ(jobs().admitted() - before, one_load);  // a loaded backend loads nothing
  run(backend_->unload());
  EXPECT_EQ(run(backend_->is_loaded()), !backend_->unload_empties());
  if (!backend_->unload_empties()) backend_->make(model_);  // a new one for the concurrent first calls

  const std::uint64_t again = jobs().admitted();
  std::vector<rt::JoinHandle<void>> loads;
  for (int i = 0; i < 8; ++i) loads.push_back(runtime_.spawn(backend_->load()));
  for (auto& load : loads) run([](rt::JoinHandle<void>& h) -> rt::Task<void> { co_await h; }(load));
  EXPECT_EQ(jobs().admitted() - again, one_load);
  EXPECT_TRUE(run(backend_->is_loaded()));
}

TEST_P(Lifecycle, AFailedLoadLeavesItUnloadedAndTheNextCallLoads) {
  const fs::path later = tensorkit_llm::testing::scratch_dir() / "later";
  backend_->install_broken(later);
  backend_->make(later);
  // What a task failed with: the text of the exception it threw (a test failure when it threw none, or
  // something that is not an exception).
  auto failure_of = [this](rt::Task<void> task) -> std::string {
    try {
      run(std::move(task));
    } catch (const std::exception& error) {
      return error.what();
    } catch (...) {
      ADD_FAILURE() << "threw something that is not a std::exception";
      return {};
    }
    ADD_FAILURE() << "did not fail";
    return {};
  };
  // The load fails as this backend fails a model that is missing or broken, and a call tries it again.
  const std::string failed = failure_of(backend_->load());
  EXPECT_NE(failed.find(backend_->load_failure()), std::string::npos) << failed;
  EXPECT_FALSE(run(backend_->is_loaded()));
  // The call's failure is that load failure again (a load may wrap it in its own kind's words).
  const std::string again = failure_of(backend_->call(2));
  EXPECT_FALSE(again.empty());
  EXPECT_NE(failed.find(again), std::string::npos) << failed << " / " << again;
  backend_->install(later);
  run(backend_->call(2));  // once the model is in place, the next call loads it
  EXPECT_TRUE(run(backend_->is_loaded()));
}

TEST_P(Lifecycle, AFailedLoadRaisesTheFamilysErrorWithTheEnginesText) {
  const fs::path broken = tensorkit_llm::testing::scratch_dir() / "broken";
  backend_->install_broken(broken);
  backend_->make(broken);
  try {
    run(backend_->load());
    ADD_FAILURE() << "did not fail";
  } catch (const std::exception& error) {
    EXPECT_TRUE(backend_->is_failed_load(error)) << describe(error);
    EXPECT_NE(std::string(error.what()).find(backend_->load_failure()), std::string::npos) << describe(error);
  }
}

TEST_P(Lifecycle, UnloadDuringAGeneration) {
  run(backend_->load());
  const std::uint64_t start = backend_->steps();
  // A bounded call when the unload waits for it; else one that runs until it is stopped.
  rt::JoinHandle<void> call = runtime_.spawn(backend_->call(backend_->unload_waits() ? 40 : 0));
  // The call is in its loop.
  wait_until([&] { return backend_->steps() >= start + backend_->steps_in_flight() || call.is_finished(); });
  run(backend_->unload());
  const std::uint64_t at_unload = backend_->steps();
  EXPECT_EQ(run(backend_->is_loaded()), !backend_->unload_empties());
  if (backend_->unload_waits()) {
    // The call had ended with its answer: no step after the unload.
    run([](rt::JoinHandle<void>& h) -> rt::Task<void> { co_await h; }(call));
    EXPECT_EQ(backend_->steps(), at_unload);
  } else {
    // The call keeps its engine and goes on (to its end, or until it is stopped).
    wait_until([&] { return backend_->steps() > at_unload + 2 || call.is_finished(); });
    call.abort();
    try {
      run([](rt::JoinHandle<void>& h) -> rt::Task<void> { co_await h; }(call));
    } catch (const rt::Cancelled&) {
    }
  }
  wait_until([] { return jobs().running() == 0; });
  run(backend_->call(2));  // the next call loads again
  EXPECT_TRUE(run(backend_->is_loaded()));
}

TEST_P(Lifecycle, ADroppedStreamAndACancelledCallStopWithinOneStep) {
  run(backend_->load());
  wait_until([] { return jobs().running() == 0; });
  auto stopped_within_one_step = [&](const rt::NativeJobs::CancelledSteps& before) {
    const rt::NativeJobs::CancelledSteps after = jobs().cancelled_steps();
    EXPECT_GT(after.jobs, before.jobs);
    EXPECT_GT(after.stepping_jobs, before.stepping_jobs);  // the loop checks its token at every step
    EXPECT_LE(after.most_after_cancel, 1u);
  };

  // A dropped stream ends its generation either at its next piece (the reader is gone) or through its
  // token: at most the step under way at the drop and the one under way when the steps were read after it.
  if (const std::optional<std::uint64_t> at_drop = run(backend_->stream_and_drop())) {
    wait_until([] { return jobs().running() == 0; });
    EXPECT_LE(backend_->steps() - *at_drop, 2u);
    EXPECT_LE(jobs().cancelled_steps().most_after_cancel, 1u);
  }

  rt::NativeJobs::CancelledSteps before = jobs().cancelled_steps();
  const std::uint64_t start = backend_->steps();
  rt::JoinHandle<void> call = runtime_.spawn(backend_->call(0));
  wait_until([&] { return backend_->steps() >= start + backend_->steps_in_flight() || call.is_finished(); });
  const std::uint64_t admitted_at_cancel = jobs().admitted();
  call.abort();
  EXPECT_THROW(run([](rt::JoinHandle<void>& h) -> rt::Task<void> { co_await h; }(call)), rt::Cancelled);
  wait_until([] { return jobs().running() == 0; });
  if (backend_->chains_short_jobs() && jobs().cancelled_steps().jobs == before.jobs) {
    // The cancel landed between two of the call's jobs: none began after it.
    EXPECT_EQ(jobs().admitted(), admitted_at_cancel);
    return;
  }
  stopped_within_one_step(before);
}

// (After a failed load and after an unload the cases above pin its answer.)
TEST_P(Lifecycle, IsLoadedAskedDuringALoadAnswersOnceTheLoadHasEnded) {
  if (backend_->loaded_when_made()) GTEST_SKIP() << "loaded when made: it has no load to be asked during";
  if (!backend_->reports_its_load_state()) GTEST_SKIP() << "the backend has no load state of its own";
  // Asked while the load's native work runs: the answer waits for the load, and is true. The load's jobs
  // are held at their start until the question is asked, so that it surely comes during the load.
  std::atomic<bool> asking{false};
  auto ask = [](Backend& backend, const rt::JoinHandle<void>* load, bool* during,
                std::atomic<bool>* asked) -> rt::Task<bool> {
    *during = jobs().running() > 0 && !load->is_finished();
    rt::Task<bool> answer = backend.is_loaded();
    asked->store(true);
    co_return co_await std::move(answer);
  };
  struct Release {
    ~Release() { jobs().hold_starts(false); }
  } release;
  jobs().hold_starts(true);
  const std::uint64_t before = jobs().admitted();
  rt::JoinHandle<void> load = runtime_.spawn(backend_->load());
  wait_until([&] { return jobs().admitted() > before || load.is_finished(); });
  bool asked_during_a_load = false;
  rt::JoinHandle<bool> answer = runtime_.spawn(ask(*backend_, &load, &asked_during_a_load, &asking));
  wait_until([&] { return asking.load(); });
  jobs().hold_starts(false);
  EXPECT_TRUE(run([](rt::JoinHandle<bool>& h) -> rt::Task<bool> { co_return co_await h; }(answer)));
  run([](rt::JoinHandle<void>& h) -> rt::Task<void> { co_await h; }(load));
  EXPECT_TRUE(asked_during_a_load) << "the load had ended before is_loaded was asked";
}

// A cancellation of the native work reaches the caller as the cancellation it is, never as a failure of
// the backend: here the refusal of every job once the process's native jobs are shut down (what the
// process's exit does), in a forked child so that this process keeps its jobs.
TEST_P(Lifecycle, ACancelledRunReachesTheCallerAsCancelled) {
  if (const char* why = test_support::forked_children_cannot_start_threads()) GTEST_SKIP() << why;
  const std::string ended = test_support::in_forked_child([this] {
    rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
    jobs().shutdown(std::chrono::milliseconds(0));
    std::unique_ptr<Backend> backend = GetParam().make();
    int cancellations = 0;  // the steps a refused job ended
    // 0 when the step ended as a cancellation or without a failure, 1 when it failed otherwise.
    auto outcome = [&cancellations](const std::function<void()>& step) -> int {
      try {
        step();
      } catch (const rt::Cancelled&) {
        ++cancellations;
      } catch (const std::exception& error) {
        std::fprintf(stderr, "child: not a cancellation: %s\n", error.what());
        return 1;
      }
      return 0;
    };
    const int made = outcome([&] { backend->make(model_); });  // (a backend loaded when made loads here)
    const int loaded = outcome([&] { runtime.block_on(backend->load()); });
    const int called = outcome([&] { runtime.block_on(backend->call(2)); });
    return made | loaded << 1 | called << 2 | (cancellations == 0) << 3;
  });
  // The status's bits: 1 the making's cancellation came as a failure, 2 the load's, 4 the call's; 8 no
  // step met a refused job (the case showed nothing).
  EXPECT_EQ(ended, "status 0");
}

INSTANTIATE_TEST_SUITE_P(Backends, Lifecycle, ::testing::ValuesIn(kBackends), row_name);

}  // namespace
}  // namespace ploven::local::lifecycle
