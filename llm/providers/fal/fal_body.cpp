/*
 * Builds the JSON that goes out to fal for one chat request, in one of three shapes: OpenAI chat,
 * OpenAI Responses, or a flat prompt string. Control runs in two steps: resolve_llm_endpoint picks
 * the endpoint from the settings and the media in the messages, and build_llm_body turns that
 * endpoint into a call of one of the three builders. The endpoint from the first step has to be
 * handed to the second, because build_llm_body doesn't look at the configured endpoint itself. No
 * state is kept between calls.
 */
#include "llm/providers/fal/fal_body.h"

#include <cmath>
#include <optional>

#include "llm/content/warnings.h"
#include "llm/providers/openai/openai_format.h"
#include "llm/providers/openai/responses_format.h"

namespace ploven::llm::providers {
namespace {

using codec::Json;
using codec::JsonObject;

using Member = JsonObject::value_type;

/// An object made of members moved in (an initializer list would copy every value, nested lists too).
template <class... Members>
Json object(Members&&... members) {
  std::vector<Member> list;
  // One allocation is enough, since the member count is known at compile time.
  list.reserve(sizeof...(Members));
  (list.emplace_back(std::forward<Members>(members)), ...);
  // The fold above runs left to right, so members land in argument order. The calls in this file
  // pass their keys in ascending order; keep that when adding a member.
  return Json(JsonObject::from_members(std::move(list)));
}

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
    // An id means something only to the provider that holds the file, so another provider's id is
    // reported and dropped, not sent as if it were a URL.
    if (held->provider == ProviderId::Fal) return held->id;
    content::warn_foreign_provider_file(ProviderId::Fal, held->provider, held->id, kind_word);
  } else if (const auto* handle = source.get_if<source::Handle>()) {
    content::warn_unresolved_handle(ProviderId::Fal, handle->handle, kind_word);
  }
  return std::nullopt;
}

// The prefix that marks the speaker once all turns share a single string. System text gets none
// because it is collected in a string of its own.
std::string_view label(Role role) {
  switch (role) {
    case Role::User:
      return "User: ";
    case Role::Assistant:
      return "Assistant: ";
    case Role::Tool:
      return "Tool result: ";
    case Role::System:
      break;
  }
  return "";
}

// Puts the separator only between paragraphs, so the result neither starts nor ends with a blank
// line: "User: a" and then "Assistant: b" give two lines with one blank line between them.
void append_paragraph(std::string& text, std::string_view line) {
  if (!text.empty()) text.append("\n\n");
  text.append(line);
}

/// temperature and top_p widened; a value that is not finite is null.
Json fal_float_option(float value) { return std::isfinite(value) ? Json(static_cast<double>(value)) : Json(); }

}  // namespace

// The view borrows from `request` or `settings`, so both must outlive it. A model set on the
// request wins even when it is an empty string.
std::string_view fal_body_model(const FalLlmSettings& settings, const ModelRequest& request) {
  return request.model ? std::string_view(*request.model) : std::string_view(settings.model);
}

FalLlmEndpoint resolve_llm_endpoint(const FalLlmSettings& settings, const std::vector<ChatMessage>& messages) {
  using K = FalLlmEndpoint::Kind;
  const FalLlmEndpoint& configured = settings.endpoint;
  // Only the two plain prompt-string routers are rerouted. An OpenAI-format endpoint, or one
  // already set to a modality, stays as configured whatever the messages hold.
  if (!settings.auto_route_modality || (configured.kind != K::OpenRouter && configured.kind != K::AnyLlm)) {
    return configured;
  }
  // Taken from the kind, not from configured.any_llm: once the kind becomes Video, Audio or Vision
  // it no longer tells which router it came from. AnyLlm with enterprise set and a video message
  // becomes {Video, any_llm true, enterprise true}.
  const bool any_llm = configured.kind == K::AnyLlm;
  const auto routed = [&](K kind) { return FalLlmEndpoint{kind, any_llm, configured.enterprise}; };
  // Each test scans the whole conversation before the next one starts, so a video in the last
  // message beats an image in the first. The presence of a part decides, not whether its source
  // yields a URL.
  if (any_message(messages, [](const MessageContent& c) { return !c.video_parts().empty(); })) return routed(K::Video);
  if (any_message(messages, [](const MessageContent& c) { return !c.audio_parts().empty(); })) return routed(K::Audio);
  if (any_message(messages, [](const MessageContent& c) { return !c.image_parts().empty(); })) return routed(K::Vision);
  return configured;
}

