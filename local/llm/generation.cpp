/*
 * Turns a chat into model output: the turns become one prompt string, which is tokenized, cut to
 * the context window and run through the model, then tokens are drawn one at a time until a stop
 * token or the budget ends the reply. generate drives this, and the engine's kind and arch pick
 * the prompt template and the stop token. The prompt takes one pass; later passes feed a single
 * token and rely on the KV cache the earlier ones filled, so an engine must not serve two generate
 * calls at once.
 */
#include "local/llm/generation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "platform/codec/text.h"
#include "platform/tracing/tracing.h"

namespace ploven::local::llm {

namespace {

// provider.cpp logs its load events under the same two strings, so the truncation warning is filed
// with the events of the same engine kind.
constexpr const char* kSafetensorsTarget = "ploven_llm_tensorkit::safetensors_engine";
constexpr const char* kGgufTarget = "ploven_llm_tensorkit::provider::engine";

// Holds system text back until the first user turn and writes it inside that turn's [INST];
// without a user turn it never appears. With system_block each user turn opens its own <s>,
// otherwise only the first does.
std::string inst_prompt(const std::vector<ChatTurn>& turns, bool system_block) {
  std::string out;
  std::optional<std::string> system;
  bool first_user = true;
  for (const ChatTurn& turn : turns) {
    if (turn.role == "system") {
      system = turn.content;
    } else if (turn.role == "user") {
      if (system_block) {
        out += "<s>[INST] ";
        if (first_user && system) out += "<<SYS>>\n" + *system + "\n<</SYS>>\n\n";
      } else if (first_user) {
        out += "<s>[INST] ";
        if (system) out += *system + "\n\n";
      } else {
        out += "[INST] ";
      }
      out += turn.content + " [/INST] ";
      first_user = false;
    } else if (turn.role == "assistant") {
      out += turn.content + (system_block ? " </s>" : "</s> ");
    } else {
      // Other roles add their bare text and leave first_user alone, so a user turn that follows
      // still carries the system text.
      out += turn.content + " ";
    }
  }
  return out;
}

}  // namespace

std::string build_chat_prompt(ArchTag arch, const std::vector<ChatTurn>& turns) {
  switch (arch) {
    case ArchTag::Llama: return inst_prompt(turns, true);
    case ArchTag::Mistral: return inst_prompt(turns, false);
    case ArchTag::Qwen2: break;
  }
  std::string out;
  for (const ChatTurn& turn : turns) {
    const bool known = turn.role == "system" || turn.role == "user" || turn.role == "assistant";
    out += "<|im_start|>" + (known ? turn.role : std::string("user")) + "\n" + turn.content + "<|im_end|>\n";
  }
  // The assistant header is left open so that the model continues with the reply itself.
  return out + "<|im_start|>assistant\n";
}

std::string build_gguf_prompt(const std::vector<ChatTurn>& turns) {
  std::string out;
  for (const ChatTurn& turn : turns) {
    const char* header = turn.role == "system" ? "<|system|>\n" : turn.role == "assistant" ? "<|assistant|>\n" : "<|user|>\n";
    out += header + turn.content + "\n<|end|>\n";
  }
  return out + "<|assistant|>\n";
}

std::span<const std::uint32_t> fit_to_context(std::span<const std::uint32_t> ids, std::uint32_t context_length,
                                              std::uint32_t max_tokens) {
  // Both values are unsigned, so the comparison must come first: 100 - 512 would wrap to a huge
  // number instead of giving 0. With 4096 and 512, 3584 ids are kept, from the end so that the
  // newest turns survive. The result is a view into the caller's ids.
  const std::size_t keep = context_length >= max_tokens ? context_length - max_tokens : 0;
  return ids.size() > keep ? ids.subspan(ids.size() - keep) : ids;
}

void Engine::reset_kv_cache() {
  // Other kinds rely on forward, which resets the model's cache at position 0.
  if (kind != Kind::Safetensors) return;
  if (arch == ArchTag::Llama && !llama_config) {
    throw TensorkitLlmError::inference("llama variant missing cached Config for KV reset");
  }
  model->reset_cache();
}

Sampler::Sampler(std::optional<double> temperature, std::optional<double> top_p)
    : temperature_(temperature.value_or(0.7)), top_p_(top_p) {}

std::uint32_t Sampler::sample(std::span<const float> logits) {
  if (logits.empty()) throw std::runtime_error("empty logits");
  // Tiny and negative temperatures take the largest logit, the first one on a tie, and use neither
  // top_p nor the generator. This also keeps zero out of the divisions below.
  if (temperature_ < 1e-7) {
    return static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  }
  const float t = static_cast<float>(temperature_);
  float top = -INFINITY;
  // Subtracting the largest scaled logit makes the top exponent 0, so exp cannot overflow.
  // std::max keeps top when v is NaN, so logits that are all NaN leave it at -infinity and are
  // rejected.
  for (float v : logits) top = std::max(top, v / t);
  if (!std::isfinite(top)) throw std::runtime_error("logits are not finite");
  std::vector<float> p(logits.size());
  float sum = 0;
  for (std::size_t i = 0; i < p.size(); ++i) sum += p[i] = std::exp(logits[i] / t - top);
  for (float& v : p) v /= sum;
  if (top_p_ && *top_p_ > 0 && *top_p_ < 1) {
    std::vector<std::uint32_t> order(p.size());
    std::iota(order.begin(), order.end(), 0U);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return p[a] > p[b]; });
    float running = 0;
    bool reached = false;
    for (std::uint32_t i : order) {
      // The token that crosses top_p stays in and the ones after it are zeroed. With p = 0.5, 0.3,
      // 0.2 and top_p = 0.7 the sum runs 0.5, 0.8, so only the third is dropped.
      if (reached) {
        p[i] = 0;
        continue;
      }
      running += p[i];
      if (running >= static_cast<float>(*top_p_)) reached = true;
    }
  }
  double total = 0;
  for (float v : p) total += v;
  if (!(total > 0) || !std::isfinite(total)) throw std::runtime_error("invalid weights for the draw");
  // Drawing up to total instead of 1 makes up for the zeroed tokens, so p needs no second
  // normalization.
  const double point = std::uniform_real_distribution<double>(0.0, total)(generator_);
  double acc = 0;
  std::uint32_t last = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] <= 0) continue;
    acc += p[i];
    last = static_cast<std::uint32_t>(i);
    if (point < acc) return last;
  }
  // Reached if rounding puts point at the total itself; last is then a token with weight, not a
  // zeroed one.
  return last;
}

