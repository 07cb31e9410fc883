#pragma once
// The Spark text-to-speech backend: a Qwen2 language model (tensorkit) continues a prompt with speech
// tokens, 32 global tokens (the voice) and one semantic token per 20 ms, and BiCodec (libtorch backend
// library) decodes them to 16 kHz mono. The bundle ("LLM/" and "BiCodec/") is a local directory or is
// fetched from the hub into the model cache; the engine is built by the first synthesis, once, on the
// blocking pool, and kept for the backend's life (`unload` keeps it). Generation is serialised by the
// language model's mutex; decoding runs without a lock. A synthesis whose caller goes away (or a stream
// that is dropped) stops at its next step: the next token, or the next block of the codec's decoder.
//
//     auto backend = std::make_shared<SparkTtsBackend>(SparkTtsConfig{.model_dir = "/models/spark"});
//     AudioOutput wav = co_await backend->synthesize("Hello.", {});

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/backend.h"
#include "audio/tts/spark/bicodec.h"
#include "local/tensorkit_llm/text_tokenizer.h"
#include "local/tensorkit_llm/transformer.h"
#include "model-cache/hub/hub.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/backend_frame.h"
#include "platform/runtime/engine_slot.h"
#include "platform/runtime/sync.h"

namespace ploven::audio::spark {

/// The speech error of a failed build or synthesis: a weights download or a configuration failure becomes
/// TtsModelLoad, the rest TtsSynthesis, each with the error's text; a speech error stays as it is.
AudioError to_tts_error(const AudioError& error);

/// "LLM/config.json": 14 keys, all required.
struct SparkLlmConfig {
  std::uint64_t vocab_size = 0, hidden_size = 0, intermediate_size = 0, num_hidden_layers = 0,
                num_attention_heads = 0, num_key_value_heads = 0, max_position_embeddings = 0, sliding_window = 0,
                max_window_layers = 0;
  bool tie_word_embeddings = false;
  double rope_theta = 0, rms_norm_eps = 0;
  bool use_sliding_window = false;
  std::string hidden_act;
};

/// Reads the configuration. Throws AudioError (SparkConfig) "read {path}: {}" or "parse {path}: {}".
SparkLlmConfig read_llm_config(const std::filesystem::path& path);
/// The "*.safetensors" files of `dir` (not "*.index.safetensors"), sorted by name. Throws AudioError (SparkConfig).
std::vector<std::filesystem::path> list_safetensors_shards(const std::filesystem::path& dir);

/// Fixed sampling settings of the language model.
struct GenerationSettings {
  std::optional<std::uint32_t> top_k = 50;
  std::optional<float> top_p = 0.95F;
  std::uint32_t max_new_tokens = 3000;
  std::uint64_t seed = 0;
  float temperature = 0.8F;
  float repetition_penalty = 1.0F;
  std::uint32_t eos_token_id = 151645;
};

/// The sampler of one generation: greedy at a temperature of at most f32 epsilon, else top-k and/or
/// top-p over softmax(logits / temperature), drawn from a generator seeded with the settings' seed.
class TokenSampler {
 public:
  explicit TokenSampler(const GenerationSettings& settings);
  std::uint32_t sample(std::span<const float> logits);

 private:
  GenerationSettings settings_;
  std::mt19937_64 generator_;
};

/// The next id: `logits` changed by the repetition penalty over `context` (skipped at a penalty of 1), sampled.
std::uint32_t sample_next_token(std::vector<float> logits, TokenSampler& sampler, std::span<const std::uint32_t> context,
                                float repetition_penalty);

/// Receives each id right after it is sampled; false when the receiver is gone.
using TokenSink = std::function<bool(std::uint32_t)>;

/// The Qwen2 causal language model with its settings. One generation at a time (the engine's mutex).
class SparkLlm {
 public:
  /// Maps the weight files and builds the model (32-bit floats, CPU). Throws the tensor library's errors.
  static std::unique_ptr<SparkLlm> load(const std::vector<std::filesystem::path>& files, const SparkLlmConfig& config,
                                        const GenerationSettings& settings);
  /// The prompt ids followed by every new id (the end id included when produced). With `sink`, each id
  /// is handed over before deciding whether to stop; a refused id ends the generation with
  /// std::runtime_error "stream consumer dropped". `cancel` is polled before every forward pass: a
  /// cancelled generation stops there with rt::Cancelled (each poll is a `generation_step`). Throws the
  /// tensor library's errors.
  std::vector<std::uint32_t> generate(std::span<const std::uint32_t> prompt, const TokenSink* sink = nullptr,
                                      const rt::CancelToken& cancel = {});
  const GenerationSettings& settings() const noexcept { return settings_; }

