/*
 * Builds a custom provider whose host speaks the OpenAI-compatible chat format.
 */
#include "llm/providers/custom/custom_openai.h"

namespace ploven::llm {

CustomProvider openai_protocol_provider(std::string provider_id, OpenAiCompatConfig config) {
  // Not moved here, because config is handed to the finished provider below.
  auto provider = std::make_shared<providers::OpenAiCompatProvider>(config);
  auto host = std::make_shared<OpenAiProtocolHost>(std::move(provider_id), std::move(provider));
  return CustomProvider::over_host(std::move(host), std::move(config));
}

}  // namespace ploven::llm
