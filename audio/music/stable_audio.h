#pragma once
// Stable Audio Open: text to 44.1 kHz stereo by latent diffusion. A T5 text conditioner encodes the
// prompt, a diffusion transformer (DiT) driven by a sampler turns seeded noise into 64-channel latents,
// and the Oobleck decoder turns those into a waveform. The networks run in the libtorch backend library
// (audio/music/library/); this side holds the tokenizer, the sampler loop, the request checks, the WAV
// result and the stream.
//
// Concurrency: a loaded `StableAudio` is immutable apart from its conditioner, which one generation at a
// time uses (an asynchronous lock held for the prompt encoding only); generations may run at once.
// Loading and every heavy step run on the runtime's blocking pool, under the call's cancel token. The
// loaded parts sit in the backend's engine slot from its construction to its end (`unload` releases
// nothing).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/backend.h"
#include "audio/error.h"
#include "audio/music/stable_audio_network.h"
#include "audio/music/stable_audio_sampler.h"
#include "local/tokenizer/tokenizer.h"
#include "model-cache/hub/hub.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/engine_slot.h"
#include "platform/runtime/task.h"

namespace ploven::audio {

/// The checkpoint families.
enum class StableAudioVariant : std::uint8_t { Small, Open10 };

/// The checkpoint repository of a variant: "stabilityai/stable-audio-open-small" or
/// "stabilityai/stable-audio-open-1.0".
std::string_view stable_audio_repository(StableAudioVariant variant) noexcept;
/// The identifier a music model reports: "stable-audio:small" or "stable-audio:open-1.0".
std::string_view stable_audio_model_id(StableAudioVariant variant) noexcept;
/// "small" or "stable-audio-open-small" → Small; "1.0", "open-1.0" or "stable-audio-open-1.0" → Open10;
/// compared after ASCII lower-casing. None for anything else.
std::optional<StableAudioVariant> parse_stable_audio_variant(std::string_view name);
/// "f32"/"float32", "f16"/"float16", "bf16"/"bfloat16", after ASCII lower-casing; none otherwise.
std::optional<stable_audio::Dtype> parse_stable_audio_dtype(std::string_view name);

/// The checks of every generation request, in order: a prompt that is empty once white space is trimmed
/// ("prompt is empty"); a duration that is not positive and finite ("duration_seconds must be positive
/// and finite, got {}"); a duration above 60 ("duration_seconds {} exceeds Stable Audio cap of 60s").
/// Throws AudioError (MusicInvalidInput).
void validate_stable_audio_request(std::string_view prompt, float duration_seconds);

/// The latent length of a duration: ceil(duration × 86) in f32, negative to 0, saturating.
std::uint64_t stable_audio_latent_frames(float duration_seconds) noexcept;

/// What `StableAudio::load` needs.
struct StableAudioLoadOptions {
  StableAudioVariant variant = StableAudioVariant::Small;
  stable_audio::Dtype dtype = stable_audio::Dtype::F32;
  /// The T5 "tokenizer.json" (the checkpoint repositories carry none). Required.
  std::filesystem::path tokenizer_path;
  /// A local checkpoint ("model.safetensors"); absent: the variant's repository is fetched.
  std::optional<std::filesystem::path> checkpoint_path;
  /// The hub client's settings for the fetch; absent: `HubConfig::for_user()`.
  std::optional<model_cache::hub::HubConfig> hub;
  /// The network shapes; absent: the variant's published shapes. Tests and benchmarks set smaller ones.
  std::optional<stable_audio::Architecture> architecture;
};

/// The Stable Audio backend. Built only by `load`; shared by reference count.
class StableAudio final : public MusicBackend, public std::enable_shared_from_this<StableAudio> {
 public:
  static constexpr std::uint32_t kSampleRate = 44100;
  static constexpr std::size_t kStreamChunkValues = 22050;
  static constexpr std::size_t kStreamCapacity = 4;

  /// Reads the tokenizer, then loads the checkpoint (fetched from the hub when no local file is given),
  /// the conditioner, the DiT, the Oobleck decoder and the variant's sampler; the work runs on the
  /// blocking pool. Throws AudioError: MusicEngineUnavailable without the libtorch backend,
  /// MusicUnsupported for f16 (libtorch's CPU kernels lack it), and MusicTensor for every failed step: "tokenizer load failed: {}",
  /// "model-hub init failed: {}", "model-hub fetch failed for {repository}: {}", a checkpoint that does
  /// not fit.
  static rt::Task<std::shared_ptr<StableAudio>> load(StableAudioLoadOptions options);

