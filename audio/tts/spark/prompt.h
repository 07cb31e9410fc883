#pragma once
// The Spark language model's text side: the prompt around the input text, and the speech
// codes read back out of the generated tokens' text ("bicodec_semantic_<n>" and "bicodec_global_<n>").
// Pure functions of their inputs; thread-safe.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/error.h"
#include "local/tensorkit_llm/text_tokenizer.h"

namespace ploven::audio::spark {

/// "<|task_tts|><|start_content|>{text}<|end_content|><|start_global_token|>", the text verbatim.
std::string build_prompt(std::string_view text);

/// The prompt's ids (no special tokens added). Throws AudioError (Tokenization).
std::vector<std::uint32_t> build_prompt_ids(const local::tensorkit_llm::TextTokenizer& tokenizer,
                                            std::string_view text);

struct SpeechCodes {
  std::vector<std::uint32_t> semantic;
  std::vector<std::uint32_t> global;
};

/// Every semantic and global code in `text`, each list in text order; a number beyond 32 bits is
/// skipped. Throws AudioError (NoSemanticTokens) when there is no semantic code.
SpeechCodes scan_speech_codes(std::string_view text);

/// The codes of the generated ids (those after the prompt), decoded with special tokens kept.
/// Throws AudioError (InvalidGenerationOutput, NoSemanticTokens).
SpeechCodes extract_speech_codes(const local::tensorkit_llm::TextTokenizer& tokenizer,
                                 std::span<const std::uint32_t> ids);

}  // namespace ploven::audio::spark
