#pragma once
// OmniengineProvider: the local provider meant for an in-process multimodal engine that this system does
// not carry. It keeps its checked options, converts chat requests into the engine's message form
// (checking every image source on the way), and answers every operation that needs the engine with the
// engine-unavailable provider error "omniengine". Immutable: thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "llm/options/local_options.h"
#include "llm/types/local_model.h"
#include "llm/types/message.h"
#include "llm/types/model.h"
#include "platform/core/error.h"

namespace ploven::local::omniengine {

/// "omniengine invalid options: {}", "omniengine init failed: {}", "omniengine inference failed: {}",
/// "omniengine engine not available: compile with the `engine` feature", "omniengine adapter mount
/// failed: {}". Only the first and the fourth are ever produced here. A plain value.
class OmniengineError : public Error {
 public:
  enum class Kind : std::uint8_t { InvalidOptions, Init, Inference, EngineUnavailable, AdapterMount };
  static OmniengineError invalid_options(std::string detail) { return {Kind::InvalidOptions, std::move(detail)}; }
  static OmniengineError engine_unavailable() { return {Kind::EngineUnavailable, {}}; }
  Kind kind() const noexcept { return kind_; }

 private:
  OmniengineError(Kind kind, std::string detail);
  Kind kind_;
};

/// An image for the engine: decoded bytes, or the path of a local file (unchecked).
struct EngineImage {
  std::variant<std::vector<std::uint8_t>, std::string> value;
};

struct EngineMessage {
  llm::Role role = llm::Role::User;
  std::string text;
  std::vector<EngineImage> images;
};

/// The messages in the engine's form, in order: the text parts joined with "\n"; base64 images decoded,
/// file images by path; an image by URL, provider file or content handle is refused with the
/// unsupported error (the first refusal ends the conversion). Throws ServiceError.
std::vector<EngineMessage> convert_messages(const std::vector<llm::ChatMessage>& messages);

class OmniengineProvider final : public llm::CompletionModel, public llm::LocalModel {
 public:
  /// Refuses an absent or empty model id (InvalidOptions "model_id must not be empty"); warns once when
  /// `tokenizer_repo` is given.
  static std::shared_ptr<OmniengineProvider> from_options(llm::OmniengineOptions options);

  const llm::OmniengineOptions& options() const noexcept { return options_; }

  std::string model_id() const override { return model_id_; }
  rt::Task<llm::ModelResponse> complete(llm::ModelRequest request) override;
  rt::Task<llm::ChunkStreamPtr> stream(llm::ModelRequest request) override;

  rt::Task<void> load() override;
  rt::Task<void> unload() override;
  rt::Task<bool> is_loaded() override;
  llm::Device device() const override;
  rt::Task<std::optional<std::uint64_t>> memory_bytes() override;
  rt::Task<llm::MountedAdapter> load_adapter(std::filesystem::path dir, std::string adapter_id, float scale) override;
  rt::Task<void> unload_adapter(std::string adapter_id) override;
  rt::Task<std::vector<llm::AdapterInfo>> list_adapters() override;

 private:
  OmniengineProvider(llm::OmniengineOptions options, std::string model_id)
      : options_(std::move(options)), model_id_(std::move(model_id)) {}
  llm::OmniengineOptions options_;
  std::string model_id_;
};

/// The provider error "omniengine" carrying the engine-unavailable text.
ServiceError engine_unavailable_error();

}  // namespace ploven::local::omniengine
