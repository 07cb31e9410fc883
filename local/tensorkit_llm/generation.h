#pragma once
// Generation on a loaded engine: the chat prompt of the model family, the cut to the context window,
// the prompt pass, then one cached single-token pass per generated token, sampled by a sampler seeded
// afresh for every call (so equal requests give equal text). Blocking: runs on the blocking pool while
// the caller holds the engine slot's lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "local/tensorkit_llm/arch_config.h"
#include "local/tensorkit_llm/error.h"
#include "local/tensorkit_llm/text_tokenizer.h"
#include "local/tensorkit_llm/transformer.h"
#include "platform/runtime/cancel.h"

namespace ploven::local::tensorkit_llm {

/// One message as generation sees it; roles are compared exactly ("system", "user", "assistant", ...).
struct ChatTurn {
  std::string role;
  std::string content;
  friend bool operator==(const ChatTurn&, const ChatTurn&) = default;
};

struct GenerationParams {
  std::uint32_t max_tokens = 512;
  std::optional<double> temperature;  // absent: 0.7
  std::optional<double> top_p;        // absent: no nucleus cut
};

struct GenerationOutput {
  std::string text;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  /// "length" when max_tokens ended the generation, else "stop".
  std::string finish_reason = "stop";
};

/// The weights file a model is loaded from: one GGUF file or a safetensors repository.
enum class WeightFormat : std::uint8_t { Gguf, Safetensors };

/// A loaded engine: the model, its tokenizer and what generation needs to know about it.
struct Engine {
  WeightFormat kind = WeightFormat::Safetensors;
  std::shared_ptr<TransformerModel> model;
  TokenizerPtr tokenizer;
  std::optional<std::string> device;
  tensorkit::DType dtype = tensorkit::DType::F32;
  ArchTag arch = ArchTag::Llama;                   // safetensors engines
  std::optional<LlamaModelConfig> llama_config;    // safetensors llama engines
  std::optional<std::uint32_t> eos_token_id;       // safetensors engines
  std::uint32_t context_length = 4096;
  std::string model_id;

  /// Empties the model's key-value cache (safetensors engines). Throws TensorkitLlmError.
  void reset_kv_cache();
};

std::string build_chat_prompt(ArchTag arch, const std::vector<ChatTurn>& turns);
std::string build_gguf_prompt(const std::vector<ChatTurn>& turns);

/// The ids that remain of `ids` when `max_tokens` are reserved out of `context_length`: the last
/// context_length − max_tokens (none when max_tokens exceeds the context).
std::span<const std::uint32_t> fit_to_context(std::span<const std::uint32_t> ids, std::uint32_t context_length,
                                              std::uint32_t max_tokens);

/// The token sampler of one call: greedy below a temperature of 1e-7, else softmax(logits / T) with an
/// optional nucleus cut, drawn from a generator seeded with 42.
///
/// The nucleus is the shortest run of tokens, in order of falling probability (ties by id), whose
/// running float sum reaches top_p. Only that run is ever put in order: a histogram of the
/// probabilities' bit patterns picks the tokens that can belong to it, and only those are sorted; the
/// result is the one a full sort of the vocabulary gives, draw for draw.
class Sampler {
 public:
  Sampler(std::optional<double> temperature, std::optional<double> top_p);
  /// Throws std::runtime_error when the logits give no usable distribution.
  std::uint32_t sample(std::span<const float> logits);

 private:
  /// Leaves in `kept_` the ids of the nucleus of `probs_` in id order; false when top_p is never
  /// reached (every token stays).
  bool nucleus(float top_p);
  /// A draw over `count` ids of `probs_`, `id(k)` the k-th in ascending order.
  template <class Id>
  std::uint32_t draw(std::size_t count, Id id);

  double temperature_;
  std::optional<double> top_p_;
  std::mt19937_64 generator_{42};
  // Scratch of every call, kept so that a generation allocates once.
  std::vector<float> probs_;
  std::vector<std::uint64_t> order_;
  std::vector<std::uint64_t> spare_;
  std::vector<std::uint32_t> kept_;
};

/// The stop token of an engine: for safetensors engines the llama configuration's eos (the first of a
/// list), else the engine's eos; for GGUF engines the first of "<|end|>", "</s>", "<|endoftext|>",
/// "<|im_end|>" the tokenizer knows.
std::optional<std::uint32_t> stop_token(const Engine& engine);

/// Where the pieces of a stream go: each generated token's own decoding, when not empty. A false
/// return (the reader is gone) is ignored: the stream's token says when to stop.
using PieceSink = std::function<bool(std::string)>;

/// The whole generation for `turns` on `engine`. With `sink`, each piece is sent as it is made (and the
/// cut is silent); without, a cut logs a WARN event. `cancel` is polled before every forward pass: a
/// cancelled generation stops there. Throws TensorkitLlmError (Inference), or rt::Cancelled.
GenerationOutput generate(Engine& engine, const std::vector<ChatTurn>& turns, const GenerationParams& params,
                          const PieceSink* sink = nullptr, const rt::CancelToken& cancel = {});

/// Forward passes run by every generation of the process, for tests.
std::uint64_t forward_passes() noexcept;

}  // namespace ploven::local::tensorkit_llm