// A Llama config's own entry wins over engine.eos_token_id; of a list only the first id counts,
// and an empty list falls through. GGUF engines take the first marker the tokenizer knows. With no
// result, only max_tokens ends a reply.
std::optional<std::uint32_t> stop_token(const Engine& engine) {
  if (engine.kind == Engine::Kind::Safetensors) {
    if (engine.arch == ArchTag::Llama && engine.llama_config && engine.llama_config->eos_token_id) {
      const EosTokens& eos = *engine.llama_config->eos_token_id;
      if (const auto* one = std::get_if<std::uint32_t>(&eos)) return *one;
      const auto& list = std::get<std::vector<std::uint32_t>>(eos);
      if (!list.empty()) return list.front();
    }
    return engine.eos_token_id;
  }
  for (const char* token : {"<|end|>", "</s>", "<|endoftext|>", "<|im_end|>"}) {
    if (auto id = engine.tokenizer->token_to_id(token)) return id;
  }
  return std::nullopt;
}

namespace {

std::vector<std::uint32_t> encode_prompt(const Engine& engine, const std::string& prompt) {
  try {
    return engine.tokenizer->encode(prompt, true);
  } catch (const std::exception& e) {
    throw TensorkitLlmError::inference(std::string("tokenization failed: ") + e.what());
  }
}

std::string decode_tokens(const Engine& engine, std::span<const std::uint32_t> ids) {
  try {
    return engine.tokenizer->decode(ids, true);
  } catch (const std::exception& e) {
    throw TensorkitLlmError::inference(std::string("detokenization failed: ") + e.what());
  }
}

// Counts passes over all engines in the process; relaxed order is enough because no other data
// depends on it.
std::atomic<std::uint64_t> passes{0};

// The logits after `input` at `position` (0 starts afresh); nothing once `cancel` is cancelled.
std::vector<float> forward(Engine& engine, std::span<const std::uint32_t> input, std::uint32_t position,
                           const rt::CancelToken& cancel) {
  // Thrown outside the try below, so a cancellation is not turned into an inference error, and the
  // pass is not counted.
  if (!cancel.step()) throw rt::Cancelled();
  passes.fetch_add(1, std::memory_order_relaxed);
  if (position == 0) engine.model->reset_cache();
  try {
    return engine.model->forward(input, position);
  } catch (const std::exception& e) {
    throw TensorkitLlmError::inference(std::string("forward pass failed: ") + e.what());
  }
}

std::uint32_t sample(Sampler& sampler, const std::vector<float>& logits) {
  try {
    return sampler.sample(logits);
  } catch (const std::exception& e) {
    throw TensorkitLlmError::inference(std::string("sampling failed: ") + e.what());
  }
}

}  // namespace

