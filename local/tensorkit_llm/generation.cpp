#include "local/tensorkit_llm/generation.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "platform/codec/text.h"
#include "platform/tracing/tracing.h"

namespace ploven::local::tensorkit_llm {

namespace {

constexpr const char* kSafetensorsTarget = "ploven_llm_tensorkit::safetensors_engine";
constexpr const char* kGgufTarget = "ploven_llm_tensorkit::provider::engine";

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
  const std::size_t keep = context_length >= max_tokens ? context_length - max_tokens : 0;
  return ids.size() > keep ? ids.subspan(ids.size() - keep) : ids;
}

void Engine::reset_kv_cache() {
  if (kind != WeightFormat::Safetensors) return;
  if (arch == ArchTag::Llama && !llama_config) {
    throw TensorkitLlmError::inference("llama variant missing cached Config for KV reset");
  }
  model->reset_cache();
}

namespace {

// Non-negative floats order as their bit patterns do.
std::uint32_t float_bits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// A probability's histogram bucket: its exponent and three mantissa bits (eight buckets an octave).
// Probabilities lie in [0, 1], so the buckets run from 0 (zero and the subnormals among them) to 1.0's.
constexpr unsigned kBucketShift = 20;
constexpr std::size_t kBuckets = (0x3F800000U >> kBucketShift) + 1;

// Sort key: falling probability, then rising id, as one ascending 64-bit value.
std::uint64_t order_key(float probability, std::uint32_t id) {
  return (std::uint64_t{~float_bits(probability)} << 32) | id;
}

// Sorts `keys` ascending. Many keys: a stable radix sort of the upper half (the keys come in id order,
// so equal probabilities stay in id order); few: a comparison sort.
void sort_keys(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& spare) {
  if (keys.size() < 4096) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  constexpr unsigned kDigit = 11;
  constexpr std::uint64_t kMask = (1U << kDigit) - 1;
  spare.resize(keys.size());
  for (unsigned shift = 32; shift < 64; shift += kDigit) {
    std::array<std::size_t, (1U << kDigit) + 1> starts{};
    for (std::uint64_t key : keys) ++starts[((key >> shift) & kMask) + 1];
    if (std::ranges::find(starts, keys.size()) != starts.end()) continue;  // one digit for all: nothing moves
    for (std::size_t d = 1; d < starts.size(); ++d) starts[d] += starts[d - 1];
    for (std::uint64_t key : keys) spare[starts[(key >> shift) & kMask]++] = key;
    keys.swap(spare);
  }
}

// The index std::max_element gives (the first of the largest values; a NaN is never larger, and a NaN
// in front stays the answer), found by a pass that keeps eight running maxima, which the compiler turns
// into vector instructions, and a pass for the first index of the largest: several times faster over a
// vocabulary of 150,000 than the one comparison at a time of std::max_element.
std::uint32_t first_max(std::span<const float> values) {
  constexpr std::size_t kLanes = 8;
  float lanes[kLanes];
  std::fill(std::begin(lanes), std::end(lanes), values[0]);
  const std::size_t whole = values.size() / kLanes * kLanes;
  for (std::size_t i = 0; i < whole; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) lanes[j] = values[i + j] > lanes[j] ? values[i + j] : lanes[j];
  }
  float top = values[0];
  for (float lane : lanes) top = lane > top ? lane : top;
  for (std::size_t i = whole; i < values.size(); ++i) top = values[i] > top ? values[i] : top;
  if (std::isnan(top)) return 0;
  return static_cast<std::uint32_t>(std::find(values.begin(), values.end(), top) - values.begin());
}

}  // namespace

Sampler::Sampler(std::optional<double> temperature, std::optional<double> top_p)
    : temperature_(temperature.value_or(0.7)), top_p_(top_p) {}

