// The lifecycle suite's rows of the speech engines on libtorch: Spark (the Qwen2 language model on the tensor
// engine and the BiCodec decoder) and the DAC codec. Both keep their engine once built (`unload` leaves it);
// the models are tiny ones written at test time (tests/support/spark_bundle.py and dac_models.py), the DAC
// checkpoint served by an in-process stand-in of the hub.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/codec/dac.h"
#include "audio/tts/spark/spark.h"
#include "audio/tts/spark/tests/support.h"
#include "local/lifecycle/tests/lifecycle.h"
#include "local/tensorkit_llm/tests/support/fixtures.h"
#include "local/torch/backend.h"
#include "model-cache/tests/support/fake_hub.h"
#include "platform/testing/run_fixture.h"

namespace ploven::local::lifecycle {
namespace {

std::optional<std::string> torch_missing() {
  if (!torch::available()) return "the libtorch backend library is not part of this build";
  torch::set_threads(1);  // the tiny networks: a team of spinning threads only slows them on a busy machine
  return std::nullopt;
}

// A bundle whose language model emits the 32 global codes, 8 semantic ones and then repeats the last one:
// every synthesis runs to the generation's length limit.
constexpr std::uint32_t kSparkTokens = 400;

class Spark final : public Backend {
 public:
  bool is_failed_load(const std::exception& error) const override {
    return is_audio_error(error, {audio::AudioError::Family::Tts, audio::AudioError::Kind::Load});
  }
  std::optional<std::string> missing() const override { return torch_missing(); }
  void install(const fs::path& path) const override {
    static const fs::path written = [] {
      const fs::path once = tensorkit_llm::testing::scratch_dir() / "spark";
      test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/spark_bundle.py", {once.string(), "32", "8", "--no-eos"});
      return once;
    }();
    fs::create_directories(path.parent_path());
    fs::create_directory_symlink(written, path);
  }
  void make(const fs::path& path) override {
    audio::spark::SparkBuildSettings settings;
    settings.codec = audio::spark::testing::tiny_codec();
    settings.generation.max_new_tokens = kSparkTokens;
    backend_ = std::make_shared<audio::spark::SparkTtsBackend>(
        audio::spark::SparkTtsConfig{"tiny", path.string(), std::nullopt}, nullptr, settings);
  }
  // (`load` is the interface's, which loads nothing: the first synthesis builds the engine.)
  rt::Task<void> load() override { (void)co_await backend_->engine(); }
  rt::Task<void> unload() override { return backend_->unload(); }
  rt::Task<bool> is_loaded() override { return backend_->is_loaded(); }
  rt::Task<void> call(std::uint32_t) override { (void)co_await backend_->synthesize("Hello.", {}); }
  rt::Task<std::optional<std::uint64_t>> stream_and_drop() override {
    {
      audio::StreamPtr<audio::AudioChunk> stream = co_await backend_->synthesize_stream("Hello.", "", {});
      (void)co_await stream->next();
    }
    co_return steps();
  }
  // The generation's steps: the decoder's are counted by the registry (a decoding is a job of its own).
  std::uint64_t steps() const override { return audio::spark::generation_steps(); }
  bool unload_waits() const override { return false; }
  bool unload_empties() const override { return false; }

 private:
  std::shared_ptr<audio::spark::SparkTtsBackend> backend_;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr const char* kDacRepo = "descript/dac_44khz";

// The stand-in hub serves the checkpoint at the model path once it is there; each backend fetches into a
// cache of its own.
class Dac final : public Backend {
 public:
  bool is_failed_load(const std::exception& error) const override {
    return is_audio_error(error, {audio::AudioError::Family::Lifecycle, audio::AudioError::Kind::Backend});
  }
  std::optional<std::string> missing() const override { return torch_missing(); }
  std::string load_failure() const override { return "model-hub fetch failed"; }
  void install(const fs::path& path) const override {
    static const fs::path written = [] {
      const fs::path once = tensorkit_llm::testing::scratch_dir() / "dac";
      test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/dac_models.py",
                                {"model", once.string(), "--latent", "16", "--codebooks", "3", "--codebook-size", "32",
                                 "--encoder-dim", "4", "--decoder-dim", "32", "--samples", "1024"});
      return once;
    }();
    fs::create_directories(path);
    for (const char* name : {"config.json", "model.safetensors"}) fs::copy_file(written / name, path / name);
  }
  void make(const fs::path& path) override {
    path_ = path;
    served_ = false;
    hub_ = std::make_shared<model_cache::testing::FakeHub>();
    hub_->piece_size = 1 << 20;
    audio::DacCodecSettings settings;
    model_cache::hub::HubConfig hub;
    hub.endpoint = model_cache::testing::FakeHub::kEndpoint;
    hub.transport = hub_;
    hub.retry.max_retries = 0;
    settings.hub = hub;
    settings.cache_dir = tensorkit_llm::testing::scratch_dir() / "dac-cache";
    settings.encoder_width = 4;
    settings.decoder_width = 32;
    codec_ = std::make_shared<audio::DacCodec>(settings);
  }
  rt::Task<void> load() override {
    serve();
    return codec_->load();
  }
  rt::Task<void> unload() override { return codec_->unload(); }
  rt::Task<bool> is_loaded() override { return codec_->is_loaded(); }
  // A decoding of two minutes of audio (0: as long as the calls go), or of one frame per step asked for.
  rt::Task<void> call(std::uint32_t steps) override {
    serve();
    const std::size_t frames = steps > 0 ? steps : 10000;
    (void)co_await codec_->decode_tokens(std::vector<std::uint32_t>(3 * frames, 5), 3);
  }
  bool unload_waits() const override { return false; }
  bool unload_empties() const override { return false; }

 private:
  void serve() {
    if (served_ || !fs::exists(path_ / "model.safetensors")) return;
    for (const char* name : {"config.json", "model.safetensors"}) hub_->add_file(kDacRepo, name, read_text(path_ / name));
    served_ = true;
  }
  fs::path path_;
  bool served_ = false;
  std::shared_ptr<model_cache::testing::FakeHub> hub_;
  std::shared_ptr<audio::DacCodec> codec_;
};

const std::vector<Row> kRows = {
    {"Spark", [] { return std::make_unique<Spark>(); }},
    {"Dac", [] { return std::make_unique<Dac>(); }},
};

INSTANTIATE_TEST_SUITE_P(Speech, Lifecycle, ::testing::ValuesIn(kRows), row_name);

}  // namespace
}  // namespace ploven::local::lifecycle