std::uint64_t forward_passes() noexcept { return passes.load(std::memory_order_relaxed); }

GenerationOutput generate(Engine& engine, const std::vector<ChatTurn>& turns, const GenerationParams& params,
                          const PieceSink* sink, const rt::CancelToken& cancel) {
  const bool gguf = engine.kind == Engine::Kind::Gguf;
  const std::string prompt = gguf ? build_gguf_prompt(turns) : build_chat_prompt(engine.arch, turns);
  GenerationOutput out;
  engine.reset_kv_cache();
  const std::vector<std::uint32_t> ids = encode_prompt(engine, prompt);
  const auto kept = fit_to_context(ids, engine.context_length, params.max_tokens);
  // The usage counts the tokens the model saw: a prompt cut to fit the context counts its kept tail.
  out.prompt_tokens = static_cast<std::uint32_t>(kept.size());
  if (kept.size() < ids.size() && sink == nullptr) {
    const std::size_t max_prompt = engine.context_length >= params.max_tokens ? engine.context_length - params.max_tokens : 0;
    PLOVEN_EVENT(tracing::Level::Warn, gguf ? kGgufTarget : kSafetensorsTarget, "truncating prompt to fit context window",
                 {"prompt_len", static_cast<std::uint64_t>(ids.size())}, {"max_prompt", static_cast<std::uint64_t>(max_prompt)});
  }
  const std::optional<std::uint32_t> stop = stop_token(engine);
  const tensorkit::Backend::ThreadScope threads(engine.model->backend());
  Sampler sampler(params.temperature, params.top_p);
  const auto position_of = static_cast<std::uint32_t>(kept.size());
  std::uint32_t next = sample(sampler, forward(engine, kept, 0, cancel));
  std::vector<std::uint32_t> generated;
  // Token pieces may split a character, and a model may make bytes that are no text at all: what the
  // caller gets is always valid UTF-8.
  codec::Utf8Decoder decoder;
  bool stopped = false;
  // The stop token is neither stored, sent nor counted. With max_tokens = 3 and no stop, the model
  // runs three times: once for the prompt and once after each of the first two tokens.
  while (generated.size() < params.max_tokens) {
    if (stop && next == *stop) {
      stopped = true;
      break;
    }
    generated.push_back(next);
    if (sink != nullptr) {
      std::string piece = decoder.push(decode_tokens(engine, std::span(&next, 1)));
      if (!piece.empty()) (*sink)(std::move(piece));
    }
    if (generated.size() == params.max_tokens) break;  // the budget is spent: no token follows
    // Position of the token just stored: after a 10-token prompt (positions 0 to 9) the first
    // generated token is fed at 10.
    const std::uint32_t position = position_of + static_cast<std::uint32_t>(generated.size()) - 1;
    next = sample(sampler, forward(engine, std::span(&generated.back(), 1), position, cancel));
  }
  out.finish_reason = stopped ? "stop" : "length";
  out.completion_tokens = static_cast<std::uint32_t>(generated.size());
  // out.text is filled only without a sink. A streaming caller gets the text as pieces, and finish
  // hands over whatever bytes the decoder still held.
  if (sink == nullptr) {
    out.text = codec::utf8_lossy(decode_tokens(engine, generated));
  } else if (std::string rest = decoder.finish(); !rest.empty()) {
    (*sink)(std::move(rest));
  }
  return out;
}

}  // namespace ploven::local::llm
