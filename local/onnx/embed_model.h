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
#include "local/embed/text_encoder.h"
#include "local/onnx/plan.h"
#include "platform/core/error.h"
#include "platform/runtime/engine_slot.h"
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

/// A model: its catalogue row and options, and its engine in a slot. Built loaded by `from_options`; an
/// unload lets an embedding in flight keep its engine, and the next embedding loads again. Runs on one
/// engine are serialised at the plan.
class OnnxInterpEmbedModel {
 public:
  /// Loads the model, blocking the calling thread. Throws OnnxInterpError (UnknownModel, Init).
  static std::shared_ptr<OnnxInterpEmbedModel> from_options(llm::EmbedOptions options, OnnxInterpSettings settings = {});
  /// The same model with its slot still empty: the name and the cache directory are checked, nothing is
  /// fetched.
  static std::shared_ptr<OnnxInterpEmbedModel> unloaded(llm::EmbedOptions options, OnnxInterpSettings settings = {});

  /// The longest token sequence fed to the plan.
  static constexpr std::size_t kMaxLength = 512;

  const std::string& model_id() const noexcept { return model_id_; }
  std::size_t dimensions() const noexcept { return entry_.dimensions; }
  std::optional<std::uint64_t> max_batch_size() const noexcept { return max_batch_size_; }
  /// The inputs of the loaded graph (0 while the slot is empty).
  std::size_t input_count() const;
  embed::PoolingKind pooling() const noexcept { return entry_.pooling; }

  /// One vector per text, in order; loads an empty slot. The work stops at its next chunk once the call
  /// is given up. Throws OnnxInterpError (Init, Embed, TaskPanicked).
  rt::Task<OnnxInterpResponse> embed(std::vector<std::string> texts) const;

  rt::Task<void> load() const;
  rt::Task<void> unload() const;
  rt::Task<bool> is_loaded() const;

  struct Engine;
  OnnxInterpEmbedModel(embed::EmbeddingModelEntry entry, llm::EmbedOptions options, std::filesystem::path cache_dir,
                       OnnxInterpSettings settings);

 private:
  rt::Task<rt::EngineSlot<Engine>::Lease> lease(rt::CancelToken token) const;

  std::optional<std::uint64_t> max_batch_size_;
  std::string model_id_;
  embed::EmbeddingModelEntry entry_;
  std::filesystem::path cache_dir_;
  OnnxInterpSettings settings_;
  std::shared_ptr<rt::EngineSlot<Engine>> slot_;
};

}  // namespace ploven::local::onnx
