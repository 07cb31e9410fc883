#pragma once
// The Spark language model's text side: its errors, the prompt around the input text, and the speech
// codes read back out of the generated tokens' text ("bicodec_semantic_<n>" and "bicodec_global_<n>").
// Pure functions of their inputs; thread-safe.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "local/llm/text_tokenizer.h"

namespace ploven::audio::spark {

class SparkTokenizerError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { TokenizerLoad, Tokenization, NoSemanticTokens, InvalidOutput };
  /// "tokenizer load failed: {}"
  static SparkTokenizerError tokenizer_load(const std::string& m) { return {Kind::TokenizerLoad, "tokenizer load failed: " + m}; }
  /// "tokenization failed: {}"
  static SparkTokenizerError tokenization(const std::string& m) { return {Kind::Tokenization, "tokenization failed: " + m}; }
  /// "no semantic tokens emitted by the LLM"
  static SparkTokenizerError no_semantic_tokens() { return {Kind::NoSemanticTokens, "no semantic tokens emitted by the LLM"}; }
  /// "invalid generation output: {}"
  static SparkTokenizerError invalid_output(const std::string& m) { return {Kind::InvalidOutput, "invalid generation output: " + m}; }
  Kind kind() const noexcept { return kind_; }

 private:
  SparkTokenizerError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

/// "<|task_tts|><|start_content|>{text}<|end_content|><|start_global_token|>", the text verbatim.
std::string build_prompt(std::string_view text);

/// The prompt's ids (no special tokens added). Throws SparkTokenizerError (Tokenization).
std::vector<std::uint32_t> build_prompt_ids(const local::llm::TextTokenizer& tokenizer, std::string_view text);

struct SpeechCodes {
  std::vector<std::uint32_t> semantic;
  std::vector<std::uint32_t> global;
};

/// Every semantic and global code in `text`, each list in text order; a number beyond 32 bits is
/// skipped. Throws SparkTokenizerError (NoSemanticTokens) when there is no semantic code.
SpeechCodes scan_speech_codes(std::string_view text);

/// The codes of the generated ids (those after the prompt), decoded with special tokens kept.
/// Throws SparkTokenizerError (InvalidOutput, NoSemanticTokens).
SpeechCodes extract_speech_codes(const local::llm::TextTokenizer& tokenizer, std::span<const std::uint32_t> ids);

}  // namespace ploven::audio::spark
