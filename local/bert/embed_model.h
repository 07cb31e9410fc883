#pragma once
// `TensorkitEmbedModel`: a BERT-family sentence encoder from a Hugging Face hub repository
// ("config.json", "tokenizer.json", "model.safetensors") run on tensorkit. The model keeps its engine in
// a slot: `from_options` loads it, `unload` empties it and the next `load` or `embed` fills it again.
// `embed` tokenises the texts as one batch, runs the encoder on the blocking pool, takes the
// attention-masked mean of the token states (the tokenizer's own mask, so padding never counts) and
// normalises every vector to unit length. The adapter puts the model behind `llm::EmbeddingModel` as the
// provider "tensorkit-embed".
//
// Concurrency: every operation is thread-safe. Loads are served one at a time by the slot (many callers,
// one load); inferences on one engine are serialised by the engine's mutex; no slot lock is held while an
// inference runs.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "llm/options/local_options.h"
#include "llm/types/model.h"
#include "local/embed/model.h"
#include "local/embed/text_encoder.h"
#include "model-cache/hub/hub.h"
#include "platform/core/error.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task.h"

namespace ploven::local::bert {

/// The backend's error: a kind and the display text "<prefix><message>" (EngineUnavailable: a fixed text).
class TensorkitEmbedError : public Error {
 public:
  enum class Kind { InvalidOptions, ModelLoad, Operation, EngineUnavailable, TaskPanicked };
  TensorkitEmbedError(Kind kind, std::string message);
  static TensorkitEmbedError invalid_options(std::string m) { return {Kind::InvalidOptions, std::move(m)}; }
  static TensorkitEmbedError model_load(std::string m) { return {Kind::ModelLoad, std::move(m)}; }
  static TensorkitEmbedError operation(std::string m) { return {Kind::Operation, std::move(m)}; }
  static TensorkitEmbedError engine_unavailable() { return {Kind::EngineUnavailable, ""}; }
  Kind kind() const noexcept { return kind_; }
  /// The message without the prefix.
  const std::string& detail() const noexcept { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

inline constexpr const char* kDefaultEmbedModelId = "sentence-transformers/all-MiniLM-L6-v2";

/// A compute device.
struct EmbedDevice {
  enum class Kind { Cpu, Cuda, Metal };
  Kind kind = Kind::Cpu;
  std::uint64_t ordinal = 0;
};

/// "cpu" (or absent), "cuda", "cuda:<ordinal>", "metal"; anything else, a bad ordinal, and every GPU
/// (this build runs on the CPU only) fail with InvalidOptions.
EmbedDevice parse_embed_device(const std::optional<std::string>& device);

/// What the options do not carry: the encoder's thread count (0: tensorkit's default), the hub client's
/// settings (absent: the user's defaults) and the tokenizer loader.
struct TensorkitEmbedSettings {
  unsigned threads = 0;
  std::optional<model_cache::hub::HubConfig> hub;
  embed::TextEncoderLoader load_encoder = embed::load_tokenizer_json;
};

/// A loaded engine: the encoder, the tokenizer and the vector width. Shared by the slot and each running
/// inference; `embed` holds the engine's mutex for the whole computation.
class TensorkitEmbedEngine {
 public:
  /// Fetches the three files and builds the engine (the file work on the blocking pool). Throws
  /// TensorkitEmbedError (InvalidOptions for the device, ModelLoad, EngineUnavailable).
  static rt::Task<std::shared_ptr<TensorkitEmbedEngine>> load(llm::TensorkitEmbedOptions options,
                                                              TensorkitEmbedSettings settings);

  /// One unit-length vector per text, in order (at least one text), as one batch; a cancelled `token`
  /// stops it before the batch (rt::Cancelled). Blocking. Throws TensorkitEmbedError (Operation).
  std::vector<std::vector<float>> embed(std::span<const std::string> texts, const rt::CancelToken& token = {});

  std::size_t dimensions() const noexcept { return dimensions_; }
  const EmbedDevice& device() const noexcept { return device_; }

  struct Impl;
  TensorkitEmbedEngine(std::unique_ptr<Impl> impl, std::size_t dimensions, EmbedDevice device);
  ~TensorkitEmbedEngine();

 private:
  std::unique_ptr<Impl> impl_;
  std::size_t dimensions_;
  EmbedDevice device_;
};

using TensorkitEmbedEnginePtr = std::shared_ptr<TensorkitEmbedEngine>;

/// The model: its options and its engine in a slot (the life cycle and the failures of
/// local/embed/model.h, a failure of an embedding's work being a TaskPanicked error).
class TensorkitEmbedModel final : public embed::EmbeddingSession<TensorkitEmbedEngine, TensorkitEmbedError> {
 public:
  /// Validates the options (device, model_id, revision: present and empty fails), then loads the
  /// engine. Throws TensorkitEmbedError.
  static rt::Task<std::shared_ptr<TensorkitEmbedModel>> from_options(llm::TensorkitEmbedOptions options,
                                                                     TensorkitEmbedSettings settings = {});

  /// One unit-length vector per text; an empty list answers at once without touching the slot. The
  /// inference runs on the blocking pool. Throws TensorkitEmbedError and rt::Cancelled.
  rt::Task<std::vector<std::vector<float>>> embed(std::vector<std::string> texts) const;

  const std::string& model_id() const noexcept { return model_id_; }
  /// The width of the engine the model was made with (0 when it was made empty).
  std::size_t dimensions() const noexcept { return dimensions_; }
  const llm::TensorkitEmbedOptions& options() const noexcept { return options_; }

  /// An unloaded model; `engine`, when given, is what its first load takes in (nothing is fetched then).
  TensorkitEmbedModel(std::string model_id, llm::TensorkitEmbedOptions options,
                      TensorkitEmbedSettings settings, TensorkitEmbedEnginePtr engine);

 private:
  rt::Task<TensorkitEmbedEnginePtr> load_engine() const override;

  std::string model_id_;
  llm::TensorkitEmbedOptions options_;
  TensorkitEmbedSettings settings_;
  std::size_t dimensions_;
};

using TensorkitEmbedModelPtr = std::shared_ptr<TensorkitEmbedModel>;

/// The model behind the model layer's embedding interface; failures become the provider error
/// "tensorkit-embed" with the error's display text.
llm::EmbeddingModelPtr embedding_model(TensorkitEmbedModelPtr model);

}  // namespace ploven::local::bert
