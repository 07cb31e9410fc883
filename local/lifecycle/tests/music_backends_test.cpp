// The lifecycle suite's rows of the music backends: MusicGen and AudioGen on tiny random checkpoints
// behind a local stand-in of the hub (tests/support/mock_hub.py), Stable Audio on its tiny random
// checkpoint. MusicGen and AudioGen load on first use and keep their engine once loaded (unload releases
// nothing); Stable Audio is loaded when it is built, as its Python factory does, and a failed build is
// tried again by the next call. The steps are the decoder steps and the sampler steps the backends count.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/music/musicgen.h"
#include "audio/music/musicgen_tiny.h"
#include "audio/music/stable_audio.h"
#include "audio/music/stable_audio_tiny.h"
#include "local/lifecycle/tests/lifecycle.h"
#include "local/tensorkit_llm/tests/support/fixtures.h"
#include "local/torch/backend.h"
#include "platform/codec/json.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/run_fixture.h"

extern char** environ;

namespace ploven::local::lifecycle {
namespace {

/// tests/support/mock_hub.py serving `root` (read at each request) while this object lives.
class MockHub {
 public:
  explicit MockHub(const fs::path& root) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("mock hub: no pipe");
    if (pipe2(from_child, O_CLOEXEC) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      throw std::runtime_error("mock hub: no pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const std::string python = "/usr/bin/python3";
    const std::string script = std::string(PLOVEN_SOURCE_DIR) + "/tests/support/mock_hub.py";
    const std::string folder = root.string();
    char* argv[] = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                    const_cast<char*>(folder.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    stdin_ = to_child[1];
    if (rc != 0) pid_ = -1;
    std::string line;
    char c = 0;
    while (pid_ > 0 && read(from_child[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(from_child[0]);
    try {
      endpoint_ = "http://127.0.0.1:" + std::to_string(codec::parse_json(line).as_object().find("hub")->as_u64());
    } catch (const std::exception&) {
      throw std::runtime_error("mock hub did not start: " + line);
    }
  }
  MockHub(const MockHub&) = delete;
  MockHub& operator=(const MockHub&) = delete;
  ~MockHub() {
    close(stdin_);  // the server stops when its standard input closes
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  const std::string& endpoint() const { return endpoint_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string endpoint_;
};

std::optional<std::string> without_torch() {
  if (!torch::available()) return "the libtorch backend library is not part of this build";
  return std::nullopt;
}

// The model at `path` is the hub folder a stand-in hub of its own serves; the backend's cache is beside it.
class TokenModel final : public Backend {
 public:
  bool is_failed_load(const std::exception& error) const override {
    return is_audio_error(error, {audio::AudioError::Family::Lifecycle, audio::AudioError::Kind::Io});
  }
  explicit TokenModel(bool audiogen) : audiogen_(audiogen) {}
  std::optional<std::string> missing() const override { return without_torch(); }
  std::string load_failure() const override { return "model-hub fetch failed"; }
  void install(const fs::path& path) const override {
    const fs::path source = checkpoint(audiogen_);
    const fs::path repo = path / "hub" / (audiogen_ ? "facebook/audiogen-medium" : "facebook/musicgen-small");
    fs::create_directories(repo);
    for (const char* name : {"model.safetensors", "tokenizer.json"}) {
      fs::copy_file(source / name, repo / name, fs::copy_options::overwrite_existing);
    }
  }
  void make(const fs::path& path) override {
    fs::create_directories(path / "hub");
    hubs_.push_back(std::make_unique<MockHub>(path / "hub"));
    audio::TokenModelSource source;
    source.hub_endpoint = hubs_.back()->endpoint();
    source.cache_dir = path / ("cache-" + std::to_string(hubs_.size()));
    source.max_duration_seconds = 60.0f;
    source.config = audio::music::tiny_token_model_config(audiogen_);
    if (audiogen_) {
      backend_ = audio::AudioGenBackend::create(std::move(source));
    } else {
      backend_ = audio::MusicGenBackend::create("small", std::move(source));
    }
  }
  rt::Task<void> load() override { return backend_->load(); }
  rt::Task<void> unload() override { return backend_->unload(); }
  rt::Task<bool> is_loaded() override { return backend_->is_loaded(); }
  rt::Task<void> call(std::uint32_t tokens) override {
    // 50 frames a second, each a decoder step (and 3 more for the delayed codebooks).
    const float seconds = tokens > 0 ? static_cast<float>(tokens) / 50.0f : 60.0f;
    (void)co_await backend_->generate_music("w6", seconds);
  }
  rt::Task<std::optional<std::uint64_t>> stream_and_drop() override {
    // The chunks follow the whole generation: the stream is dropped with its generation in its loop.
    StreamPtr stream = co_await backend_->stream_generate_sfx("w6", 60.0f);
    wait_until([&] { return steps() > 2; });
    stream.reset();
    co_return steps();
  }
  std::uint64_t steps() const override { return backend_->steps_done(); }
  bool unload_waits() const override { return false; }
  bool unload_empties() const override { return false; }

 private:
  using StreamPtr = audio::StreamPtr<audio::AudioChunk>;
  static fs::path checkpoint(bool audiogen) {
    static const fs::path musicgen = [] {
      const fs::path dir = tensorkit_llm::testing::scratch_dir() / "musicgen";
      test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/music_models.py", {"musicgen", dir.string()});
      return dir;
    }();
    static const fs::path sfx = [] {
      const fs::path dir = tensorkit_llm::testing::scratch_dir() / "audiogen";
      test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/music_models.py", {"audiogen", dir.string()});
      return dir;
    }();
    return audiogen ? sfx : musicgen;
  }

  bool audiogen_;
  std::vector<std::unique_ptr<MockHub>> hubs_;
  std::shared_ptr<audio::TokenModelBackend> backend_;
};

// The model at `path` is the tiny checkpoint and its tokenizer. The backend is built (and loaded) by
// `StableAudio::load`, as the Python factory builds it; the adapter tries the build again at the next
// call when it failed. The 100-step sampler of open-1.0 drives the tiny networks.
class StableAudioModel final : public Backend {
 public:
  bool is_failed_load(const std::exception& error) const override {
    return is_audio_error(error, {audio::AudioError::Family::Music, audio::AudioError::Kind::Tensor});
  }
  std::optional<std::string> missing() const override { return without_torch(); }
  void install(const fs::path& path) const override {
    static const fs::path written = [] {
      const fs::path dir = tensorkit_llm::testing::scratch_dir() / "stable-audio";
      test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/stable_audio_models.py", {"tiny", dir.string()});
      return dir;
    }();
    fs::create_directories(path);
    for (const char* name : {"model.safetensors", "tokenizer.json"}) {
      fs::copy_file(written / name, path / name, fs::copy_options::overwrite_existing);
    }
  }
  void make(const fs::path& path) override {
    path_ = path;
    backend_.reset();
    try {
      backend_ = rt::block_on(build());
    } catch (const audio::AudioError& error) {
      if (!error.is_music()) throw;
      // The next call builds it.
    }
  }
  rt::Task<void> load() override {
    if (!backend_) backend_ = co_await build();
    co_await static_cast<audio::MusicBackend&>(*backend_).load();  // (the factory's name hides it)
  }
  rt::Task<void> unload() override {
    if (backend_) co_await backend_->unload();
  }
  rt::Task<bool> is_loaded() override {
    if (!backend_) co_return false;
    co_return co_await backend_->is_loaded();
  }
  rt::Task<void> call(std::uint32_t tokens) override {
    co_await load();
    // 12 s is the longest clip the tiny transformer's rotary table holds.
    (void)co_await backend_->generate_music("w4 w5", tokens > 0 ? 0.1f : 12.0f);
  }
  rt::Task<std::optional<std::uint64_t>> stream_and_drop() override {
    co_await load();
    const std::uint64_t start = steps();
    audio::StreamPtr<audio::AudioChunk> stream = co_await backend_->stream_generate_music("w4 w5", 12.0f);
    // The chunks follow the whole generation: the stream is dropped with its sampler in its loop.
    wait_until([&] { return steps() > start + 2; });
    stream.reset();
    co_return steps();
  }
  std::uint64_t steps() const override { return backend_ ? backend_->sampler_steps() : 0; }
  bool unload_waits() const override { return false; }
  bool loaded_when_made() const override { return true; }
  bool unload_empties() const override { return false; }

 private:
  rt::Task<std::shared_ptr<audio::StableAudio>> build() const {
    audio::StableAudioLoadOptions options;
    options.variant = audio::StableAudioVariant::Open10;
    options.tokenizer_path = path_ / "tokenizer.json";
    options.checkpoint_path = path_ / "model.safetensors";
    options.architecture = audio::stable_audio::tiny_architecture();
    return audio::StableAudio::load(std::move(options));
  }

  fs::path path_;
  std::shared_ptr<audio::StableAudio> backend_;
};

const std::vector<Row> kMusicBackends = {
    {"MusicGen", [] { return std::make_unique<TokenModel>(false); }},
    {"AudioGen", [] { return std::make_unique<TokenModel>(true); }},
    {"StableAudio", [] { return std::make_unique<StableAudioModel>(); }},
};

INSTANTIATE_TEST_SUITE_P(Music, Lifecycle, ::testing::ValuesIn(kMusicBackends), row_name);

// A music stream's chunks follow its whole generation, so a stream dropped early stops the generation
// through its token alone: the registry sees that job cancelled, stepping, and stopped within one step.
using MusicStream = Lifecycle;

TEST_P(MusicStream, ADroppedStreamCancelsItsGeneration) {
  run(backend_->load());
  wait_until([] { return jobs().running() == 0; });
  const rt::NativeJobs::CancelledSteps before = jobs().cancelled_steps();
  const std::optional<std::uint64_t> at_drop = run(backend_->stream_and_drop());
  ASSERT_TRUE(at_drop.has_value());
  wait_until([] { return jobs().running() == 0; });
  const rt::NativeJobs::CancelledSteps after = jobs().cancelled_steps();
  EXPECT_EQ(after.jobs, before.jobs + 1);
  EXPECT_EQ(after.stepping_jobs, before.stepping_jobs + 1);
  EXPECT_LE(after.most_after_cancel, 1u);
  EXPECT_LE(backend_->steps() - *at_drop, 2u);
}

INSTANTIATE_TEST_SUITE_P(Music, MusicStream, ::testing::ValuesIn(kMusicBackends), row_name);

}  // namespace
}  // namespace ploven::local::lifecycle
