#pragma once
// Speech recognition with Whisper models in the CTranslate2 ("faster-whisper") bundle layout. The
// backend fetches the bundle through the model cache (or takes a local bundle directory), builds one
// engine that every transcription shares, cuts the samples into 30-second windows and turns the
// generator's texts, with their timestamp tokens, into timed segments.
//
// The generator itself is behind `WhisperGenerator`, built by a `GeneratorFactory`. CTranslate2 is not
// part of this build, so the default factory is unavailable and every transcription answers
// "STT engine not available: ..." before anything is fetched; tests drive the whole road with a
// scripted generator.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/stt/stt.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/backend_frame.h"

namespace ploven::audio {

struct FasterWhisperOptions {
  /// Present: the CUDA device with that index; absent: the CPU.
  std::optional<std::uint32_t> cuda_device;
  /// Threads per model replica; absent means 0 (the library's choice).
  std::optional<std::uint32_t> num_threads;
  std::string compute_type = "int8";
  std::vector<float> temperatures{0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
  /// -1 stands for the model's default set.
  std::vector<std::int32_t> suppress_tokens{-1};
  /// Not read by any operation.
  std::optional<std::string> initial_prompt;
  std::uint32_t beam_size = 5;
  std::uint32_t best_of = 5;
  friend bool operator==(const FasterWhisperOptions&, const FasterWhisperOptions&) = default;
};

struct FasterWhisperConfig {
  FasterWhisperOptions options;
  std::string model_id = "Systran/faster-whisper-tiny";
  /// A bundle directory fetched ahead of time: nothing is downloaded.
  std::optional<std::filesystem::path> model_dir;
  std::optional<std::string> revision;
  friend bool operator==(const FasterWhisperConfig&, const FasterWhisperConfig&) = default;
};

/// The recognition error of a failed bundle fetch: `DownloadIo` becomes SttIo with the same error,
/// every other failure ModelLoadFailed with its text.
AudioError to_stt_error(const AudioError& error);

/// The bundle's files, in the order their downloads are started.
inline constexpr const char* kFasterWhisperBundleFiles[] = {"model.bin", "config.json", "tokenizer.json",
                                                            "vocabulary.json", "preprocessor_config.json"};

enum class ComputeType : std::uint8_t {
  Default, Auto, Float32, Int8, Int8Float32, Int8Float16, Int8BFloat16, Int16, Float16, BFloat16,
};
/// ASCII case-insensitive; an unknown text gives `Default` (the library's own choice).
ComputeType parse_compute_type(std::string_view text);

/// How the generator is built: device, device indices, precision, threads per replica.
struct ModelSettings {
  bool cuda = false;
  std::vector<std::int32_t> device_indices{0};
  ComputeType compute_type = ComputeType::Default;
  std::uint32_t threads_per_replica = 0;
  std::uint32_t max_queued_batches = 0;
  std::int32_t cpu_core_offset = -1;
};
ModelSettings model_settings(const FasterWhisperOptions& options);

/// The options of one generator call.
struct GenerationOptions {
  std::uint32_t beam_size = 1;
  float patience = 1.0f;
  float length_penalty = 1.0f;
  float repetition_penalty = 1.0f;
  std::uint32_t no_repeat_ngram_size = 0;
  std::uint32_t max_length = 448;
  std::uint32_t sampling_topk = 1;
  float sampling_temperature = 1.0f;
  std::uint32_t num_hypotheses = 1;
  bool return_scores = false;
  bool return_no_speech_prob = false;
  std::uint32_t max_initial_timestamp_index = 50;
  bool suppress_blank = true;
  std::vector<std::int32_t> suppress_tokens;
};
GenerationOptions generation_options(const FasterWhisperOptions& options);

/// The Whisper generator of a loaded bundle. Thread-safe: transcriptions share it.
class WhisperGenerator {
 public:
  virtual ~WhisperGenerator() = default;
  /// The texts of one window of at most 30 s, in time order, with timestamp tokens when asked. Throws
  /// (any std::exception) with the error and its causes joined by ": ".
  virtual std::vector<std::string> generate(std::span<const float> samples, const std::optional<std::string>& language,
                                            bool timestamps, const GenerationOptions& options) = 0;
};

/// Builds generators from bundle directories.
class GeneratorFactory {
 public:
  virtual ~GeneratorFactory() = default;
  virtual bool available() const = 0;
  virtual std::string unavailable_reason() const = 0;
  /// Throws (any std::exception) when the bundle cannot be loaded.
  virtual std::shared_ptr<WhisperGenerator> build(const std::filesystem::path& bundle_dir,
                                                  const ModelSettings& settings) = 0;
};
/// The factory of this build: unavailable (CTranslate2 is not included).
std::shared_ptr<GeneratorFactory> default_generator_factory();

struct FasterWhisperEngine {
  FasterWhisperOptions options;
  std::shared_ptr<WhisperGenerator> model;
};

struct DecodedSegment {
  std::string text;
  float start = 0;
  float end = 0;
  friend bool operator==(const DecodedSegment&, const DecodedSegment&) = default;
};
struct DecodeOutput {
  std::string text;
  std::vector<DecodedSegment> segments;
  std::optional<std::string> language;
};

/// One generator text as a segment: text outside "<|...|>" markers kept, numbers between them the
/// timestamps (start the first, end the last, 0 without any), other markers dropped; an unclosed
/// marker and what follows it kept; the text trimmed.
DecodedSegment parse_timestamped_text(std::string_view text);

/// Samples per window: 30 s at 16 kHz.
inline constexpr std::size_t kWhisperWindow = 480000;

/// The blocking decode: the samples in windows of 30 s, each through the generator, segment times
/// moved by the window's start; the text the segment texts joined with one space, trimmed. Throws
/// AudioError SttTranscriptionFailed with the generator's error. `token`, when given, counts each window as a
/// step; once it is cancelled the next window is not taken (rt::Cancelled).
DecodeOutput decode_samples(const FasterWhisperEngine& engine, std::span<const float> samples,
                            const std::optional<std::string>& language, const rt::CancelToken* token = nullptr);

/// The samples of a speech WAV, with the faster-whisper backend's refusals (AudioError
/// TranscriptionFailed "audio decode: ...").
std::vector<float> faster_whisper_wav_samples(std::span<const std::uint8_t> bytes);

class FasterWhisperBackend final : public SttBackend {
 public:
  /// `factory` null: the factory of this build. `cache_root` unset: the model cache's default root.
  static std::shared_ptr<FasterWhisperBackend> create(FasterWhisperConfig config = {},
                                                      std::shared_ptr<GeneratorFactory> factory = nullptr,
                                                      std::optional<std::filesystem::path> cache_root = std::nullopt);

