#include "llm/providers/openai/openai_format.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "llm/content/warnings.h"
#include "llm/pricing/pricing.h"
#include "llm/providers/hosted/sse_chunk_stream.h"
#include "platform/codec/record.h"

namespace ploven::llm::providers {

using codec::Json;
using codec::JsonObject;
using codec::Presence;

// ---- record descriptions (found by argument-dependent lookup) ----

const auto& record_spec(std::type_identity<OaiFunction>) {
  static const auto spec = codec::record<OaiFunction>("struct OaiFunction", codec::field("name", &OaiFunction::name),
                                                      codec::field("arguments", &OaiFunction::arguments));
  return spec;
}
const auto& record_spec(std::type_identity<OaiToolCall>) {
  static const auto spec = codec::record<OaiToolCall>("struct OaiToolCall", codec::field("id", &OaiToolCall::id),
                                                      codec::field("function", &OaiToolCall::function));
  return spec;
}
const auto& record_spec(std::type_identity<OaiMessage>) {
  using R = OaiMessage;
  static const auto spec = codec::record<R>(
      "struct OaiMessage", codec::field("content", &R::content),
      codec::field("tool_calls", &R::tool_calls, Presence::Defaulted),
      codec::field("reasoning_content", &R::reasoning_content, Presence::Defaulted),
      codec::field("reasoning", &R::reasoning, Presence::Defaulted),
      codec::field("citations", &R::citations, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<OaiChoice>) {
  static const auto spec = codec::record<OaiChoice>("struct OaiChoice", codec::field("message", &OaiChoice::message),
                                                    codec::field("finish_reason", &OaiChoice::finish_reason));
  return spec;
}
const auto& record_spec(std::type_identity<OaiCompletionTokensDetails>) {
  static const auto spec = codec::record<OaiCompletionTokensDetails>(
      "struct OaiCompletionTokensDetails",
      codec::field("reasoning_tokens", &OaiCompletionTokensDetails::reasoning_tokens, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<OaiUsage>) {
  using R = OaiUsage;
  static const auto spec = codec::record<R>(
      "struct OaiUsage", codec::field("prompt_tokens", &R::prompt_tokens),
      codec::field("completion_tokens", &R::completion_tokens), codec::field("total_tokens", &R::total_tokens),
      codec::field("completion_tokens_details", &R::completion_tokens_details, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<OaiResponse>) {
  static const auto spec = codec::record<OaiResponse>(
      "struct OaiResponse", codec::field("choices", &OaiResponse::choices), codec::field("model", &OaiResponse::model),
      codec::field("usage", &OaiResponse::usage));
  return spec;
}

const auto& record_spec(std::type_identity<OaiStreamFunction>) {
  static const auto spec = codec::record<OaiStreamFunction>(
      "struct OaiStreamFunction", codec::field("name", &OaiStreamFunction::name, Presence::Defaulted),
      codec::field("arguments", &OaiStreamFunction::arguments, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<OaiStreamToolCall>) {
  static const auto spec = codec::record<OaiStreamToolCall>(
      "struct OaiStreamToolCall", codec::field("index", &OaiStreamToolCall::index, Presence::Defaulted),
      codec::field("id", &OaiStreamToolCall::id, Presence::Defaulted),
      codec::field("function", &OaiStreamToolCall::function, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<OaiStreamDelta>) {
  using R = OaiStreamDelta;
  static const auto spec = codec::record<R>(
      "struct OaiStreamDelta", codec::field("content", &R::content, Presence::Defaulted),
      codec::field("tool_calls", &R::tool_calls, Presence::Defaulted),
      codec::field("reasoning_content", &R::reasoning_content, Presence::Defaulted),
      codec::field("reasoning", &R::reasoning, Presence::Defaulted),
      codec::field("citations", &R::citations, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<OaiStreamChoice>) {
  static const auto spec = codec::record<OaiStreamChoice>(
      "struct OaiStreamChoice", codec::field("delta", &OaiStreamChoice::delta),
      codec::field("finish_reason", &OaiStreamChoice::finish_reason, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<OaiStreamChunk>) {
  static const auto spec = codec::record<OaiStreamChunk>(
      "struct OaiStreamChunk", codec::field("choices", &OaiStreamChunk::choices),
      codec::field("model", &OaiStreamChunk::model, Presence::Defaulted));
  return spec;
}

const auto& record_spec(std::type_identity<OaiEmbeddingData>) {
  static const auto spec = codec::record<OaiEmbeddingData>(
      "struct OaiEmbeddingData", codec::field("embedding", &OaiEmbeddingData::embedding),
      codec::field("index", &OaiEmbeddingData::index));
  return spec;
}
const auto& record_spec(std::type_identity<OaiEmbeddingUsage>) {
  static const auto spec = codec::record<OaiEmbeddingUsage>(
      "struct OaiEmbeddingUsage", codec::field("prompt_tokens", &OaiEmbeddingUsage::prompt_tokens),
      codec::field("total_tokens", &OaiEmbeddingUsage::total_tokens));
  return spec;
}
const auto& record_spec(std::type_identity<OaiEmbeddingResponse>) {
  static const auto spec = codec::record<OaiEmbeddingResponse>(
      "struct OaiEmbeddingResponse", codec::field("data", &OaiEmbeddingResponse::data),
      codec::field("model", &OaiEmbeddingResponse::model), codec::field("usage", &OaiEmbeddingResponse::usage));
  return spec;
}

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
  url.reserve(5 + media_type.size() + 8 + base64.size());
  url += media_type;
  url += ";base64,";
  url += base64;
  return url;
}

// Reports a source that only a content store could turn into something sendable; false for other sources.
bool report_unsendable(const ImageSource& source, std::string_view kind) {
  if (const auto* file = source.get_if<source::ProviderFile>()) {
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
  return JsonObject{{"function", JsonObject{{"arguments", codec::to_json_string(call.arguments)}, {"name", call.name}}},
                    {"id", call.id},
                    {"type", "function"}};
}

Json tool_object(const ToolDefinition& tool) {
  return JsonObject{
      {"function", JsonObject{{"description", tool.description}, {"name", tool.name}, {"parameters", tool.parameters}}},
      {"type", "function"}};
}

void append_message(Json::Array& out, const ChatMessage& message, ProviderId tool_result_provider) {
  JsonObject object;
  std::vector<ContentPart> extra_parts;
  if (message.role == Role::Tool) {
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
    if (text == nullptr || text->empty()) object.insert_or_assign("content", Json());
  }
  out.emplace_back(std::move(object));
  if (extra_parts.empty()) return;
  Json::Array parts;
  for (const ContentPart& part : extra_parts) {
    if (auto value = openai_chat_content(part)) parts.push_back(std::move(*value));
  }
  if (!parts.empty()) out.emplace_back(JsonObject{{"content", Json(std::move(parts))}, {"role", "user"}});
}

Json parse_arguments(std::string_view text) {
  if (text.empty()) return Json();
  try {
    return codec::parse_json(text);
  } catch (const codec::JsonError&) {
    return Json();
  }
}

std::optional<std::string> reasoning_text(std::optional<std::string>& reasoning_content, std::optional<std::string>& reasoning) {
  if (reasoning_content) return std::move(reasoning_content);
  if (reasoning) return std::move(reasoning);
  return std::nullopt;
}

}  // namespace

// ---- request body ----

codec::Json build_chat_body(std::string_view default_model, const ModelRequest& request, bool stream,
                            const ChatBodyFlavour& flavour) {
  JsonObject body;
  Json::Array messages;
  messages.reserve(request.messages.size());
  for (const ChatMessage& message : request.messages) append_message(messages, message, flavour.tool_result_provider);
  if (flavour.with_model) body.insert_or_assign("model", Json(request.model ? std::string_view(*request.model) : default_model));
  body.insert_or_assign("messages", Json(std::move(messages)));
  body.insert_or_assign("stream", Json(stream));
  if (request.temperature) body.insert_or_assign("temperature", Json(*request.temperature));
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
    if (auto choice = openai_tool_choice(*request.tool_choice)) body.insert_or_assign("tool_choice", std::move(*choice));
  }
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
  return build_chat_body({}, request, stream,
                         ChatBodyFlavour{ProviderId::Azure, "max_completion_tokens", /*with_model=*/false,
                                         /*with_media_options=*/false});
}

codec::Json openai_chat_request_body(std::string_view default_model, const ModelRequest& request, bool stream) {
  return build_chat_body(default_model, request, stream,
                         ChatBodyFlavour{ProviderId::OpenAiCompat, "max_tokens", true, true});
}

codec::Json openai_chat_message_part(const MessageContent& content) {
  if (const auto* text = content.get_if<std::string>()) return Json(*text);
  Json::Array parts;
  if (const auto* image = content.get_if<ImageContent>()) {
    if (auto part = openai_image_part(*image)) parts.push_back(std::move(*part));
    return Json(std::move(parts));
  }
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
      return image_url_part(data_url(image.media_type ? std::string_view(*image.media_type) : "image/png",
                                     image.source.get_if<source::Base64>()->data));
    case ImageSource::Kind::File: warn_dropped(kLocalImage); return std::nullopt;
    default: report_unsendable(image.source, "image"); return std::nullopt;
  }
}

std::optional<codec::Json> openai_chat_content(const ContentPart& part) {
  switch (part.kind()) {
    case ContentPart::Kind::Text:
      return Json(JsonObject{{"text", part.get_if<TextPart>()->text}, {"type", "text"}});
    case ContentPart::Kind::Image: return openai_image_part(*part.get_if<ImageContent>());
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
  return std::nullopt;
}

std::string payload_value_text(const codec::Json& value) {
  if (value.is_string()) return value.as_string();
  return codec::to_json_string(value);
}

ToolResultContent split_text_parts(const std::vector<ContentPart>& parts) {
  ToolResultContent out;
  bool first = true;
  for (const ContentPart& part : parts) {
    if (const auto* text = part.get_if<TextPart>()) {
      if (!first) out.text += '\n';
      out.text += text->text;
      first = false;
    } else {
      out.extra_parts.push_back(part);
    }
  }
  return out;
}

ToolResultContent openai_tool_result_content(const ChatMessage& message, ProviderId provider) {
  if (message.role != Role::Tool) return {};
  if (message.tool_result) {
    const ToolOutput& result = *message.tool_result;
    if (!result.llm_override) return {payload_value_text(result.data), {}};
    const LlmPayload& payload = *result.llm_override;
    if (const auto* text = payload.get_if<payload::Text>()) return {text->text, {}};
    if (const auto* json = payload.get_if<payload::Json>()) return {payload_value_text(json->value), {}};
    if (const auto* parts = payload.get_if<payload::Parts>()) return split_text_parts(parts->parts);
    const auto& raw = *payload.get_if<payload::ProviderRaw>();
    return {payload_value_text(raw.provider == provider ? raw.value : result.data), {}};
  }
  if (const auto* text = message.content.get_if<std::string>()) return {*text, {}};
  if (const auto* parts = message.content.get_if<std::vector<ContentPart>>()) return split_text_parts(*parts);
  return {std::string(), {ContentPart{*message.content.get_if<ImageContent>()}}};
}

std::optional<codec::Json> openai_tool_choice(const codec::Json& choice) {
  if (choice.is_string()) {
    const std::string& text = choice.as_string();
    if (text == "auto" || text == "none") return Json(text);
    if (text == "required" || text == "any") return Json("required");
    return std::nullopt;
  }
  if (!choice.is_object()) return std::nullopt;
  const JsonObject& object = choice.as_object();
  if (object.contains("type")) return choice;
  const Json* name = object.find("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return Json(JsonObject{{"function", JsonObject{{"name", *name}}}, {"type", "function"}});
}

codec::Json openai_response_format(const codec::Json& format) {
  if (format.is_object()) {
    const Json* type = format.as_object().find("type");
    if (type != nullptr && type->is_string() && type->as_string() == "json_schema") return format;
  }
  return JsonObject{{"json_schema", JsonObject{{"name", "structured_output"}, {"schema", format}, {"strict", true}}},
                    {"type", "json_schema"}};
}

// ---- reply ----

OaiResponse read_oai_response(std::string_view body) {
  try {
    return codec::read_json_text<OaiResponse>(body);
  } catch (const codec::JsonError& e) {
    throw ServiceError::serialization(e.what());
  }
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (nanos <= 0) return 0;
  return static_cast<std::uint64_t>(nanos) / 1000000u;  // 64-bit nanoseconds cannot overflow this
}

Citation citation_from_json(const codec::Json& element) {
  Citation citation;
  if (element.is_string()) {
    citation.url = element.as_string();
  } else if (element.is_object()) {
    const JsonObject& object = element.as_object();
    const auto text = [&](std::string_view key) -> std::optional<std::string> {
      const Json* value = object.find(key);
      if (value != nullptr && value->is_string()) return value->as_string();
      return std::nullopt;
    };
    citation.url = text("url").value_or(std::string());
    citation.title = text("title");
    citation.snippet = text("snippet");
  } else {
    citation.url = codec::to_json_string(element);
  }
  citation.metadata = element;
  return citation;
}

ModelResponse into_model_response(OaiResponse reply, ReplyForm form, std::chrono::steady_clock::time_point started,
                                  const tracing::Span& span) {
  if (reply.choices.empty()) throw ServiceError::completion(CompletionErrorKind::invalid_response("empty choices array"));
  OaiChoice& choice = reply.choices.front();
  OaiMessage& message = choice.message;
  const bool extended = form == ReplyForm::Extended;

  ModelResponse response;
  response.tool_calls.reserve(message.tool_calls.size());
  for (OaiToolCall& call : message.tool_calls) {
    response.tool_calls.push_back(
        ToolCall{std::move(call.id), std::move(call.function.name), parse_arguments(call.function.arguments)});
  }
  if (extended) {
    if (auto text = reasoning_text(message.reasoning_content, message.reasoning)) {
      response.reasoning = ReasoningTrace{std::move(*text), std::nullopt, false, std::nullopt};
    }
    response.citations.reserve(message.citations.size());
    for (const Json& element : message.citations) response.citations.push_back(citation_from_json(element));
  }
  if (reply.usage) {
    TokenUsage usage;
    usage.prompt_tokens = reply.usage->prompt_tokens;
    usage.completion_tokens = reply.usage->completion_tokens;
    usage.total_tokens = reply.usage->total_tokens;
    if (extended && reply.usage->completion_tokens_details) {
      usage.reasoning_tokens = reply.usage->completion_tokens_details->reasoning_tokens;
    }
    response.usage = usage;
  }

  span.record("duration_ms", elapsed_ms(started));
  if (reply.usage) {
    span.record("prompt_tokens", reply.usage->prompt_tokens);
    span.record("completion_tokens", reply.usage->completion_tokens);
    span.record("total_tokens", reply.usage->total_tokens);
  }
  if (choice.finish_reason) span.record("finish_reason", *choice.finish_reason);

  if (reply.usage) {
    response.cost = pricing::completion_cost(reply.model, reply.usage->prompt_tokens, reply.usage->completion_tokens);
  }
  response.content = std::move(message.content);
  response.model = std::move(reply.model);
  response.finish_reason = std::move(choice.finish_reason);
  return response;
}

ModelResponse read_chat_reply(std::string_view body, ReplyForm form, std::chrono::steady_clock::time_point started,
                              const tracing::Span& span) {
  OaiResponse reply;
  try {
    reply = read_oai_response(body);
  } catch (const ServiceError& e) {
    throw ServiceError::completion(CompletionErrorKind::invalid_response(e.what()));
  }
  return into_model_response(std::move(reply), form, started, span);
}

// ---- stream ----

ServiceError stream_parse_error(std::string_view reader_error, std::string_view payload) {
  PLOVEN_EVENT(tracing::Level::Warn, kSseTarget, "failed to parse OpenAI SSE chunk", {"error", reader_error},
               {"data", payload});
  return ServiceError::completion(CompletionErrorKind::stream("failed to parse SSE chunk: " + std::string(reader_error)));
}

void OaiStreamReader::feed(std::string_view bytes) { sse_.feed(bytes); }

std::optional<StreamChunk> OaiStreamReader::next() {
  for (;;) {
    std::optional<SseEvent> event = next_sse_event(sse_);
    if (!event) return std::nullopt;
    if (auto chunk = from_payload(event->data)) return chunk;
  }
}

std::optional<StreamChunk> OaiStreamReader::finish() {
  std::vector<ToolCall> calls = take_calls();
  if (calls.empty()) return std::nullopt;
  StreamChunk chunk;
  chunk.tool_calls = std::move(calls);
  return chunk;
}

void OaiStreamReader::join_fragment(OaiStreamToolCall& fragment) {
  const bool starts_call = fragment.id || (fragment.function && fragment.function->name);
  std::uint64_t slot;
  if (fragment.index) {
    slot = *fragment.index;
    // A server that numbers every call 0 still tells them apart by their ids.
    const auto existing = calls_.find(slot);
    if (existing != calls_.end() && fragment.id && !fragment.id->empty() && !existing->second.id.empty() &&
        existing->second.id != *fragment.id) {
      slot = next_unindexed_++;
    }
  } else if (starts_call || !last_slot_) {
    slot = next_unindexed_++;
  } else {
    slot = *last_slot_;
  }
  last_slot_ = slot;
  PendingCall& call = calls_[slot];
  if (fragment.id && !fragment.id->empty()) call.id = std::move(*fragment.id);
  if (fragment.function) {
    if (fragment.function->name && !call.name) call.name = std::move(fragment.function->name);
    if (fragment.function->arguments) call.arguments += *fragment.function->arguments;
  }
}

std::vector<ToolCall> OaiStreamReader::take_calls() {
  std::vector<ToolCall> calls;
  for (auto& [slot, call] : calls_) {
    if (!call.name) continue;  // a call never named is not a call
    calls.push_back(ToolCall{std::move(call.id), std::move(*call.name), parse_arguments(call.arguments)});
  }
  calls_.clear();
  last_slot_.reset();
  return calls;
}

std::optional<StreamChunk> OaiStreamReader::from_payload(std::string_view payload) {
  if (payload == "[DONE]") {
    std::vector<ToolCall> calls = take_calls();
    if (finished_ && calls.empty()) return std::nullopt;
    StreamChunk chunk;
    chunk.tool_calls = std::move(calls);
    if (!finished_) chunk.finish_reason = "stop";
    finished_ = true;
    return chunk;
  }
  OaiStreamChunk parsed;
  try {
    parsed = codec::read_json_text<OaiStreamChunk>(payload);
  } catch (const codec::JsonError& e) {
    throw stream_parse_error(e.what(), payload);
  }
  if (parsed.choices.empty()) return std::nullopt;
  OaiStreamChoice& choice = parsed.choices.front();
  OaiStreamDelta& delta = choice.delta;
  for (OaiStreamToolCall& fragment : delta.tool_calls) join_fragment(fragment);

  StreamChunk chunk;
  chunk.delta = std::move(delta.content);
  chunk.reasoning_delta = reasoning_text(delta.reasoning_content, delta.reasoning);
  chunk.citations.reserve(delta.citations.size());
  for (const Json& element : delta.citations) chunk.citations.push_back(citation_from_json(element));
  if (choice.finish_reason) {
    chunk.tool_calls = take_calls();
    finished_ = true;
  }
  chunk.finish_reason = std::move(choice.finish_reason);
  return chunk;
}

// ---- embeddings ----

codec::Json openai_embedding_body(std::string_view model, const std::vector<std::string>& texts) {
  Json::Array input;
  input.reserve(texts.size());
  for (const std::string& text : texts) input.emplace_back(text);
  return JsonObject{{"input", Json(std::move(input))}, {"model", Json(model)}};
}

EmbeddingResponse read_embedding_reply(std::string_view body) {
  OaiEmbeddingResponse reply;
  try {
    reply = codec::read_json_text<OaiEmbeddingResponse>(body);
  } catch (const codec::JsonError& e) {
    throw ServiceError::completion(CompletionErrorKind::invalid_response(ServiceError::serialization(e.what()).what()));
  }
  std::stable_sort(reply.data.begin(), reply.data.end(),
                   [](const OaiEmbeddingData& a, const OaiEmbeddingData& b) { return a.index < b.index; });
  EmbeddingResponse response;
  response.embeddings.reserve(reply.data.size());
  for (OaiEmbeddingData& entry : reply.data) response.embeddings.push_back(std::move(entry.embedding));
  response.model = std::move(reply.model);
  if (reply.usage) {
    TokenUsage usage;
    usage.prompt_tokens = reply.usage->prompt_tokens;
    usage.total_tokens = reply.usage->total_tokens;
    response.usage = usage;
  }
  return response;
}

}  // namespace ploven::llm::providers
