// The lifecycle row of the multi-model speech adapter, on a stand-in of the package. The stand-in's model is
// a file at the model path (the adapter's cache directory) reading "tone"; its synthesis takes one step per
// step the text asks for ("steps:N"; 0: until it is stopped), checking the call's token before each. The
// adapter's unload waits for the synthesis in flight and empties the slot.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "audio/tts/multitts.h"
#include "local/lifecycle/tests/lifecycle.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/runtime.h"

namespace ploven::local::lifecycle {
namespace {

// The steps every stand-in synthesis of this process has taken.
std::atomic<std::uint64_t> g_synthesis_steps{0};

class SteppingModel final : public audio::TtsPackageModel {
 public:
  audio::TtsPackageOutput synthesize(const std::string& text, const std::optional<std::string>&,
                                     const std::optional<std::string>&, const rt::CancelToken& cancel) override {
    const std::uint64_t steps = std::stoull(text.substr(text.find(':') + 1));
    for (std::uint64_t step = 0; steps == 0 || step < steps; ++step) {
      if (!cancel.step()) throw rt::Cancelled();
      g_synthesis_steps.fetch_add(1);
      std::this_thread::yield();  // (a step of the model's work)
    }
    return {std::vector<float>(240, 0.5f), 24000, 1};
  }
};

class SteppingPackage final : public audio::TtsPackage {
 public:
  std::shared_ptr<audio::TtsPackageModel> load(audio::TtsModelKind, const std::optional<std::string>& dir) override {
    const fs::path model = fs::path(dir.value_or("")) / "model.txt";
    std::ifstream in(model);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content != "tone") throw std::runtime_error("load failed: no model at " + model.string());
    return std::make_shared<SteppingModel>();
  }
};

class MultiTts final : public Backend {
 public:
  bool is_failed_load(const std::exception& error) const override {
    return is_audio_error(error, {audio::AudioError::Family::Lifecycle, audio::AudioError::Kind::Backend});
  }
  void install(const fs::path& path) const override {
    fs::create_directories(path);
    std::ofstream(path / "model.txt") << "tone";
  }
  void install_broken(const fs::path& path) const override {
    fs::create_directories(path);
    std::ofstream(path / "model.txt") << "not a model";
  }
  void make(const fs::path& path) override {
    audio::TtsOptions options;
    options.cache_dir = path;
    backend_ = audio::MultiTtsBackend::create(std::move(options), std::make_shared<SteppingPackage>());
  }
  rt::Task<void> load() override { return backend_->load(); }
  rt::Task<void> unload() override { return backend_->unload(); }
  rt::Task<bool> is_loaded() override { return backend_->is_loaded(); }
  rt::Task<void> call(std::uint32_t steps) override {
    std::shared_ptr<audio::MultiTtsBackend> backend = backend_;
    (void)co_await backend->synthesize("steps:" + std::to_string(steps), {});
  }
  std::uint64_t steps() const override { return g_synthesis_steps.load(); }
  bool unload_waits() const override { return true; }

 private:
  std::shared_ptr<audio::MultiTtsBackend> backend_;
};

const std::vector<Row> kMultiTtsRows = {
    {"MultiTts", [] { return std::make_unique<MultiTts>(); }},
};

INSTANTIATE_TEST_SUITE_P(MultiModelSpeech, Lifecycle, ::testing::ValuesIn(kMultiTtsRows), row_name);

}  // namespace
}  // namespace ploven::local::lifecycle