// Collects text and media of all messages in one pass, then writes only the media key that
// `modality` names. The warnings of usable_url are thus raised for media of every type, also for
// those the chosen modality leaves out.
Json fal_prompt_flatten(std::string_view model, const ModelRequest& request, PromptModality modality) {
  std::string prompt;
  std::string system_prompt;
  Json::Array image_urls;
  std::optional<std::string> audio_url;
  std::optional<std::string> video_url;
  for (const ChatMessage& message : request.messages) {
    for (const ImageContent* image : message.content.image_parts()) {
      // Images accumulate over all messages in order, unlike audio and video, for which the body
      // has room for a single URL.
      if (auto url = usable_url(image->source, "image")) image_urls.emplace_back(std::move(*url));
    }
    for (const AudioContent* audio : message.content.audio_parts()) {
      // Resolved before the check for an earlier hit, so a later clip that can't be used still
      // raises its warning. The first usable URL in message order is kept.
      auto url = usable_url(audio->source, "audio");
      if (url && !audio_url) audio_url = std::move(url);
    }
    for (const VideoContent* video : message.content.video_parts()) {
      auto url = usable_url(video->source, "video");
      if (url && !video_url) video_url = std::move(url);
    }
    // A message that consists of a single image adds no line of text.
    const std::string text = message.content.get_if<ImageContent>() ? std::string() : message.content.text_content().value_or("");
    // Skipping here keeps a media-only message from leaving a bare "User: " label in the prompt.
    if (text.empty()) continue;
    std::string line(label(message.role));
    line.append(text);
    append_paragraph(message.role == Role::System ? system_prompt : prompt, line);
  }
  JsonObject body;
  body.insert_or_assign("model", Json(model));
  // Written even when no message had text, whereas "system_prompt" appears only when there is
  // some.
  body.insert_or_assign("prompt", Json(std::move(prompt)));
  if (!system_prompt.empty()) body.insert_or_assign("system_prompt", Json(std::move(system_prompt)));
  // At most one media key goes out. With PromptModality::Text none of the branches applies.
  if (modality == PromptModality::Image && !image_urls.empty()) {
    body.insert_or_assign("image_urls", Json(std::move(image_urls)));
  } else if (modality == PromptModality::Audio && audio_url) {
    body.insert_or_assign("audio_url", Json(std::move(*audio_url)));
  } else if (modality == PromptModality::Video && video_url) {
    body.insert_or_assign("video_url", Json(std::move(*video_url)));
  }
  // An unset option leaves its key out, while a set one that is not finite still writes the key,
  // with null. Widening keeps the float's exact value, so 0.7f becomes about 0.69999998808.
  if (request.temperature) body.insert_or_assign("temperature", fal_float_option(*request.temperature));
  if (request.max_tokens) body.insert_or_assign("max_tokens", Json(std::uint64_t{*request.max_tokens}));
  if (request.top_p) body.insert_or_assign("top_p", fal_float_option(*request.top_p));
  if (request.response_format) body.insert_or_assign("response_format", *request.response_format);
  return Json(std::move(body));
}