bool Sampler::nucleus(float top_p) {
  const std::size_t n = probs_.size();
  std::array<double, kBuckets> mass{};
  std::array<std::uint32_t, kBuckets> count{};
  for (float p : probs_) {
    const std::uint32_t bucket = float_bits(p) >> kBucketShift;
    mass[bucket] += p;
    ++count[bucket];
  }
  // The candidates are the tokens of the buckets from the top down to `floor`. Every other token is
  // less likely than each of them, so a nucleus that ends among them is the one a sort of the whole
  // vocabulary gives. The bucket sums only guide the choice of `floor`; the running float sum in sorted
  // order decides. When it falls short, one more bucket is taken, then, failing that, every token.
  std::size_t floor = kBuckets;
  double guide = 0;
  do guide += mass[--floor];
  while (floor > 0 && guide < top_p);
  for (int round = 0;; ++round) {
    order_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if ((float_bits(probs_[i]) >> kBucketShift) >= floor) order_.push_back(order_key(probs_[i], static_cast<std::uint32_t>(i)));
    }
    sort_keys(order_, spare_);
    float running = 0;
    for (std::size_t k = 0; k < order_.size(); ++k) {
      running += probs_[static_cast<std::uint32_t>(order_[k])];
      if (running >= top_p) {
        // The nucleus is every token whose key is at most this one's (the keys are distinct): collected
        // in id order by one walk, without sorting the ids.
        const std::uint64_t last = order_[k];
        kept_.clear();
        for (std::size_t i = 0; i < n; ++i) {
          if (order_key(probs_[i], static_cast<std::uint32_t>(i)) <= last) kept_.push_back(static_cast<std::uint32_t>(i));
        }
        return true;
      }
    }
    if (floor == 0) return false;  // never reached: every token stays
    if (round == 0) {
      do --floor;
      while (floor > 0 && count[floor] == 0);
    } else {
      floor = 0;
    }
  }
}

template <class Id>
std::uint32_t Sampler::draw(std::size_t count, Id id) {
  // Summed and walked in id order, so that the draw lands where a walk of the whole vocabulary would.
  double total = 0;
  for (std::size_t k = 0; k < count; ++k) total += probs_[id(k)];
  if (!(total > 0) || !std::isfinite(total)) throw std::runtime_error("invalid weights for the draw");
  const double point = std::uniform_real_distribution<double>(0.0, total)(generator_);
  double acc = 0;
  std::uint32_t last = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t i = id(k);
    if (probs_[i] <= 0) continue;
    acc += probs_[i];
    last = i;
    if (point < acc) return last;
  }
  return last;
}

std::uint32_t Sampler::sample(std::span<const float> logits) {
  if (logits.empty()) throw std::runtime_error("empty logits");
  if (temperature_ < 1e-7) return first_max(logits);
  const float t = static_cast<float>(temperature_);
  float top = -INFINITY;
  for (float v : logits) top = std::max(top, v / t);
  if (!std::isfinite(top)) throw std::runtime_error("logits are not finite");
  probs_.resize(logits.size());
  float sum = 0;
  for (std::size_t i = 0; i < probs_.size(); ++i) sum += probs_[i] = std::exp(logits[i] / t - top);
  // A NaN logit spoils the sum, and with it every probability.
  if (!std::isfinite(sum)) throw std::runtime_error("invalid weights for the draw");
  for (float& v : probs_) v /= sum;
  if (top_p_ && *top_p_ > 0 && *top_p_ < 1 && nucleus(static_cast<float>(*top_p_))) {
    return draw(kept_.size(), [this](std::size_t k) { return kept_[k]; });
  }
  return draw(probs_.size(), [](std::size_t k) { return static_cast<std::uint32_t>(k); });
}

std::optional<std::uint32_t> stop_token(const Engine& engine) {
  if (engine.kind == WeightFormat::Safetensors) {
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

std::atomic<std::uint64_t> passes{0};

// Writes to `logits` the logits after `input` at `position` (0 starts afresh); nothing once `cancel` is
// cancelled.
void forward(Engine& engine, std::span<const std::uint32_t> input, std::uint32_t position, const rt::CancelToken& cancel,
             std::vector<float>& logits) {
  if (!cancel.step()) throw rt::Cancelled();
  passes.fetch_add(1, std::memory_order_relaxed);
  if (position == 0) engine.model->reset_cache();
  try {
    engine.model->forward(input, position, logits);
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
  const bool gguf = engine.kind == WeightFormat::Gguf;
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
  std::vector<float> logits;  // of every step, allocated once
  forward(engine, kept, 0, cancel, logits);
  std::uint32_t next = sample(sampler, logits);
  std::vector<std::uint32_t> generated;
  // Token pieces may split a character, and a model may make bytes that are no text at all: what the
  // caller gets is always valid UTF-8.
  codec::Utf8Decoder decoder;
  bool stopped = false;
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
    const std::uint32_t position = position_of + static_cast<std::uint32_t>(generated.size()) - 1;
    forward(engine, std::span(&generated.back(), 1), position, cancel, logits);
    next = sample(sampler, logits);
  }
  out.finish_reason = stopped ? "stop" : "length";
  out.completion_tokens = static_cast<std::uint32_t>(generated.size());
  if (sink == nullptr) {
    out.text = codec::utf8_lossy(decode_tokens(engine, generated));
  } else if (std::string rest = decoder.finish(); !rest.empty()) {
    (*sink)(std::move(rest));
  }
  return out;
}

}  // namespace ploven::local::tensorkit_llm
