#pragma once
// Provider defaults: per-role bags attached to a provider that rewrite every outgoing request of their role
// before the provider's own implementation sees it. Every bag holds the universal `BaseProviderDefaults`
// (a JSON-level hook that receives the request as a JSON object and the operation's name); the role bags
// add a typed hook; the completion bag also carries a default system prompt, tools and response format.
// Bags are plain values: copying one shares its hooks. Once attached to a provider a bag is only read.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "llm/types/model.h"
#include "platform/codec/json.h"

namespace ploven::llm {

/// The universal hook: receives the operation name and the request as a JSON object it may change in
/// place. Fails with a ServiceError. Thread-safe: one hook may run for several calls at once.
class JsonRequestHook {
 public:
  virtual ~JsonRequestHook() = default;
  virtual rt::Task<void> run(std::string operation, codec::Json& request) = 0;
};

/// A typed hook over one request type: may change the request in place; fails with a ServiceError.
/// Thread-safe.
template <class Request>
class RequestHook {
 public:
  virtual ~RequestHook() = default;
  virtual rt::Task<void> run(Request& request) = 0;
};

struct BaseProviderDefaults {
  std::shared_ptr<JsonRequestHook> before_request;
};

/// A compute-role bag: the base bag and the role's typed hook, run after `before_request`.
template <class Request>
struct RoleProviderDefaults {
  BaseProviderDefaults base;
  std::shared_ptr<RequestHook<Request>> before;
};

/// The embedding-role bag; no operation of the model layer applies it.
struct EmbeddingProviderDefaults {
  BaseProviderDefaults base;
};

/// The completion-role bag.
struct ProviderDefaults {
  BaseProviderDefaults base;
  std::optional<std::string> system_prompt;
  std::vector<ToolDefinition> tools;
  std::optional<codec::Json> response_format;
  std::shared_ptr<RequestHook<ModelRequest>> before_model;
};

namespace defaults {

/// The operation name each compute role gives `before_request`. It belongs to the role, not to the calling
/// operation: image-to-video requests run under "text_to_video", sound effects under "generate_music".
inline constexpr std::string_view kSpeechOperation = "text_to_speech";
inline constexpr std::string_view kMusicOperation = "generate_music";
inline constexpr std::string_view kVoiceCloneOperation = "clone_voice";
inline constexpr std::string_view kImageOperation = "generate_image";
inline constexpr std::string_view kUpscaleOperation = "upscale_image";
inline constexpr std::string_view kVideoOperation = "text_to_video";
inline constexpr std::string_view kTranscriptionOperation = "transcribe";
inline constexpr std::string_view kThreeDOperation = "generate_3d";
inline constexpr std::string_view kBackgroundRemovalOperation = "remove_background";

/// Applies a compute-role bag to `request`, in place: with a `before_request` hook, the request's JSON
/// object (its record form: unset optional fields left out, a non-finite number written null) goes to
/// the hook under `operation` and the whole request is replaced by what reads back (unknown keys
/// ignored, a removed optional field unset; a missing required one fails with
/// ServiceError::serialization); then the typed hook. A failure leaves the request as it was and ends the
/// application; a bag without hooks changes nothing and builds no JSON. `Request` is a record with a
/// `record_spec`. role_defaults_*.cpp instantiate it for the model layer's compute request types; a TU using
/// another request type includes apply_role_defaults.h.
template <class Request>
rt::Task<void> apply_role_defaults(const RoleProviderDefaults<Request>& bag, std::string_view operation,
                                   Request& request);

/// The request JSON object the universal hook sees: "messages" and "tools" always, every other field
/// only when set (a non-finite temperature or top_p as null); keys in sorted order.
codec::Json completion_request_json(const ModelRequest& request);

/// Reads a request back from such an object: "messages" and "tools" required, other keys optional (null
/// or missing leaves the field unset), unknown keys ignored. Throws ServiceError::serialization with the
/// JSON reader's message.
ModelRequest completion_request_from_json(const codec::Json& object);

/// Applies the completion bag to `request`, in place, in this order: the JSON hook (operation
/// "complete", for stream calls too), which sees the request before any default; the system prompt
/// (inserted first when no message anywhere has the system role); the default tools (appended unless the
/// list already holds one of the same name); the response format (when the request has none); the typed
/// hook, which sees every default applied. A hook's failure ends the application with its error. A bag
/// with nothing set leaves the request untouched and builds no JSON.
rt::Task<void> apply_completion_defaults(const ProviderDefaults& bag, ModelRequest& request);

}  // namespace defaults

/// A completion model that applies a completion bag to every complete and stream call before handing the
/// request to the model it wraps; a failed application returns its error without calling the model.
/// Immutable; calls may run concurrently.
class LlmProviderDefaults final : public ModelWrapper<CompletionModel> {
 public:
  LlmProviderDefaults(CompletionModelPtr inner, ProviderDefaults defaults)
      : ModelWrapper(std::move(inner)), defaults_(std::move(defaults)) {}

  rt::Task<ModelResponse> complete(ModelRequest request) override;
  rt::Task<ChunkStreamPtr> stream(ModelRequest request) override;

  const ProviderDefaults& defaults() const { return defaults_; }

 private:
  ProviderDefaults defaults_;
};

}  // namespace ploven::llm
