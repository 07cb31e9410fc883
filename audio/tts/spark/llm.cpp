// The Spark language model: its configuration, weight files, sampler and generation loop.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <numeric>
#include <sstream>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "audio/tts/spark/spark.h"
#include "local/tensorkit_llm/arch_config.h"
#include "platform/codec/record.h"
#include "platform/core/file_read.h"

namespace ploven::audio::spark {

inline const auto& record_spec(std::type_identity<SparkLlmConfig>) {
  using R = SparkLlmConfig;
  static const auto spec = codec::record<R>(
      "struct Config", codec::field("vocab_size", &R::vocab_size), codec::field("hidden_size", &R::hidden_size),
      codec::field("intermediate_size", &R::intermediate_size), codec::field("num_hidden_layers", &R::num_hidden_layers),
      codec::field("num_attention_heads", &R::num_attention_heads),
      codec::field("num_key_value_heads", &R::num_key_value_heads),
      codec::field("max_position_embeddings", &R::max_position_embeddings),
      codec::field("sliding_window", &R::sliding_window), codec::field("max_window_layers", &R::max_window_layers),
      codec::field("tie_word_embeddings", &R::tie_word_embeddings), codec::field("rope_theta", &R::rope_theta),
      codec::field("rms_norm_eps", &R::rms_norm_eps), codec::field("use_sliding_window", &R::use_sliding_window),
      codec::field("hidden_act", &R::hidden_act));
  return spec;
}

SparkLlmConfig read_llm_config(const std::filesystem::path& path) {
  std::string text;
  try {
    text = files::read_regular_file(path);
  } catch (const files::FileReadError& e) {
    throw AudioError::spark_config("read " + path.string() + ": " + e.reason());
  }
  try {
    return codec::read_json_text<SparkLlmConfig>(text);
  } catch (const std::exception& error) {
    throw AudioError::spark_config("parse " + path.string() + ": " + error.what());
  }
}

std::vector<std::filesystem::path> list_safetensors_shards(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::directory_iterator it(dir, error);
  if (error) throw AudioError::spark_config("read_dir " + dir.string() + ": " + error.message());
  std::vector<std::filesystem::path> kept;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) throw AudioError::spark_config("read_dir entry " + dir.string() + ": " + error.message());
    const std::string name = it->path().filename().string();
    if (it->path().extension() == ".safetensors" && !name.ends_with(".index.safetensors")) {
      kept.push_back(dir / name);
    }
  }
  if (error) throw AudioError::spark_config("read_dir entry " + dir.string() + ": " + error.message());
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  if (kept.empty()) throw AudioError::spark_config("no *.safetensors files found under " + dir.string());
  return kept;
}

// ---- sampling ----

namespace {

// The first index from `from` on whose logit is greater than `bar`, or the size. Nearly every logit is
// below the k-th best so far: blocks of 16 are ruled out four comparisons at a time.
std::size_t first_above(std::span<const float> logits, std::size_t from, float bar) {
  const float* v = logits.data();
  const std::size_t n = logits.size();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128 b = _mm_set1_ps(bar);
  for (; i + 16 <= n; i += 16) {
    const __m128 above = _mm_or_ps(_mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(v + i), b), _mm_cmpgt_ps(_mm_loadu_ps(v + i + 4), b)),
                                   _mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(v + i + 8), b), _mm_cmpgt_ps(_mm_loadu_ps(v + i + 12), b)));
    if (_mm_movemask_ps(above) != 0) break;
  }
#endif
  for (; i < n; ++i) {
    if (v[i] > bar) return i;
  }
  return n;
}

}  // namespace

TokenSampler::TokenSampler(const GenerationSettings& settings) : settings_(settings), generator_(settings.seed) {}

