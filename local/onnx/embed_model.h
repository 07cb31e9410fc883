#pragma once
// `OnnxInterpEmbedModel`: catalogue models on the ONNX interpreter. Loading fetches the ONNX file, the
// tokenizer and any data files into the model cache, loads the tokenizer and builds the plan; `embed`
// runs chunks of texts through the plan on the blocking pool, pools and normalises.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "llm/options/local_options.h"
#include "local/embed/catalogue.h"
#include "local/embed/text_encoder.h"
#include "local/onnx/plan.h"
#include "platform/core/error.h"
#include "platform/runtime/task.h"

namespace ploven::embed {
struct PaddedBatch;
}

namespace ploven::onnx {

/// The backend's one error: a kind and the display text "<prefix><message>".
class OnnxInterpError : public Error {
 public:
  enum class Kind { UnknownModel, Init, Embed, MutexPoisoned, TaskPanicked };
  OnnxInterpError(Kind kind, std::string message);
  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

struct OnnxInterpSettings {
  /// Matrix-product threads of the plan (0: the default).
  unsigned threads = 0;
  embed::TextEncoderLoader load_encoder = embed::load_tokenizer_json;
};

struct OnnxInterpResponse {
  std::vector<std::vector<float>> embeddings;
  std::string model;
};

/// A loaded model. Immutable; runs on one model are serialised at the plan.
class OnnxInterpEmbedModel {
 public:
  /// Loads the model on the calling thread. Throws OnnxInterpError (UnknownModel, Init).
  static std::shared_ptr<OnnxInterpEmbedModel> from_options(llm::EmbedOptions options, OnnxInterpSettings settings = {});

  /// The longest token sequence fed to the plan.
  static constexpr std::size_t kMaxLength = 512;

  const std::string& model_id() const noexcept { return model_id_; }
  std::size_t dimensions() const noexcept { return dimensions_; }
  std::optional<std::uint64_t> max_batch_size() const noexcept { return max_batch_size_; }
  std::size_t input_count() const noexcept { return input_count_; }
  embed::PoolingKind pooling() const noexcept { return pooling_; }

  /// One vector per text, in order. Throws OnnxInterpError (Embed, TaskPanicked).
  rt::Task<OnnxInterpResponse> embed(std::vector<std::string> texts) const;
  /// The work itself, on the calling thread.
  std::vector<std::vector<float>> embed_blocking(std::span<const std::string> texts) const;

  struct Parts {
    std::optional<std::uint64_t> max_batch_size;
    std::string model_id;
    std::shared_ptr<const Plan> plan;
    embed::TextEncoderPtr encoder;
    std::size_t dimensions;
    embed::PoolingKind pooling;
  };
  explicit OnnxInterpEmbedModel(Parts parts);

 private:
  std::vector<Tensor> run(const embed::PaddedBatch& batch) const;

  std::optional<std::uint64_t> max_batch_size_;
  std::string model_id_;
  std::shared_ptr<const Plan> plan_;
  std::shared_ptr<std::mutex> plan_lock_;
  embed::TextEncoderPtr encoder_;
  std::size_t dimensions_;
  std::size_t input_count_;
  embed::PoolingKind pooling_;
};

}  // namespace ploven::onnx
