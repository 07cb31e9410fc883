/*
 * Turns one content part into a JSON input item by choosing first on the part's kind and then on
 * the type of its source. The dispatcher sends images through a converter that can also be called
 * directly, and files and audio through helpers local to the file. Where a source has no form in
 * the item, the code warns or reports it and returns an empty optional, so an empty result means a
 * dropped part and not an error. No state is kept between calls.
 */
#include "llm/providers/openai/responses_format.h"

#include <string>

#include "llm/content/warnings.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {
namespace {

using codec::Json;
using codec::JsonObject;

// The messages passed here are fixed texts, so nothing from the dropped content itself reaches the
// log.
void warn_dropped(std::string_view message) {
  PLOVEN_EVENT(tracing::Level::Warn, kResponsesFormatTarget, message);
}

constexpr std::string_view kLocalImage =
    "fal Responses API: local file source is not supported — use a URL or base64 source instead; image content dropped.";
constexpr std::string_view kLocalFile =
    "fal Responses API: local file source is not supported — use a URL or base64 source instead; file content dropped.";
constexpr std::string_view kLocalAudio =
    "fal Responses API: local file source is not supported — use a URL or base64 source instead; audio content dropped.";
constexpr std::string_view kAudioUrl =
    "fal Responses API: audio URL inputs are not supported; pass base64 data via AudioContent::from_base64 instead. "
    "Audio content dropped.";
constexpr std::string_view kVideo = "fal Responses API: video chat input is not supported; video content dropped.";

// The file and image converters send an id only when this holds. An id held by another provider is
// reported and its part dropped.
bool responses_file(const source::ProviderFile& file) {
  return file.provider == ProviderId::OpenAi || file.provider == ProviderId::Responses;
}

// For example, "image/png" and "QUJD" give "data:image/png;base64,QUJD". The data is appended as
// it stands, neither checked nor encoded here, so it must already be base64.
std::string data_url(std::string_view media_type, std::string_view base64) {
  std::string url = "data:";
  url.append(media_type).append(";base64,").append(base64);
  return url;
}

// The key is a parameter because the payload's field depends on the source: item("input_image",
// "file_id", id) gives an object with "file_id" and "type". The key must therefore never be "type"
// itself.
Json item(std::string_view type, std::string_view key, Json value) {
  return Json(JsonObject{{std::string(key), std::move(value)}, {"type", Json(type)}});
}

std::optional<Json> file_item(const FileContent& file) {
  std::optional<Json> out;
  if (const auto* url = file.source.get_if<source::Url>()) {
    out = item("input_file", "file_url", Json(url->url));
  } else if (const auto* data = file.source.get_if<source::Base64>()) {
    out = item("input_file", "file_url", Json(data_url(file.media_type, data->data)));
  } else if (file.source.get_if<source::File>() != nullptr) {
    warn_dropped(kLocalFile);
  } else if (const auto* held = file.source.get_if<source::ProviderFile>()) {
    if (responses_file(*held)) {
      out = item("input_file", "file_id", Json(held->id));
    } else {
      content::warn_foreign_provider_file(ProviderId::Responses, held->provider, held->id, "file");
    }
  } else if (const auto* handle = file.source.get_if<source::Handle>()) {
    content::warn_unresolved_handle(ProviderId::Responses, handle->handle, "file");
  }
  // Added after the branches so that the name reaches an item from any accepted source. A dropped
  // file leaves `out` empty, which is why it is tested before use.
  if (out && file.filename) out->as_object().insert_or_assign("filename", Json(*file.filename));
  return out;
}

std::optional<Json> audio_item(const AudioContent& audio) {
  if (const auto* data = audio.source.get_if<source::Base64>()) {
    std::string format = "mp3";
    // The format is what follows the six characters of "audio/": "audio/wav" gives "wav". A
    // missing media type, or one without that prefix, keeps "mp3".
    if (audio.media_type && audio.media_type->starts_with("audio/")) format = audio.media_type->substr(6);
    return item("input_audio", "input_audio",
                Json(JsonObject{{"data", Json(data->data)}, {"format", Json(std::move(format))}}));
  }
  // Past this point no item can result; the chain only selects which warning or report explains
  // the drop.
  if (audio.source.get_if<source::Url>() != nullptr) {
    warn_dropped(kAudioUrl);
  } else if (audio.source.get_if<source::File>() != nullptr) {
    warn_dropped(kLocalAudio);
  } else if (const auto* held = audio.source.get_if<source::ProviderFile>()) {
    // No provider's file id reaches the format's audio input, OpenAI's own included.
    content::warn_foreign_provider_file(ProviderId::Responses, held->provider, held->id, "audio");
  } else if (const auto* handle = audio.source.get_if<source::Handle>()) {
    content::warn_unresolved_handle(ProviderId::Responses, handle->handle, "audio");
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json> responses_content_part(const ImageSource& source, const std::optional<std::string>& media_type) {
  if (const auto* url = source.get_if<source::Url>()) return item("input_image", "image_url", Json(url->url));
  if (const auto* data = source.get_if<source::Base64>()) {
    // The media type matters only in this branch, because a data URL must name it. An image given
    // by URL or file id is sent without it.
    return item("input_image", "image_url", Json(data_url(media_type.value_or("image/png"), data->data)));
  }
  if (source.get_if<source::File>() != nullptr) {
    warn_dropped(kLocalImage);
  } else if (const auto* held = source.get_if<source::ProviderFile>()) {
    if (responses_file(*held)) return item("input_image", "file_id", Json(held->id));
    content::warn_foreign_provider_file(ProviderId::Responses, held->provider, held->id, "image");
  } else if (const auto* handle = source.get_if<source::Handle>()) {
    content::warn_unresolved_handle(ProviderId::Responses, handle->handle, "image");
  }
  return std::nullopt;
}

// `text_type` affects text parts alone; the other kinds fix their own item type. Each dereference
// of get_if relies on kind() naming the alternative that the part really holds.
std::optional<Json> openai_responses_content(const ContentPart& part, std::string_view text_type) {
  switch (part.kind()) {
    case ContentPart::Kind::Text:
      return item(text_type, "text", Json(part.get_if<TextPart>()->text));
    case ContentPart::Kind::Image: {
      const auto& image = *part.get_if<ImageContent>();
      return responses_content_part(image.source, image.media_type);
    }
    case ContentPart::Kind::File:
      return file_item(*part.get_if<FileContent>());
    case ContentPart::Kind::Audio:
      return audio_item(*part.get_if<AudioContent>());
    case ContentPart::Kind::Video:
      warn_dropped(kVideo);
      return std::nullopt;
  }
  // Reached only if kind() returns a value outside the cases above; such a part is dropped without
  // a warning.
  return std::nullopt;
}

}  // namespace ploven::llm::providers
