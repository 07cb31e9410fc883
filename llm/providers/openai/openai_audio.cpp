/*
 * Turns a speech request into a JSON body and the returned audio bytes into a result holding one
 * clip. The two halves share no state, so the elapsed time and content type have to come from the
 * caller.
 */
#include "llm/providers/openai/openai_audio.h"

#include "platform/codec/base64.h"

namespace ploven::llm::providers {

using codec::Json;
using codec::JsonObject;

codec::Json openai_speech_body(const SpeechRequest& request) {
  Json body = JsonObject{{"input", request.text},
                         {"model", request.model ? *request.model : std::string("tts-1")},
                         {"response_format", "mp3"},
                         {"voice", request.voice ? *request.voice : std::string("alloy")}};
  JsonObject& object = body.as_object();
  if (request.speed) object.insert_or_assign("speed", Json(*request.speed));
  if (request.voice_url) object.insert_or_assign("voice_url", Json(*request.voice_url));
  // Runs last so that the fields set above win: parameters of {"voice": "x", "note": "y"} add only
  // "note". A "speed" in there counts only when request.speed is unset.
  merge_missing_members(body, request.parameters);
  return body;
}

void merge_missing_members(codec::Json& body, const codec::Json& extra) {
  if (!body.is_object() || !extra.is_object()) return;
  JsonObject& object = body.as_object();
  for (const auto& [key, value] : extra.as_object()) {
    if (!object.contains(key)) object.insert_or_assign(key, value);
  }
}

AudioResult openai_speech_result(std::optional<std::string_view> content_type, std::string_view body,
                                 std::uint64_t elapsed_ms) {
  MediaOutput media;
  media.base64 = codec::base64_encode(body);
  media.media_type = MediaType::from_mime(content_type.value_or("audio/mpeg"));
  // Counts the raw bytes, not the base64 text: 3 bytes give a size of 3 but 4 characters.
  media.file_size = body.size();
  media.metadata = JsonObject{};
  AudioResult result;
  result.audio.push_back(GeneratedAudio{std::move(media), std::nullopt, std::nullopt, std::nullopt});
  result.timing.total_ms = elapsed_ms;
  result.metadata = JsonObject{};
  return result;
}

}  // namespace ploven::llm::providers
