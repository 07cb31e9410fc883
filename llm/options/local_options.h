#pragma once
// The construction options of the local backends: language models (llama.cpp, the tensor engine, the
// multimodal engine), text embeddings (the tensor engine, ONNX Runtime and the ONNX interpreter), speech
// recognition (whisper.cpp), speech synthesis and image diffusion; and the fixed choices they name
// (weight formats, Whisper sizes, speech models, noise schedulers). Plain values: a backend copies the
// record when it is built and checks the values then (empty texts, missing model ids); unset settings
// leave the backend's defaults in force.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ploven::llm {

/// A weight format: IEEE floating point, GGML k-quant levels, GPTQ and AWQ.
enum class Quantization : std::uint8_t {
  F32, F16, BF16, Q8_0, Q6K, Q5KM, Q5KS, Q4KM, Q4KS, Q3KM, Q2K, Gptq4Bit, Awq4Bit,
};

/// "f32", "f16", "bf16", "q8_0", "q6_k", "q5_k_m", "q5_k_s", "q4_k_m", "q4_k_s", "q3_k_m", "q2_k",
/// "gptq-4bit", "awq-4bit".
std::string_view quantization_text(Quantization quantization);

/// The settings every local language-model backend shares.
struct LocalModelOptions {
  /// A Hugging Face repository id or a local model path (for llama.cpp, the GGUF file).
  std::optional<std::string> model_id;
  std::optional<std::string> tokenizer_repo;
  std::optional<std::string> device;
  std::optional<std::string> quantization;
  std::optional<std::string> revision;
  std::optional<std::uint64_t> context_length;
  std::optional<std::filesystem::path> cache_dir;
  /// Adapter files mounted when the model loads.
  std::vector<std::filesystem::path> initial_adapters;
  friend bool operator==(const LocalModelOptions&, const LocalModelOptions&) = default;
};

struct LlamaCppOptions {
  LocalModelOptions base;
  /// Model layers placed on the GPU.
  std::optional<std::uint32_t> n_gpu_layers;
  friend bool operator==(const LlamaCppOptions&, const LlamaCppOptions&) = default;
};

struct TensorkitLlmOptions {
  LocalModelOptions base;
  friend bool operator==(const TensorkitLlmOptions&, const TensorkitLlmOptions&) = default;
};

struct OmniengineOptions {
  LocalModelOptions base;
  std::optional<std::uint64_t> max_batch_size;
  std::optional<std::string> chat_template;
  friend bool operator==(const OmniengineOptions&, const OmniengineOptions&) = default;
};

/// The tensor engine's embedding options; an unset model id means "sentence-transformers/all-MiniLM-L6-v2".
struct TensorkitEmbedOptions {
  std::optional<std::string> model_id;
  std::optional<std::string> device;
  std::optional<std::string> revision;
  std::optional<std::filesystem::path> cache_dir;
  friend bool operator==(const TensorkitEmbedOptions&, const TensorkitEmbedOptions&) = default;
};

/// The ONNX Runtime and ONNX-interpreter embedding options; `model_name` names a catalogue model such
/// as "BGESmallENV15".
struct EmbedOptions {
  std::optional<std::string> model_name;
  std::optional<std::filesystem::path> cache_dir;
  std::optional<std::uint64_t> max_batch_size;
  std::optional<bool> show_download_progress;
  friend bool operator==(const EmbedOptions&, const EmbedOptions&) = default;
};

/// The Whisper model sizes, smallest first.
enum class WhisperModel : std::uint8_t { Tiny, Base, Small, Medium, LargeV3 };

/// "tiny", "base", "small", "medium", "large-v3": the name in provider keys and weight file names.
std::string_view whisper_model_name(WhisperModel model);

struct WhisperOptions {
  /// Unset means "cpu".
  std::optional<std::string> device;
  /// An ISO 639-1 code; unset means the language is detected.
  std::optional<std::string> language;
  std::optional<std::filesystem::path> cache_dir;
  /// Speaker diarization, which the backend does not support: true makes transcription calls fail.
  std::optional<bool> diarize;
  WhisperModel model = WhisperModel::Small;
  friend bool operator==(const WhisperOptions&, const WhisperOptions&) = default;
};

/// The speech-synthesis models.
enum class TtsModelKind : std::uint8_t { Kokoro82m, VibeVoice, Qwen3Tts };

/// "kokoro82m", "vibevoice", "qwen3_tts".
std::string_view tts_model_name(TtsModelKind kind);
/// The model an accepted name stands for, compared exactly: "kokoro", "kokoro82m", "kokoro_82m";
/// "vibevoice", "vibe_voice"; "qwen3tts", "qwen3_tts", "qwen3-tts". Nothing for any other text.
std::optional<TtsModelKind> parse_tts_model(std::string_view name);
/// The refusal of an unknown name: "unknown tts model: "<name>" (expected kokoro82m, vibevoice, or
/// qwen3_tts)", the name quoted with escapes.
std::string unknown_tts_model_message(std::string_view name);

struct TtsOptions {
  /// Unset also means the Kokoro model.
  std::optional<TtsModelKind> model = TtsModelKind::Kokoro82m;
  std::optional<std::string> voice;
  std::optional<std::string> language;
  /// Hz.
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::filesystem::path> cache_dir;
  friend bool operator==(const TtsOptions&, const TtsOptions&) = default;
};

/// The noise schedulers of image diffusion.
enum class DiffusionScheduler : std::uint8_t { Euler, EulerA, Dpm, Ddim };

/// "euler", "euler_a", "dpm", "ddim".
std::string_view diffusion_scheduler_text(DiffusionScheduler scheduler);

struct DiffusionOptions {
  std::optional<std::string> model_id;
  std::optional<std::string> device;
  /// Pixels; unset means 512.
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  /// Unset means 20.
  std::optional<std::uint32_t> num_inference_steps;
  std::optional<float> guidance_scale;
  DiffusionScheduler scheduler = DiffusionScheduler::EulerA;
  std::optional<std::filesystem::path> cache_dir;
  friend bool operator==(const DiffusionOptions&, const DiffusionOptions&) = default;
};

}  // namespace ploven::llm
