/*
 * Builds the JSON input of each media operation from its typed request. Every body starts with the
 * required fields, gains an optional field only when the request sets it, and passes through
 * `finish`, which merges the caller's extra parameters last. The functions keep no state and send
 * nothing, so a request that cannot be expressed fails before a job exists.
 */
#include "llm/providers/fal/fal_media.h"

#include <cmath>
#include <string>

#include "llm/providers/fal/fal_queue.h"
#include "platform/error/error.h"

namespace ploven::llm::providers {

namespace {

using codec::Json;
using codec::JsonObject;

// JSON has no NaN or infinity, so such a value becomes a default-constructed Json while its key
// stays in the body. Widening keeps the float's exact value: 1.5 stays 1.5, but 0.1F goes out as
// roughly 0.10000000149.
Json finite_number(float value) { return std::isfinite(value) ? Json(static_cast<double>(value)) : Json(); }

Json finish(JsonObject body, const Json& parameters) {
  // The typed fields are all in place by now, so `fal_merge_parameters` alone decides what happens
  // when an extra parameter has the same key.
  fal_merge_parameters(body, parameters);
  return Json(std::move(body));
}

}  // namespace

// ---- bodies ----

Json fal_image_body(const ImageRequest& request) {
  JsonObject body{{"prompt", Json(request.prompt)}};
  // A size needs both sides: 1024 by 768 gives {"height": 768, "width": 1024}, while a width alone
  // sends no image_size.
  if (request.width && request.height) {
    body.insert_or_assign("image_size", Json(JsonObject{{"height", Json(std::uint64_t{*request.height})},
                                                        {"width", Json(std::uint64_t{*request.width})}}));
  }
  if (request.num_images) body.insert_or_assign("num_images", Json(std::uint64_t{*request.num_images}));
  if (request.negative_prompt) body.insert_or_assign("negative_prompt", Json(*request.negative_prompt));
  return finish(std::move(body), request.parameters);
}

Json fal_upscale_body(const UpscaleRequest& request) {
  return finish(JsonObject{{"image_url", Json(request.image_url)}, {"scale", finite_number(request.scale)}},
                request.parameters);
}

Json fal_background_removal_body(const BackgroundRemovalRequest& request) {
  return finish(JsonObject{{"image_url", Json(request.image_url)}}, request.parameters);
}

std::string fal_duration_text(float seconds) {
  // Written as a negated comparison so that NaN, which compares false with everything, lands here
  // too.
  if (!(seconds > 0.0F)) return "0";
  // The limit is 2^32, which a float holds exactly, unlike 4294967295. Converting a float of that
  // size or more to 32 bits would be undefined, so the cast below sees only values in range: 5.9
  // gives "5" and 0.5 gives "0".
  if (seconds >= 4294967296.0F) return "4294967295";
  return std::to_string(static_cast<std::uint32_t>(seconds));
}

namespace {
JsonObject video_fields(const VideoRequest& request) {
  JsonObject body{{"prompt", Json(request.prompt)}};
  if (request.duration_seconds) body.insert_or_assign("duration", Json(fal_duration_text(*request.duration_seconds)));
  if (request.negative_prompt) body.insert_or_assign("negative_prompt", Json(*request.negative_prompt));
  return body;
}
}  // namespace

Json fal_text_to_video_body(const VideoRequest& request) { return finish(video_fields(request), request.parameters); }

Json fal_image_to_video_body(const VideoRequest& request) {
  // `image_to_video` builds the body before it starts the job, so this throws without anything
  // being submitted.
  if (!request.image_url) throw ServiceError::validation("image_url is required for image-to-video");
  JsonObject body = video_fields(request);
  body.insert_or_assign("image_url", Json(*request.image_url));
  return finish(std::move(body), request.parameters);
}

Json fal_3d_body(const ThreeDRequest& request) {
  JsonObject body{{"prompt", Json(request.prompt)}};
  if (request.image_url) body.insert_or_assign("image_url", Json(*request.image_url));
  if (request.format) body.insert_or_assign("output_format", Json(*request.format));
  return finish(std::move(body), request.parameters);
}

Json fal_speech_body(const SpeechRequest& request) {
  JsonObject body{{"text", Json(request.text)}};
  if (request.voice) body.insert_or_assign("voice", Json(*request.voice));
  if (request.voice_url) body.insert_or_assign("voice_url", Json(*request.voice_url));
  if (request.language) body.insert_or_assign("language", Json(*request.language));
  if (request.speed) body.insert_or_assign("speed", finite_number(*request.speed));
  return finish(std::move(body), request.parameters);
}

Json fal_music_body(const MusicRequest& request) {
  JsonObject body{{"prompt", Json(request.prompt)}};
  // Music takes its duration as a JSON number with the fraction kept, unlike the whole-second text
  // of video: 5.5 stays 5.5 here and would be "5" there.
  if (request.duration_seconds) body.insert_or_assign("duration", finite_number(*request.duration_seconds));
  return finish(std::move(body), request.parameters);
}

Json fal_transcription_body(const TranscriptionRequest& request) {
  JsonObject body{{"audio_url", Json(request.audio_url)}};
  if (request.language) body.insert_or_assign("language", Json(*request.language));
  if (request.diarize) body.insert_or_assign("diarize", Json(true));
  return finish(std::move(body), request.parameters);
}

}  // namespace ploven::llm::providers
