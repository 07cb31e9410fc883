/*
 * Builds the JSON body of an Anthropic messages request out of a `ModelRequest`.
 * anthropic_request_body first walks the conversation, which yields the message array and, on the
 * side, the system texts; these are then merged into one system prompt, and the optional settings
 * follow. Message content passes through block builders that give nothing for a part that cannot
 * be sent, after a warning, so such a part drops out while the rest of the request goes ahead. The
 * functions share no mutable state: everything travels through arguments and results.
 */
#include "llm/providers/anthropic/anthropic_format.h"

#include <utility>

#include "llm/content/warnings.h"
#include "llm/providers/hosted/response_schema.h"
#include "llm/types/content_codec.h"
#include "platform/error/error.h"
#include "platform/codec/record_write.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {

using codec::Json;
using codec::JsonObject;

namespace {

constexpr std::string_view kLocalImageDropped =
    "anthropic: local file source is not supported — use a URL or base64 source instead; image content dropped.";
constexpr std::string_view kLocalFileDropped =
    "anthropic: local file source is not supported — use a URL or base64 source instead; file content dropped.";
constexpr std::string_view kAudioDropped = "anthropic: audio chat input is not supported; audio content dropped.";
constexpr std::string_view kVideoDropped = "anthropic: video chat input is not supported; video content dropped.";

void warn(std::string_view message) { PLOVEN_EVENT(tracing::Level::Warn, kAnthropicTarget, message); }

Json text_block(std::string text) { return JsonObject{{"text", std::move(text)}, {"type", "text"}}; }

Json typed_block(std::string_view type, Json source) { return JsonObject{{"source", std::move(source)}, {"type", type}}; }

// The source object of a media part, or nothing when the part is dropped (warned here, except for a
// local file, which the caller names).
std::optional<Json> media_source(const ImageSource& source, std::string_view media_type, std::string_view kind_word,
                                 bool& local_file) {
  // Url, Base64 and a file already held by Anthropic give a source object; the other kinds give
  // nothing. `media_type` matters to the base64 form alone, since the other two forms do not carry
  // it.
  switch (source.kind()) {
    case ImageSource::Kind::Url:
      return JsonObject{{"type", "url"}, {"url", source.get_if<source::Url>()->url}};
    case ImageSource::Kind::Base64:
      return JsonObject{{"data", source.get_if<source::Base64>()->data}, {"media_type", media_type}, {"type", "base64"}};
    case ImageSource::Kind::ProviderFile: {
      const auto& file = *source.get_if<source::ProviderFile>();
      // A file id means something only to the provider that issued it, so an id from another
      // provider is reported and dropped instead of being sent.
      if (file.provider == ProviderId::Anthropic) return JsonObject{{"file_id", file.id}, {"type", "file"}};
      content::warn_foreign_provider_file(ProviderId::Anthropic, file.provider, file.id, kind_word);
      return std::nullopt;
    }
    case ImageSource::Kind::Handle:
      content::warn_unresolved_handle(ProviderId::Anthropic, source.get_if<source::Handle>()->handle, kind_word);
      return std::nullopt;
    case ImageSource::Kind::File:
      // Only flagged, because the warning text differs between images and documents and this
      // function serves both.
      local_file = true;
      return std::nullopt;
  }
  return std::nullopt;
}

// Unlike an image, a document has no fallback media type here: the one in `file` is passed on as
// it is.
std::optional<Json> document_block(const FileContent& file) {
  bool local_file = false;
  std::optional<Json> source = media_source(file.source, file.media_type, "document", local_file);
  if (local_file) warn(kLocalFileDropped);
  if (!source) return std::nullopt;
  return typed_block("document", std::move(*source));
}

// The parts of a tool result's override in their own serialised form; "" when one cannot be written.
Json serialized_parts(const std::vector<ContentPart>& parts) {
  // All or nothing: when one part cannot be written, the parts already converted are discarded
  // with it and the tool result's content becomes the empty string.
  try {
    Json::Array out;
    out.reserve(parts.size());
    for (const ContentPart& part : parts) out.push_back(codec::to_json_value(part));
    return out;
  } catch (const codec::JsonError&) {
    return "";
  }
}

// Picks the content in order of precedence: an override meant for the model wins over the tool's
// own data, and a message without a tool result value gives the empty string.
Json tool_result_content(const ChatMessage& message) {
  const std::optional<ToolResultView> view = message.tool_result_value();
  if (!view) return "";
  if (const LlmPayload* payload = view->llm_override) {
    switch (payload->kind()) {
      case LlmPayload::Kind::Text: return payload->get_if<payload::Text>()->text;
      case LlmPayload::Kind::Json: return anthropic_tool_result_content(payload->get_if<payload::Json>()->value);
      case LlmPayload::Kind::Parts: return serialized_parts(payload->get_if<payload::Parts>()->parts);
      case LlmPayload::Kind::ProviderRaw: {
        const auto& raw = *payload->get_if<payload::ProviderRaw>();
        // A raw value made for this API goes out untouched. One made for another provider leaves
        // the switch and falls back to the tool's data below, as if there were no override.
        if (raw.provider == ProviderId::Anthropic) return raw.value;
        break;
      }
    }
  }
  return anthropic_tool_result_content(view->data);
}

// Writes the text first and then one tool_use block per call, in call order. The call ids matter
// later: a tool message refers back to them through its tool_use_id.
Json assistant_tool_use_content(const ChatMessage& message) {
  Json::Array blocks;
  // One slot more than the calls, for the leading text block.
  blocks.reserve(message.tool_calls.size() + 1);
  // Missing or empty text adds no block, so a message that only calls tools holds nothing but
  // tool_use blocks.
  if (std::optional<std::string> text = message.text(); text && !text->empty()) blocks.push_back(text_block(std::move(*text)));
  for (const ToolCall& call : message.tool_calls) {
    blocks.push_back(
        JsonObject{{"id", call.id}, {"input", call.arguments}, {"name", call.name}, {"type", "tool_use"}});
  }
  return blocks;
}

Json message_object(std::string_view role, Json content) {
  return JsonObject{{"content", std::move(content)}, {"role", role}};
}

}  // namespace

