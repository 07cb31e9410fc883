/*
 * Turns a `ModelRequest` into the JSON body of a Gemini generate call. `build_gemini_body` drives
 * the work: the messages become contents in their order, system texts are set aside on the way,
 * and settings, tool choice and tools are added when there is something to send. Media of all
 * kinds pass through `media_part`, which gives nothing for a source Gemini cannot take, so its
 * callers must expect an empty result and skip it. A tool's result is split into a response object
 * and the media that follow it in an entry of their own.
 */
#include "llm/providers/gemini/gemini_format.h"

#include "llm/content/warnings.h"
#include "llm/providers/hosted/response_schema.h"
#include "platform/error/error.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {

using codec::Json;
using codec::JsonObject;

namespace {

void warn_local_file(std::string_view kind_word) {
  PLOVEN_EVENT(tracing::Level::Warn, kGeminiTarget,
               "gemini: local file source is not supported — use a URL or base64 source instead; " +
                   std::string(kind_word) + " content dropped.");
}

// The part for media of one kind from its source, or nothing when it is dropped (with its warning).
std::optional<Json> media_part(const ImageSource& source, std::string_view mime_type, std::string_view kind_word) {
  // A URL is passed on as a reference for Gemini to fetch, while base64 data travels inside the
  // body. A source that fits neither way is dropped with a warning, so one bad attachment does not
  // fail the request.
  switch (source.kind()) {
    case ImageSource::Kind::Url:
      return JsonObject{{"fileData", JsonObject{{"fileUri", source.get_if<source::Url>()->url}, {"mimeType", mime_type}}}};
    case ImageSource::Kind::Base64:
      return JsonObject{
          {"inlineData", JsonObject{{"data", source.get_if<source::Base64>()->data}, {"mimeType", mime_type}}}};
    case ImageSource::Kind::ProviderFile: {
      const auto& file = *source.get_if<source::ProviderFile>();
      // A file id has meaning only at the provider that holds it, so it serves as the URI just for
      // Gemini's own files.
      if (file.provider == ProviderId::Gemini) {
        return JsonObject{{"fileData", JsonObject{{"fileUri", file.id}, {"mimeType", mime_type}}}};
      }
      content::warn_foreign_provider_file(ProviderId::Gemini, file.provider, file.id, kind_word);
      return std::nullopt;
    }
    case ImageSource::Kind::Handle:
      content::warn_unresolved_handle(ProviderId::Gemini, source.get_if<source::Handle>()->handle, kind_word);
      return std::nullopt;
    case ImageSource::Kind::File:
      warn_local_file(kind_word);
      return std::nullopt;
  }
  return std::nullopt;
}

// The result is a view into `mime` or `fallback`, so both must outlive its use.
std::string_view mime_or(const std::optional<std::string>& mime, std::string_view fallback) {
  return mime ? std::string_view(*mime) : fallback;
}

Json entry(std::string_view role, Json parts) { return JsonObject{{"parts", std::move(parts)}, {"role", role}}; }

// Gemini takes a function response only as an object, so a bare value is wrapped: 42 becomes
// {"result": 42}.
Json result_object(Json value) { return JsonObject{{"result", std::move(value)}}; }

// The response object of a tool message with a call id, and the media parts that follow it.
std::pair<Json, std::vector<ContentPart>> function_response(const ChatMessage& message) {
  // The sources are tried in order: the override meant for the model, then the tool's data, then
  // the message's own content.
  if (message.tool_result) {
    const ToolOutput& output = *message.tool_result;
    if (output.llm_override) {
      const LlmPayload& payload = *output.llm_override;
      switch (payload.kind()) {
        case LlmPayload::Kind::Text: return {result_object(payload.get_if<payload::Text>()->text), {}};
        case LlmPayload::Kind::Json: return {gemini_response_object(payload.get_if<payload::Json>()->value), {}};
        case LlmPayload::Kind::Parts: return gemini_tool_result_parts(payload.get_if<payload::Parts>()->parts);
        case LlmPayload::Kind::ProviderRaw: {
          const auto& raw = *payload.get_if<payload::ProviderRaw>();
          if (raw.provider == ProviderId::Gemini) return {raw.value, {}};
          // A raw payload made for another provider leaves the switch and falls back to the tool's
          // plain data.
          break;
        }
      }
    }
    return {gemini_response_object(output.data), {}};
  }
  const MessageContent& content = message.content;
  if (const auto* text = content.get_if<std::string>()) return {result_object(*text), {}};
  // The response object stays empty but is still sent, because the call needs an answer; the image
  // follows as a further part.
  if (const auto* image = content.get_if<ImageContent>()) return {JsonObject{}, {ContentPart{*image}}};
  return gemini_tool_result_parts(*content.get_if<std::vector<ContentPart>>());
}

// The function response goes first in its own user entry, and media that convert go into a second
// one after it.
void append_tool_message(Json::Array& contents, const ChatMessage& message) {
  auto [response, further] = function_response(message);
  // The response names its function and does not carry the call id, so a message without a name
  // gets the placeholder constant.
  const std::string_view name = message.name ? std::string_view(*message.name) : kGeminiUnknownFunction;
  contents.push_back(entry(
      "user", Json::Array{JsonObject{{"functionResponse", JsonObject{{"name", name}, {"response", std::move(response)}}}}}));
  if (further.empty()) return;
  Json::Array parts;
  for (const ContentPart& part : further) {
    if (std::optional<Json> converted = gemini_part(part)) parts.push_back(std::move(*converted));
  }
  // When the media were all dropped, no entry is added, which avoids one with an empty parts list.
  if (!parts.empty()) contents.push_back(entry("user", std::move(parts)));
}

Json assistant_tool_call_parts(const ChatMessage& message) {
  Json parts = gemini_content_parts(message.content);
  Json::Array& list = parts.as_array();
  // An assistant message that just calls tools may have empty text. With content "" and one call,
  // the part {"text": ""} is erased and the list holds the function call alone. Parts without a
  // "text" member, such as images, stay.
  std::erase_if(list, [](const Json& part) {
    const Json* text = part.as_object().find("text");
    return text != nullptr && text->as_string().empty();
  });
  for (const ToolCall& call : message.tool_calls) {
    list.push_back(JsonObject{{"functionCall", JsonObject{{"args", call.arguments}, {"name", call.name}}}});
  }
  return parts;
}

// Translates a tool choice given as a word, as Gemini's own configuration or as an object naming
// one function. Anything else gives nothing, and the caller then leaves the member out.
std::optional<Json> tool_config(const Json& tool_choice) {
  const auto mode = [](std::string_view name) -> Json {
    return JsonObject{{"function_calling_config", JsonObject{{"mode", name}}}};
  };
  if (tool_choice.is_string()) {
    const std::string& choice = tool_choice.as_string();
    if (choice == "auto") return mode("AUTO");
    if (choice == "none") return mode("NONE");
    // Both words mean that the model has to call some tool, which Gemini calls ANY.
    if (choice == "any" || choice == "required") return mode("ANY");
    return std::nullopt;
  }
  if (!tool_choice.is_object()) return std::nullopt;
  const JsonObject& object = tool_choice.as_object();
  // A choice already in Gemini's form passes through unchanged.
  if (object.contains("function_calling_config")) return tool_choice;
  const Json* name = object.find("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  // {"name": "lookup"} becomes mode ANY with "lookup" as the sole allowed function, which forces a
  // call to it.
  return JsonObject{
      {"function_calling_config", JsonObject{{"allowed_function_names", Json::Array{*name}}, {"mode", "ANY"}}}};
}

}  // namespace

// ---- request ----

std::optional<Json> gemini_image_part(const ImageContent& image) {
  // The source may not say what type the image has, and Gemini wants one with the data, so PNG is
  // assumed when none is given.
  return media_part(image.source, mime_or(image.media_type, "image/png"), "image");
}

// An empty result means that the part's media were dropped, with the warning already logged; text
// always converts.
std::optional<Json> gemini_part(const ContentPart& part) {
  switch (part.kind()) {
    case ContentPart::Kind::Text: return JsonObject{{"text", part.get_if<TextPart>()->text}};
    case ContentPart::Kind::Image: return gemini_image_part(*part.get_if<ImageContent>());
    case ContentPart::Kind::File: {
      const auto& file = *part.get_if<FileContent>();
      // A file brings its own media type, so no fallback is needed here, unlike for the other
      // media.
      return media_part(file.source, file.media_type, "file");
    }
    case ContentPart::Kind::Audio: {
      const auto& audio = *part.get_if<AudioContent>();
      return media_part(audio.source, mime_or(audio.media_type, "audio/mp3"), "audio");
    }
    case ContentPart::Kind::Video: {
      const auto& video = *part.get_if<VideoContent>();
      return media_part(video.source, mime_or(video.media_type, "video/mp4"), "video");
    }
  }
  return std::nullopt;
}

// Covers the three forms of content: plain text, one image or a list of parts. Parts keep their
// order, and a dropped one leaves no gap.
Json gemini_content_parts(const MessageContent& content) {
  Json::Array parts;
  if (const auto* text = content.get_if<std::string>()) {
    parts.push_back(JsonObject{{"text", *text}});
  } else if (const auto* image = content.get_if<ImageContent>()) {
    if (std::optional<Json> part = gemini_image_part(*image)) parts.push_back(std::move(*part));
  } else {
    const auto& list = *content.get_if<std::vector<ContentPart>>();
    parts.reserve(list.size());
    for (const ContentPart& part : list) {
      if (std::optional<Json> converted = gemini_part(part)) parts.push_back(std::move(*converted));
    }
  }
  return parts;
}

// Separates text from media: the parts "a", an image and "b" give {"result": "a\nb"} and a list
// with the image. Text on both sides of a medium is joined, so its place between them is not kept.
std::pair<Json, std::vector<ContentPart>> gemini_tool_result_parts(const std::vector<ContentPart>& parts) {
  // Being optional, this tells no text from empty text: one empty text part gives {"result": ""},
  // no text part gives {}.
  std::optional<std::string> texts;
  std::vector<ContentPart> further;
  for (const ContentPart& part : parts) {
    if (const auto* text = part.get_if<TextPart>()) {
      if (texts) {
        *texts += '\n';
        *texts += text->text;
      } else {
        texts = text->text;
      }
    } else {
      further.push_back(part);
    }
  }
  return {texts ? result_object(std::move(*texts)) : Json(JsonObject{}), std::move(further)};
}

// An object is sent as it is, so its members stay visible by name; arrays, strings, numbers and
// null are wrapped, as [1, 2] becomes {"result": [1, 2]}.
Json gemini_response_object(const Json& value) { return value.is_object() ? value : result_object(value); }

namespace {

// The conversation as Gemini's contents; the system messages' texts, joined by blank lines, go to `system`
// instead (Gemini takes them as the system instruction).
Json::Array gemini_contents(const ModelRequest& request, std::optional<std::string>& system) {
  Json::Array contents;
  contents.reserve(request.messages.size());
  for (const ChatMessage& message : request.messages) {
    switch (message.role) {
      case Role::System:
        // System messages are gathered wherever they stand in the conversation, and one without
        // text leaves `system` untouched. It stays unset when none has text.
        if (std::optional<std::string> text = message.text()) {
          if (system) {
            *system += "\n\n";
            *system += *text;
          } else {
            system = std::move(text);
          }
        }
        break;
      case Role::User: contents.push_back(entry("user", gemini_content_parts(message.content))); break;
      case Role::Assistant:
        // Gemini's name for the assistant role is "model". Empty text is stripped only when there
        // are tool calls to take its place.
        contents.push_back(entry("model", message.tool_calls.empty() ? gemini_content_parts(message.content)
                                                                     : assistant_tool_call_parts(message)));
        break;
      case Role::Tool:
        // Without a call id there is no call to answer, so the result is passed on as ordinary
        // user content.
        if (message.tool_call_id) {
          append_tool_message(contents, message);
        } else {
          contents.push_back(entry("user", gemini_content_parts(message.content)));
        }
        break;
    }
  }
  return contents;
}

// Unset options add no member, so the object may come back empty; the caller then omits it.
JsonObject gemini_generation_config(const ModelRequest& request) {
  JsonObject generation;
  if (request.max_tokens) generation.insert_or_assign("maxOutputTokens", *request.max_tokens);
  if (request.response_format) {
    // The schema takes effect together with the JSON MIME type, so the two are set as a pair.
    generation.insert_or_assign("responseMimeType", "application/json");
    generation.insert_or_assign("responseSchema", response_schema_of(*request.response_format));
  }
  if (request.temperature) generation.insert_or_assign("temperature", Json(*request.temperature));
  if (request.top_p) generation.insert_or_assign("topP", Json(*request.top_p));
  return generation;
}

Json gemini_tools(const std::vector<ToolDefinition>& tools) {
  Json::Array declarations;
  declarations.reserve(tools.size());
  for (const ToolDefinition& tool : tools) {
    declarations.push_back(
        JsonObject{{"description", tool.description}, {"name", tool.name}, {"parameters", tool.parameters}});
  }
  // The declarations share one tool object, so two tools give a list of one element holding two
  // declarations.
  return Json::Array{JsonObject{{"functionDeclarations", std::move(declarations)}}};
}

}  // namespace

Json build_gemini_body(const ModelRequest& request) {
  std::optional<std::string> system;
  JsonObject body;
  // This call also fills `system`, so it has to come before the test of `system` below.
  body.insert_or_assign("contents", gemini_contents(request, system));
  JsonObject generation = gemini_generation_config(request);
  if (!generation.empty()) body.insert_or_assign("generationConfig", std::move(generation));
  if (system) {
    body.insert_or_assign("systemInstruction",
                          JsonObject{{"parts", Json::Array{JsonObject{{"text", std::move(*system)}}}}});
  }
  if (request.tool_choice) {
    // A choice that `tool_config` does not recognise leaves the member out, and Gemini's default
    // behaviour applies.
    if (std::optional<Json> config = tool_config(*request.tool_choice)) body.insert_or_assign("tool_config", std::move(*config));
  }
  if (!request.tools.empty()) body.insert_or_assign("tools", gemini_tools(request.tools));
  return body;
}

}  // namespace ploven::llm::providers
