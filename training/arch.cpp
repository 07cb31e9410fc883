// config.json read for fine-tuning: the architecture probe and the three configuration records (the
// readers of local/tensorkit_llm, with this subsystem's messages), resolved into one ArchSpec.

#include "local/tensorkit_llm/arch_config.h"
#include "local/tensorkit_llm/config_sizes.h"
#include "platform/codec/json.h"
#include "training/arch.h"
#include "training/error.h"

namespace ploven::training {

// Turns the reader's JsonError into the training error and keeps its text after the prefix; other
// exceptions pass through unchanged.
std::string probe_model_type(std::string_view config_json, std::string_view prefix) {
  try {
    return local::tensorkit_llm::probe_model_type(config_json);
  } catch (const codec::JsonError& e) {
    throw TrainError::model_load(std::string(prefix) + " arch probe failed: " + e.what());
  }
}

namespace {

// Integer division drops a remainder: 4096 over 32 gives 128, 100 over 3 gives 33. Zero heads give
// 0 instead of a division by zero.
std::uint64_t head_dim_of(std::uint64_t hidden, std::uint64_t heads) { return heads == 0 ? 0 : hidden / heads; }

// The fields every architecture's configuration has under the same names.
template <class Config>
ArchSpec common_spec(ArchTag kind, const Config& c) {
  ArchSpec s;
  s.kind = kind;
  // Fills the sizes that the configuration records share; the two fields below are set separately.
  // The head size is only a default, which an architecture may replace afterwards.
  local::tensorkit_llm::copy_config_sizes(c, s);
  s.num_key_value_heads = c.num_key_value_heads;
  s.head_dim = head_dim_of(c.hidden_size, c.num_attention_heads);
  return s;
}

ArchSpec from_llama(const local::tensorkit_llm::LlamaModelConfig& c) {
  ArchSpec s = common_spec(ArchTag::Llama, c);
  if (c.rope_scaling) {
    const auto& r = *c.rope_scaling;
    // Initialized by position, so the order must match the members of RopeScaling. The type
    // shrinks to a flag: any text other than "llama3" gives false.
    s.rope_scaling = RopeScaling{r.factor, r.low_freq_factor, r.high_freq_factor, r.original_max_position_embeddings,
                                 r.rope_type == "llama3"};
  }
  s.tie_word_embeddings = c.tie_word_embeddings;
  s.hidden_act = "silu";
  return s;
}

ArchSpec from_qwen2(const local::tensorkit_llm::Qwen2Config& c) {
  ArchSpec s = common_spec(ArchTag::Qwen2, c);
  s.tie_word_embeddings = c.tie_word_embeddings;
  // Copied whether or not `use_sliding_window` is set, so the window's presence alone does not
  // mean it is switched on.
  s.sliding_window = c.sliding_window;
  s.max_window_layers = c.max_window_layers;
  s.use_sliding_window = c.use_sliding_window;
  s.hidden_act = c.hidden_act.name;
  s.act_parameter = c.hidden_act.parameter;
  return s;
}

ArchSpec from_mistral(const local::tensorkit_llm::MistralConfig& c) {
  ArchSpec s = common_spec(ArchTag::Mistral, c);
  // Must follow common_spec, which has already stored the quotient. With hidden size 4096 and 32
  // heads, a given 160 replaces 128.
  if (c.head_dim) s.head_dim = *c.head_dim;
  s.tie_word_embeddings = false;
  s.sliding_window = c.sliding_window;
  s.hidden_act = c.hidden_act.name;
  s.act_parameter = c.hidden_act.parameter;
  return s;
}

}  // namespace

ArchSpec parse_architecture(std::string_view model_type, std::string_view config_json) {
  // The names match exactly, case included, so "Qwen2" or the empty type of a file without one
  // falls through to the refusal at the end, before the configuration is parsed.
  if (model_type == "qwen2") {
    try {
      return from_qwen2(local::tensorkit_llm::parse_qwen2_config(config_json));
    } catch (const codec::JsonError& e) {
      throw TrainError::model_load(std::string("qwen2 Config parse failed: ") + e.what());
    }
  }
  if (model_type == "llama") {
    try {
      return from_llama(local::tensorkit_llm::parse_llama_config(config_json));
    } catch (const codec::JsonError& e) {
      throw TrainError::model_load(std::string("llama Config parse failed: ") + e.what());
    }
  }
  if (model_type == "mistral") {
    try {
      return from_mistral(local::tensorkit_llm::parse_mistral_config(config_json));
    } catch (const codec::JsonError& e) {
      throw TrainError::model_load(std::string("mistral Config parse failed: ") + e.what());
    }
  }
  throw TrainError::model_load("unsupported model_type '" + std::string(model_type) +
                               "' (wired: qwen2, llama, mistral)");
}

}  // namespace ploven::training
