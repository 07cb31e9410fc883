#pragma once
// The sizes a Hugging Face `config.json` record has under the same names in every architecture, copied
// between records that keep those names (a read configuration, its resolved form, a training spec).

namespace ploven::local::tensorkit_llm {

/// Copies the vocabulary, hidden, intermediate and position sizes, the layer and attention-head counts,
/// the RMS-norm epsilon and the RoPE base from `from` to `to`.
template <class From, class To>
void copy_config_sizes(const From& from, To& to) {
  to.vocab_size = from.vocab_size;
  to.hidden_size = from.hidden_size;
  to.intermediate_size = from.intermediate_size;
  to.num_hidden_layers = from.num_hidden_layers;
  to.num_attention_heads = from.num_attention_heads;
  to.max_position_embeddings = from.max_position_embeddings;
  to.rms_norm_eps = from.rms_norm_eps;
  to.rope_theta = from.rope_theta;
}

}  // namespace ploven::local::tensorkit_llm
