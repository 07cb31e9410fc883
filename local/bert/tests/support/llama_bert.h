#pragma once
// llama.cpp's BERT over one GGUF file, the oracle the embedding tests and benchmarks compare with: a
// context with mean pooling, sized once, that embeds a batch of token sequences in one decode.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <vector>

#include "llama.h"

namespace ploven::local::bert::testing {

/// The model and a context for `tokens` tokens in `sequences` sequences, on `threads` threads. The
/// caller sets up llama.cpp's backend (and its log) first.
class LlamaBert {
 public:
  LlamaBert(const std::filesystem::path& gguf, std::size_t tokens, std::size_t sequences, int threads) {
    model_ = llama_model_load_from_file(gguf.c_str(), llama_model_default_params());
    if (model_ == nullptr) throw std::runtime_error("llama.cpp cannot load " + gguf.string());
    llama_context_params params = llama_context_default_params();
    params.embeddings = true;
    params.pooling_type = LLAMA_POOLING_TYPE_MEAN;
    params.n_ctx = static_cast<std::uint32_t>(tokens);
    params.n_batch = params.n_ctx;
    params.n_ubatch = params.n_ctx;
    params.n_seq_max = static_cast<std::uint32_t>(sequences);
    params.n_threads = threads;
    params.n_threads_batch = threads;
    context_ = llama_init_from_model(model_, params);
    if (context_ == nullptr) {
      llama_model_free(model_);
      throw std::runtime_error("llama.cpp context failed");
    }
    batch_ = llama_batch_init(static_cast<std::int32_t>(tokens), 0, 1);
  }
  ~LlamaBert() {
    llama_batch_free(batch_);
    llama_free(context_);
    llama_model_free(model_);
  }
  LlamaBert(const LlamaBert&) = delete;
  LlamaBert& operator=(const LlamaBert&) = delete;

  /// The mean-pooled embedding of each sequence (each decoded as its own sequence of one batch), not
  /// normalised.
  std::vector<std::vector<float>> embed(std::span<const std::span<const std::uint32_t>> sequences) {
    std::int32_t at = 0;
    for (std::size_t s = 0; s < sequences.size(); ++s) {
      for (std::size_t i = 0; i < sequences[s].size(); ++i, ++at) {
        batch_.token[at] = static_cast<llama_token>(sequences[s][i]);
        batch_.pos[at] = static_cast<llama_pos>(i);
        batch_.n_seq_id[at] = 1;
        batch_.seq_id[at][0] = static_cast<llama_seq_id>(s);
        batch_.logits[at] = 1;
      }
    }
    batch_.n_tokens = at;
    if (llama_decode(context_, batch_) != 0) throw std::runtime_error("llama_decode failed");
    const int width = llama_model_n_embd(model_);
    std::vector<std::vector<float>> out;
    for (std::size_t s = 0; s < sequences.size(); ++s) {
      const float* e = llama_get_embeddings_seq(context_, static_cast<llama_seq_id>(s));
      if (e == nullptr) throw std::runtime_error("llama.cpp gave no embedding");
      out.emplace_back(e, e + width);
    }
    return out;
  }

 private:
  llama_model* model_ = nullptr;
  llama_context* context_ = nullptr;
  llama_batch batch_{};
};

}  // namespace ploven::local::bert::testing