std::uint32_t TokenSampler::sample(std::span<const float> logits) {
  if (logits.empty()) throw std::runtime_error("sample: empty logits");
  if (settings_.temperature <= std::numeric_limits<float>::epsilon()) {
    return static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  }
  // The candidates, most likely first (the greater logit, then the lower id): the top k (every id
  // without a k).
  const auto by_logit = [&](std::uint32_t a, std::uint32_t b) {
    return logits[a] > logits[b] || (logits[a] == logits[b] && a < b);
  };
  std::size_t keep = logits.size();
  if (settings_.top_k && *settings_.top_k > 0) keep = std::min<std::size_t>(*settings_.top_k, logits.size());
  std::vector<std::uint32_t> ids(keep);
  std::iota(ids.begin(), ids.end(), 0U);
  if (keep < logits.size()) {
    // One pass over the vocabulary beside a heap of the best k so far, the last of them in front. The
    // ids come in order, so a later one ranks before that last only with a greater logit, and the
    // others are passed over in blocks. The same k, in the same order, as a partial sort of every id.
    std::make_heap(ids.begin(), ids.end(), by_logit);
    for (std::size_t id = first_above(logits, keep, logits[ids.front()]); id < logits.size();
         id = first_above(logits, id + 1, logits[ids.front()])) {
      std::pop_heap(ids.begin(), ids.end(), by_logit);
      ids.back() = static_cast<std::uint32_t>(id);
      std::push_heap(ids.begin(), ids.end(), by_logit);
    }
    std::sort_heap(ids.begin(), ids.end(), by_logit);
  } else {
    std::sort(ids.begin(), ids.end(), by_logit);
  }
  // Softmax at the temperature.
  std::vector<double> p(keep);
  const double top = logits[ids[0]] / settings_.temperature;
  double sum = 0;
  for (std::size_t i = 0; i < keep; ++i) {
    p[i] = std::exp(static_cast<double>(logits[ids[i]]) / settings_.temperature - top);
    sum += p[i];
  }
  if (!(sum > 0) || !std::isfinite(sum)) throw std::runtime_error("sample: logits give no distribution");
  for (double& v : p) v /= sum;
  // The nucleus: the smallest prefix whose probability reaches top_p.
  if (settings_.top_p && *settings_.top_p < 1.0F) {
    double cumulative = 0;
    std::size_t n = 0;
    while (n < keep) {
      cumulative += p[n++];
      if (cumulative >= *settings_.top_p) break;
    }
    p.resize(n);
    ids.resize(n);
  }
  std::discrete_distribution<std::size_t> draw(p.begin(), p.end());
  return ids[draw(generator_)];
}

std::uint32_t sample_next_token(std::vector<float> logits, TokenSampler& sampler, std::span<const std::uint32_t> context,
                                float repetition_penalty) {
  if (std::fabs(repetition_penalty - 1.0F) >= std::numeric_limits<float>::epsilon()) {
    for (const std::uint32_t id : context) {
      if (id >= logits.size()) continue;
      float& v = logits[id];
      v = v >= 0 ? v / repetition_penalty : v * repetition_penalty;
    }
  }
  return sampler.sample(logits);
}

// ---- the model ----

std::unique_ptr<SparkLlm> SparkLlm::load(const std::vector<std::filesystem::path>& files, const SparkLlmConfig& c,
                                         const GenerationSettings& settings) {
  if (c.hidden_act != "silu" && c.hidden_act != "swish") {
    throw std::runtime_error("hidden_act '" + c.hidden_act + "' is not supported (wired: silu)");
  }
  local::tensorkit_llm::TransformerSpec spec = local::tensorkit_llm::common_transformer_spec(c);
  spec.tie_word_embeddings = c.tie_word_embeddings;
  if (c.use_sliding_window) {
    spec.sliding_window = c.sliding_window;
    spec.window_from_layer = c.max_window_layers;
  }
  const auto set = local::weights::SafetensorsSet::open(files);
  // An untied model without its output head would speak through the embedding table: noise that never
  // reaches the end token, for the whole token budget.
  if (!c.tie_word_embeddings && !set.contains("lm_head.weight")) {
    throw std::runtime_error("the weights have no lm_head.weight and tie_word_embeddings is false");
  }
  // The cache holds a long prompt and every new id; never more than the model's positions.
  const std::uint64_t context = std::min<std::uint64_t>(c.max_position_embeddings, 4096 + settings.max_new_tokens);
  auto model = local::tensorkit_llm::TransformerModel::from_safetensors(spec, set, {}, local::tensorkit::DType::F32,
                                                               static_cast<std::uint32_t>(context),
                                                               std::make_shared<local::tensorkit::Backend>());
  return std::unique_ptr<SparkLlm>(new SparkLlm(std::move(model), settings));
}

std::vector<std::uint32_t> SparkLlm::generate(std::span<const std::uint32_t> prompt, const TokenSink* sink,
                                              const rt::CancelToken& cancel) {
  if (cancel.is_cancelled()) throw rt::Cancelled();
  model_->reset_cache();
  TokenSampler sampler(settings_);
  std::vector<std::uint32_t> ids(prompt.begin(), prompt.end());
  local::tensorkit::Backend::ThreadScope threads(model_->backend());
  std::vector<float> logits = model_->forward(prompt, 0);
  for (std::uint32_t step = 0; step < settings_.max_new_tokens; ++step) {
    const std::uint32_t next = sample_next_token(std::move(logits), sampler, ids, settings_.repetition_penalty);
    ids.push_back(next);
    if (sink != nullptr && !(*sink)(next)) throw std::runtime_error("stream consumer dropped");
    if (next == settings_.eos_token_id) break;
    if (step + 1 == settings_.max_new_tokens) break;
    if (!generation_step(cancel)) throw rt::Cancelled();
    const std::uint32_t one[] = {next};
    logits = model_->forward(one, static_cast<std::uint32_t>(ids.size() - 1));
  }
  return ids;
}

}  // namespace ploven::audio::spark
