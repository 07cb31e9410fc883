/*
 * Reads the outputs of finished video, 3-D, audio and transcription jobs into typed results. Small
 * lookup helpers treat a member of the wrong type like an absent one, so the readers above them
 * decide what is fatal: a missing clip or model throws, while transcription degrades to empty text
 * and fewer segments. Each result function owns its job, takes what it needs from the output and
 * then carries over timing and cost. Transcription differs in keeping the raw output as its
 * metadata.
 */
#include "llm/providers/fal/fal_media.h"

#include <algorithm>
#include <array>
#include <string>

#include "platform/error/error.h"

namespace ploven::llm::providers {

namespace {

using codec::Json;
using codec::JsonObject;

const Json* member(const Json& object, std::string_view key) {
  // A null pointer means that there is no such key or that `object` is not an object, which lets
  // callers probe any JSON value without checking it first. The pointer refers into `object` and
  // is valid only as long as that value is.
  return object.is_object() ? object.as_object().find(key) : nullptr;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value != nullptr && value->is_string()) return value->as_string();
  return std::nullopt;
}

/// A non-negative JSON integer.
std::optional<std::uint64_t> size_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_u64()) return value->as_u64();
  // A non-negative number may also be held as signed, so both forms are accepted; -1 gives nothing
  // rather than wrapping to a huge size.
  if (value->is_i64() && value->as_i64() >= 0) return static_cast<std::uint64_t>(value->as_i64());
  return std::nullopt;
}

/// url, content type (default `default_type`), file size and a copy as metadata, of an object member.
MediaOutput object_media(const Json& value, std::string_view default_type) {
  MediaOutput media;
  // The url is not required: an object without one, or a value that is no object at all, still
  // gives a media entry with the default type and the value itself as metadata.
  media.url = text_member(value, "url");
  const auto type = text_member(value, "content_type");
  media.media_type = MediaType::from_mime(type ? std::string_view(*type) : default_type);
  media.file_size = size_member(value, "file_size");
  media.metadata = value;
  return media;
}

// The job's timing, cost and status metadata, carried over to the result made of its output.
template <class Result>
void take_job_fields(Result& result, ComputeResult& job) {
  result.timing = job.timing;
  result.cost = job.cost;
  // The metadata is moved out, so the job's copy must not be read after this call.
  result.metadata = std::move(job.metadata);
}

// A result of the one clip `read` finds in the job's output, whose length (0 when it has none) is the
// billed seconds.
template <class Result, class Media>
Result one_clip_result(ComputeResult& job, Media (*read)(const Json&), std::vector<Media> Result::*clips,
                       double Result::*seconds) {
  // The member pointers let video and audio share this code. The reader throws before anything is
  // moved out of the job, and the push guarantees that `front` has an element.
  Result result;
  (result.*clips).push_back(read(job.output));
  result.*seconds = (result.*clips).front().duration_seconds.value_or(0.0F);
  take_job_fields(result, job);
  return result;
}

}  // namespace

// ---- readers ----

GeneratedVideo read_fal_video(const Json& output) {
  const Json* video = member(output, "video");
  if (video == nullptr) throw ServiceError::serialization("missing 'video' field in response");
  GeneratedVideo out;
  out.media = object_media(*video, "video/mp4");
  return out;
}

VideoResult fal_video_result(ComputeResult job) {
  return one_clip_result(job, read_fal_video, &VideoResult::videos, &VideoResult::video_seconds);
}

ThreeDResult fal_3d_result(ComputeResult job) {
  // The order is the precedence when an output carries several formats, and the key alone fixes
  // the media type; a content_type in the value is not consulted.
  static constexpr std::array<std::pair<std::string_view, MediaType::Kind>, 7> kKeys = {{
      {"model_mesh", MediaType::Kind::Glb},
      {"model_glb", MediaType::Kind::Glb},
      {"glb", MediaType::Kind::Glb},
      {"model_gltf", MediaType::Kind::Gltf},
      {"gltf", MediaType::Kind::Gltf},
      {"usdz", MediaType::Kind::Usdz},
      {"obj", MediaType::Kind::Obj},
  }};
  const Json& output = job.output;
  for (const auto& [key, kind] : kKeys) {
    const Json* value = member(output, key);
    if (value == nullptr) continue;
    Generated3DModel model;
    if (value->is_string()) {
      model.media.url = value->as_string();
    } else if (auto url = text_member(*value, "url")) {
      model.media.url = std::move(url);
      model.media.file_size = size_member(*value, "file_size");
    } else {
      // An unusable value does not end the search: with a "model_mesh" object that lacks a url and
      // a "glb" string, the glb is returned.
      continue;
    }
    model.media.media_type = MediaType{kind, {}};
    model.media.metadata = *value;
    ThreeDResult result;
    result.models.push_back(std::move(model));
    take_job_fields(result, job);
    return result;
  }
  throw ServiceError::serialization("fal 3D output: missing model_mesh/model_glb/glb/model_gltf/gltf/usdz/obj field");
}

