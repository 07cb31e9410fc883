/*
 * Checks a GGUF file's metadata and tensor types against the limits of the engine that is to load
 * it, and throws a WeightsError naming the key or tensor at the first broken rule. The
 * architecture and layer count are read first, because the one prefixes the other keys and the
 * other sizes the per-layer lists. The first layer's head count then decides whether head sizes
 * are checked at all. No state is kept between calls.
 */
#include "local/weights/gguf_check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ggml.h"

namespace ploven::local::weights {

namespace {

// Architectures of llama.cpp whose layers are always dense: an expert count there is a broken file.
constexpr std::array<std::string_view, 12> kDenseArchitectures = {
    "qwen2", "qwen3", "gemma", "gemma2", "gemma3", "phi2", "phi3", "starcoder2", "gpt2", "stablelm", "internlm2", "olmo"};
// llama.cpp's bound on the experts of a layer.
constexpr std::int64_t kMaxExperts = 1024;

WeightsError bad(const std::string& key, const std::string& why) {
  return WeightsError("GGUF metadata " + key + " " + why);
}

std::string number_text(double value) {
  // The library may print a NaN with or without a sign; the message uses one spelling.
  if (std::isnan(value)) return "NaN";
  // Six decimals are written, and the point stops the trimming: 0.500000 becomes 0.5, and
  // 100.000000 becomes 100 rather than 1.
  std::string text = std::to_string(value);
  while (text.size() > 1 && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// A per-layer count: a single value for every layer, or one value per layer; empty when absent.
std::vector<std::int64_t> per_layer(const GgufFile& file, const std::string& key, std::int64_t layers) {
  // The caller has already bounded `layers` to at least 1, so a key that is present never gives an
  // empty list.
  if (const auto one = file.get_int(key)) return std::vector<std::int64_t>(static_cast<std::size_t>(layers), *one);
  if (auto many = file.get_int_array(key)) {
    if (static_cast<std::int64_t>(many->size()) != layers) {
      throw bad(key, "holds " + std::to_string(many->size()) + " values for " + std::to_string(layers) + " layers");
    }
    return std::move(*many);
  }
  return {};
}

void check_epsilon(const GgufFile& file, const std::string& key) {
  const auto eps = file.get_float(key);
  // 0 passes; NaN and the infinities fail isfinite.
  if (eps && !(std::isfinite(*eps) && *eps >= 0)) {
    throw bad(key, "is " + number_text(*eps) + "; an epsilon must be a finite number that is not negative");
  }
}

// Names the refused types, plain integers and F64, so quantized types and unlisted numbers count
// as weights.
bool is_weight_type(int type) {
  switch (type) {
    case GGML_TYPE_I8:
    case GGML_TYPE_I16:
    case GGML_TYPE_I32:
    case GGML_TYPE_I64:
    case GGML_TYPE_F64: return false;
    default: return true;
  }
}

std::string type_text(int type) {
  // The number is tested before the cast, as it may lie outside the enum: -1 is shown as "type
  // -1".
  const char* name = type >= 0 && type < GGML_TYPE_COUNT ? ggml_type_name(static_cast<ggml_type>(type)) : nullptr;
  return name != nullptr ? std::string(name) : "type " + std::to_string(type);
}

void check_experts(const GgufFile& file, const std::string& p, const std::string& arch, const GgufModelRules& rules,
                   std::int64_t layers) {
  const std::string count_key = p + "expert_count";
  // An absent count reads as 0, the same as a model without experts.
  const std::int64_t experts = file.get_int(count_key).value_or(0);
  const std::vector<std::int64_t> used = per_layer(file, p + "expert_used_count", layers);
  // The layer using the most experts decides: with 8 experts, layers using 2, 2 and 9 fail on the
  // 9.
  const std::int64_t used_max = used.empty() ? 0 : *std::max_element(used.begin(), used.end());
  const std::int64_t groups = file.get_int(p + "expert_group_count").value_or(0);
  const std::int64_t groups_used = file.get_int(p + "expert_group_used_count").value_or(0);
  const bool dense = std::find(kDenseArchitectures.begin(), kDenseArchitectures.end(), arch) != kDenseArchitectures.end();
  if (experts != 0 && (!rules.experts || dense)) {
    throw bad(count_key, "is " + std::to_string(experts) + " but the " + arch + " architecture has no expert layers here");
  }
  if (experts < 0 || experts > kMaxExperts) {
    throw bad(count_key, "is " + std::to_string(experts) + "; at most " + std::to_string(kMaxExperts) + " experts");
  }
  for (const std::int64_t n : used) {
    if (n < 0) throw bad(p + "expert_used_count", "is negative");
  }
  // With 0 experts, a positive used count is refused here too.
  if (used_max > experts) {
    throw bad(p + "expert_used_count", "is " + std::to_string(used_max) + ", more than the " + std::to_string(experts) +
                                           " experts of " + count_key);
  }
  if (experts > 0) {
    if (used_max == 0) throw bad(p + "expert_used_count", "is missing or 0 for " + std::to_string(experts) + " experts");
    if (groups < 0 || groups >= experts) throw bad(p + "expert_group_count", "must be below " + count_key);
    // 0 or 1 groups means no grouping. 8 experts in 4 groups with 2 used pass; 3 groups leave a
    // remainder, and using all 4 is refused as well.
    if (groups > 1 && (experts % groups != 0 || groups_used <= 0 || groups_used >= groups)) {
      throw bad(p + "expert_group_count", "does not divide the experts into usable groups");
    }
  } else if (groups != 0) {
    throw bad(p + "expert_group_count", "is set on a model without experts");
  }
}

// Attention heads, per layer: the key-value heads divide the query heads. Returns the first layer's
// count, from which llama.cpp sizes the heads (0: a model without attention).
std::int64_t check_heads(const GgufFile& file, const std::string& p, std::int64_t layers) {
  const std::string heads_key = p + "attention.head_count", kv_key = p + "attention.head_count_kv";
  const std::vector<std::int64_t> heads = per_layer(file, heads_key, layers);
  std::vector<std::int64_t> kv_heads = per_layer(file, kv_key, layers);
  // Without the key, each query head has its own key-value head. Both lists then hold one value
  // per layer, or `heads` is empty and the loop does not run.
  if (kv_heads.empty()) kv_heads = heads;
  for (std::size_t l = 0; l < heads.size(); ++l) {
    const std::int64_t h = heads[l], kv = kv_heads[l];
    if (h < 0) throw bad(heads_key, "is negative");
    if (kv < 0) throw bad(kv_key, "is negative");
    // The test for 0 comes first because h % kv would divide by it. 32 heads accept 8 key-value
    // heads but not 12, and a layer without heads skips the rule.
    if (h > 0 && (kv == 0 || h % kv != 0)) {
      throw bad(kv_key, "(" + std::to_string(kv) + ") does not divide " + heads_key + " (" + std::to_string(h) + ")" +
                            (heads.size() > 1 && l > 0 ? " at layer " + std::to_string(l) : ""));
    }
  }
  return heads.empty() ? 0 : heads.front();
}

// Head sizes and the rotary dimension, for a model whose first layer has `first_heads` heads.
void check_head_sizes(const GgufFile& file, const std::string& p, const GgufModelRules& rules,
                      std::optional<std::int64_t> width, std::int64_t first_heads) {
  const std::string heads_key = p + "attention.head_count", width_key = p + "embedding_length";
  const std::string key_key = p + "attention.key_length", value_key = p + "attention.value_length";
  const auto key_length = file.get_int(key_key);
  const auto value_length = file.get_int(value_key);
  if (key_length && *key_length <= 0) throw bad(key_key, "must be positive");
  if (value_length && *value_length <= 0) throw bad(value_key, "must be positive");
  // An explicit key length wins over the division, whose divisor the caller has checked to be
  // above 0. A width of 4096 with 32 heads gives 128; with neither key the size stays 0, for
  // unknown.
  const std::int64_t head = key_length ? *key_length : (width ? *width / first_heads : 0);
  // The division rounds down to 0 when there are more heads than width, such as 16 / 32.
  if (width && !key_length && head == 0) {
    throw bad(heads_key, "(" + std::to_string(first_heads) + ") is larger than " + width_key);
  }
  const std::string rope_key = p + "rope.dimension_count";
  const auto rope = file.get_int(rope_key);
  const std::int64_t rotated = rope ? *rope : head;
  // The message about an odd dimension names the key it was derived from.
  const std::string named = rope ? rope_key : (key_length ? key_key : heads_key);
  if (rope && *rope <= 0) throw bad(rope_key, "must be positive");
  // Without the rope key `rotated` equals `head`, so this can fail only when that key is set.
  if (head > 0 && rotated > head) {
    throw bad(rope_key, "(" + std::to_string(rotated) + ") is wider than the head of " + std::to_string(head));
  }
  // Rotary embedding turns values in pairs. A width of 60 over 4 heads gives 15, which leaves one
  // over.
  if (rotated % 2 != 0) {
    throw bad(named, "gives a rotary dimension of " + std::to_string(rotated) + ", which must be even");
  }
  if (head > 0 && rules.rope_whole_head && rotated != head) {
    throw bad(rope_key, "(" + std::to_string(rotated) + ") must be the whole head of " + std::to_string(head));
  }
  if (rules.rope_whole_head && value_length && *value_length != head) {
    throw bad(value_key, "(" + std::to_string(*value_length) + ") differs from the key head of " + std::to_string(head));
  }
}

// The norms' epsilons and the rotary base and scaling.
void check_scalars(const GgufFile& file, const std::string& p) {
  check_epsilon(file, p + "attention.layer_norm_rms_epsilon");
  check_epsilon(file, p + "attention.layer_norm_epsilon");
  // Unlike an epsilon, the base may not be 0.
  if (const auto base = file.get_float(p + "rope.freq_base"); base && !(std::isfinite(*base) && *base > 0)) {
    throw bad(p + "rope.freq_base", "is " + number_text(*base) + "; it must be a finite positive number");
  }
  if (const auto factor = file.get_float(p + "rope.scaling.factor"); factor && !(std::isfinite(*factor) && *factor >= 0)) {
    throw bad(p + "rope.scaling.factor", "is " + number_text(*factor) + "; it must be a finite number that is not negative");
  }
}

// Tensor types by role: norm vectors are read in F32 by every kernel that applies them.
void check_tensor_types(const GgufFile& file, const GgufModelRules& rules) {
  for (const GgufFile::Tensor& tensor : file.tensors()) {
    // A tensor with more dimensions is left to the weight-type rule, even with "norm" in its name.
    const bool vector = tensor.ne.size() == 1;
    if (vector && tensor.name.find("norm") != std::string::npos && tensor.type != GGML_TYPE_F32) {
      throw WeightsError("GGUF tensor " + tensor.name + " is " + type_text(tensor.type) + "; norm vectors must be F32");
    }
    if (rules.weight_types_only && !is_weight_type(tensor.type)) {
      throw WeightsError("GGUF tensor " + tensor.name + " is " + type_text(tensor.type) + ", not a weight type");
    }
  }
}

}  // namespace

void check_gguf_model(const GgufFile& file, const GgufModelRules& rules) {
  const auto arch = file.get_string("general.architecture");
  // The architecture is the prefix of the keys below; without it nothing more is checked, tensor
  // types included.
  if (!arch) return;
  const std::string p = *arch + ".";

  const std::string layers_key = p + "block_count";
  const auto layers = file.get_int(layers_key);
  if (!layers) return;  // the engine refuses a file without it
  // Must come before the per-layer lists, which allocate one value for each layer.
  if (*layers < 1 || *layers > rules.max_layers) {
    throw bad(layers_key, "is " + std::to_string(*layers) + "; the engine builds 1 to " + std::to_string(rules.max_layers) +
                              " layers");
  }
  const std::string width_key = p + "embedding_length";
  const auto width = file.get_int(width_key);
  if (width && *width <= 0) throw bad(width_key, "must be positive");

  check_experts(file, p, *arch, rules, *layers);
  // A first layer with 0 heads, or no head count, skips the head sizes, which divide by this
  // number.
  if (const std::int64_t first_heads = check_heads(file, p, *layers); first_heads > 0) {
    check_head_sizes(file, p, rules, width, first_heads);
  }
  check_scalars(file, p);
  check_tensor_types(file, rules);
}

}  // namespace ploven::local::weights