// ---- request ----

std::optional<Json> anthropic_image_block(const ImageContent& image) {
  bool local_file = false;
  std::optional<Json> source =
      media_source(image.source, image.media_type ? std::string_view(*image.media_type) : "image/png", "image", local_file);
  if (local_file) warn(kLocalImageDropped);
  if (!source) return std::nullopt;
  return typed_block("image", std::move(*source));
}

Json anthropic_content_blocks(const std::vector<ContentPart>& parts) {
  Json::Array blocks;
  blocks.reserve(parts.size());
  for (const ContentPart& part : parts) {
    // Stays empty for audio, video and dropped images or files. The result can therefore be
    // shorter than `parts`, down to an empty array.
    std::optional<Json> block;
    switch (part.kind()) {
      case ContentPart::Kind::Text: block = text_block(part.get_if<TextPart>()->text); break;
      case ContentPart::Kind::Image: block = anthropic_image_block(*part.get_if<ImageContent>()); break;
      case ContentPart::Kind::File: block = document_block(*part.get_if<FileContent>()); break;
      case ContentPart::Kind::Audio: warn(kAudioDropped); break;
      case ContentPart::Kind::Video: warn(kVideoDropped); break;
    }
    if (block) blocks.push_back(std::move(*block));
  }
  return blocks;
}

Json anthropic_message_content(const ChatMessage& message) {
  const MessageContent& content = message.content;
  // Plain text keeps the short string form; the two other shapes below become arrays of blocks.
  if (const auto* text = content.get_if<std::string>()) return *text;
  if (const auto* image = content.get_if<ImageContent>()) {
    Json::Array blocks;
    // A dropped image leaves the array empty; the message itself is still sent.
    if (std::optional<Json> block = anthropic_image_block(*image)) blocks.push_back(std::move(*block));
    return blocks;
  }
  // The dereference relies on the content being text, one image or a list of parts: with the first
  // two ruled out, the list must be present.
  return anthropic_content_blocks(*content.get_if<std::vector<ContentPart>>());
}

Json anthropic_tool_result_content(const Json& value) {
  if (value.is_string()) return value;
  // For example, the value {"a":1} becomes one text block whose text is the seven characters
  // {"a":1}, while the string "ok" has already been returned unchanged above.
  return Json::Array{text_block(codec::to_json_string(value))};
}

std::string anthropic_schema_instruction(const Json& response_format) {
  // The schema reaches the model through this prompt text alone; the request body gets no separate
  // key for the response format.
  return "You must respond with a JSON object that matches this exact JSON Schema:\n\n" +
         codec::to_json_pretty(response_schema_of(response_format)) +
         "\n\nRespond with ONLY the JSON object — no other text, no markdown, no code fences.";
}

