#pragma once
// The MusicGen and AudioGen backends: two published text-to-audio token models behind the music
// interface. Built without touching the disk; the first load, generation or stream fetches
// "model.safetensors" and "tokenizer.json" from the hub and builds the model once (concurrent first
// callers wait for that one load; a failed load is tried again by the next call). Music and sound-effect
// requests take the same path: the prompt alone decides what is generated.
//
// The model lives in the backend's engine slot from its first load to the backend's end (`unload`
// releases nothing). Generation runs on the blocking pool, under the call's cancel token (a dropped call
// or stream cancels it; the decoder checks it between its steps), with the model under the engine's
// lock: the prompt is encoded by T5, four delayed codebooks are sampled with classifier-free guidance
// (top-k 250, top-p 0.9, temperature 1, guidance 3, seed 0: a prompt and duration always give the same
// audio) and EnCodec turns the codes into 32 kHz (MusicGen) or 16 kHz (AudioGen) mono samples. Failures
// are the Music family of AudioError.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audio/backend.h"
#include "audio/error.h"
#include "audio/music/engine.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/backend_frame.h"

namespace ploven::audio {

/// Where the weights come from and how large a request may be. The endpoint and the configuration
/// override are for tests (a local hub, a tiny checkpoint); users leave them empty.
struct TokenModelSource {
  std::string repo_id;
  std::string revision = "main";
  std::optional<std::filesystem::path> cache_dir;
  float max_duration_seconds = 30.0f;
  std::optional<std::string> hub_endpoint;
  std::optional<music::MusicGenModelConfig> config;
};

/// The two local files of a checkpoint.
struct MusicCheckpoint {
  std::filesystem::path weights;
  std::filesystem::path tokenizer;
};

/// Fetches "model.safetensors", then "tokenizer.json", of `repo_id` at `revision` into the hub client's
/// cache (`cache_dir` when given). Throws AudioError (MusicHubFetch) naming the repository.
rt::Task<MusicCheckpoint> music_hub_fetch(std::string repo_id, std::string revision,
                                          std::optional<std::filesystem::path> cache_dir,
                                          std::optional<std::string> endpoint = std::nullopt);

/// The part the two backends share.
class TokenModelBackend : public MusicBackend {
 public:
  struct Profile {
    std::string id;
    std::string family;  // "MusicGen" or "AudioGen", in the duration message
    std::uint32_t sample_rate = 32000;
    std::size_t chunk_samples = 16000;
    std::string unloaded_message;
    music::MusicGenModelConfig config;
  };

  ~TokenModelBackend() override;

  std::string_view id() const override { return profile_.id; }
  /// Loads the engine; a music failure becomes AudioError Io carrying its text.
  rt::Task<void> load() override;
  /// Whether the engine slot holds the model (the frame's meaning: once the load under way, if any, has
  /// ended).
  rt::Task<bool> is_loaded() override;
  rt::Task<AudioOutput> generate_music(std::string prompt, float duration_seconds) override;
  rt::Task<AudioOutput> generate_sfx(std::string prompt, float duration_seconds) override;
  rt::Task<StreamPtr<AudioChunk>> stream_generate_music(std::string prompt, float duration_seconds) override;
  rt::Task<StreamPtr<AudioChunk>> stream_generate_sfx(std::string prompt, float duration_seconds) override;

  /// Nothing, or AudioError MusicInvalidInput: a blank prompt, a duration that is not positive and finite,
  /// above 60 s, or above the backend's cap.
  void validate_request(const std::string& prompt, float duration_seconds) const;

  /// Steps of the last generation finished so far (for progress; 0 before the first).
  std::size_t steps_done() const noexcept { return progress_->done.load(); }
  std::size_t steps_total() const noexcept { return progress_->total.load(); }

  struct Engine;

 protected:
  TokenModelBackend(Profile profile, TokenModelSource source);

 private:
  using Frame = rt::BackendFrame<Engine, AudioError>;
  using Lease = Frame::Lease;
  struct Progress {
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> total{0};
  };
  rt::Task<std::shared_ptr<Engine>> load_engine();
  rt::Task<AudioOutput> generate_wav(std::string prompt, float duration_seconds);
  rt::Task<StreamPtr<AudioChunk>> stream_generate(std::string prompt, float duration_seconds);

  Profile profile_;
  TokenModelSource source_;
  Frame frame_;
  std::shared_ptr<Progress> progress_;
};

class MusicGenBackend final : public TokenModelBackend {
 public:
  /// `variant` is "small", "medium" or "large" (already lower-cased): repository
  /// facebook/musicgen-{variant}, id musicgen-{variant}. Throws std::invalid_argument for another.
  /// The revision is always "main".
  static std::shared_ptr<MusicGenBackend> create(const std::string& variant, TokenModelSource source = {});

 private:
  using TokenModelBackend::TokenModelBackend;
};

class AudioGenBackend final : public TokenModelBackend {
 public:
  /// The repository defaults to "facebook/audiogen-medium"; the id is "audiogen-medium" whatever it is.
  static std::shared_ptr<AudioGenBackend> create(TokenModelSource source = {});

 private:
  using TokenModelBackend::TokenModelBackend;
};

}  // namespace ploven::audio