GeneratedAudio read_fal_audio(const Json& output) {
  static constexpr std::string_view kMissing = "missing 'audio_url', 'audio', or 'audio_file' field in response";
  if (!output.is_object()) throw ServiceError::serialization(std::string(kMissing));
  // Expects a string; both callers check that first.
  const auto url_form = [](const Json& value) {
    MediaOutput media;
    media.url = value.as_string();
    media.media_type = MediaType{MediaType::Kind::Wav, {}};
    return media;
  };
  GeneratedAudio audio;
  const Json* url = member(output, "audio_url");
  // An "audio_url" that is null or a number falls through to the next key instead of failing.
  if (url != nullptr && (url->is_string() || url->is_object())) {
    audio.media = url->is_string() ? url_form(*url) : object_media(*url, "audio/wav");
    return audio;
  }
  // Once "audio" is present it ends the search whatever its type, so "audio_file" is looked at
  // only when "audio" is absent. A non-object, such as a string, is kept as metadata and not taken
  // for a url.
  if (const Json* inline_audio = member(output, "audio")) {
    if (inline_audio->is_object()) {
      audio.media = object_media(*inline_audio, "audio/wav");
    } else {
      audio.media.media_type = MediaType{MediaType::Kind::Wav, {}};
      audio.media.metadata = *inline_audio;
    }
    return audio;
  }
  const Json* file = member(output, "audio_file");
  if (file != nullptr && (file->is_string() || file->is_object())) {
    audio.media = file->is_string() ? url_form(*file) : object_media(*file, "audio/wav");
    return audio;
  }
  throw ServiceError::serialization(std::string(kMissing));
}

AudioResult fal_audio_result(ComputeResult job) {
  return one_clip_result(job, read_fal_audio, &AudioResult::audio, &AudioResult::audio_seconds);
}

std::optional<TranscriptionSegment> read_fal_segment(std::span<const Json>& remaining) {
  while (!remaining.empty()) {
    const Json& chunk = remaining.front();
    // The chunk is consumed before it is checked, so each `continue` makes progress and the next
    // call starts behind it. The span does not own its elements, so `chunk` stays valid.
    remaining = remaining.subspan(1);
    if (!chunk.is_object() || chunk.as_object().empty()) continue;
    auto text = text_member(chunk, "text");
    const Json* stamp = member(chunk, "timestamp");
    if (!text || stamp == nullptr || !stamp->is_array() || stamp->as_array().size() < 2) continue;
    const Json& start = stamp->as_array()[0];
    const Json& end = stamp->as_array()[1];
    // Both ends must be numbers. Given one chunk stamped [0, null] and then one stamped [1, 2.5],
    // the first call skips to the second and returns 1 to 2.5; the next call returns nothing.
    if (!start.is_number() || !end.is_number()) continue;
    return TranscriptionSegment{std::move(*text), start.number_as_f64(), end.number_as_f64(),
                                text_member(chunk, "speaker")};
  }
  return std::nullopt;
}

TranscriptionResult fal_transcription_result(ComputeResult job) {
  TranscriptionResult result;
  const Json& output = job.output;
  if (output.is_object() && !output.as_object().empty()) {
    result.text = text_member(output, "text").value_or("");
    const Json* languages = member(output, "inferred_languages");
    // Only the first inferred language is reported; an empty list or a non-string entry leaves the
    // language as it was.
    if (languages != nullptr && languages->is_array() && !languages->as_array().empty() &&
        languages->as_array().front().is_string()) {
      result.language = languages->as_array().front().as_string();
    }
    const Json* chunks = member(output, "chunks");
    if (chunks != nullptr && chunks->is_array()) {
      std::span<const Json> remaining(chunks->as_array());
      while (auto segment = read_fal_segment(remaining)) result.segments.push_back(std::move(*segment));
    }
  }
  // Sums speech, not the span of the recording: segments 0 to 2.5 and 3 to 4 give 3.5. A segment
  // whose end precedes its start adds 0 instead of reducing the sum.
  for (const auto& segment : result.segments) result.audio_seconds += std::max(segment.end - segment.start, 0.0);
  result.timing = job.timing;
  result.cost = job.cost;
  // This has to stay last, because `output` refers to the value moved away here. The text and
  // segments hold their own strings.
  result.metadata = std::move(job.output);
  return result;
}

}  // namespace ploven::llm::providers
