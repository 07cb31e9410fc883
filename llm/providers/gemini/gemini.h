#pragma once
// The Gemini generate-content API as a chat model: completions whole and streamed. Holds its resolved key,
// base URL, default model, a shared HTTP client and an optional retry configuration; a copy shares the
// client and the retry configuration. Immutable once built; calls run concurrently.

#include <memory>
#include <string>

#include "engine/run/retry.h"
#include "platform/http/http.h"
#include "llm/options/provider_options.h"
#include "llm/providers/hosted/hosted_frame.h"
#include "llm/providers/gemini/gemini_format.h"
#include "llm/providers/hosted/sse_chunk_stream.h"
#include "llm/types/model.h"

namespace ploven::llm::providers {

/// The Gemini API's public root.
inline constexpr std::string_view kGeminiBaseUrl = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kGeminiDefaultModel = "gemini-2.5-flash";

/// The wire format's status checks, reply reader and stream decoder.
extern const WireFormat kGeminiChatFormat;

class GeminiProvider final : public HostedChatModel {
 public:
  /// Resolves the key ("gemini", GEMINI_API_KEY) and builds the client. Throws ServiceError::Auth when no
  /// key is found.
  static std::shared_ptr<GeminiProvider> create(const ProviderOptions& options);

  GeminiProvider(std::string api_key, std::string base_url, std::string model, std::shared_ptr<http::HttpClient> client)
      : HostedChatModel(kGeminiChatFormat, std::move(client)), api_key_(std::move(api_key)), base_url_(std::move(base_url)),
        model_(std::move(model)) {}

  std::string model_id() const override { return model_; }

  const std::string& base_url() const { return base_url_; }
  std::shared_ptr<GeminiProvider> with_retry_config(engine::RetryConfig config) const {
    return copy_with_retry(*this, config);
  }

  /// POST to base URL + "/models/" + the model (percent-encoded, so that a model name cannot reach another
  /// path with the key) + ":generateContent" or ":streamGenerateContent?alt=sse", with "x-goog-api-key"
  /// and "Content-Type" and the body of `request`.
  http::HttpRequest generate_request(const std::string& model, const ModelRequest& request, bool stream) const;

 private:
  std::string_view provider_name() const override { return "gemini"; }
  http::HttpRequest wire_request(const std::string& model, const ModelRequest& request, bool stream) const override;

  std::string api_key_;
  std::string base_url_;
  std::string model_;
};

/// The chunks of a streaming reply, read as they arrive.
using GeminiSseStream = SseChunkStream<GeminiStreamDecoder>;

}  // namespace ploven::llm::providers
