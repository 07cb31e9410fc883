#pragma once
// `OnnxEmbedModel`: catalogue models on ONNX Runtime. Loading picks the catalogue row, fetches its ONNX
// file, tokenizer and data files into the cache directory and opens one session; `embed` tokenises (at
// most 512 tokens a text, its closing separator kept), runs the session in batches on the blocking pool,
// pools with the tokenizer's attention mask (padding never counts in a mean) and normalises. The adapter
// puts the model behind `llm::EmbeddingModel`.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "llm/options/local_options.h"
#include "llm/types/model.h"
#include "local/embed/catalogue.h"
#include "local/embed/text_encoder.h"
#include "platform/core/error.h"
#include "platform/runtime/task.h"

namespace ploven::ort {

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

/// A loaded model. Immutable; shared by whoever holds it. Runs on one model are serialised.
class OnnxEmbedModel {
 public:
  /// Loads the model (blocking the calling thread for the downloads and the session). Throws
  /// OnnxEmbedError (UnknownModel, Init).
  static std::shared_ptr<OnnxEmbedModel> from_options(llm::EmbedOptions options, OnnxEmbedSettings settings = {});

  /// The cache directory that options without `cache_dir` use: $ONNXEMBED_CACHE_DIR when it is set and
  /// valid UTF-8, else ".onnxembed_cache".
  static std::filesystem::path default_cache_dir();

  const std::string& model_id() const noexcept { return model_id_; }
  std::size_t dimensions() const noexcept { return entry_.dimensions; }
  std::optional<std::uint64_t> max_batch_size() const noexcept { return max_batch_size_; }
  const embed::EmbeddingModelEntry& entry() const noexcept { return entry_; }

  /// One unit-length vector per text, in order; empty input answers at once. The work runs on the
  /// blocking pool. Throws OnnxEmbedError (Embed, TaskPanicked).
  rt::Task<std::vector<std::vector<float>>> embed(std::vector<std::string> texts) const;
  /// The same work on the calling thread.
  std::vector<std::vector<float>> embed_blocking(std::span<const std::string> texts) const;

  struct Engine;
  OnnxEmbedModel(std::string model_id, embed::EmbeddingModelEntry entry, std::optional<std::uint64_t> max_batch_size,
                 std::shared_ptr<Engine> engine);

 private:
  std::size_t batch_size(std::size_t texts) const;
  std::vector<std::vector<float>> embed_chunk(std::span<const std::string> chunk) const;

  std::string model_id_;
  embed::EmbeddingModelEntry entry_;
  std::optional<std::uint64_t> max_batch_size_;
  std::shared_ptr<Engine> engine_;
};

/// The model behind the model layer's embedding interface; failures become the provider error "embed".
llm::EmbeddingModelPtr embedding_model(std::shared_ptr<const OnnxEmbedModel> model);

}  // namespace ploven::ort
