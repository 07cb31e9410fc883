/*
 * Builds custom providers and their modified copies, and forwards chat and voice-management calls.
 * Chat goes through completion_, which wraps the host in an adapter, while the voice calls here
 * reach the host directly. Each with_ method copies the provider and replaces one pointer, leaving
 * the source unchanged.
 */
#include "llm/providers/custom/custom.h"

#include <utility>

namespace ploven::llm {

CustomProvider CustomProvider::over_host(CustomProviderHostPtr host, std::optional<OpenAiCompatConfig> openai_config) {
  CustomProvider provider;
  // The adapter takes its own reference to the host, so this must come before host is moved from
  // below.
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
  // Starts again from the bare host, so new defaults replace the earlier ones instead of stacking
  // on them.
  copy.completion_ = std::make_shared<LlmProviderDefaults>(std::make_shared<HostCompletionAdapter>(host_),
                                                           std::move(defaults));
  return copy;
}

std::shared_ptr<const retry::RetryConfig> CustomProvider::retry_config() const {
  // Null when there is no override and the host keeps the base class's accessor.
  return retry_override_ ? retry_override_ : host_->retry_config();
}

rt::Task<ModelResponse> CustomProvider::complete(ModelRequest request) { return completion_->complete(std::move(request)); }
rt::Task<ChunkStreamPtr> CustomProvider::stream(ModelRequest request) { return completion_->stream(std::move(request)); }

rt::Task<std::vector<VoiceHandle>> CustomProvider::list_voices() const {
  // The host is a parameter, not a capture: the coroutine frame keeps parameters, whereas captures
  // would die with this temporary lambda while the task still ran.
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
