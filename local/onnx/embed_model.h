#pragma once
// `OnnxInterpEmbedModel`: catalogue models on the ONNX interpreter. Loading fetches the ONNX file, the
// tokenizer and any data files into the model cache, then loads the tokenizer and builds the plan on the
// blocking pool; the plan and the tokenizer live in the model's engine slot. `embed` runs chunks of texts
// through the plan on the blocking pool, feeding each graph input by its name, pools and normalises.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "llm/options/local_options.h"
#include "local/embed/catalogue.h"
#include "local/embed/model.h"
#include "local/embed/text_encoder.h"
#include "local/onnx/plan.h"
#include "platform/core/error.h"
#include "platform/runtime/task.h"

namespace ploven::local::onnx {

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

struct OnnxInterpEngine;

/// A model: its catalogue row and options, and its engine in a slot (the life cycle and the failures of
/// local/embed/model.h, a failure of an embedding's work being a TaskPanicked error). Built loaded by
/// `from_options`. Runs on one engine are serialised at the plan.
class OnnxInterpEmbedModel final : public embed::CatalogueSession<OnnxInterpEngine, OnnxInterpError> {
 public:
  /// Loads the model, blocking the calling thread. Throws OnnxInterpError (UnknownModel, Init).
  static std::shared_ptr<OnnxInterpEmbedModel> from_options(llm::EmbedOptions options, OnnxInterpSettings settings = {});
  /// The same model with its slot still empty: the name and the cache directory are checked, nothing is
  /// fetched.
  static std::shared_ptr<OnnxInterpEmbedModel> unloaded(llm::EmbedOptions options, OnnxInterpSettings settings = {});

  /// The longest token sequence fed to the plan.
  static constexpr std::size_t kMaxLength = 512;

  /// The inputs of the loaded graph (0 while the slot is empty).
  std::size_t input_count() const;
  embed::PoolingKind pooling() const noexcept { return entry().pooling; }

  /// One vector per text, in order; loads an empty slot. The work stops at its next chunk once the call
  /// is given up. Throws OnnxInterpError (Init, Embed, TaskPanicked) and rt::Cancelled.
  rt::Task<OnnxInterpResponse> embed(std::vector<std::string> texts) const;

  using Engine = OnnxInterpEngine;
  OnnxInterpEmbedModel(embed::EmbeddingModelEntry entry, llm::EmbedOptions options, std::filesystem::path cache_dir,
                       OnnxInterpSettings settings);

 private:
  rt::Task<std::shared_ptr<Engine>> load_engine() const override;

  OnnxInterpSettings settings_;
};

}  // namespace ploven::local::onnx
