#pragma once
// The custom provider: a provider of the model layer whose work is done by a host the user supplies
// (`CustomProviderHost`). For each capability it applies the role defaults it holds for that capability,
// if any, then calls the host's operation of the same name with the typed request; the host's result or
// error is returned unchanged. It is also a chat model: `complete` and `stream` run the completion
// defaults, then the host's `complete` and `stream`.
//
// A provider is built over any host (`from_host`), or speaks the OpenAI-compatible chat format itself
// (the openai protocol, with an `OpenAiCompatConfig`). Immutable once built: the operations that change a
// setting work on a copy, which shares the host, the hooks and the inner chat model. Any number of
// operations may run at once; the provider takes no lock and never retries.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/defaults/defaults.h"
#include "llm/providers/custom/custom_host.h"
#include "llm/providers/openai/openai_compat_config.h"

namespace ploven::llm {

/// The nine compute-role slots of a custom provider, each optional.
struct CustomRoleDefaults {
  std::optional<RoleProviderDefaults<SpeechRequest>> speech;
  std::optional<RoleProviderDefaults<MusicRequest>> music;
  std::optional<RoleProviderDefaults<VoiceCloneRequest>> voice_cloning;
  std::optional<RoleProviderDefaults<ImageRequest>> image_generation;
  std::optional<RoleProviderDefaults<UpscaleRequest>> upscaling;
  std::optional<RoleProviderDefaults<VideoRequest>> video;
  std::optional<RoleProviderDefaults<TranscriptionRequest>> transcription;
  std::optional<RoleProviderDefaults<ThreeDRequest>> three_d;
  std::optional<RoleProviderDefaults<BackgroundRemovalRequest>> background_removal;
};

/// The chat model over a host: its `model_id`, `complete` and `stream`.
class HostCompletionAdapter final : public CompletionModel {
 public:
  explicit HostCompletionAdapter(CustomProviderHostPtr host) : host_(std::move(host)) {}
  std::string model_id() const override { return host_->model_id(); }
  rt::Task<ModelResponse> complete(ModelRequest request) override { return host_->complete(std::move(request)); }
  rt::Task<ChunkStreamPtr> stream(ModelRequest request) override { return host_->stream(std::move(request)); }

 private:
  CustomProviderHostPtr host_;
};

class CustomProvider final : public CompletionModel {
 public:
  /// The custom mode: every role slot empty, no completion defaults, no retry override.
  static CustomProvider from_host(CustomProviderHostPtr host);

  /// A copy whose retry configuration is `config`.
  CustomProvider with_retry_config(retry::RetryConfig config) const;
  /// A copy with these role slots.
  CustomProvider with_role_defaults(CustomRoleDefaults roles) const;
  /// A copy whose completion layer applies `defaults` before the host's chat operations.
  CustomProvider with_completion_defaults(ProviderDefaults defaults) const;

  std::string model_id() const override { return host_->model_id(); }
  std::string provider_id() const { return host_->provider_id(); }
  rt::Task<ModelResponse> complete(ModelRequest request) override;
  rt::Task<ChunkStreamPtr> stream(ModelRequest request) override;

  /// The override when set, else the host's.
  std::shared_ptr<const retry::RetryConfig> retry_config() const;
  std::shared_ptr<http::HttpClient> http_client() const { return host_->http_client(); }

  rt::Task<AudioResult> text_to_speech(SpeechRequest request) const;
  rt::Task<AudioResult> generate_music(MusicRequest request) const;
  /// Under the music role, whose hook sees "generate_music".
  rt::Task<AudioResult> generate_sfx(MusicRequest request) const;
  rt::Task<VoiceHandle> clone_voice(VoiceCloneRequest request) const;
  /// Straight to the host: no role, no hook.
  rt::Task<std::vector<VoiceHandle>> list_voices() const;
  /// Straight to the host: no role, no hook.
  rt::Task<void> delete_voice(VoiceHandle voice) const;
  rt::Task<ImageResult> generate_image(ImageRequest request) const;
  rt::Task<ImageResult> upscale_image(UpscaleRequest request) const;
  rt::Task<VideoResult> text_to_video(VideoRequest request) const;
  /// Under the video role, whose hook sees "text_to_video".
  rt::Task<VideoResult> image_to_video(VideoRequest request) const;
  rt::Task<TranscriptionResult> transcribe(TranscriptionRequest request) const;
  rt::Task<ThreeDResult> generate_3d(ThreeDRequest request) const;
  rt::Task<ImageResult> remove_background(BackgroundRemovalRequest request) const;

  const CustomProviderHostPtr& host() const noexcept { return host_; }
  /// The configuration of the openai protocol; none in the custom mode.
  const std::optional<OpenAiCompatConfig>& openai_config() const noexcept { return openai_config_; }
  const CustomRoleDefaults& role_defaults() const noexcept { return *roles_; }

  /// For the factories of other protocols: the provider over `host` with the given protocol configuration.
  static CustomProvider over_host(CustomProviderHostPtr host, std::optional<OpenAiCompatConfig> openai_config);

 private:
  CustomProvider() = default;

  CustomProviderHostPtr host_;
  std::shared_ptr<const CustomRoleDefaults> roles_;
  /// The completion layer: the completion defaults over the host's chat operations.
  CompletionModelPtr completion_;
  std::optional<OpenAiCompatConfig> openai_config_;
  std::shared_ptr<const retry::RetryConfig> retry_override_;
};

}  // namespace ploven::llm
