#include "llm/providers/custom/custom.h"

#include <utility>

namespace ploven::llm {

namespace {

// Runs the role's defaults (when its slot is filled) on `request`, then the host's operation. The task
// holds the host and the role slots for its whole run, whatever happens to the provider.
template <class Request, class Result>
rt::Task<Result> with_role(CustomProviderHostPtr host, std::shared_ptr<const CustomRoleDefaults> roles,
                           const std::optional<RoleProviderDefaults<Request>> CustomRoleDefaults::*slot,
                           std::string_view operation, rt::Task<Result> (CustomProviderHost::*call)(Request),
                           Request request) {
  if (const auto& bag = (*roles).*slot) co_await defaults::apply_role_defaults(*bag, operation, request);
  co_return co_await ((*host).*call)(std::move(request));
}

}  // namespace

CustomProvider CustomProvider::over_host(CustomProviderHostPtr host, std::optional<OpenAiCompatConfig> openai_config) {
  CustomProvider provider;
  provider.completion_ =
      std::make_shared<LlmProviderDefaults>(std::make_shared<HostCompletionAdapter>(host), ProviderDefaults{});
  provider.host_ = std::move(host);
  provider.roles_ = std::make_shared<const CustomRoleDefaults>();
  provider.openai_config_ = std::move(openai_config);
  return provider;
}

CustomProvider CustomProvider::from_host(CustomProviderHostPtr host) { return over_host(std::move(host), std::nullopt); }

CustomProvider CustomProvider::with_retry_config(retry::RetryConfig config) const {
  CustomProvider copy = *this;
  copy.retry_override_ = std::make_shared<const retry::RetryConfig>(std::move(config));
  return copy;
}

CustomProvider CustomProvider::with_role_defaults(CustomRoleDefaults roles) const {
  CustomProvider copy = *this;
  copy.roles_ = std::make_shared<const CustomRoleDefaults>(std::move(roles));
  return copy;
}

CustomProvider CustomProvider::with_completion_defaults(ProviderDefaults defaults) const {
  CustomProvider copy = *this;
  copy.completion_ = std::make_shared<LlmProviderDefaults>(std::make_shared<HostCompletionAdapter>(host_),
                                                           std::move(defaults));
  return copy;
}

std::shared_ptr<const retry::RetryConfig> CustomProvider::retry_config() const {
  return retry_override_ ? retry_override_ : host_->retry_config();
}

rt::Task<ModelResponse> CustomProvider::complete(ModelRequest request) { return completion_->complete(std::move(request)); }
rt::Task<ChunkStreamPtr> CustomProvider::stream(ModelRequest request) { return completion_->stream(std::move(request)); }

rt::Task<AudioResult> CustomProvider::text_to_speech(SpeechRequest request) const {
  return with_role(host_, roles_, &CustomRoleDefaults::speech, defaults::kSpeechOperation, &CustomProviderHost::text_to_speech,
                   std::move(request));
}
rt::Task<AudioResult> CustomProvider::generate_music(MusicRequest request) const {
  return with_role(host_, roles_, &CustomRoleDefaults::music, defaults::kMusicOperation, &CustomProviderHost::generate_music,
                   std::move(request));
}
rt::Task<AudioResult> CustomProvider::generate_sfx(MusicRequest request) const {
  return with_role(host_, roles_, &CustomRoleDefaults::music, defaults::kMusicOperation, &CustomProviderHost::generate_sfx,
                   std::move(request));
}
rt::Task<VoiceHandle> CustomProvider::clone_voice(VoiceCloneRequest request) const {
  return with_role(host_, roles_, &CustomRoleDefaults::voice_cloning, defaults::kVoiceCloneOperation, &CustomProviderHost::clone_voice,
                   std::move(request));
}
rt::Task<ImageResult> CustomProvider::generate_image(ImageRequest request) const {
  return with_role(host_, roles_, &CustomRoleDefaults::image_generation, defaults::kImageOperation, &CustomProviderHost::generate_image,
                   std::move(request));
}
rt::Task<ImageResult> CustomProvider::upscale_image(UpscaleRequest request) const {
  return with_role(host_, roles_, &CustomRoleDefaults::upscaling, defaults::kUpscaleOperation, &CustomProviderHost::upscale_image,
                   std::move(request));
}
rt::Task<VideoResult> CustomProvider::text_to_video(VideoRequest request) const {
  return with_role(host_, roles_, &CustomRoleDefaults::video, defaults::kVideoOperation, &CustomProviderHost::text_to_video,
                   std::move(request));
}
rt::Task<VideoResult> CustomProvider::image_to_video(VideoRequest request) const {
  return with_role(host_, roles_, &CustomRoleDefaults::video, defaults::kVideoOperation, &CustomProviderHost::image_to_video,
                   std::move(request));
}
rt::Task<TranscriptionResult> CustomProvider::transcribe(TranscriptionRequest request) const {
  return with_role(host_, roles_, &CustomRoleDefaults::transcription, defaults::kTranscriptionOperation, &CustomProviderHost::transcribe,
                   std::move(request));
}
rt::Task<ThreeDResult> CustomProvider::generate_3d(ThreeDRequest request) const {
  return with_role(host_, roles_, &CustomRoleDefaults::three_d, defaults::kThreeDOperation, &CustomProviderHost::generate_3d,
                   std::move(request));
}
rt::Task<ImageResult> CustomProvider::remove_background(BackgroundRemovalRequest request) const {
  return with_role(host_, roles_, &CustomRoleDefaults::background_removal, defaults::kBackgroundRemovalOperation, &CustomProviderHost::remove_background,
                   std::move(request));
}

rt::Task<std::vector<VoiceHandle>> CustomProvider::list_voices() const {
  return [](CustomProviderHostPtr host) -> rt::Task<std::vector<VoiceHandle>> {
    co_return co_await host->list_voices();
  }(host_);
}

rt::Task<void> CustomProvider::delete_voice(VoiceHandle voice) const {
  return [](CustomProviderHostPtr host, VoiceHandle v) -> rt::Task<void> {
    co_await host->delete_voice(std::move(v));
  }(host_, std::move(voice));
}

}  // namespace ploven::llm
