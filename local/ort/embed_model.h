#pragma once
// `OnnxEmbedModel`: catalogue models on ONNX Runtime. Loading picks the catalogue row, fetches its ONNX
// file, tokenizer and data files into the cache directory and opens one session (on the blocking pool);
// the session and the tokenizer live in the model's engine slot. `embed` tokenises (at most 512 tokens a
// text, its closing separator kept), runs the session in batches on the blocking pool, pools with the
// tokenizer's attention mask (padding never counts in a mean) and normalises. The adapter puts the model
// behind `llm::EmbeddingModel`.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "llm/options/local_options.h"
#include "llm/types/model.h"
#include "local/embed/catalogue.h"
#include "local/embed/model.h"
#include "local/embed/text_encoder.h"
#include "platform/core/error.h"
#include "platform/runtime/task.h"

namespace ploven::local::ort {

/// The backend's one error: a kind and the display text "<prefix><message>".
class OnnxEmbedError : public Error {
 public:
  enum class Kind { UnknownModel, Init, Embed, MutexPoisoned, TaskPanicked };
  OnnxEmbedError(Kind kind, std::string message);
  Kind kind() const noexcept { return kind_; }
  /// The message without the prefix.
  const std::string& detail() const noexcept { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

/// The largest number of tokens of one text that reaches the session.
inline constexpr std::size_t kOnnxEmbedMaxLength = 512;

/// The tokenizer of the model's tokenizer.json, its encodings truncated to kOnnxEmbedMaxLength tokens
/// with their closing separator kept.
embed::TextEncoderPtr load_onnx_embed_tokenizer(const std::filesystem::path& tokenizer_json);

/// What the options do not carry: the session's thread count (0: the default) and the tokenizer loader.
struct OnnxEmbedSettings {
  unsigned threads = 0;
  embed::TextEncoderLoader load_encoder = load_onnx_embed_tokenizer;
};
/// Texts per session run when the options set no batch size.
inline constexpr std::size_t kOnnxEmbedDefaultBatch = 256;

struct OnnxEmbedEngine;

/// A model: its catalogue row and options, and its engine in a slot (the life cycle and the failures of
/// local/embed/model.h, a failure of an embedding's work being an Embed error). Built loaded by
/// `from_options`. Runs on one engine are serialised.
class OnnxEmbedModel final : public embed::CatalogueSession<OnnxEmbedEngine, OnnxEmbedError> {
 public:
  /// Loads the model (blocking the calling thread for the downloads and the session). Throws
  /// OnnxEmbedError (UnknownModel, Init).
  static std::shared_ptr<OnnxEmbedModel> from_options(llm::EmbedOptions options, OnnxEmbedSettings settings = {});
  /// The same model with its slot still empty: the options are checked, nothing is fetched.
  static std::shared_ptr<OnnxEmbedModel> unloaded(llm::EmbedOptions options, OnnxEmbedSettings settings = {});

  /// The cache directory that options without `cache_dir` use: $ONNXEMBED_CACHE_DIR when it is set and
  /// valid UTF-8, else ".onnxembed_cache".
  static std::filesystem::path default_cache_dir();

  /// One unit-length vector per text, in order; empty input answers at once. Loads an empty slot; the
  /// work runs on the blocking pool (a call of one batch on the calling thread) and stops at its next
  /// batch once the call is given up. Throws OnnxEmbedError (Init, Embed) and rt::Cancelled.
  rt::Task<std::vector<std::vector<float>>> embed(std::vector<std::string> texts) const;

  using Engine = OnnxEmbedEngine;
  OnnxEmbedModel(embed::EmbeddingModelEntry entry, llm::EmbedOptions options, OnnxEmbedSettings settings);

 private:
  rt::Task<std::shared_ptr<Engine>> load_engine() const override;
  std::size_t batch_size(std::size_t texts) const;

  bool progress_;
  OnnxEmbedSettings settings_;
};

/// The model behind the model layer's embedding interface; failures become the provider error "embed".
llm::EmbeddingModelPtr embedding_model(std::shared_ptr<const OnnxEmbedModel> model);

}  // namespace ploven::local::ort
