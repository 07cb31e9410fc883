/*
 * Chooses the model name and endpoint for a fal request and folds a conversation into the JSON
 * body of a prompt-string endpoint. `resolve_llm_endpoint` picks a route from the media found in
 * the messages, while `fal_prompt_flatten` takes the modality as an argument and sends media of
 * that modality alone. Nothing is kept between calls; media that cannot be sent are left out, and
 * the request still goes ahead.
 */
#include "llm/providers/fal_body.h"

#include <cmath>
#include <optional>

#include "llm/content/warnings.h"

namespace ploven::llm::providers {
namespace {

using codec::Json;
using codec::JsonObject;

// `has` is a test on a message's content; the search stops at the first message that passes.
bool any_message(const std::vector<ChatMessage>& messages, auto has) {
  for (const auto& message : messages) {
    if (has(message.content)) return true;
  }
  return false;
}

/// The URL a prompt-string router can fetch: a URL as it is, or the id of a file fal holds.
std::optional<std::string> usable_url(const ImageSource& source, std::string_view kind_word) {
  if (const auto* url = source.get_if<source::Url>()) return url->url;
  if (const auto* held = source.get_if<source::ProviderFile>()) {
    if (held->provider == ProviderId::Fal) return held->id;
    // A file held by another provider cannot be fetched through fal, so it is skipped with a
    // warning and the rest of the message is kept.
    content::warn_foreign_provider_file(ProviderId::Fal, held->provider, held->id, kind_word);
  } else if (const auto* handle = source.get_if<source::Handle>()) {
    content::warn_unresolved_handle(ProviderId::Fal, handle->handle, kind_word);
  }
  return std::nullopt;
}

std::string_view label(Role role) {
  switch (role) {
    case Role::User:
      return "User: ";
    case Role::Assistant:
      return "Assistant: ";
    case Role::Tool:
      return "Tool result: ";
    case Role::System:
      // System text needs no label, because it travels in its own member and not in the prompt.
      break;
  }
  return "";
}

// The blank line goes between paragraphs, so the first one starts the text without a gap.
void append_paragraph(std::string& text, std::string_view line) {
  if (!text.empty()) text.append("\n\n");
  text.append(line);
}

/// temperature and top_p widened; a value that is not finite is null.
Json fal_float_option(float value) { return std::isfinite(value) ? Json(static_cast<double>(value)) : Json(); }

}  // namespace

// A model named in the request wins over the configured one. The result is a view into `request`
// or `settings`, so it must not outlive them.
std::string_view fal_body_model(const FalLlmSettings& settings, const ModelRequest& request) {
  return request.model ? std::string_view(*request.model) : std::string_view(settings.model);
}

FalLlmEndpoint resolve_llm_endpoint(const FalLlmSettings& settings, const std::vector<ChatMessage>& messages) {
  using K = FalLlmEndpoint::Kind;
  const FalLlmEndpoint& configured = settings.endpoint;
  // Rerouting applies to the two general text routers; an endpoint of another kind was picked on
  // purpose and is returned unchanged, as it is when routing is switched off.
  if (!settings.auto_route_modality || (configured.kind != K::OpenRouter && configured.kind != K::AnyLlm)) {
    return configured;
  }
  const bool any_llm = configured.kind == K::AnyLlm;
  // The new kind no longer tells which router was configured, so `any_llm` carries that along, and
  // the enterprise setting is kept.
  const auto routed = [&](K kind) { return FalLlmEndpoint{kind, any_llm, configured.enterprise}; };
  // The order of these tests is the priority: a conversation with both an image and a video goes
  // to the video route. The whole history counts, not just the last message.
  if (any_message(messages, [](const MessageContent& c) { return !c.video_parts().empty(); })) return routed(K::Video);
  if (any_message(messages, [](const MessageContent& c) { return !c.audio_parts().empty(); })) return routed(K::Audio);
  if (any_message(messages, [](const MessageContent& c) { return !c.image_parts().empty(); })) return routed(K::Vision);
  return configured;
}

Json fal_prompt_flatten(std::string_view model, const ModelRequest& request, PromptModality modality) {
  std::string prompt;
  std::string system_prompt;
  Json::Array image_urls;
  std::optional<std::string> audio_url;
  std::optional<std::string> video_url;
  for (const ChatMessage& message : request.messages) {
    for (const ImageContent* image : message.content.image_parts()) {
      if (auto url = usable_url(image->source, "image")) image_urls.emplace_back(std::move(*url));
    }
    for (const AudioContent* audio : message.content.audio_parts()) {
      // The first usable source wins, since the body has room for one. Later ones are still looked
      // at, so their warnings are still logged.
      auto url = usable_url(audio->source, "audio");
      if (url && !audio_url) audio_url = std::move(url);
    }
    for (const VideoContent* video : message.content.video_parts()) {
      auto url = usable_url(video->source, "video");
      if (url && !video_url) video_url = std::move(url);
    }
    // A message that is a single image adds no text, and empty text is skipped, so no bare "User:
    // " label ends up in the prompt.
    const std::string text = message.content.get_if<ImageContent>() ? std::string() : message.content.text_content().value_or("");
    if (text.empty()) continue;
    std::string line(label(message.role));
    line.append(text);
    // System "Be brief", user "Hi" and assistant "Hello" give the system prompt "Be brief" and the
    // prompt "User: Hi", a blank line, "Assistant: Hello".
    append_paragraph(message.role == Role::System ? system_prompt : prompt, line);
  }
  JsonObject body{{"model", Json(model)}, {"prompt", Json(std::move(prompt))}};
  if (!system_prompt.empty()) body.insert_or_assign("system_prompt", Json(std::move(system_prompt)));
  // Media of the other modalities were collected above but are not sent. Without a usable URL the
  // member is left out rather than sent empty.
  if (modality == PromptModality::Image && !image_urls.empty()) {
    body.insert_or_assign("image_urls", Json(std::move(image_urls)));
  } else if (modality == PromptModality::Audio && audio_url) {
    body.insert_or_assign("audio_url", Json(std::move(*audio_url)));
  } else if (modality == PromptModality::Video && video_url) {
    body.insert_or_assign("video_url", Json(std::move(*video_url)));
  }
  // An unset option leaves its member out, whereas a set temperature or top_p that is not finite
  // is sent as null.
  if (request.temperature) body.insert_or_assign("temperature", fal_float_option(*request.temperature));
  if (request.max_tokens) body.insert_or_assign("max_tokens", Json(std::uint64_t{*request.max_tokens}));
  if (request.top_p) body.insert_or_assign("top_p", fal_float_option(*request.top_p));
  if (request.response_format) body.insert_or_assign("response_format", *request.response_format);
  return Json(std::move(body));
}

}  // namespace ploven::llm::providers