namespace {

using codec::Json;
using codec::JsonObject;

Json role_text(Role role) { return Json(role_name(role)); }

/// The sampling options both OpenAI-format bodies share ("max_tokens" under the given key).
void put_options(JsonObject& body, const ModelRequest& request, std::string_view max_tokens_key, bool with_top_p) {
  if (request.temperature) body.insert_or_assign("temperature", fal_float_option(*request.temperature));
  // The key differs by format: a limit of 256 is "max_tokens": 256 in a chat body and
  // "max_output_tokens": 256 in a Responses body.
  if (request.max_tokens) body.insert_or_assign(std::string(max_tokens_key), Json(std::uint64_t{*request.max_tokens}));
  if (with_top_p && request.top_p) body.insert_or_assign("top_p", fal_float_option(*request.top_p));
  if (request.response_format) body.insert_or_assign("response_format", *request.response_format);
}

/// The Responses "tool_choice": "auto" and "none" as they are, "required" and "any" as "required", an
/// object with "type" unchanged, an object with a text "name" as a named function; else nothing.
std::optional<Json> responses_tool_choice(const Json& choice) {
  if (choice.is_string()) {
    const auto& text = choice.as_string();
    if (text == "auto" || text == "none") return choice;
    if (text == "required" || text == "any") return Json("required");
    // An unknown word leads the caller to leave "tool_choice" out and not to fail.
    return std::nullopt;
  }
  if (!choice.is_object()) return std::nullopt;
  // Tested before "name", so an object that has both keys passes through untouched.
  if (choice.as_object().contains("type")) return choice;
  const Json* name = choice.as_object().find("name");
  if (name != nullptr && name->is_string()) {
    // {"name": "search"} becomes {"name": "search", "type": "function"}; other members of the
    // object are not carried over.
    return object(Member{"name", *name}, Member{"type", Json("function")});
  }
  return std::nullopt;
}

// Parts that have no Responses form are skipped and the rest keep their order, so the list can be
// shorter than `parts` or empty.
Json::Array responses_parts(const std::vector<ContentPart>& parts, std::string_view text_type) {
  Json::Array items;
  for (const auto& part : parts) {
    if (auto item = openai_responses_content(part, text_type)) items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace

// Each message gives one entry, and a tool message may give a second one for media in its result.
// Tools and tool choice are added only when the request has them.
Json fal_openai_chat_body(const FalLlmSettings& settings, const ModelRequest& request) {
  Json::Array messages;
  // A lower bound only, since the media entries of tool results come on top.
  messages.reserve(request.messages.size());
  for (const ChatMessage& message : request.messages) {
    JsonObject item;
    item.insert_or_assign("role", role_text(message.role));
    std::vector<ContentPart> extra;
    if (message.role == Role::Tool) {
      // Splits the result in two: its text stays in the tool message, and the other parts wait in
      // `extra` until that message has been added.
      ToolResultContent result = openai_tool_result_content(message, ProviderId::Fal);
      item.insert_or_assign("content", Json(std::move(result.text)));
      extra = std::move(result.extra_parts);
    } else {
      item.insert_or_assign("content", openai_chat_message_part(message.content));
    }
    if (message.tool_call_id) item.insert_or_assign("tool_call_id", Json(*message.tool_call_id));
    if (!message.tool_calls.empty()) {
      Json::Array calls;
      for (const ToolCall& call : message.tool_calls) {
        // The arguments travel as JSON text inside a string, not as a nested object, as the OpenAI
        // format requires.
        calls.push_back(object(Member{"function", object(Member{"arguments", Json(codec::to_json_string(call.arguments))},
                                                         Member{"name", Json(call.name)})},
                               Member{"id", Json(call.id)}, Member{"type", Json("function")}));
      }
      item.insert_or_assign("tool_calls", Json(std::move(calls)));
    }
    messages.emplace_back(std::move(item));
    // Media from a tool result follows in a separate user message, directly after the tool message
    // it belongs to. If no part converts, no such message is added.
    Json::Array media;
    for (const auto& part : extra) {
      if (auto converted = openai_chat_content(part)) media.push_back(std::move(*converted));
    }
    if (!media.empty()) messages.push_back(object(Member{"content", Json(std::move(media))}, Member{"role", Json("user")}));
  }
  JsonObject body;
  body.insert_or_assign("messages", Json(std::move(messages)));
  body.insert_or_assign("model", Json(fal_body_model(settings, request)));
  if (!request.tools.empty()) {
    Json::Array tools;
    for (const ToolDefinition& tool : request.tools) {
      tools.push_back(object(Member{"function", object(Member{"description", Json(tool.description)},
                                                       Member{"name", Json(tool.name)}, Member{"parameters", tool.parameters})},
                             Member{"type", Json("function")}));
    }
    body.insert_or_assign("tools", Json(std::move(tools)));
  }
  if (request.tool_choice) {
    if (auto choice = openai_tool_choice(*request.tool_choice)) body.insert_or_assign("tool_choice", std::move(*choice));
  }
  put_options(body, request, "max_tokens", true);
  return Json(std::move(body));
}

// Unlike the chat body, the input is a flat list in which messages, tool calls and tool results
// are separate items, tied together by "call_id".
Json fal_responses_body(const FalLlmSettings& settings, const ModelRequest& request) {
  Json::Array input;
  input.reserve(request.messages.size());
  for (const ChatMessage& message : request.messages) {
    if (message.role == Role::Tool) {
      ToolResultContent result = openai_tool_result_content(message, ProviderId::Fal);
      // The id must match the "call_id" of the function_call item that asked for this result; a
      // message without an id sends an empty string.
      input.push_back(object(Member{"call_id", Json(message.tool_call_id.value_or(""))},
                             Member{"output", Json(std::move(result.text))}, Member{"type", Json("function_call_output")}));
      Json::Array media = responses_parts(result.extra_parts, "input_text");
      if (!media.empty()) input.push_back(object(Member{"content", Json(std::move(media))}, Member{"role", Json("user")}));
      continue;
    }
    // The Responses format tells text the model wrote earlier from text given to it, so the part
    // type depends on the role.
    const std::string_view text_type = message.role == Role::Assistant ? "output_text" : "input_text";
    Json::Array content;
    if (const auto* text = message.content.get_if<std::string>()) {
      content.push_back(object(Member{"text", Json(*text)}, Member{"type", Json(text_type)}));
    } else if (const auto* image = message.content.get_if<ImageContent>()) {
      if (auto item = responses_content_part(image->source, image->media_type)) content.push_back(std::move(*item));
    } else {
      // The dereference relies on message content being text, a single image or a part list; a
      // further alternative would need its own branch above.
      content = responses_parts(*message.content.get_if<std::vector<ContentPart>>(), text_type);
    }
    // Added even if `content` ended up empty, for example for an assistant turn that only calls
    // tools.
    input.push_back(object(Member{"content", Json(std::move(content))}, Member{"role", role_text(message.role)}));
    // Calls come after their message as items of their own: an assistant message with two calls
    // gives three input items.
    for (const ToolCall& call : message.tool_calls) {
      input.push_back(object(Member{"arguments", Json(codec::to_json_string(call.arguments))}, Member{"call_id", Json(call.id)},
                             Member{"name", Json(call.name)}, Member{"type", Json("function_call")}));
    }
  }
  JsonObject body;
  body.insert_or_assign("input", Json(std::move(input)));
  body.insert_or_assign("model", Json(fal_body_model(settings, request)));
  if (!request.tools.empty()) {
    Json::Array tools;
    for (const ToolDefinition& tool : request.tools) {
      // Name, description and parameters sit beside "type" here, not inside a "function" object as
      // in the chat body.
      tools.push_back(object(Member{"description", Json(tool.description)}, Member{"name", Json(tool.name)},
                             Member{"parameters", tool.parameters}, Member{"type", Json("function")}));
    }
    body.insert_or_assign("tools", Json(std::move(tools)));
  }
  if (request.tool_choice) {
    if (auto choice = responses_tool_choice(*request.tool_choice)) body.insert_or_assign("tool_choice", std::move(*choice));
  }
  put_options(body, request, "max_output_tokens", false);
  return Json(std::move(body));
}

// The `endpoint` argument alone selects the shape; from `settings` only the model is used.
Json build_llm_body(const FalLlmSettings& settings, const ModelRequest& request, const FalLlmEndpoint& endpoint) {
  using K = FalLlmEndpoint::Kind;
  const std::string_view model = fal_body_model(settings, request);
  switch (endpoint.kind) {
    case K::OpenAiChat:
    case K::OpenAiEmbeddings:
      return fal_openai_chat_body(settings, request);
    case K::OpenAiResponses:
      return fal_responses_body(settings, request);
    case K::OpenRouter:
    case K::AnyLlm:
      return fal_prompt_flatten(model, request, PromptModality::Text);
    case K::Vision:
      return fal_prompt_flatten(model, request, PromptModality::Image);
    case K::Audio:
      return fal_prompt_flatten(model, request, PromptModality::Audio);
    case K::Video:
      // Video leaves the switch so that the function ends in a return for every path, including a
      // kind outside the enumerators.
      break;
  }
  return fal_prompt_flatten(model, request, PromptModality::Video);
}

}  // namespace ploven::llm::providers
