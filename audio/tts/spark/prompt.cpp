// The Spark prompt and the speech codes in generated text.

#include "audio/tts/spark/prompt.h"

#include <limits>

namespace ploven::audio::spark {

// Turns text into the prompt the language model continues, and reads the speech codes back out of
// what it generates. The prompt ends with the global section just opened, so generation goes on
// from there. On the way back, the ids are decoded to text and that text is scanned for numbered
// code names. Tokenizer failures become AudioErrors, of one kind for encoding and another for
// decoding.
std::string build_prompt(std::string_view text) {
  std::string prompt = "<|task_tts|><|start_content|>";
  prompt += text;
  prompt += "<|end_content|><|start_global_token|>";
  return prompt;
}

std::vector<std::uint32_t> build_prompt_ids(const local::tensorkit_llm::TextTokenizer& tokenizer,
                                            std::string_view text) {
  try {
    return tokenizer.encode(build_prompt(text), false);
  } catch (const std::exception& error) {
    throw AudioError::tokenization(error.what());
  }
}

namespace {

/// The numbers after every `prefix` followed by at least one ASCII digit, left to right.
std::vector<std::uint32_t> numbers_after(std::string_view text, std::string_view prefix) {
  std::vector<std::uint32_t> out;
  std::size_t at = 0;
  while ((at = text.find(prefix, at)) != std::string_view::npos) {
    std::size_t end = at + prefix.size();
    std::uint64_t value = 0;
    bool fits = true;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text[end] - '0');
      if (value > std::numeric_limits<std::uint32_t>::max()) {
        fits = false;
        // Pinning the value at 2^32 keeps a long run of digits from wrapping 64 bits back into
        // range: the next digit makes it at least ten times that, and it is pinned again.
        value = std::numeric_limits<std::uint32_t>::max() + std::uint64_t{1};  // stays too large
      }
      ++end;
    }
    if (end == at + prefix.size()) {
      at += prefix.size();  // no digits: not a match
      continue;
    }
    // A number over 4294967295 is dropped, yet its digits are still consumed.
    if (fits) out.push_back(static_cast<std::uint32_t>(value));
    at = end;
  }
  return out;
}

}  // namespace

SpeechCodes scan_speech_codes(std::string_view text) {
  SpeechCodes codes{numbers_after(text, "bicodec_semantic_"), numbers_after(text, "bicodec_global_")};
  // Only semantic codes are required; an empty global list is returned to the caller as it is.
  if (codes.semantic.empty()) throw AudioError::no_semantic_tokens();
  return codes;
}

SpeechCodes extract_speech_codes(const local::tensorkit_llm::TextTokenizer& tokenizer,
                                 std::span<const std::uint32_t> ids) {
  std::string text;
  try {
    text = tokenizer.decode(ids, false);
  } catch (const std::exception& error) {
    throw AudioError::invalid_generation_output(error.what());
  }
  return scan_speech_codes(text);
}

}  // namespace ploven::audio::spark
