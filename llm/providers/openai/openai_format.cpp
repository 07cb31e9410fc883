/*
 * Converts a provider-neutral model request into the JSON body of an OpenAI-style chat completion.
 * One builder serves the OpenAI, Azure and compatible services, and a flavour value selects the
 * fields that differ. Messages are converted in order, and each content part becomes a JSON part
 * or is dropped when the format cannot carry it. Conversion therefore does not fail on unsupported
 * media: the request goes out without that part. Tool results need extra care, because their text
 * and their media travel in separate messages.
 */
#include "llm/providers/openai/openai_format.h"

#include <algorithm>
#include <utility>

#include "llm/content/warnings.h"

namespace ploven::llm::providers {

using codec::Json;
using codec::JsonObject;

namespace {

void warn_dropped(std::string_view message) { PLOVEN_EVENT(tracing::Level::Warn, kOpenAiFormatTarget, message); }

constexpr std::string_view kLocalImage =
    "openai-compat: local file source is not supported \xE2\x80\x94 use a URL or base64 source instead; image content "
    "dropped.";
constexpr std::string_view kLocalFile =
    "openai-compat: local file source is not supported \xE2\x80\x94 use a URL or base64 source instead; file content "
    "dropped.";
constexpr std::string_view kLocalAudio =
    "openai-compat: local file source is not supported \xE2\x80\x94 use a URL or base64 source instead; audio content "
    "dropped.";
constexpr std::string_view kAudioUrl =
    "openai-compat: audio URL inputs are not supported; pass base64 data via AudioContent::from_base64 instead. Audio "
    "content dropped.";
constexpr std::string_view kVideo = "openai-compat: video chat input is not supported by this provider; video content dropped.";

Json image_url_part(std::string url) {
  return JsonObject{{"image_url", JsonObject{{"url", std::move(url)}}}, {"type", "image_url"}};
}

std::string data_url(std::string_view media_type, std::string_view base64) {
  std::string url = "data:";
  // Reserves the exact length: 5 for "data:" and 8 for ";base64,". Type "image/png" with data
  // "QUJD" needs 5 + 9 + 8 + 4 = 26 characters.
  url.reserve(5 + media_type.size() + 8 + base64.size());
  url += media_type;
  url += ";base64,";
  url += base64;
  return url;
}

// Reports a source that only a content store could turn into something sendable; false for other sources.
bool report_unsendable(const ImageSource& source, std::string_view kind) {
  if (const auto* file = source.get_if<source::ProviderFile>()) {
    // The provider passed is OpenAi for each flavour, also when the body is meant for Azure or a
    // compatible service.
    content::warn_foreign_provider_file(ProviderId::OpenAi, file->provider, file->id, kind);
    return true;
  }
  if (const auto* handle = source.get_if<source::Handle>()) {
    content::warn_unresolved_handle(ProviderId::OpenAi, handle->handle, kind);
    return true;
  }
  return false;
}

Json tool_call_object(const ToolCall& call) {
  // The arguments travel as a string that contains JSON, not as a nested object: {"a":1} is sent
  // as "{\"a\":1}".
  return JsonObject{{"function", JsonObject{{"arguments", codec::to_json_string(call.arguments)}, {"name", call.name}}},
                    {"id", call.id},
                    {"type", "function"}};
}

Json tool_object(const ToolDefinition& tool) {
  return JsonObject{
      {"function", JsonObject{{"description", tool.description}, {"name", tool.name}, {"parameters", tool.parameters}}},
      {"type", "function"}};
}

// Appends one wire message, or two when a tool result carries media that can be sent. The provider
// matters only for tool results, where it decides whether a raw payload is used.
void append_message(Json::Array& out, const ChatMessage& message, ProviderId tool_result_provider) {
  JsonObject object;
  std::vector<ContentPart> extra_parts;
  if (message.role == Role::Tool) {
    // A tool message gets plain text as its content; the parts that are not text are kept aside
    // for the user message that follows.
    ToolResultContent result = openai_tool_result_content(message, tool_result_provider);
    object.insert_or_assign("content", Json(std::move(result.text)));
    extra_parts = std::move(result.extra_parts);
  } else {
    object.insert_or_assign("content", openai_chat_message_part(message.content));
  }
  object.insert_or_assign("role", Json(role_name(message.role)));
  if (message.tool_call_id) object.insert_or_assign("tool_call_id", Json(*message.tool_call_id));
  if (!message.tool_calls.empty()) {
    Json::Array calls;
    calls.reserve(message.tool_calls.size());
    for (const ToolCall& call : message.tool_calls) calls.push_back(tool_call_object(call));
    object.insert_or_assign("tool_calls", Json(std::move(calls)));
    const std::string* text = message.content.get_if<std::string>();
    // A message that calls tools and has no plain text carries an empty JSON value as its content.
    // The test also holds for content that is a list or an image, so that content is replaced too.
    if (text == nullptr || text->empty()) object.insert_or_assign("content", Json());
  }
  out.emplace_back(std::move(object));
  // The tool message is already in the list here, so the media follows the result it belongs to.
  if (extra_parts.empty()) return;
  Json::Array parts;
  for (const ContentPart& part : extra_parts) {
    if (auto value = openai_chat_content(part)) parts.push_back(std::move(*value));
  }
  // When every part was dropped, no user message is added, since it would have an empty content
  // list.
  if (!parts.empty()) out.emplace_back(JsonObject{{"content", Json(std::move(parts))}, {"role", "user"}});
}

}  // namespace

// ---- request body ----

codec::Json build_chat_body(std::string_view default_model, const ModelRequest& request, bool stream,
                            const ChatBodyFlavour& flavour) {
  JsonObject body;
  Json::Array messages;
  // A lower bound only: a tool result with media adds a second message and may make the array
  // grow.
  messages.reserve(request.messages.size());
  for (const ChatMessage& message : request.messages) append_message(messages, message, flavour.tool_result_provider);
  // The request's model wins over the default. Without with_model neither is written.
  if (flavour.with_model) body.insert_or_assign("model", Json(request.model ? std::string_view(*request.model) : default_model));
  body.insert_or_assign("messages", Json(std::move(messages)));
  body.insert_or_assign("stream", Json(stream));
  // Optional settings are written only when set, so an unset one is absent from the body instead
  // of being sent as null or zero.
  if (request.temperature) body.insert_or_assign("temperature", Json(*request.temperature));
  // The key name depends on the flavour: a limit of 256 becomes "max_completion_tokens": 256 for
  // Azure and "max_tokens": 256 for compatible services.
  if (request.max_tokens) body.insert_or_assign(std::string(flavour.max_tokens_key), Json(*request.max_tokens));
  if (request.top_p) body.insert_or_assign("top_p", Json(*request.top_p));
  if (request.response_format) body.insert_or_assign("response_format", openai_response_format(*request.response_format));
  if (!request.tools.empty()) {
    Json::Array tools;
    tools.reserve(request.tools.size());
    for (const ToolDefinition& tool : request.tools) tools.push_back(tool_object(tool));
    body.insert_or_assign("tools", Json(std::move(tools)));
  }
  if (request.tool_choice) {
    // A choice that cannot be expressed leaves the key out, and the request is still sent.
    if (auto choice = openai_tool_choice(*request.tool_choice)) body.insert_or_assign("tool_choice", std::move(*choice));
  }
  // With this flag off, modalities and the image and audio settings are left out without a
  // warning.
  if (flavour.with_media_options) {
    if (request.modalities) {
      Json::Array modalities;
      for (const std::string& modality : *request.modalities) modalities.emplace_back(modality);
      body.insert_or_assign("modalities", Json(std::move(modalities)));
    }
    if (request.image_config) body.insert_or_assign("image_config", *request.image_config);
    if (request.audio_config) body.insert_or_assign("audio", *request.audio_config);
  }
  return Json(std::move(body));
}

codec::Json openai_build_chat_body(std::string_view default_model, const ModelRequest& request, bool stream) {
  return build_chat_body(default_model, request, stream, ChatBodyFlavour{});
}

codec::Json azure_chat_body(const ModelRequest& request, bool stream) {
  // The empty default model is never read, because with_model is false; a model set in the request
  // is not written either.
  return build_chat_body({}, request, stream,
                         ChatBodyFlavour{ProviderId::Azure, "max_completion_tokens", /*with_model=*/false,
                                         /*with_media_options=*/false});
}

codec::Json openai_chat_request_body(std::string_view default_model, const ModelRequest& request, bool stream) {
  // The OpenAiCompat identity lets raw tool payloads marked for that provider through; those
  // marked for another are replaced by the result's data.
  return build_chat_body(default_model, request, stream,
                         ChatBodyFlavour{ProviderId::OpenAiCompat, "max_tokens", true, true});
}

// A plain string stays a string and other content becomes an array of parts. The array may end up
// empty when its parts were dropped.
codec::Json openai_chat_message_part(const MessageContent& content) {
  if (const auto* text = content.get_if<std::string>()) return Json(*text);
  Json::Array parts;
  if (const auto* image = content.get_if<ImageContent>()) {
    if (auto part = openai_image_part(*image)) parts.push_back(std::move(*part));
    return Json(std::move(parts));
  }
  // Dereferenced unchecked: text and a single image were handled above, so content must hold the
  // part list here. A new alternative in MessageContent needs its own branch before this line.
  const auto& list = *content.get_if<std::vector<ContentPart>>();
  parts.reserve(list.size());
  for (const ContentPart& part : list) {
    if (auto value = openai_chat_content(part)) parts.push_back(std::move(*value));
  }
  return Json(std::move(parts));
}

std::optional<codec::Json> openai_image_part(const ImageContent& image) {
  switch (image.source.kind()) {
    case ImageSource::Kind::Url: return image_url_part(image.source.get_if<source::Url>()->url);
    case ImageSource::Kind::Base64:
      // A base64 image without a media type is labelled image/png; the data itself is not
      // inspected.
      return image_url_part(data_url(image.media_type ? std::string_view(*image.media_type) : "image/png",
                                     image.source.get_if<source::Base64>()->data));
    case ImageSource::Kind::File: warn_dropped(kLocalImage); return std::nullopt;
    // Takes the remaining source kinds. The result of the report is ignored because the image is
    // dropped either way.
    default: report_unsendable(image.source, "image"); return std::nullopt;
  }
}

std::optional<codec::Json> openai_chat_content(const ContentPart& part) {
  switch (part.kind()) {
    case ContentPart::Kind::Text:
      return Json(JsonObject{{"text", part.get_if<TextPart>()->text}, {"type", "text"}});
    case ContentPart::Kind::Image: return openai_image_part(*part.get_if<ImageContent>());
    // Files use the same image_url part as images, with either their URL or a data URL. Unlike
    // images they have no fallback media type here.
    case ContentPart::Kind::File: {
      const FileContent& file = *part.get_if<FileContent>();
      switch (file.source.kind()) {
        case ImageSource::Kind::Url: return image_url_part(file.source.get_if<source::Url>()->url);
        case ImageSource::Kind::Base64:
          return image_url_part(data_url(file.media_type, file.source.get_if<source::Base64>()->data));
        case ImageSource::Kind::File: warn_dropped(kLocalFile); return std::nullopt;
        default: report_unsendable(file.source, "file"); return std::nullopt;
      }
    }
    case ContentPart::Kind::Audio: {
      const AudioContent& audio = *part.get_if<AudioContent>();
      switch (audio.source.kind()) {
        case ImageSource::Kind::Base64: {
          std::string format = "mp3";
          // The format is what follows the 6 characters of "audio/": "audio/wav" gives "wav". A
          // missing type, or one without that prefix, keeps "mp3".
          if (audio.media_type && audio.media_type->starts_with("audio/")) format = audio.media_type->substr(6);
          return Json(JsonObject{
              {"input_audio", JsonObject{{"data", audio.source.get_if<source::Base64>()->data}, {"format", std::move(format)}}},
              {"type", "input_audio"}});
        }
        case ImageSource::Kind::Url: warn_dropped(kAudioUrl); return std::nullopt;
        case ImageSource::Kind::File: warn_dropped(kLocalAudio); return std::nullopt;
        default: report_unsendable(audio.source, "audio"); return std::nullopt;
      }
    }
    case ContentPart::Kind::Video: warn_dropped(kVideo); return std::nullopt;
  }
  // Reached when no case matched the kind; the part is dropped without a warning.
  return std::nullopt;
}

std::string payload_value_text(const codec::Json& value) {
  // A string is returned without JSON quotes, so the model reads done and not "done". Other values
  // become JSON text, such as {"a":1}.
  if (value.is_string()) return value.as_string();
  return codec::to_json_string(value);
}

ToolResultContent split_text_parts(const std::vector<ContentPart>& parts) {
  ToolResultContent out;
  bool first = true;
  for (const ContentPart& part : parts) {
    if (const auto* text = part.get_if<TextPart>()) {
      // The flag is used instead of testing for empty output, so an empty first text still counts
      // as a line: "" and "b" give "\nb". Parts that are not text add no separator: "a", an image
      // and "b" give "a\nb".
      if (!first) out.text += '\n';
      out.text += text->text;
      first = false;
    } else {
      out.extra_parts.push_back(part);
    }
  }
  return out;
}

// Picks the source by precedence: a structured tool result before the message content, and inside
// the result the override meant for the model before the plain data.
ToolResultContent openai_tool_result_content(const ChatMessage& message, ProviderId provider) {
  if (message.role != Role::Tool) return {};
  if (message.tool_result) {
    const ToolOutput& result = *message.tool_result;
    if (!result.llm_override) return {payload_value_text(result.data), {}};
    const LlmPayload& payload = *result.llm_override;
    if (const auto* text = payload.get_if<payload::Text>()) return {text->text, {}};
    if (const auto* json = payload.get_if<payload::Json>()) return {payload_value_text(json->value), {}};
    if (const auto* parts = payload.get_if<payload::Parts>()) return split_text_parts(parts->parts);
    // A raw payload is used only when it was made for the provider being addressed. With a payload
    // for Azure and a request for OpenAiCompat, the text comes from result.data.
    const auto& raw = *payload.get_if<payload::ProviderRaw>();
    return {payload_value_text(raw.provider == provider ? raw.value : result.data), {}};
  }
  if (const auto* text = message.content.get_if<std::string>()) return {*text, {}};
  if (const auto* parts = message.content.get_if<std::vector<ContentPart>>()) return split_text_parts(*parts);
  // Only a single image is left at this point. The text is empty and the image goes out in the
  // user message after the tool message.
  return {std::string(), {ContentPart{*message.content.get_if<ImageContent>()}}};
}

std::optional<codec::Json> openai_tool_choice(const codec::Json& choice) {
  if (choice.is_string()) {
    const std::string& text = choice.as_string();
    if (text == "auto" || text == "none") return Json(text);
    // Both words mean that some tool must be called, and the wire format spells it "required". Any
    // other string gives no choice at all.
    if (text == "required" || text == "any") return Json("required");
    return std::nullopt;
  }
  if (!choice.is_object()) return std::nullopt;
  const JsonObject& object = choice.as_object();
  // An object with a "type" is taken to be in wire form already and is passed on unchanged,
  // without checking its other members.
  if (object.contains("type")) return choice;
  const Json* name = object.find("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  // The short form {"name": "search"} becomes {"type": "function", "function": {"name":
  // "search"}}.
  return Json(JsonObject{{"function", JsonObject{{"name", *name}}}, {"type", "function"}});
}

codec::Json openai_response_format(const codec::Json& format) {
  if (format.is_object()) {
    const Json* type = format.as_object().find("type");
    // Only the type "json_schema" marks a finished wrapper. A bare schema such as {"type":
    // "object"} has a type as well, so testing for the key alone would send it unwrapped.
    if (type != nullptr && type->is_string() && type->as_string() == "json_schema") return format;
  }
  // The whole value becomes the schema, under a fixed name and with strict mode on; a caller who
  // needs another name or strictness passes the finished wrapper.
  return JsonObject{{"json_schema", JsonObject{{"name", "structured_output"}, {"schema", format}, {"strict", true}}},
                    {"type", "json_schema"}};
}

}  // namespace ploven::llm::providers