 private:
  SparkLlm(std::unique_ptr<local::tensorkit_llm::TransformerModel> model, GenerationSettings settings)
      : model_(std::move(model)), settings_(settings) {}
  std::unique_ptr<local::tensorkit_llm::TransformerModel> model_;
  GenerationSettings settings_;
};

/// A built engine. Immutable after the build.
struct SparkEngine {
  local::tensorkit_llm::TokenizerPtr tokenizer;
  std::shared_ptr<rt::Mutex<std::unique_ptr<SparkLlm>>> llm;
  std::shared_ptr<const BiCodec> bicodec;
};

struct SparkTtsConfig {
  std::string model_id = "SparkAudio/Spark-TTS-0.5B";
  std::optional<std::string> model_dir;
  std::optional<std::string> revision;
};

/// Build settings tests change; the defaults are the published model's and the user's hub and cache.
struct SparkBuildSettings {
  BiCodecConfig codec = BiCodecConfig::builtin();
  GenerationSettings generation;
  std::optional<model_cache::hub::HubConfig> hub;
  std::optional<std::filesystem::path> cache_dir;
};

/// The once-built engine slot, shared by every backend object made for one Python backend. It is never
/// unloaded: the engine goes with the last holder of the slot and of the leases on it.
using SparkEngineSlot = rt::EngineSlot<const SparkEngine>;

/// The check before each forward pass of a generation after the prompt's: counts it and tells whether to
/// take it (false once `token` is cancelled).
bool generation_step(const rt::CancelToken& token) noexcept;
/// The checks every generation of the process has made, for tests.
std::uint64_t generation_steps() noexcept;

/// Fetches the bundle's files from the hub into the model cache (`cache_dir`, else the default root) and
/// returns the bundle root. A revision that is not blank is asked of the hub as such, apart from the
/// repository id. Throws AudioError (the Download kinds).
rt::Task<std::filesystem::path> fetch_bundle(std::string model_id, std::optional<std::string> revision,
                                             std::optional<model_cache::hub::HubConfig> hub = std::nullopt,
                                             std::optional<std::filesystem::path> cache_dir = std::nullopt);

/// The decoding of speech codes: 32 global ids and the semantic ids to 16 kHz samples. `cancel` is
/// polled before each step of the decoder: a cancelled decode stops there with rt::Cancelled. Throws
/// AudioError (SparkBicodec).
std::vector<float> decode_speech(const BiCodec& codec, const std::vector<std::uint32_t>& semantic,
                                 const std::vector<std::uint32_t>& global, const rt::CancelToken& cancel = {});

class SparkTtsBackend final : public TtsBackend, public std::enable_shared_from_this<SparkTtsBackend> {
 public:
  /// `slot`: the engine slot to share (a new one when absent).
  explicit SparkTtsBackend(SparkTtsConfig config = {}, std::shared_ptr<SparkEngineSlot> slot = nullptr,
                           SparkBuildSettings settings = {});

  std::string_view id() const override { return id_; }
  const SparkTtsConfig& config() const noexcept { return config_; }
  const std::shared_ptr<SparkEngineSlot>& slot() const noexcept { return frame_.shared_slot(); }

  /// Whether the shared slot holds the engine, once a build under way has ended (the frame's meaning:
  /// a call made during a build waits for it).
  rt::Task<bool> is_loaded() override;
  /// The whole utterance as a 16 kHz mono WAV; the options are ignored.
  rt::Task<AudioOutput> synthesize(std::string text, TtsOptions options) override;
  /// AudioError TtsUnsupported "voice cloning requires wav2vec2-XLS-R; pending separate port".
  rt::Task<TtsVoice> clone_voice(VoiceCloneSpec request) override;
  /// Chunks of 8 semantic tokens (2560 samples) while generation runs, then the tail (is_final).
  rt::Task<StreamPtr<AudioChunk>> synthesize_stream(std::string text, std::string hint, TtsOptions options) override;

  /// The built engine, building it first when needed. Throws AudioError (a Tts kind).
  rt::Task<std::shared_ptr<const SparkEngine>> engine();

 private:
  /// The engine for one synthesis, built first when needed; `token` is the synthesis's. Throws AudioError
  /// (a Tts kind).
  rt::Task<SparkEngineSlot::Lease> lease(rt::CancelToken token);
  /// Fetches (unless the config names a directory) and builds the engine. Throws AudioError, the failing
  /// stage's (`lease` reports it as to_tts_error gives it).
  rt::Task<std::shared_ptr<const SparkEngine>> build() const;

  std::string id_;
  SparkTtsConfig config_;
  SparkBuildSettings settings_;
  // Over the shared slot: every backend object of one Python backend sees one engine.
  rt::BackendFrame<const SparkEngine, AudioError> frame_;
};

}  // namespace ploven::audio::spark