  std::string_view id() const override { return id_; }
  const FasterWhisperConfig& config() const noexcept { return config_; }
  /// True once the first transcription has built the engine (the frame's meaning: a build under way is
  /// waited for).
  rt::Task<bool> is_loaded() override;
  rt::Task<Transcript> transcribe(std::filesystem::path audio_path, std::optional<std::string> language) override;
  /// Windows of 30 s of the input, one chunk each (the shorter rest last), through a channel of 4.
  rt::Task<StreamPtr<TranscriptChunk>> transcribe_stream(StreamPtr<std::vector<float>> audio,
                                                         std::optional<std::string> language) override;

  /// The shared engine, built on first use (one build for concurrent first callers; a failed build
  /// leaves the slot empty and the next call builds again). Kept for the life of the backend.
  rt::Task<std::shared_ptr<const FasterWhisperEngine>> ensure_engine();

 private:
  FasterWhisperBackend(FasterWhisperConfig config, std::shared_ptr<GeneratorFactory> factory,
                       std::optional<std::filesystem::path> cache_root);
  rt::Task<std::filesystem::path> fetch_bundle();
  rt::Task<std::shared_ptr<const FasterWhisperEngine>> build_engine();

  FasterWhisperConfig config_;
  std::string id_;
  std::shared_ptr<GeneratorFactory> factory_;
  std::optional<std::filesystem::path> cache_root_;
  // Nothing unloads the engine (the lifecycle's unload releases nothing): the frame's leases are only the
  // way in. Its jobs' failures pass as they are.
  rt::BackendFrame<const FasterWhisperEngine, AudioError> frame_;
};

}  // namespace ploven::audio
