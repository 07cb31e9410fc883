#pragma once
// A model's chat template (Jinja, on llama.cpp's common/jinja), parsed and rendered under limits. The
// template comes with the model file, so it is outside data: its nesting is bounded before it is parsed,
// and a render runs on a thread of its own with a large stack and stops at the first limit it passes
// (nesting and recursion, steps, the size of any value and of the output, time) or when the caller gives
// up. Built only with llama.cpp.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "local/llamacpp/chat.h"
#include "platform/core/error.h"

namespace ploven::local::llamacpp {

/// A template that cannot be parsed or rendered: `what()` says why.
class ChatTemplateError : public ploven::Error {
 public:
  using ploven::Error::Error;
};

/// What one render may use.
struct ChatTemplateLimits {
  /// The source, parsed again for every render.
  std::size_t max_source_bytes = 1u << 20;
  /// Brackets, blocks and chained operators open at once in the source.
  std::size_t max_nesting = 1000;
  /// Statements, calls, filters and operators running inside each other (blocks, macro calls).
  std::size_t max_recursion = 3000;
  /// Statements, calls, filters and operators executed, and items of the ranges made.
  std::uint64_t max_steps = 1'000'000;
  /// The largest value or output: this many bytes beyond twice the messages' text.
  std::size_t extra_bytes = 1u << 20;
  /// The bytes of all the strings made, as a multiple of the largest value.
  std::uint64_t made_bytes_factor = 32;
  /// Values nested inside each other.
  std::size_t max_value_depth = 10'000;
  std::chrono::milliseconds max_time{5000};
};

/// The prompt as parts: (is the user's text, text).
using PromptParts = std::vector<std::pair<bool, std::string>>;

class ChatTemplate {
 public:
  /// Checks and parses `source`; throws ChatTemplateError when it is too long, nested too deeply or does
  /// not parse.
  explicit ChatTemplate(std::string source, ChatTemplateLimits limits = {});

  /// Renders the template with `messages` (the text marked as the user's), `bos_token`, `eos_token` and
  /// add_generation_prompt true. Throws ChatTemplateError when rendering fails, passes a limit or
  /// `cancelled` is set.
  PromptParts render(const std::vector<ChatMessageInput>& messages, const std::string& bos_token,
                     const std::string& eos_token, const std::atomic<bool>* cancelled = nullptr) const;

 private:
  std::string source_;
  ChatTemplateLimits limits_;
};

}  // namespace ploven::local::llamacpp
