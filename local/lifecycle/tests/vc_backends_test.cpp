// The lifecycle rows of RVC voice conversion and faster-whisper speech recognition. Neither backend's unload
// empties it: RVC keeps its shared models and faster-whisper its engine for the life of the backend
// object. Their `load` (which loads nothing itself) is what the first call loads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/stt/faster_whisper.h"
#include "audio/vc/rvc.h"
#include "audio/vc/voices.h"
#include "audio/wav/wav.h"
#include "local/lifecycle/tests/lifecycle.h"
#include "local/tensorkit_llm/tests/support/fixtures.h"
#include "local/torch/backend.h"
#include "model-cache/tests/support/fake_hub.h"
#include "platform/runtime/native_work.h"
#include "platform/testing/run_fixture.h"

namespace ploven::local::lifecycle {
namespace {

// Conversions of noise; the chunk loop of a stream of `chunks` chunks.
std::vector<float> noise(std::size_t samples) {
  std::vector<float> out(samples);
  std::uint32_t state = 1;
  for (float& v : out) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 0.2f - 0.1f;
  }
  return out;
}

constexpr std::size_t kLongStreamChunks = 200;

// The shared models and one voice, "tiny", as tests/support/rvc_models.py writes them (random weights of
// the real shapes at small widths). An in-process stand-in of the hub serves the shared models at the
// model path as they are when a load or a call starts (each content under an etag of its own); each
// backend fetches into a hub cache of its own beside them.
class Rvc final : public Backend {
 public:
  bool is_failed_load(const std::exception& error) const override {
    return is_audio_error(error, {audio::AudioError::Family::Vc, audio::AudioError::Kind::Load});
  }
  std::optional<std::string> missing() const override {
    if (!local::torch::available()) return "the libtorch backend library is not part of this build";
    return std::nullopt;
  }
  void install(const fs::path& path) const override {
    fs::create_directories(path);
    fs::copy(written(), path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  void install_broken(const fs::path& path) const override {
    // (An empty hub would fail the fetch, not the load.)
    install(path);
    std::ofstream(path / "cache/models" / audio::vc::kSharedModelRepo / "rmvpe.onnx", std::ios::trunc) << "not a model";
  }
  void make(const fs::path& path) override {
    path_ = path;
    audio::vc::set_voice_dir(path / "voices");
    hub_ = std::make_shared<model_cache::testing::FakeHub>();
    hub_->piece_size = 1 << 20;
    model_cache::hub::HubConfig hub;
    hub.endpoint = model_cache::testing::FakeHub::kEndpoint;
    hub.transport = hub_;
    hub.retry.max_retries = 0;
    hub.cache_dir = path / ("hub-cache-" + std::to_string(++made_));
    backend_ = audio::vc::RvcBackend::create(std::move(hub));
  }
  rt::Task<void> load() override {
    serve();
    return backend_->load_shared_models();
  }
  rt::Task<void> unload() override { return backend_->unload(); }
  rt::Task<bool> is_loaded() override { return backend_->shared_models_loaded(); }
  rt::Task<void> call(std::uint32_t tokens) override {
    serve();
    std::shared_ptr<audio::vc::RvcBackend> backend = backend_;
    if (tokens > 0) {
      (void)co_await backend->convert_pcm_16k(noise(16000), "tiny");
      co_return;
    }
    auto stream = co_await backend->stream_convert_pcm(noise(kLongStreamChunks * audio::vc::kStreamChunk), "tiny");
    while (co_await stream->next()) {
    }
  }
  rt::Task<std::optional<std::uint64_t>> stream_and_drop() override {
    serve();
    std::shared_ptr<audio::vc::RvcBackend> backend = backend_;
    {
      auto stream = co_await backend->stream_convert_pcm(noise(kLongStreamChunks * audio::vc::kStreamChunk), "tiny");
      (void)co_await stream->next();
    }
    co_return steps();
  }
  // The stages begun: every chunk runs its pitch and its synthesis as native jobs, each checking the token.
  std::uint64_t steps() const override { return jobs().admitted(); }
  bool unload_waits() const override { return false; }
  bool unload_empties() const override { return false; }
  bool chains_short_jobs() const override { return true; }

 private:
  void serve() const {
    for (const char* name : {"rmvpe.onnx", "hubert_base.pt"}) {
      std::ifstream in(path_ / "cache/models" / audio::vc::kSharedModelRepo / name, std::ios::binary);
      if (!in) continue;
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string etag = std::to_string(std::hash<std::string>{}(content));
      hub_->add_file(audio::vc::kSharedModelRepo, name, std::move(content), etag);
    }
  }
  static const fs::path& written() {
    static const fs::path once = [] {
      const fs::path root = tensorkit_llm::testing::scratch_dir() / "rvc";
      test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/rvc_models.py", {root.string()});
      fs::remove_all(root / "ref");
      fs::remove_all(root / "pth");
      return root;
    }();
    return once;
  }
  fs::path path_;
  std::shared_ptr<model_cache::testing::FakeHub> hub_;
  int made_ = 0;
  std::shared_ptr<audio::vc::RvcBackend> backend_;
};

// The windows every paced generator of this process has taken.
std::atomic<std::uint64_t> g_windows{0};

// A Whisper generator that takes a while over each window, as a model does, and answers with one segment.
class PacedGenerator final : public audio::WhisperGenerator {
 public:
  std::vector<std::string> generate(std::span<const float>, const std::optional<std::string>&, bool,
                                    const audio::GenerationOptions&) override {
    g_windows.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the model's work on the window
    return {"<|0.00|> words<|1.00|>"};
  }
};

class PacedFactory final : public audio::GeneratorFactory {
 public:
  bool available() const override { return true; }
  std::string unavailable_reason() const override { return {}; }
  std::shared_ptr<audio::WhisperGenerator> build(const fs::path& dir, const audio::ModelSettings&) override {
    if (!fs::is_regular_file(dir / "model.bin")) throw std::runtime_error("no model.bin in " + dir.string());
    return std::make_shared<PacedGenerator>();
  }
};

// An endless source of 30-second windows of silence.
class Windows final : public audio::AsyncStream<std::vector<float>> {
 public:
  rt::Task<std::optional<std::vector<float>>> next() override {
    co_return std::vector<float>(audio::kWhisperWindow, 0.0f);
  }
};

constexpr std::size_t kLongFileWindows = 24;

// The bundle is a directory the scripted factory checks for its model.bin.
class FasterWhisper final : public Backend {
 public:
  bool is_failed_load(const std::exception& error) const override {
    return is_audio_error(error, {audio::AudioError::Family::Stt, audio::AudioError::Kind::Load});
  }
  void install(const fs::path& path) const override {
    fs::create_directories(path);
    std::ofstream(path / "model.bin") << "weights";
  }
  void install_broken(const fs::path& path) const override {
    fs::create_directories(path);
    std::ofstream(path / "config.json") << "{}";
  }
  void make(const fs::path& path) override {
    config_.model_dir = path;
    backend_ = audio::FasterWhisperBackend::create(config_, factory_);
  }
  rt::Task<void> load() override { (void)co_await backend_->ensure_engine(); }
  rt::Task<void> unload() override { return backend_->unload(); }
  rt::Task<bool> is_loaded() override { return backend_->is_loaded(); }
  rt::Task<void> call(std::uint32_t tokens) override {
    std::shared_ptr<audio::FasterWhisperBackend> backend = backend_;
    (void)co_await backend->transcribe(tokens > 0 ? short_file() : long_file(), std::string("en"));
  }
  rt::Task<std::optional<std::uint64_t>> stream_and_drop() override {
    std::shared_ptr<audio::FasterWhisperBackend> backend = backend_;
    {
      auto stream = co_await backend->transcribe_stream(std::make_unique<Windows>(), std::string("en"));
      (void)co_await stream->next();
    }
    co_return steps();
  }
  std::uint64_t steps() const override { return g_windows.load(); }
  bool unload_waits() const override { return false; }
  bool unload_empties() const override { return false; }

 private:
  static fs::path wav(const std::string& name, std::size_t samples) {
    const fs::path path = tensorkit_llm::testing::scratch_dir() / name;
    const std::vector<std::uint8_t> bytes = audio::encode_wav_pcm16(std::vector<float>(samples, 0.0f), 16000, 1);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  static const fs::path& short_file() {
    static const fs::path once = wav("short.wav", 16000);
    return once;
  }
  static const fs::path& long_file() {
    static const fs::path once = wav("long.wav", kLongFileWindows * audio::kWhisperWindow);
    return once;
  }
  audio::FasterWhisperConfig config_;
  std::shared_ptr<PacedFactory> factory_ = std::make_shared<PacedFactory>();
  std::shared_ptr<audio::FasterWhisperBackend> backend_;
};

const std::vector<Row> kVcBackends = {
    {"Rvc", [] { return std::make_unique<Rvc>(); }},
    {"FasterWhisper", [] { return std::make_unique<FasterWhisper>(); }},
};

INSTANTIATE_TEST_SUITE_P(VoiceAndSpeech, Lifecycle, ::testing::ValuesIn(kVcBackends), row_name);

}  // namespace
}  // namespace ploven::local::lifecycle
