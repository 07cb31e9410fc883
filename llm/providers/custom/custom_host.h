#pragma once
// The host of a custom provider: the object a user supplies to do a custom provider's work. Four
// accessors and sixteen capabilities; every capability the implementation does not provide fails with
// the unsupported error "CustomProvider::<operation> not implemented" and discards its request.
// Requests cross to the host as typed values and results come back as typed values.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/retry/retry_policy.h"
#include "llm/types/compute.h"
#include "llm/types/model.h"

namespace ploven::http {
class HttpClient;
}

namespace ploven::llm {

/// Shared by reference: one host may serve several providers and run several operations at once, so
/// implementations must be thread-safe. Failures are thrown as ServiceError.
class CustomProviderHost {
 public:
  virtual ~CustomProviderHost() = default;

  virtual std::string provider_id() const = 0;
  virtual std::string model_id() const = 0;
  virtual std::shared_ptr<const retry::RetryConfig> retry_config() const { return nullptr; }
  virtual std::shared_ptr<http::HttpClient> http_client() const { return nullptr; }

  virtual rt::Task<ModelResponse> complete(ModelRequest request);
  virtual rt::Task<ChunkStreamPtr> stream(ModelRequest request);
  virtual rt::Task<EmbeddingResponse> embed(std::vector<std::string> texts);
  virtual rt::Task<AudioResult> text_to_speech(SpeechRequest request);
  virtual rt::Task<AudioResult> generate_music(MusicRequest request);
  virtual rt::Task<AudioResult> generate_sfx(MusicRequest request);
  virtual rt::Task<VoiceHandle> clone_voice(VoiceCloneRequest request);
  virtual rt::Task<std::vector<VoiceHandle>> list_voices();
  virtual rt::Task<void> delete_voice(VoiceHandle voice);
  virtual rt::Task<ImageResult> generate_image(ImageRequest request);
  virtual rt::Task<ImageResult> upscale_image(UpscaleRequest request);
  virtual rt::Task<VideoResult> text_to_video(VideoRequest request);
  virtual rt::Task<VideoResult> image_to_video(VideoRequest request);
  virtual rt::Task<TranscriptionResult> transcribe(TranscriptionRequest request);
  virtual rt::Task<ThreeDResult> generate_3d(ThreeDRequest request);
  virtual rt::Task<ImageResult> remove_background(BackgroundRemovalRequest request);

  /// The unsupported error of a capability the host does not provide.
  static ServiceError not_implemented(std::string_view operation);
};

using CustomProviderHostPtr = std::shared_ptr<CustomProviderHost>;

}  // namespace ploven::llm