// Accepts either a word or an object. A result of nothing makes the request body omit the key, so
// an unknown word does not fail the request.
std::optional<Json> anthropic_tool_choice(const Json& tool_choice) {
  if (tool_choice.is_string()) {
    const std::string& choice = tool_choice.as_string();
    // "none" is the API's own form: the caller forbade tools, so the model is not invited to call one.
    if (choice == "auto" || choice == "none") return JsonObject{{"type", choice}};
    // Both words mean that some tool must be called, which this API spells "any".
    if (choice == "required" || choice == "any") return JsonObject{{"type", "any"}};
    return std::nullopt;
  }
  if (!tool_choice.is_object()) return std::nullopt;
  const JsonObject& object = tool_choice.as_object();
  // An object that already has a "type" is taken to be in the API's form and passes through
  // unchanged.
  if (object.contains("type")) return tool_choice;
  const Json* name = object.find("name");
  // A bare name selects one tool: {"name":"search"} becomes {"name":"search","type":"tool"}.
  if (name != nullptr && name->is_string()) return JsonObject{{"name", *name}, {"type", "tool"}};
  return std::nullopt;
}

namespace {

// The conversation as Anthropic's messages; the system messages' texts go to `system_texts` instead, since
// Anthropic takes the system prompt beside the messages.
Json::Array anthropic_messages(const ModelRequest& request, std::vector<std::string>& system_texts) {
  Json::Array messages;
  messages.reserve(request.messages.size());
  for (const ChatMessage& message : request.messages) {
    switch (message.role) {
      case Role::System:
        // A system message without text is skipped silently. The others keep their relative order,
        // wherever they stood in the conversation.
        if (std::optional<std::string> text = message.text()) system_texts.push_back(std::move(*text));
        break;
      case Role::User: messages.push_back(message_object("user", anthropic_message_content(message))); break;
      case Role::Assistant:
        // Tool calls decide the form: with at least one, the content is an array of text and
        // tool_use blocks; with none, it is written like a user message's.
        messages.push_back(message_object("assistant", message.tool_calls.empty() ? anthropic_message_content(message)
                                                                                  : assistant_tool_use_content(message)));
        break;
      case Role::Tool:
        // Tool results travel in the user role, each tied to its call by the id. Without an id
        // there is no call to refer to, so the message goes out as ordinary user content.
        if (message.tool_call_id) {
          messages.push_back(message_object(
              "user", Json::Array{JsonObject{{"content", tool_result_content(message)},
                                             {"tool_use_id", *message.tool_call_id},
                                             {"type", "tool_result"}}}));
        } else {
          messages.push_back(message_object("user", anthropic_message_content(message)));
        }
        break;
    }
  }
  return messages;
}

// The system prompt: the system messages' texts joined by blank lines, after the structured-output
// instruction when the request asks for a response format.
std::optional<std::string> anthropic_system(std::vector<std::string>& system_texts, const ModelRequest& request) {
  std::optional<std::string> system;
  for (std::string& text : system_texts) {
    // Tests whether a text has been taken, not whether it is empty. The texts "A" and "B" give
    // "A", a blank line, then "B"; an instruction is later put in front of both.
    if (system) {
      *system += "\n\n";
      *system += text;
    } else {
      system = std::move(text);
    }
  }
  if (request.response_format) {
    std::string instruction = anthropic_schema_instruction(*request.response_format);
    system = system ? instruction + "\n\n" + *system : std::move(instruction);
  }
  return system;
}

Json::Array anthropic_tools(const std::vector<ToolDefinition>& definitions) {
  Json::Array tools;
  tools.reserve(definitions.size());
  for (const ToolDefinition& tool : definitions) {
    tools.push_back(
        JsonObject{{"description", tool.description}, {"input_schema", tool.parameters}, {"name", tool.name}});
  }
  return tools;
}

}  // namespace

// Starts with the four keys that every body has, then adds a key for an optional setting only when
// the request supplies it, which leaves the API's own default in force otherwise.
Json anthropic_request_body(std::string_view model, const ModelRequest& request, bool stream) {
  std::vector<std::string> system_texts;
  // Must run before anthropic_system, which reads the texts collected here and moves them out.
  Json::Array messages = anthropic_messages(request, system_texts);

  JsonObject body;
  body.insert_or_assign("model", request.model ? *request.model : std::string(model));
  body.insert_or_assign("messages", std::move(messages));
  body.insert_or_assign("max_tokens", request.max_tokens.value_or(kAnthropicDefaultMaxTokens));
  body.insert_or_assign("stream", stream);
  if (std::optional<std::string> system = anthropic_system(system_texts, request)) {
    body.insert_or_assign("system", std::move(*system));
  }
  if (request.temperature) body.insert_or_assign("temperature", Json(*request.temperature));
  if (request.top_p) body.insert_or_assign("top_p", Json(*request.top_p));
  if (!request.tools.empty()) body.insert_or_assign("tools", anthropic_tools(request.tools));
  if (request.tool_choice) {
    if (std::optional<Json> choice = anthropic_tool_choice(*request.tool_choice)) {
      body.insert_or_assign("tool_choice", std::move(*choice));
    }
  }
  return body;
}

}  // namespace ploven::llm::providers
