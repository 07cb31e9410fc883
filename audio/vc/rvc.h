#pragma once
// The RVC voice-conversion backend: the voice registry (voices loaded from the voice directory on
// first use and kept), the two models all voices share (RMVPE pitch on the ONNX interpreter, HuBERT
// content features on libtorch; fetched into the hub client's own cache and loaded on the first
// conversion), and the conversion pipeline: 16 kHz mono in, pitch and content features, the retrieval
// blend, the NSF-HiFiGAN generator, samples at the voice's rate out.
//
// Every model file read, model load and network pass runs on the runtime's blocking pool, under a
// cancel token that the conversion checks between its stages (and a stream between its chunks).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/backend.h"
#include "audio/vc/index.h"
#include "audio/vc/nets.h"
#include "audio/vc/rmvpe.h"
#include "audio/vc/voices.h"
#include "model-cache/hub/hub.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/backend_frame.h"
#include "platform/runtime/sync.h"

namespace ploven::audio::vc {

/// The hub repository that holds "rmvpe.onnx" and "hubert_base.pt".
inline constexpr const char* kSharedModelRepo = "lj1995/VoiceConversionWebUI";
/// Input samples per streamed chunk (2 s at 16 kHz).
inline constexpr std::size_t kStreamChunk = 32000;
/// Converted chunks a stream's producer may have waiting for its reader.
inline constexpr std::size_t kStreamQueue = 8;
/// The sample rates and the longest duration a WAV input may have.
inline constexpr std::uint32_t kMinInputRate = 8000;
inline constexpr std::uint32_t kMaxInputRate = 192000;
inline constexpr std::size_t kMaxInputSeconds = 600;

struct RvcVoice {
  std::shared_ptr<const GeneratorNet> generator;
  RetrievalIndex index;
  std::uint32_t speaker_id = 0;
  std::uint32_t sample_rate_hz = 40000;
  RvcVersion version = RvcVersion::V2;
};

/// The generator of `model.pth` (tensors at the top level, or nested under one top-level key). The
/// meta's `sample_rate_hz` must be the generator's output rate (100 frames a second times its
/// upsampling). Throws AudioError (VcModelLoad, VcEngineNotAvailable).
std::shared_ptr<const GeneratorNet> load_generator_weights(const std::filesystem::path& path, const VoiceMeta& meta);

/// The HuBERT encoder of `hubert_base.pt`. Throws AudioError (VcModelLoad, VcConversion,
/// VcEngineNotAvailable).
std::shared_ptr<const HubertNet> load_hubert(const std::filesystem::path& path, RvcVersion version);

/// Mono samples of a 16-bit PCM WAV file and its sample rate (kMinInputRate to kMaxInputRate, at most
/// kMaxInputSeconds long). Throws AudioError (VcConversion).
std::vector<float> parse_input_wav(std::span<const std::uint8_t> bytes, std::uint32_t& sample_rate);
/// Linear interpolation to 16 kHz, both ends pinned.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate);
/// The quantised pitch (0 unvoiced, 1..255) of a frequency in hertz.
std::int64_t coarse_pitch(float hz);

/// The two models every voice's conversion runs: the pitch model and the content encoder.
struct SharedModels {
  std::shared_ptr<const RmvpeModel> rmvpe;
  std::shared_ptr<const HubertNet> hubert;
};

class RvcBackend : public VoiceConversionBackend, public std::enable_shared_from_this<RvcBackend> {
 public:
  /// `hub`: the settings of the hub client that fetches the shared models (absent: the user's defaults,
  /// `HubConfig::for_user()`, with the client's own cache). Tests point it at a local hub.
  static std::shared_ptr<RvcBackend> create(std::optional<model_cache::hub::HubConfig> hub = std::nullopt);

  std::string_view id() const override { return "rvc"; }
  rt::Task<std::vector<std::uint8_t>> convert_voice(std::filesystem::path input_audio_path,
                                                    std::string target_voice_id) override;
  rt::Task<std::vector<TargetVoice>> list_target_voices() override;
  rt::Task<void> register_target_voice(std::string voice_id, std::filesystem::path reference_audio_path) override;
  /// A stream of converted 32000-sample chunks of `input_pcm` (16 kHz); a failed chunk ends it with
  /// its error.
  rt::Task<StreamPtr<AudioChunk>> stream_convert_pcm(std::vector<float> input_pcm, std::string target_voice_id) override;

  /// The loaded voice (from the registry, else from disk). Throws AudioError (a Vc kind).
  rt::Task<std::shared_ptr<const RvcVoice>> load_voice(std::string voice_id);
  /// The converted samples of 16 kHz mono input, at the voice's rate. Throws AudioError (a Vc kind).
  /// `token` is checked (`CancelToken::step`) before each stage of the conversion: once it is cancelled,
  /// or the awaiting task is aborted, the conversion ends at its next stage with rt::Cancelled.
  rt::Task<std::vector<float>> convert_pcm_16k(std::vector<float> samples, std::string voice_id,
                                               rt::CancelToken token = {});

  /// Loads what the first conversion loads for every voice: the pitch model, then the content encoder,
  /// into one slot (once; a failed load leaves the slot empty for the next caller). Throws AudioError (a
  /// Vc kind).
  rt::Task<void> load_shared_models();
  /// Whether the shared models are loaded (the frame's meaning: a load under way is waited for). They stay
  /// for the life of the backend.
  rt::Task<bool> shared_models_loaded() { return shared_.is_loaded(); }

  std::size_t retrieval_k = 8;
  float retrieval_ratio = 0.75f;

 private:
  explicit RvcBackend(std::optional<model_cache::hub::HubConfig> hub);

  const std::optional<model_cache::hub::HubConfig> hub_;
  // Filled by the first conversion and kept (nothing unloads it): a lease is only the way in. Its load's
  // failures pass as they are.
  rt::BackendFrame<const SharedModels, AudioError> shared_;
  rt::RwLock<std::map<std::string, std::shared_ptr<const RvcVoice>>> voices_;
};

}  // namespace ploven::audio::vc