  /// A backend over networks already loaded, with the variant's sampler and the tokenizer read from
  /// `tokenizer_path` (blocking). Throws AudioError (MusicTensor) "tokenizer load failed: {}".
  static std::shared_ptr<StableAudio> assemble(StableAudioVariant variant,
                                               std::shared_ptr<const stable_audio::Network> network,
                                               const std::filesystem::path& tokenizer_path);
  /// The same over a tokenizer already read, with its fixed-length padding and truncation installed.
  static std::shared_ptr<StableAudio> assemble(StableAudioVariant variant,
                                               std::shared_ptr<const stable_audio::Network> network,
                                               local::tokenizer::Tokenizer tokenizer);

  std::string_view id() const override { return "stable-audio"; }
  StableAudioVariant variant() const noexcept { return variant_; }
  stable_audio::Dtype dtype() const noexcept { return dtype_; }
  std::uint32_t sample_rate() const noexcept { return kSampleRate; }

  /// 16-bit PCM WAV at 44100 Hz, 2 channels; `duration_seconds` = values / (44100 × 2). Throws AudioError
  /// (a Music kind).
  rt::Task<AudioOutput> generate_music(std::string prompt, float duration_seconds) override;
  /// The same as `generate_music`.
  rt::Task<AudioOutput> generate_sfx(std::string prompt, float duration_seconds) override;
  /// Returns at once; the chunks (at most 22050 interleaved values each, the last marked final) or the
  /// one error item follow from a producer task through a channel of 4 items.
  rt::Task<StreamPtr<AudioChunk>> stream_generate_music(std::string prompt, float duration_seconds) override;
  rt::Task<StreamPtr<AudioChunk>> stream_generate_sfx(std::string prompt, float duration_seconds) override;

  /// The interleaved stereo samples (left, right, ...) of one generation with `seed`. Cancelling the
  /// task stops the sampler at its next step. Throws AudioError: the request checks, then MusicInvalidInput
  /// for a clip longer than the transformer's rotary table holds (12 s for the small model), both
  /// before the prompt is encoded.
  rt::Task<std::vector<float>> generate_pcm(std::string prompt, float duration_seconds, std::uint64_t seed);
  /// `generate_pcm` under `token`: cancelling it from outside (a dropped stream does) stops the prompt
  /// encoding or the sampler before its next step.
  rt::Task<std::vector<float>> generate_pcm(std::string prompt, float duration_seconds, std::uint64_t seed,
                                            rt::CancelToken token);

  /// The sampler steps this backend's generations have taken so far.
  std::uint64_t sampler_steps() const noexcept;

  /// The conditioning tokens of a prompt, (max_length, d_model) values row-major (under the conditioner's
  /// lock). Throws AudioError (a Music kind).
  rt::Task<std::vector<float>> encode_prompt(std::string prompt);

  struct Parts;
  explicit StableAudio(std::shared_ptr<Parts> parts);
  ~StableAudio() override;

 private:
  /// A lease on the parts for work under `token`.
  rt::EngineSlot<Parts>::Lease lease(rt::CancelToken token) const;
  rt::Task<std::vector<float>> encode_prompt(std::string prompt, rt::CancelToken token);

  rt::EngineSlot<Parts> slot_;
  std::shared_ptr<std::atomic<std::uint64_t>> steps_;
  StableAudioVariant variant_;
  stable_audio::Dtype dtype_;
};

/// The blocking body of one generation (numeric conditions, sampling with the DiT as denoiser,
/// decoding, stereo interleaving), for the blocking pool. `cancelled`, when set, stops the sampler
/// before its next step with rt::Cancelled, and so does `token` (which counts the steps), when given.
/// `steps_taken`, when given, counts the denoiser calls. Throws AudioError (a Music kind).
std::vector<float> run_stable_audio_pipeline(const stable_audio::Sampler& sampler, std::uint64_t seed,
                                             std::span<const float> tokens, const stable_audio::Network& network,
                                             float duration_seconds, const std::atomic<bool>* cancelled = nullptr,
                                             const rt::CancelToken* token = nullptr,
                                             std::atomic<std::uint64_t>* steps_taken = nullptr);

}  // namespace ploven::audio
