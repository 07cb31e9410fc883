/*
 * Maps the local backends' enum choices to fixed texts and, for speech models, accepted names back
 * to the enum. Enum to text is an array lookup by numeric value, so each table must follow its
 * enum's declaration order; name to enum scans pairs, which lets several spellings share one
 * model.
 */
#include "llm/options/local_options.h"

#include <array>
#include <utility>

#include "platform/codec/text.h"

namespace ploven::llm {

namespace {

template <class Enum, std::size_t N>
std::string_view text_of(const std::array<std::string_view, N>& texts, Enum value) {
  // The index is not range-checked, so `value` must be a declared enumerator: WhisperModel::Medium
  // is 3 and picks "medium".
  return texts[static_cast<std::size_t>(value)];
}

}  // namespace

std::string_view quantization_text(Quantization quantization) {
  // The explicit size rejects a surplus text at compile time, but a missing one would become an
  // empty view.
  static constexpr std::array<std::string_view, 13> kTexts = {
      "f32",    "f16",    "bf16",   "q8_0", "q6_k",      "q5_k_m",  "q5_k_s",
      "q4_k_m", "q4_k_s", "q3_k_m", "q2_k", "gptq-4bit", "awq-4bit"};
  return text_of(kTexts, quantization);
}

std::string_view whisper_model_name(WhisperModel model) {
  static constexpr std::array<std::string_view, 5> kNames = {"tiny", "base", "small", "medium", "large-v3"};
  return text_of(kNames, model);
}

std::string_view tts_model_name(TtsModelKind kind) {
  static constexpr std::array<std::string_view, 3> kNames = {"kokoro82m", "vibevoice", "qwen3_tts"};
  return text_of(kNames, kind);
}

std::optional<TtsModelKind> parse_tts_model(std::string_view name) {
  // Every text tts_model_name returns is listed here, so its output parses back to the same model.
  static constexpr std::pair<std::string_view, TtsModelKind> kAccepted[] = {
      {"kokoro", TtsModelKind::Kokoro82m},   {"kokoro82m", TtsModelKind::Kokoro82m},
      {"kokoro_82m", TtsModelKind::Kokoro82m}, {"vibevoice", TtsModelKind::VibeVoice},
      {"vibe_voice", TtsModelKind::VibeVoice}, {"qwen3tts", TtsModelKind::Qwen3Tts},
      {"qwen3_tts", TtsModelKind::Qwen3Tts},   {"qwen3-tts", TtsModelKind::Qwen3Tts}};
  for (const auto& [accepted, kind] : kAccepted) {
    if (name == accepted) return kind;
  }
  return std::nullopt;
}

std::string unknown_tts_model_message(std::string_view name) {
  std::string message = "unknown tts model: ";
  message += codec::debug_quoted_value(name);
  return message + " (expected kokoro82m, vibevoice, or qwen3_tts)";
}

std::string_view diffusion_scheduler_text(DiffusionScheduler scheduler) {
  static constexpr std::array<std::string_view, 4> kTexts = {"euler", "euler_a", "dpm", "ddim"};
  return text_of(kTexts, scheduler);
}

}  // namespace ploven::llm
