#include "llm/providers/custom/custom.h"

#include <utility>

namespace ploven::llm {

namespace {

// Runs the role's defaults (when its slot is filled) on `request`, then the host operation.
template <class Request, class Result, class Call>
rt::Task<Result> with_role(const std::optional<RoleProviderDefaults<Request>>& slot, std::string_view operation,
                           Request request, Call call) {
  if (slot) co_await defaults::apply_role_defaults(*slot, operation, request);
  co_return co_await call(std::move(request));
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

// Each operation holds the host and the role slots for its whole run, whatever happens to the provider.
#define PLOVEN_ROLE_OPERATION(Result, name, Request, slot, operation)                                     \
  rt::Task<Result> CustomProvider::name(Request request) const {                                         \
    return [](CustomProviderHostPtr host, std::shared_ptr<const CustomRoleDefaults> roles,                \
              Request r) -> rt::Task<Result> {                                                            \
      co_return co_await with_role<Request, Result>(roles->slot, operation, std::move(r),                 \
                                                    [&](Request q) { return host->name(std::move(q)); }); \
    }(host_, roles_, std::move(request));                                                                 \
  }

PLOVEN_ROLE_OPERATION(AudioResult, text_to_speech, SpeechRequest, speech, defaults::kSpeechOperation)
PLOVEN_ROLE_OPERATION(AudioResult, generate_music, MusicRequest, music, defaults::kMusicOperation)
PLOVEN_ROLE_OPERATION(AudioResult, generate_sfx, MusicRequest, music, defaults::kMusicOperation)
PLOVEN_ROLE_OPERATION(VoiceHandle, clone_voice, VoiceCloneRequest, voice_cloning, defaults::kVoiceCloneOperation)
PLOVEN_ROLE_OPERATION(ImageResult, generate_image, ImageRequest, image_generation, defaults::kImageOperation)
PLOVEN_ROLE_OPERATION(ImageResult, upscale_image, UpscaleRequest, upscaling, defaults::kUpscaleOperation)
PLOVEN_ROLE_OPERATION(VideoResult, text_to_video, VideoRequest, video, defaults::kVideoOperation)
PLOVEN_ROLE_OPERATION(VideoResult, image_to_video, VideoRequest, video, defaults::kVideoOperation)
PLOVEN_ROLE_OPERATION(TranscriptionResult, transcribe, TranscriptionRequest, transcription,
                      defaults::kTranscriptionOperation)
PLOVEN_ROLE_OPERATION(ThreeDResult, generate_3d, ThreeDRequest, three_d, defaults::kThreeDOperation)
PLOVEN_ROLE_OPERATION(ImageResult, remove_background, BackgroundRemovalRequest, background_removal,
                      defaults::kBackgroundRemovalOperation)
#undef PLOVEN_ROLE_OPERATION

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
